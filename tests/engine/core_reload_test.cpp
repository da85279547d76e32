// ctest-labels: concurrency
// The server core reloads its configuration file while it serves: a binding added opens its
// port, one removed closes it, a changed Port moves the server, a broken file leaves everything
// serving, and a connection kept open across a reload goes on with the configuration it was
// accepted under. The controller looks at the file every 5 seconds (15 after a failed load), so
// every wait here allows up to 25 seconds.
#include "core_fixture.h"

#include "platform/clock.h"

#include <ctime>
#include <unistd.h>

using namespace coretest;

namespace {

constexpr uint32_t reload_wait_ms = 25000;

std::string main_site(CoreHost& h)
{
    return vhost_section("main.test", h.folder + "/site");
}

std::string web_bind(CoreHost& h, const std::string& name, uint16_t port)
{
    return bind_section(name, port, main_site(h), "      DefaultVirtualHost = main.test\n");
}

std::string body_of(uint16_t port, const std::string& path)
{
    return web_curl({web_url(port, path)}).response.body;
}

TEST(CoreReload, AddedBindingOpensItsPort)
{
    CoreHost h;
    write_site(h);
    uint16_t first = corehost_free_port();
    uint16_t second = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(&h, config(h, web_bind(h, "First", first))));
    ASSERT_TRUE(start(h));
    EXPECT_FALSE(corehost_port_open(second));

    ASSERT_TRUE(corehost_write_config(
        &h, config(h, web_bind(h, "First", first) + web_bind(h, "Second", second))));
    ASSERT_TRUE(corehost_wait_output(&h, "Server Second received configuration.\n", reload_wait_ms))
        << corehost_output(&h);
    EXPECT_EQ(body_of(second, "/hello.txt"), "Hello from the main site.\n");
    EXPECT_EQ(body_of(first, "/hello.txt"), "Hello from the main site.\n");
    // The server that stayed was not remade.
    EXPECT_EQ(count_of(corehost_output(&h), "Starting server First.\n"), 1u);
    EXPECT_TRUE(stop(h));
}

TEST(CoreReload, RemovedBindingClosesItsPort)
{
    CoreHost h;
    write_site(h);
    uint16_t kept = corehost_free_port();
    uint16_t dropped = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, web_bind(h, "Kept", kept) + web_bind(h, "Dropped", dropped))));
    ASSERT_TRUE(start(h, 2));
    EXPECT_EQ(body_of(dropped, "/hello.txt"), "Hello from the main site.\n");

    ASSERT_TRUE(corehost_write_config(&h, config(h, web_bind(h, "Kept", kept))));
    ASSERT_TRUE(corehost_wait_output(&h, "Exiting server Dropped.\n", reload_wait_ms))
        << corehost_output(&h);
    EXPECT_TRUE(corehost_wait_port(dropped, false, 5000));
    EXPECT_EQ(body_of(kept, "/hello.txt"), "Hello from the main site.\n");
    std::string out = corehost_output(&h);
    EXPECT_TRUE(in_order(out, {"Server Dropped waiting for all connections to close.\n",
                               "Stopping server Dropped.\n", "Exiting server Dropped.\n"}));
    EXPECT_EQ(count_of(out, "Exiting server Kept.\n"), 0u) << out;
    EXPECT_TRUE(stop(h));
}

