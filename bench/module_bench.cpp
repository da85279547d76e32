// A remote module for the module benchmark (bench/module.sh): logs in to a module server on
// 127.0.0.1 through the protocol peer (peer/module_peer.h) and answers every request with a fixed
// text header block followed by the bytes of one file, keeping a "Transaction" open between
// requests. Ends on SIGINT or SIGTERM, or when the server closes the connection.
//   build/bench/module_bench PORT MODULE USER PASSWORD FILE
#include "peer/module_peer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_asked = 0;

void on_signal(int)
{
    stop_asked = 1;
}

// Waits for the reply to the open "Transaction"; false when a stop is asked or the connection
// ends or breaks.
bool await_reply(ModulePeer& peer, PeerFrame& reply)
{
    while (!stop_asked) {
        if (peer.read(reply, 200))
            return true;
        if (peer.eof || peer.malformed || peer.fd < 0)
            return false;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT MODULE USER PASSWORD FILE\n", argv[0]);
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::ifstream in(argv[5], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string output = "Content-Type: application/octet-stream\r\n\r\n" + content.str();

    ModulePeer peer;
    if (!peer.login(uint16_t(atoi(argv[1])), argv[2], argv[3], argv[4])) {
        fprintf(stderr, "%s\n", peer.error.c_str());
        return 1;
    }
    fprintf(stdout, "logged in\n");
    fflush(stdout);

    // Each reply's new requests are answered whole in the next "Transaction".
    std::vector<PeerReport> reports;
    while (!stop_asked) {
        if (!peer.send("Transaction", peer_transaction_data(64, reports)))
            break;
        reports.clear();
        PeerFrame reply;
        if (!await_reply(peer, reply))
            break;
        std::vector<PeerEntry> entries;
        if (!peer_parse_block(reply.data, entries)) {
            fprintf(stderr, "a \"Transaction\" reply that does not parse\n");
            break;
        }
        for (const PeerEntry& e : entries)
            if (e.start)
                reports.push_back({e.id, false, output});
    }
    peer.send("Quit");
    peer.close();
    return 0;
}
