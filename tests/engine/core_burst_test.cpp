// ctest-labels: concurrency
// A burst of connections that arrive faster than a poller takes them into its slots must still
// be spread over pollers while MaxThreads allows more: none may wait for a slot of a full poller
// while the server could start another.
#include "core_fixture.h"

#include <filesystem>
#include <unistd.h>

using namespace coretest;

namespace {

// Opens `connections` kept connections, then asks once on each; the number answered. The
// connections stay open in `fds`.
size_t ask_together(uint16_t port, size_t connections, std::vector<int>* fds)
{
    for (size_t i = 0; i < connections; ++i) {
        int fd = web_connect(port);
        if (fd < 0)
            return 0;
        fds->push_back(fd);
    }
    for (int fd : *fds)
        EXPECT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.1\r\n\r\n"));
    // Once one connection has gone unanswered the others get short waits, so the test ends soon.
    size_t served = 0;
    for (size_t i = 0; i < fds->size(); ++i) {
        std::string pending;
        if (web_read((*fds)[i], &pending, i == served ? 10000 : 100).body == "a\n")
            ++served;
    }
    return served;
}

// The threads of this process (the core runs inside it).
size_t thread_count()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(CoreBurst, KeptConnectionsArrivingTogetherAreAllServed)
{
    SiteBinding s;
    ASSERT_TRUE(s.start_with("      KeepAlive = 30\n"));
    constexpr size_t connections = 150; // more than two pollers' slots; MaxThreads is 4
    std::vector<int> fds;
    EXPECT_EQ(ask_together(s.port, connections, &fds), connections);
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(stop(s.h));
}

// Connections that arrive together start their pollers at once, and still by the rule: a new
// poller only when the least loaded one holds more than 32. 100 kept connections make four
// pollers (33, 33, 33 and 1) while MaxThreads would allow ten.
TEST(CoreBurst, PollersStartedTogetherFollowTheSpreadingRule)
{
    SiteBinding s;
    ASSERT_TRUE(s.start_with("      KeepAlive = 30\n      MaxThreads = 10\n"));
    size_t before = thread_count();
    constexpr size_t connections = 100;
    std::vector<int> fds;
    EXPECT_EQ(ask_together(s.port, connections, &fds), connections);
    EXPECT_EQ(thread_count() - before, 4u);
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(stop(s.h));
}

} // namespace
