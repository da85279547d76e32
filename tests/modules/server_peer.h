#pragma once
// A scripted module server for tests of the module side: it listens on 127.0.0.1, speaks the
// protocol's server side (greeting, registration, challenge login, "Transaction" with long polls,
// "FlushTransaction", "Quit"), hands out the requests a test queues, records every offer, command
// and report, and can refuse a login or drop the connection on request. One module connection at
// a time; a new one is accepted after the old one ends.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct ServerOutput {
    std::string bytes;    // every reported byte, in order
    uint32_t pieces = 0;  // reports with bytes
    bool ended = false;   // a last piece (plain count) was reported
    uint32_t after_end = 0; // reports for the id after its end
};

struct ServerPeer {
    std::string module_name = "CGI";
    std::string username = "user";
    std::string password = "secret";
    bool refuse_login = false;       // answer a right login by closing the connection

    uint16_t port = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<uint32_t, std::string>> pending; // id, request text
    std::set<uint32_t> handed;       // ids handed out on the current connection
    std::set<uint32_t> to_end;       // ids whose end the next reply carries
    std::map<uint32_t, ServerOutput> outputs;
    std::vector<uint32_t> offers;    // every offer line, in order
    std::vector<std::string> commands; // every command line, in order
    std::vector<std::string> transactions; // the data of every "Transaction", in order
    uint32_t connections = 0;        // connections accepted
    uint32_t logins = 0;             // logins accepted
    bool connected = false;          // a module connection is open
    bool drop = false;               // close the current connection at once
    bool paused = false;             // neither read nor answer while set
    uint32_t next_id = 1;

    std::thread thread;
    bool stop = false;
    void* listener = nullptr;        // the listening Connection

    ServerPeer() = default;
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;
    ~ServerPeer();
};

// Starts listening on 127.0.0.1 (port 0: any free port; the chosen one is in peer->port).
bool server_start(ServerPeer* peer, uint16_t port = 0);
// Stops the peer: the connection and the listener close.
void server_stop(ServerPeer* peer);
// Queues a request; returns its id. The body is escaped as the core escapes it.
uint32_t server_request(ServerPeer* peer, const std::string& type, const std::string& variables,
                      const std::string& body = {});
// The body as the core escapes it for a module (every byte but letters, digits and %&*+-.=_ as
// %XX).
std::string server_escape_body(const std::string& body);
// Makes the next reply carry "EndTransaction" for the id.
void server_end(ServerPeer* peer, uint32_t id);
// Closes the current connection.
void server_drop(ServerPeer* peer);
// Waits until `done` holds (called under the lock); false when `ms` passes first.
template <typename F>
bool server_wait(ServerPeer* peer, F done, uint32_t ms = 20000)
{
    std::unique_lock<std::mutex> guard(peer->lock);
    return peer->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done(*peer); });
}
// Waits for the end of the id's output; its output (empty on time-out, with *ended false).
ServerOutput server_output(ServerPeer* peer, uint32_t id, uint32_t ms = 30000);