// A removed binding stops listening at its next check, even while a connection of it still has
// an answer under way; that answer still goes out whole.
TEST(CoreReload, RemovedBindingRefusesNewClientsWhileItsKeptConnectionIsAnswered)
{
    CoreHost h;
    write_site(h);
    uint16_t kept = corehost_free_port();
    uint16_t dropped = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, web_bind(h, "Kept", kept) + web_bind(h, "Dropped", dropped),
                   "  KeepAlive = 60\n")));
    ASSERT_TRUE(start(h, 2));
    // 3 MiB that this client leaves unread for now: the answer stays under way.
    std::string pending;
    int fd = kept_connection_sending(dropped, "GET /big.bin HTTP/1.1\r\n\r\n", &pending);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(corehost_write_config(&h, config(h, web_bind(h, "Kept", kept), "  KeepAlive = 60\n")));
    const uint64_t changed = clock_ms();
    // The controller's check interval of 5 seconds and one pass.
    ASSERT_TRUE(corehost_wait_port(dropped, false, 8000)) << corehost_output(&h);
    EXPECT_LE(clock_ms() - changed, 8500u);
    EXPECT_EQ(count_of(corehost_output(&h), "Exiting server Dropped.\n"), 0u)
        << "the server ended before its answer was taken";
    // Reading now: each pause of the client stayed far below the 10 seconds a send may wait.
    WebResponse big = web_read(fd, &pending, 30000);
    ASSERT_TRUE(big.complete) << big.status_line;
    EXPECT_EQ(big.body, pattern_bytes(3 * 1024 * 1024 + 5));
    EXPECT_TRUE(web_wait_closed(fd, 10000, &pending));
    close(fd);
    ASSERT_TRUE(corehost_wait_output(&h, "Exiting server Dropped.\n", reload_wait_ms))
        << corehost_output(&h);
    EXPECT_EQ(body_of(kept, "/hello.txt"), "Hello from the main site.\n");
    EXPECT_TRUE(stop(h));
}

TEST(CoreReload, ChangedPortMovesTheServerEvenWithinOneSecond)
{
    CoreHost h;
    write_site(h);
    uint16_t before = corehost_free_port();
    uint16_t after = corehost_free_port();
    std::string first = config(h, web_bind(h, "Moving", before));
    std::string second = config(h, web_bind(h, "Moving", after));
    // Same size and the same second of modification time: only the nanoseconds tell the edit.
    ASSERT_EQ(first.size(), second.size());
    const int64_t second_of_edit = int64_t(time(nullptr)) - 100;
    ASSERT_TRUE(corehost_write_config_dated(&h, first, second_of_edit, 100000000));
    ASSERT_TRUE(start(h));
    EXPECT_EQ(body_of(before, "/hello.txt"), "Hello from the main site.\n");

    ASSERT_TRUE(corehost_write_config_dated(&h, second, second_of_edit, 600000000));
    ASSERT_TRUE(corehost_wait_port(after, true, reload_wait_ms)) << corehost_output(&h);
    EXPECT_TRUE(corehost_wait_port(before, false, 5000));
    const uint64_t deadline = clock_ms() + 10000;
    while (count_of(corehost_output(&h), "Server Moving received configuration.\n") < 2 &&
           clock_ms() < deadline)
        clock_sleep_ms(20);
    EXPECT_EQ(body_of(after, "/hello.txt"), "Hello from the main site.\n");
    EXPECT_TRUE(in_order(corehost_output(&h),
                         {"Starting server Moving.\n", "Exiting server Moving.\n",
                          "Starting server Moving.\n", "Server Moving received configuration.\n"}));
    EXPECT_TRUE(stop(h));
}

