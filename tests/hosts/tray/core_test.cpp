// ctest-labels: concurrency
// ZarnevoGUI running the real server core, headless: it serves the sample site over HTTP and
// HTTPS with the shipped configuration (ports changed to free ones), the status file holds the
// core's messages, and Quit from the tray menu shows "(Stopped)" while the server shuts down.
#include "common/child.h"
#include "common/core_install.h"
#include "common/shell_client.h"
#include "common/tempdir.h"
#include "common/tls_peer.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One plain HTTP/1.0 exchange on 127.0.0.1; every wait is bounded.
std::string http_get(uint16_t port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string reply;
    // A refused connection skips the exchange and leaves the reply empty, which the last check of
    // the test counts on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE would kill the test program.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // The five seconds apply to each wait, not to the whole exchange. On a timeout or
                // error, the caller gets whatever has arrived so far.
                if (poll(&p, 1, 5000) <= 0)
                    break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                // Zero means that the server closed the connection, which marks the end of the
                // reply here; no Content-Length is parsed.
                if (n <= 0)
                    break;
                reply.append(buf, size_t(n));
            }
        }
    }
    close(fd);
    return reply;
}

TEST(TrayHostCore, ServesTheSampleSiteAndQuitsFromTheMenu)
{
    TempDir dir;
    CoreInstall ports;
    // A fatal assertion inside a helper returns only from that helper, so the wrapper is needed to
    // end this test as well.
    ASSERT_NO_FATAL_FAILURE(core_install(dir, "ZarnevoGUI", &ports));
    const uint16_t http = ports.http, https = ports.https;

    const std::string socket = dir.file("shell.sock");
    Child host;
    ASSERT_TRUE(child_start(&host, {dir.file("ZarnevoGUI")},
                            child_environment({"ZARNEVO_SHELL_SOCKET=" + socket}, {"DISPLAY"}),
                            dir.path, dir.file("host.log")));
    // Reads the file anew on each call, so the polling below sees what the host has written since.
    auto status = [&] { return tempdir_read_file(dir.file("zarnevogui.txt")); };
    // The servers come up while the host is already running. Requests wait until all three have
    // reported their configuration, in whatever order the messages appear.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string s = status();
            return s.find("Server HTTP_Local received configuration.") != std::string::npos &&
                   s.find("Server HTTPS_Local received configuration.") != std::string::npos &&
                   s.find("Module server Modules_Local received configuration.") !=
                       std::string::npos;
        },
        20000))
        << status();
    // rfind with position 0 can match only at the very start, so this checks that the file begins
    // with the text.
    EXPECT_EQ(status().rfind("Starting the Zarnevo Web Server...", 0), 0u);

    std::string page = http_get(http, "/");
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;
    EXPECT_NE(page.find(tempdir_read_file(dir.file("site/index.html"))), std::string::npos);
    TlsClient tls;
    ASSERT_TRUE(tls.connect(https)) << tls.error;
    ASSERT_TRUE(tls.write_all("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    std::string secure;
    tls.read_to_end(secure);
    EXPECT_EQ(secure.rfind("HTTP/1.0 200", 0), 0u) << secure;

    ShellReply list = shell_client_command(socket, "LIST");
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_NE(list.lines[0].find("Zarnevo Web Server (Running)"), std::string::npos);
    EXPECT_EQ(shell_client_command(socket, "CLICK right").status, "OK");
    // The click is answered before the menu has to be open, so the menu is polled for.
    ShellReply menu = shell_client_wait(socket, "MENU",
                                        [](const ShellReply& r) { return r.status == "OK"; });
    ASSERT_EQ(menu.lines.size(), 4u);
    EXPECT_EQ(shell_client_command(socket, "CHOOSE Quit").status, "OK");
    // The icon has to stay listed with the new tip during shutdown, so this must be caught before
    // the host exits and its socket stops answering.
    ShellReply stopped = shell_client_wait(socket, "LIST", [](const ShellReply& r) {
        return r.lines.size() == 1 && r.lines[0].find("(Stopped)") != std::string::npos;
    });
    EXPECT_EQ(stopped.lines.size(), 1u);

    ASSERT_TRUE(child_wait(&host, 30000));
    EXPECT_EQ(child_exit_code(host), 0) << tempdir_read_file(dir.file("host.log"));
    // Read after the exit, when the host can add nothing more.
    std::string s = status();
    EXPECT_NE(s.find("Configuration Controller shutting down..."), std::string::npos) << s;
    EXPECT_EQ(http_get(http, "/"), ""); // nothing listens any more
}

} // namespace
