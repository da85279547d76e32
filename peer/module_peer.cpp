/*
 * Drives a module server over one loopback connection: commands go out as framed text, replies are
 * cut from a byte buffer, and the login sequence is built on both. connect has to succeed first;
 * send and read then share `fd` and `pending`, and ask pairs one of each. `pending` carries bytes
 * from one read to the next, so a frame may arrive in pieces or together with another. The free
 * functions build and parse frame data without touching the connection.
 */
#include "peer/module_peer.h"

#include "platform/clock.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string HEADER = "**** UNIFIED RFC PROTOCOL ****";

// Takes one line (up to LF, CRs before it dropped) from the front of `bytes`.
bool take_line(std::string& bytes, std::string& line)
{
    // Without an LF both strings stay as they are, so the caller can try again when more bytes are
    // there.
    size_t lf = bytes.find('\n');
    if (lf == std::string::npos)
        return false;
    line = bytes.substr(0, lf);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    bytes.erase(0, lf + 1);
    return true;
}

} // namespace

ModulePeer::~ModulePeer()
{
    close();
}

bool ModulePeer::connect(uint16_t port)
{
    // Closing first lets one object connect repeatedly without leaking the earlier descriptor.
    close();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is read before close(), which may change it.
        error = std::string("connect: ") + strerror(errno);
        close();
        return false;
    }
    int one = 1;
    // Small frames go out at once instead of waiting to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes left over from an earlier connection must not be parsed as the start of this one's
    // first frame.
    pending.clear();
    eof = false;
    return true;
}

void ModulePeer::close()
{
    if (fd >= 0)
        ::close(fd);
    // The reset makes a second call harmless, such as the destructor's after an explicit close.
    fd = -1;
}

