// ctest-labels: concurrency
// The server core under pressure: clients queued behind full pollers, the overload alert of a
// connection storm, and a process that has run out of descriptors.
#include "core_fixture.h"

#include "support/poller.h"

#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace coretest;

namespace {

constexpr const char* hello = "Hello from the main site.\n";


// A client that waits on a poller's incoming queue while every slot is taken is served once a
// slot frees, even when that happens after its time-out has passed since it was accepted.
TEST(CorePressure, ClientQueuedBehindFullPollersIsServedWhenASlotFrees)
{
    SiteBinding p;
    ASSERT_TRUE(p.start_with("      MaxThreads = 1\n      HTTPTimeout = 2\n"
                             "      KeepAlive = 60\n"));
    // Kept connections, one request answered on each.
    std::vector<int> holders =
        open_clients(p.port, POLLER_MAX_CONNECTIONS,
                     "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\n\r\n", hello);
    ASSERT_EQ(holders.size(), size_t(POLLER_MAX_CONNECTIONS));

    int queued = web_connect(p.port);
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(web_send(queued, "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\n\r\n"));
    ASSERT_TRUE(corehost_wait_output(&p.h, "is overloaded!", 10000)) << corehost_output(&p.h);
    // Longer than the time-out it was accepted with.
    clock_sleep_ms(3200);
    close(holders.back());
    holders.pop_back();

    std::string pending;
    WebResponse r = web_read(queued, &pending, 10000);
    EXPECT_EQ(r.status, 200) << r.status_line;
    EXPECT_EQ(r.body, hello);
    close(queued);
    close_fds(holders);
    EXPECT_TRUE(stop(p.h));
}

// A storm of connections beyond every slot prints one alert, with the number waiting, not one
// per connection.
TEST(CorePressure, OverloadAlertIsPrintedOnceForAStorm)
{
    SiteBinding p;
    ASSERT_TRUE(p.start_with("      MaxThreads = 1\n      HTTPTimeout = 60\n"));
    std::vector<int> fds;
    const size_t storm = POLLER_MAX_CONNECTIONS + 40;
    for (size_t i = 0; i < storm; ++i) {
        int fd = web_connect(p.port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // The alert counts what waits when it is printed: one connection, or a few more when the
    // poller was slow to take in the ones handed to it.
    ASSERT_TRUE(corehost_wait_output(&p.h, " connections waiting.\n", 30000))
        << corehost_output(&p.h);
    // The server accepts one connection per pass, the rest of the storm well within a second or
    // two, and so within the alert's 10 seconds.
    clock_sleep_ms(2000);
    std::string out = corehost_output(&p.h);
    EXPECT_EQ(count_of(out, "Alert!  Server Web is overloaded!\n"), 1u) << out;
    EXPECT_EQ(count_of(out, " connections waiting.\n"), 1u) << out;
    size_t alert = out.find("Alert!  Server Web is overloaded!\n");
    ASSERT_NE(alert, std::string::npos);
    size_t count = alert + strlen("Alert!  Server Web is overloaded!\n");
    size_t digits = strspn(out.c_str() + count, "0123456789");
    EXPECT_GE(digits, 1u) << out;
    EXPECT_EQ(out.compare(count + digits, 22, " connections waiting.\n"), 0) << out;
    close_fds(fds);
    EXPECT_TRUE(stop(p.h));
}

size_t open_descriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Restores the descriptor limit of the test process.
struct LimitGuard {
    rlimit saved{};
    LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// With every descriptor of the process in use, clients keep arriving: the server thread, whose
// accepts then fail at once while the listener stays readable, must not spin, and the server
// serves again once descriptors are free.
TEST(CorePressure, OutOfDescriptorsTheServerWaitsAndServesAgain)
{
    LimitGuard guard;
    SiteBinding p;
    ASSERT_TRUE(p.start_with("      HTTPTimeout = 60\n"));
    // Server and clients live in this process: a limit a little above what is open now is
    // reached by the clients and their accepted ends together. The server raised the soft limit
    // when it started; it is lowered again behind its back.
    rlimit low = guard.saved;
    low.rlim_cur = rlim_t(open_descriptors() + 60);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fds;
    for (int i = 0; i < 150; ++i) {
        int fd = web_connect(p.port);
        if (fd >= 0)
            fds.push_back(fd);
    }
    ASSERT_GT(fds.size(), 20u);
    ASSERT_LT(fds.size(), 150u) << "the limit was never reached";

    // Idle but for the failing accepts: the process takes far less than one core.
    double before = cpu_seconds();
    uint64_t start_ms = clock_ms();
    clock_sleep_ms(2000);
    double used = cpu_seconds() - before;
    double wall = double(clock_ms() - start_ms) / 1000.0;
    EXPECT_LT(used, wall * 0.25) << used << " s of CPU in " << wall << " s";

    // Descriptors free again: a new client is served.
    close_fds(fds);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &guard.saved), 0);
    WebResponse r;
    for (int attempt = 0; attempt < 50 && r.body != hello; ++attempt) {
        int fd = web_connect(p.port);
        if (fd < 0) {
            clock_sleep_ms(100);
            continue;
        }
        std::string pending;
        web_send(fd, "GET /hello.txt HTTP/1.0\r\nHost: main.test\r\n\r\n");
        r = web_read(fd, &pending, 10000);
        close(fd);
    }
    EXPECT_EQ(r.status, 200) << r.status_line;
    EXPECT_EQ(r.body, hello);
    EXPECT_TRUE(stop(p.h));
}

} // namespace
