/*
 * Sends a command over a Unix stream socket, on a new connection each time, and collects lines
 * until one that is "OK" or starts with "ERR" closes the reply. The waiting variant repeats this
 * until the caller's test accepts a reply. A failure at any stage gives no lines and leaves the
 * status without a closing line.
 */
#include "common/shell_client.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ShellReply shell_client_command(const std::string& socket_path, const std::string& command,
                                int timeout_ms)
{
    ShellReply reply;
    sockaddr_un addr{};
    // The ending zero needs room too, so a path that exactly fills sun_path is refused.
    if (socket_path.size() >= sizeof addr.sun_path)
        return reply;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    std::string out = command + "\n";
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        close(fd);
        return reply;
    }
    uint64_t deadline = clock_ms() + uint64_t(timeout_ms);
    std::string in;
    for (;;) {
        size_t nl;
        // One recv can bring several lines or part of one: "a\nO" yields "a" and keeps "O" for
        // later.
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (line == "OK" || line.rfind("ERR", 0) == 0) {
                reply.status = line;
                close(fd);
                return reply;
            }
            reply.lines.push_back(line);
        }
        uint64_t now = clock_ms();
        if (now >= deadline)
            break;
        pollfd p{fd, POLLIN, 0};
        // Waiting only for the time left keeps a slow trickle of data from stretching the limit.
        int r = poll(&p, 1, int(deadline - now));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, size_t(n));
    }
    close(fd);
    reply.lines.clear();
    return reply;
}

ShellReply shell_client_wait(const std::string& socket_path, const std::string& command,
                             const std::function<bool(const ShellReply&)>& done, int timeout_ms)
{
    uint64_t deadline = clock_ms() + uint64_t(timeout_ms);
    for (;;) {
        ShellReply r = shell_client_command(socket_path, command, 2000);
        // Checked after the command, so it is sent at least once.
        if (done(r) || clock_ms() >= deadline)
            return r;
        clock_sleep_ms(20);
    }
}
