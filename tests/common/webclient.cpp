/*
 * Gets web responses for tests through curl, openssl s_client or a plain socket, and turns the raw
 * text of each into a WebResponse with the same parser, web_parse. On a plain socket the order is
 * web_connect, web_send, web_read, and successive reads must share one pending buffer, since it
 * carries bytes beyond one response over to the next. The caller owns the descriptor that
 * web_connect returns and has to close it.
 */
#include "common/webclient.h"

#include "common/child.h"
#include "platform/clock.h"
#include "support/ascii.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Finds the end of the header block: the first empty line, after LF or CR LF.
size_t header_end(const std::string& text, size_t* block_end)
{
    // In "A\r\n\r\nB" the first LF is at 2 and the empty line starts at 3, so 3 is returned and
    // block_end becomes 5, where the body begins.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        size_t next = at + 1;
        if (next < text.size() && text[next] == '\n') {
            *block_end = next + 1;
            return next;
        }
        if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') {
            *block_end = next + 2;
            return next;
        }
    }
    return std::string::npos;
}

std::string trim_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

} // namespace

WebResponse web_parse(const std::string& text, size_t* used)
{
    WebResponse r;
    // Stays 0 until a whole response is there, so a caller can append more text and parse again
    // from the start.
    if (used)
        *used = 0;
    size_t block_end = 0;
    size_t end = header_end(text, &block_end);
    if (end == std::string::npos)
        return r;
    size_t first = text.find('\n');
    r.status_line = trim_line_end(text.substr(0, first));
    r.headers = first + 1 < end ? text.substr(first + 1, end - first - 1) : std::string();
    r.head = text.substr(0, block_end);
    size_t blank = r.status_line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blank is at 8, and atoi reads 404 and stops at the next
    // blank.
    if (blank != std::string::npos)
        r.status = atoi(r.status_line.c_str() + blank + 1);
    bool has_length = false;
    std::string length = web_header(r, "Content-Length", &has_length);
    // Without a Content-Length all the text after the headers is the body, so such a response
    // counts as complete as soon as its headers are.
    size_t want = has_length ? size_t(strtoull(length.c_str(), nullptr, 10))
                             : text.size() - block_end;
    // These answers never have a body, whatever their header says.
    if (r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200))
        want = 0;
    // With a length of 10 and 4 bytes present, the body gets those 4 and the response is not
    // marked complete. With 12 present the body gets 10, and used leaves the other 2 for the next
    // response.
    if (text.size() - block_end < want) {
        r.body = text.substr(block_end);
        return r;
    }
    r.body = text.substr(block_end, want);
    r.complete = true;
    if (used)
        *used = block_end + want;
    return r;
}

std::string web_head_fault(const std::string& block)
{
    // Lines are counted from 0, the status line, so the Date line has to be number 1. The first
    // fault found is returned, and an empty string means none.
    size_t dates = 0, line_number = 0;
    for (size_t at = 0; at < block.size(); ++line_number) {
        size_t lf = block.find('\n', at);
        if (lf == std::string::npos)
            return "a header line without its line end";
        // An LF at the very start of a line is tested first, because block[lf - 1] would then
        // belong to the previous line or lie before the block.
        if (lf == at || block[lf - 1] != '\r')
            return "header line " + std::to_string(line_number) + " ends with a bare LF";
        std::string line = block.substr(at, lf - 1 - at);
        if (line.find('\r') != std::string::npos)
            return "a CR inside header line " + std::to_string(line_number);
        // The match is exact, so "date:" in lower case is not counted.
        if (line.compare(0, 6, "Date: ") == 0) {
            ++dates;
            if (line_number != 1)
                return "the Date line is not the one after the status line";
        }
        at = lf + 1;
    }
    if (dates != 1)
        return std::to_string(dates) + " Date lines";
    return {};
}

std::string web_header(const WebResponse& r, const std::string& name, bool* present)
{
    // Tells a missing header from one with an empty value, as both return an empty string.
    if (present)
        *present = false;
    size_t at = 0;
    while (at < r.headers.size()) {
        size_t eol = r.headers.find('\n', at);
        if (eol == std::string::npos)
            eol = r.headers.size();
        std::string line = trim_line_end(r.headers.substr(at, eol - at));
        size_t colon = line.find(':');
        // The colon must sit right after the whole name, so asking for "Content" does not match
        // "Content-Length: 5". Case is ignored, and the first match wins when a header is
        // repeated.
        if (colon != std::string::npos && colon == name.size() &&
            ascii_ncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            if (present)
                *present = true;
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        at = eol + 1;
    }
    return {};
}

CurlResult web_curl(const std::vector<std::string>& args)
{
    // -i puts the headers into the output, which web_parse needs; -sS hides the progress meter but
    // keeps error messages.
    std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "15"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult c = child_run(argv, {}, 20000);
    CurlResult r;
    // Exit codes of programs run from 0 to 255, so -2 cannot be mistaken for one.
    r.exit_code = c.timed_out ? -2 : c.exit_code;
    r.out = c.out;
    r.err = c.err;
    r.response = web_parse(c.out);
    return r;
}

std::string web_url(uint16_t port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

CurlResult web_s_client(uint16_t port, const std::string& request, const std::string& server_name)
{
    // -quiet keeps session details out of the output, and also keeps s_client from closing at the
    // end of its input, before the answer has arrived.
    std::vector<std::string> argv{"openssl", "s_client", "-quiet", "-connect",
                                  "127.0.0.1:" + std::to_string(port), "-servername",
                                  server_name};
    ChildResult c = child_run(argv, request, 20000);
    CurlResult r;
    r.exit_code = c.timed_out ? -2 : c.exit_code;
    r.out = c.out;
    r.err = c.err;
    r.response = web_parse(c.out);
    return r;
}

int web_connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool web_send(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the data, so each round continues at the first unsent byte.
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test.
        ssize_t k = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        sent += size_t(k);
    }
    return true;
}

WebResponse web_read(int fd, std::string* pending, uint32_t timeout_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        size_t used = 0;
        // Parsing comes before waiting, so a response left over in pending is returned without
        // touching the socket.
        WebResponse r = web_parse(*pending, &used);
        if (r.complete) {
            pending->erase(0, used);
            return r;
        }
        uint64_t now = clock_ms();
        if (now >= deadline)
            return r;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return r;
        char buffer[65536];
        ssize_t k = recv(fd, buffer, sizeof buffer, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // The connection ended or failed, so the partial response is returned, and its bytes stay
        // in pending.
        if (k <= 0)
            return web_parse(*pending);
        pending->append(buffer, size_t(k));
    }
}

bool web_wait_closed(int fd, uint32_t timeout_ms, std::string* pending)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        uint64_t now = clock_ms();
        if (now >= deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[65536];
        ssize_t k = recv(fd, buffer, sizeof buffer, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // Zero is an orderly end, and an error such as a reset counts as closed too. Data that
        // still arrives does not, so it is drained and the wait goes on.
        if (k <= 0)
            return true;
        if (pending)
            pending->append(buffer, size_t(k));
    }
}