TEST(CoreReload, BrokenFileLeavesTheServersServing)
{
    CoreHost h;
    write_site(h);
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(&h, config(h, web_bind(h, "Web", port))));
    ASSERT_TRUE(start(h));
    size_t loaded = corehost_output(&h).size();

    // A section line without its closing bracket makes the whole file invalid.
    ASSERT_TRUE(corehost_write_config(&h, "[BaseServer\n  MaxThreads = 4\n"));
    ASSERT_TRUE(corehost_wait_output(&h,
                                     "Error loading configuration file.  Either it does not exist "
                                     "or is not valid.  Reload attempt in 15 seconds.\n",
                                     reload_wait_ms, loaded))
        << corehost_output(&h);
    EXPECT_EQ(body_of(port, "/hello.txt"), "Hello from the main site.\n");

    // Mended, with the main host now serving the other folder: it is applied at a later check.
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, bind_section("Web", port, vhost_section("main.test", h.folder + "/other"),
                                   "      DefaultVirtualHost = main.test\n"))));
    const uint64_t deadline = clock_ms() + reload_wait_ms;
    while (body_of(port, "/") != "<p>other index</p>\n" && clock_ms() < deadline)
        clock_sleep_ms(250);
    EXPECT_EQ(body_of(port, "/"), "<p>other index</p>\n");
    std::string out = corehost_output(&h);
    EXPECT_EQ(count_of(out, "Exiting server Web.\n"), 0u) << out;
    EXPECT_EQ(count_of(out, "Starting server Web.\n"), 1u) << out;
    EXPECT_TRUE(stop(h));
}

TEST(CoreReload, KeptConnectionStaysOnItsConfiguration)
{
    CoreHost h;
    write_site(h);
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(&h, config(h, web_bind(h, "Web", port), "  KeepAlive = 60\n")));
    ASSERT_TRUE(start(h));
    int kept = web_connect(port);
    ASSERT_GE(kept, 0);
    std::string pending;
    ASSERT_TRUE(web_send(kept, "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(web_read(kept, &pending).body, "<p>main index</p>\n");

    ASSERT_TRUE(corehost_write_config(
        &h, config(h,
                   bind_section("Web", port, vhost_section("main.test", h.folder + "/other"),
                                "      DefaultVirtualHost = main.test\n"),
                   "  KeepAlive = 60\n")));
    const uint64_t deadline = clock_ms() + reload_wait_ms;
    while (body_of(port, "/") != "<p>other index</p>\n" && clock_ms() < deadline)
        clock_sleep_ms(250);
    ASSERT_EQ(body_of(port, "/"), "<p>other index</p>\n") << corehost_output(&h);

    // The connection accepted before the reload still answers from the old folder, request
    // after request; a new one answers from the new folder.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(web_send(kept, "GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(web_read(kept, &pending).body, "<p>main index</p>\n") << i;
    }
    EXPECT_EQ(body_of(port, "/"), "<p>other index</p>\n");
    close(kept);
    EXPECT_TRUE(stop(h));
}

} // namespace

TEST(CoreReload, SecondBindWithTheSameNameIsSkippedNotRemadeAtEveryCheck)
{
    CoreHost h;
    write_site(h);
    uint16_t first = corehost_free_port();
    uint16_t second = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, web_bind(h, "Twin", first) + web_bind(h, "twin", second))));
    ASSERT_TRUE(start(h));
    ASSERT_TRUE(corehost_wait_output(
        &h, "Warning!  A second Bind section is named twin.  It is skipped.\n", 5000))
        << corehost_output(&h);
    EXPECT_EQ(body_of(first, "/hello.txt"), "Hello from the main site.\n");
    EXPECT_FALSE(corehost_port_open(second));

    // Touching the file makes the controller apply it again: the first server gets a new
    // generation and is neither stopped nor made again.
    ASSERT_TRUE(corehost_write_config_dated(
        &h, config(h, web_bind(h, "Twin", first) + web_bind(h, "twin", second)),
        int64_t(time(nullptr)) + 60, 0));
    const uint64_t deadline = clock_ms() + reload_wait_ms;
    while (count_of(corehost_output(&h), "A second Bind section is named twin") < 2 &&
           clock_ms() < deadline)
        clock_sleep_ms(50);
    std::string out = corehost_output(&h);
    EXPECT_EQ(count_of(out, "A second Bind section is named twin"), 2u) << out;
    EXPECT_EQ(count_of(out, "Starting server Twin.\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "Stopping server Twin.\n"), 0u) << out;
    EXPECT_EQ(body_of(first, "/hello.txt"), "Hello from the main site.\n");
    EXPECT_TRUE(stop(h));
}