bool ModulePeer::send_raw(const std::string& bytes)
{
    size_t sent = 0;
    const uint64_t deadline = clock_ms() + wait_ms;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        // One deadline covers the whole buffer, not each piece; polling in 100 ms steps lets it be
        // checked again while the socket is not writable.
        if (clock_ms() >= deadline || poll(&p, 1, 100) < 0) {
            error = "send timed out";
            return false;
        }
        if (!(p.revents & POLLOUT))
            continue;
        // MSG_NOSIGNAL turns a write to a broken connection into an error return; otherwise
        // SIGPIPE could end the process. A short send is continued from `sent`.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            error = std::string("send: ") + strerror(errno);
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

// The length line counts the data alone, and nothing follows the data: "Start" without data ends
// with the line "0".
bool ModulePeer::send(const std::string& command, const std::string& data)
{
    return send_raw(HEADER + "\r\n" + command + "\r\n" + std::to_string(data.size()) + "\r\n" +
                    data);
}

bool ModulePeer::read(PeerFrame& frame, uint32_t ms)
{
    const uint64_t deadline = clock_ms() + (ms ? ms : wait_ms);
    malformed = false;
    for (;;) {
        // A whole frame in the pending bytes?
        std::string rest = pending, header, command, length;
        // Works on the copy `rest`, so an incomplete frame leaves `pending` whole and is parsed
        // again from its header after the next recv.
        if (take_line(rest, header) && take_line(rest, command) && take_line(rest, length)) {
            // Only the beginning has to match; further text on the header line is accepted.
            if (header.compare(0, HEADER.size(), HEADER) != 0) {
                error = "bad header line: " + header;
                malformed = true;
                return false;
            }
            size_t n = std::stoul(length.empty() ? "0" : length);
            if (rest.size() >= n) {
                frame.command = command;
                frame.data = rest.substr(0, n);
                // Keeps what follows the frame. If two frames came in one recv, the next read
                // returns the second without using the socket.
                pending = rest.substr(n);
                return true;
            }
        }
        // Tested after the parse, so a frame already buffered is delivered even when the time is
        // up or the connection has been closed here.
        if (fd < 0 || clock_ms() >= deadline) {
            error = "no whole frame; received: " + pending;
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // A recv error is handled like an orderly close. The descriptor stays open until close()
        // or the next connect.
        if (n <= 0) {
            eof = true;
            error = "connection closed; received: " + pending;
            return false;
        }
        pending.append(chunk, size_t(n));
    }
}

bool ModulePeer::ask(const std::string& command, const std::string& data, PeerFrame& reply)
{
    return send(command, data) && read(reply);
}

// Bytes that arrive during the wait are appended to `pending`, where a later read finds them.
// Without an open descriptor the result is false.
bool ModulePeer::closed_within(uint32_t ms)
{
    const uint64_t deadline = clock_ms() + ms;
    while (fd >= 0 && clock_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
        pending.append(chunk, size_t(n));
    }
    return false;
}

// Unread bytes in `pending` count as arrived. A close by the server makes the socket readable, so
// that is not quiet either.
bool ModulePeer::quiet_for(uint32_t ms)
{
    pollfd p{fd, POLLIN, 0};
    return pending.empty() && poll(&p, 1, int(ms)) == 0;
}

bool ModulePeer::to_login(uint16_t port, const std::string& module, std::string* challenge)
{
    PeerFrame r;
    if (!connect(port) || !ask("Start", "", r))
        return false;
    // Reply lines are compared in full, double space included, so any other wording ends the
    // login. After a refusal the connection is left open.
    if (r.command != "OK Start command valid.  Welcome message follows.") {
        error = "Start refused: " + r.command;
        return false;
    }
    if (!ask("SetServerInfo", "Host:  " + module + "\r\n", r) ||
        r.command != "OK SetServerInfo command valid.  You may now log in.") {
        error = "SetServerInfo refused: " + r.command + " " + error;
        return false;
    }
    if (!ask("StartLogin", "", r) ||
        r.command != "OK StartLogin command valid.  Unique hash follows (Base64 Encoded).") {
        error = "StartLogin refused: " + r.command + " " + error;
        return false;
    }
    *challenge = peer_base64_decode(r.data);
    // A text that does not decode comes back empty, so this length test rejects it too.
    return challenge->size() == 50;
}

// The answer is sent on the connection that received the challenge, which then stays open for
// further commands.
bool ModulePeer::login(uint16_t port, const std::string& module, const std::string& user,
                       const std::string& password)
{
    std::string challenge;
    if (!to_login(port, module, &challenge))
        return false;
    PeerFrame r;
    if (!ask("Login", peer_login_answer(user, password, challenge), r) ||
        r.command != "OK Login command valid.  Authentication successful.") {
        error = "Login refused: " + r.command + " " + error;
        return false;
    }
    return true;
}

std::string peer_login_answer(const std::string& user, const std::string& password,
                              const std::string& challenge)
{
    std::string text = user + ":" + password + ":" + challenge;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f", so the 16 digest bytes give 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string peer_base64_decode(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return {};
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: a 50-byte
    // challenge is 68 characters with one '=', decodes to 51 bytes and is trimmed to 50.
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    out.resize(size_t(n) - padding);
    return out;
}

// Entries are appended to what the vector holds, and those parsed before a failure remain in it.
// An empty block is valid and adds none; "7\r\nEndTransaction\r\n" adds id 7 with `start` false.
bool peer_parse_block(const std::string& block, std::vector<PeerEntry>& entries)
{
    std::string rest = block, line;
    while (!rest.empty()) {
        PeerEntry e;
        if (!take_line(rest, line))
            return false;
        e.id = uint32_t(std::stoul(line));
        if (!take_line(rest, line))
            return false;
        if (line == "StartTransaction") {
            e.start = true;
            if (!take_line(rest, e.type) || !take_line(rest, e.variables) ||
                !take_line(rest, e.body))
                return false;
        } else if (line != "EndTransaction") {
            return false;
        }
        entries.push_back(e);
    }
    return true;
}

// Report bytes have no line end after them; their length alone shows where the next report begins.
// Offer 2 with the report {5, true, "abc"} gives "2\r\n5\r\n=3\r\nabc".
std::string peer_transaction_data(uint32_t offer, const std::vector<PeerReport>& reports)
{
    std::string data = std::to_string(offer) + "\r\n";
    for (const PeerReport& r : reports)
        data += std::to_string(r.id) + "\r\n" + (r.more ? "=" : "") +
                std::to_string(r.bytes.size()) + "\r\n" + r.bytes;
    return data;
}
