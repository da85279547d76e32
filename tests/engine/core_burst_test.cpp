// ctest-labels: concurrency
// A burst of connections that arrive faster than a poller takes them into its slots must still
// be spread over pollers while MaxThreads allows more: none may wait for a slot of a full poller
// while the server could start another.
#include "core_fixture.h"

#include <unistd.h>

using namespace coretest;

namespace {

TEST(CoreBurst, KeptConnectionsArrivingTogetherAreAllServed)
{
    CoreHost h;
    write_site(h);
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                                   "      DefaultVirtualHost = main.test\n"),
                   "  KeepAlive = 30\n")));
    ASSERT_TRUE(start(h));

    constexpr size_t connections = 150; // more than two pollers' slots; MaxThreads is 4
    std::vector<int> fds;
    for (size_t i = 0; i < connections; ++i) {
        int fd = web_connect(port);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), connections);
    for (int fd : fds)
        EXPECT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.1\r\n\r\n"));
    // Once one connection has gone unanswered the others get short waits, so the test ends soon.
    size_t served = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        std::string pending;
        if (web_read(fds[i], &pending, i == served ? 10000 : 100).body == "a\n")
            ++served;
    }
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(served, connections);
    EXPECT_TRUE(stop(h));
}

} // namespace
