// A remote module for the module benchmark (bench/module.sh): logs in to a module server on
// 127.0.0.1 and answers every request with a fixed text header block followed by the bytes of one
// file, keeping a "Transaction" open between requests. Ends on SIGINT or SIGTERM, or when the
// server closes the connection.
//   build/bench/module_bench PORT MODULE USER PASSWORD FILE
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stop_asked = 0;

void on_signal(int)
{
    stop_asked = 1;
}

struct Peer {
    int fd = -1;
    std::string pending;
};

bool send_all(Peer& p, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(p.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool send_frame(Peer& p, const std::string& command, const std::string& data)
{
    return send_all(p, "**** UNIFIED RFC PROTOCOL ****\r\n" + command + "\r\n" +
                           std::to_string(data.size()) + "\r\n" + data);
}

bool take_line(std::string& bytes, size_t& at, std::string& line)
{
    size_t lf = bytes.find('\n', at);
    if (lf == std::string::npos)
        return false;
    line = bytes.substr(at, lf - at);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    at = lf + 1;
    return true;
}

// Reads one whole frame; false when the connection ends or a stop is asked.
bool read_frame(Peer& p, std::string& command, std::string& data)
{
    for (;;) {
        size_t at = 0;
        std::string header, length;
        if (take_line(p.pending, at, header) && take_line(p.pending, at, command) &&
            take_line(p.pending, at, length)) {
            size_t n = std::strtoul(length.c_str(), nullptr, 10);
            if (p.pending.size() - at >= n) {
                data = p.pending.substr(at, n);
                p.pending.erase(0, at + n);
                return true;
            }
        }
        pollfd w{p.fd, POLLIN, 0};
        int ready = poll(&w, 1, 200);
        if (stop_asked)
            return false;
        if (ready <= 0)
            continue;
        char chunk[65536];
        ssize_t n = recv(p.fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        p.pending.append(chunk, size_t(n));
    }
}

std::string base64_decode(const std::string& text)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    out.resize(size_t(n) - padding);
    return out;
}

std::string login_answer(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool ask(Peer& p, const std::string& command, const std::string& data, const char* expect,
         std::string* reply_data)
{
    std::string reply;
    if (!send_frame(p, command, data) || !read_frame(p, reply, *reply_data))
        return false;
    if (reply.rfind(expect, 0) != 0) {
        fprintf(stderr, "%s refused: %s\n", command.c_str(), reply.c_str());
        return false;
    }
    return true;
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

    Peer p;
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (p.fd < 0 || connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        return 1;
    }
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string data;
    if (!ask(p, "Start", "", "OK", &data) ||
        !ask(p, "SetServerInfo", std::string("Host:  ") + argv[2] + "\r\n", "OK", &data) ||
        !ask(p, "StartLogin", "", "OK", &data))
        return 1;
    std::string challenge = base64_decode(data);
    if (!ask(p, "Login", login_answer(std::string(argv[3]) + ":" + argv[4] + ":" + challenge),
             "OK", &data))
        return 1;
    fprintf(stdout, "logged in\n");
    fflush(stdout);

    // Each reply's new requests are answered whole in the next "Transaction".
    std::string reports;
    while (!stop_asked) {
        if (!send_frame(p, "Transaction", "64\r\n" + reports))
            break;
        reports.clear();
        std::string reply;
        if (!read_frame(p, reply, data))
            break;
        size_t at = 0;
        std::string id, kind, line;
        while (take_line(data, at, id) && take_line(data, at, kind)) {
            if (kind == "StartTransaction") {
                for (int i = 0; i < 3; ++i)
                    take_line(data, at, line);
                reports += id + "\r\n" + std::to_string(output.size()) + "\r\n" + output;
            }
        }
    }
    send_frame(p, "Quit", "");
    close(p.fd);
    return 0;
}
