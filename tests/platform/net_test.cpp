/*
 * Exercises the socket layer over real loopback connections, checking that POSIX sockets behave
 * and report errors with Winsock's numbers and rules. Tests that open sockets run in a fixture
 * that pairs each start-up with a clean-up, while the error, handle-set, start-up and name tests
 * do without it. The usual path is a listener on a system-chosen port, a client that connects to
 * it, and an accept that yields the server end, after which a test sends, waits or closes. A
 * failing call returns -1, an invalid handle or null, and the reason is then read from the calling
 * thread's last error, so it must be read before another call replaces it. Waits carry time limits
 * so that a broken wait fails a test instead of hanging it.
 */
#include "platform/clock.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Start-ups are counted, so each one needs its clean-up. GoogleTest runs TearDown even after a
// fatal failure in SetUp or the test body, which keeps the count level for the tests that follow.
struct NetStarted : ::testing::Test {
    void SetUp() override
    {
        uint16_t granted = 0;
        ASSERT_EQ(net_startup(0x0101, &granted), 0);
        ASSERT_EQ(granted, 0x0101);
    }
    void TearDown() override { net_cleanup(); }
};

// Port and address are stored in network byte order, as the socket calls expect. Port 0 asks the
// system to choose a free one at bind.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = net_htons(port);
    a.sin_addr.s_addr = net_inet_addr("127.0.0.1");
    return a;
}

// A bound, listening socket on a port the system chooses.
SocketHandle listen_any(uint16_t* port, bool nonblocking)
{
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    if (s == NET_INVALID_SOCKET)
        return s;
    sockaddr_in a = loopback(0);
    // On failure the socket is closed here and the port is left untouched, so the caller owns a
    // handle only when a valid one is returned.
    if (net_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || net_listen(s, 16) != 0) {
        net_closesocket(s);
        return NET_INVALID_SOCKET;
    }
    // The structure still holds port 0 after the bind; getsockname overwrites it with the port
    // really chosen. The handle is the descriptor itself, so plain POSIX calls accept it.
    socklen_t length = sizeof a;
    getsockname(int(s), reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    unsigned long on = nonblocking ? 1 : 0;
    net_ioctlsocket(s, NET_FIONBIO, &on);
    return s;
}

// The system completes a loopback connection from the listener's backlog, so this blocking connect
// returns before anyone accepts. That lets a test connect and then accept on one thread.
SocketHandle connect_to(uint16_t port)
{
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (net_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        net_closesocket(s);
        return NET_INVALID_SOCKET;
    }
    return s;
}

// Accepts one client, waiting up to two seconds.
SocketHandle accept_one(SocketHandle listener)
{
    // Waiting for readability first serves both listener modes: a non-blocking one is not asked
    // too early, and a blocking one cannot hang the test if no client comes.
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(listener, &set);
    timeval limit{2, 0};
    if (net_select(0, &set, nullptr, nullptr, &limit) != 1)
        return NET_INVALID_SOCKET;
    return net_accept(listener, nullptr, nullptr);
}

bool is_cloexec(SocketHandle s)
{
    return (fcntl(int(s), F_GETFD) & FD_CLOEXEC) != 0;
}

bool is_nonblocking(SocketHandle s)
{
    return (fcntl(int(s), F_GETFL) & O_NONBLOCK) != 0;
}

} // namespace

// Several errno values share one number: EBADF joins ENOTSOCK at 10038, and EPIPE joins ECONNRESET
// at 10054. The plain mapping keeps EINPROGRESS at 10036; only a connect in progress is reported
// as would-block, as a later test shows.
TEST(NetErrors, ErrnoMapsToWinsockNumbers)
{
    const struct {
        int error;
        int expected;
    } cases[] = {
        {0, 0},
        {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},
        {EFAULT, 10014},
        {EINVAL, 10022},
        {ENOTSOCK, 10038},
        {EBADF, 10038},
        {EMSGSIZE, 10040},
        {EADDRINUSE, 10048},
        {ECONNRESET, 10054},
        {ENOTCONN, 10057},
        {ECONNREFUSED, 10061},
        {EPIPE, 10054},
        {EMFILE, 10024},
        {ETIMEDOUT, 10060},
        {EINPROGRESS, 10036},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net_error_from_errno(c.error), c.expected) << "errno " << c.error;
}

TEST(NetErrors, LastErrorIsPerThread)
{
    // The new thread must start from 0 and not see 10054. Joining before the comparison makes its
    // write to the captured variable visible here.
    net_set_last_error(10054);
    int other = -1;
    std::thread t([&] { other = net_last_error(); });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(net_last_error(), 10054);
}

// Handle 7 takes one slot despite being added twice, and 100 to 162 fill the other 63. Handles 163
// to 199 find the set full and are dropped without an error.
TEST(NetSet, HoldsEachHandleOnceAndAtMost64)
{
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(7, &set);
    net_set_add(7, &set);
    EXPECT_EQ(set.count, 1u);
    for (SocketHandle h = 100; h < 200; ++h)
        net_set_add(h, &set);
    EXPECT_EQ(set.count, 64u);
    EXPECT_TRUE(net_set_contains(7, &set));
    EXPECT_TRUE(net_set_contains(162, &set));
    EXPECT_FALSE(net_set_contains(163, &set));
    // Handle 100 sits right behind 7, so finding it afterwards shows that removal takes out one
    // entry without losing its neighbour.
    net_set_remove(7, &set);
    EXPECT_EQ(set.count, 63u);
    EXPECT_FALSE(net_set_contains(7, &set));
    EXPECT_TRUE(net_set_contains(100, &set));
}

TEST_F(NetStarted, SelectWithEverySetEmptyFailsAtOnce)
{
    NetSocketSet a, b;
    net_set_zero(&a);
    net_set_zero(&b);
    // The limit is two seconds but both calls together must take under half a second, which tells
    // an immediate failure from a wait that ran out. Sets that are empty and sets that are null
    // count alike.
    timeval limit{2, 0};
    uint64_t start = clock_ms();
    EXPECT_EQ(net_select(0, &a, &b, nullptr, &limit), -1);
    EXPECT_EQ(net_last_error(), NET_EINVAL);
    EXPECT_EQ(net_select(0, nullptr, nullptr, nullptr, &limit), -1);
    EXPECT_LT(clock_ms() - start, 500u);
}

TEST_F(NetStarted, SelectWaitsForTheLimitAndReportsReadyHandles)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, true);
    ASSERT_NE(listener, NET_INVALID_SOCKET);
    SocketHandle client = connect_to(port);
    ASSERT_NE(client, NET_INVALID_SOCKET);
    SocketHandle server = accept_one(listener);
    ASSERT_NE(server, NET_INVALID_SOCKET);

    // Nothing to read: the wait runs out after the limit.
    NetSocketSet read;
    net_set_zero(&read);
    net_set_add(server, &read);
    // 100000 microseconds are 100 ms; the check accepts 95 to leave room for clock rounding.
    timeval limit{0, 100000};
    uint64_t start = clock_ms();
    EXPECT_EQ(net_select(0, &read, nullptr, nullptr, &limit), 0);
    uint64_t waited = clock_ms() - start;
    EXPECT_GE(waited, 95u);
    EXPECT_EQ(read.count, 0u);

    // Bytes waiting: readable; both ends writable; the listener (nothing pending) drops out.
    ASSERT_EQ(net_send(client, "abc", 3, 0), 3);
    NetSocketSet write;
    // A wait rewrites its sets to hold just the ready handles, and the one before left this set
    // empty. It must be filled again before each wait.
    net_set_zero(&read);
    net_set_zero(&write);
    net_set_add(server, &read);
    net_set_add(listener, &read);
    net_set_add(server, &write);
    net_set_add(client, &write);
    timeval longer{2, 0};
    // The result counts ready entries across the sets, not distinct handles: server readable,
    // server writable and client writable make 3.
    EXPECT_EQ(net_select(0, &read, &write, nullptr, &longer), 3);
    EXPECT_TRUE(net_set_contains(server, &read));
    EXPECT_FALSE(net_set_contains(listener, &read));
    EXPECT_EQ(write.count, 2u);

    // NET_FIONREAD reports the unread bytes without taking them, so it also shows that the wait
    // consumed nothing.
    unsigned long waiting = 0;
    EXPECT_EQ(net_ioctlsocket(server, NET_FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 3u);

    net_closesocket(client);
    net_closesocket(server);
    net_closesocket(listener);
}

// A wake armed on the waiting thread ends its select and its sleep early when another thread
// signals it; a signal given before the wait is kept for it; a cleared wake waits again.
TEST_F(NetStarted, ArmedWakeEndsSelectAndSleepEarly)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, true);
    ASSERT_NE(listener, NET_INVALID_SOCKET);
    NetWake* wake = net_wake_new();
    ASSERT_NE(wake, nullptr);
    EXPECT_EQ(net_wake_signalled(wake), 0);
    EXPECT_EQ(net_wake_clear(wake), 0);

    struct Case {
        const char* name;
        bool select; // a select on the quiet listener, else a sleep
        bool before; // signalled before the wait begins
    };
    const Case cases[] = {
        {"select, signal during the wait", true, false},
        {"select, signal before the wait", true, true},
        {"sleep, signal during the wait", false, false},
        {"sleep, signal before the wait", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            net_wake_signal(wake);
        std::atomic<bool> returned{false};
        // The value -2 is neither the expected 0 nor the failure -1, so a waiter that never stored
        // its result stands out.
        int result = -2;
        std::thread waiter([&] {
            if (c.select) {
                NetSocketSet read;
                net_set_zero(&read);
                net_set_add(listener, &read);
                timeval limit{60, 0};
                // Arming belongs to the thread that does it, so it has to happen inside the
                // waiter. It must also come before the select, which takes no wake argument and
                // looks for the armed one.
                net_wake_arm(wake);
                EXPECT_EQ(net_wake_armed(), wake);
                result = net_select(0, &read, nullptr, nullptr, &limit);
                net_wake_arm(nullptr);
                EXPECT_EQ(read.count, 0u);
            } else {
                // The sleep is handed its wake directly and needs no arming.
                net_wake_sleep(wake, 60000);
                result = 0;
            }
            returned.store(true);
        });
        if (!c.before) {
            // The pause gives the waiter time to enter its wait. If it is slower than that, the
            // signal is kept and the case still passes, only by the other route.
            clock_sleep_ms(50);
            net_wake_signal(wake);
        }
        // Ten seconds is far below the waiter's sixty, so a wake that does nothing fails the check
        // instead of passing late. The join then still waits for the thread, because it uses this
        // scope's variables by reference.
        uint64_t deadline = clock_ms() + 10000;
        while (!returned.load() && clock_ms() < deadline)
            clock_sleep_ms(5);
        EXPECT_TRUE(returned.load());
        waiter.join();
        EXPECT_EQ(result, 0);
        // Ending a wait does not use up the signal. It stays set until cleared, and clearing
        // returns the former state: 1 here, then 0 when asked again. Without the clear the next
        // case would begin already signalled.
        EXPECT_EQ(net_wake_signalled(wake), 1);
        EXPECT_EQ(net_wake_clear(wake), 1);
        EXPECT_EQ(net_wake_signalled(wake), 0);
    }

    // Cleared, and not armed on this thread, the wake ends nothing.
    EXPECT_EQ(net_wake_armed(), nullptr);
    net_wake_signal(wake);
    NetSocketSet read;
    net_set_zero(&read);
    net_set_add(listener, &read);
    timeval limit{0, 100000};
    // The wake is signalled at this point, yet this thread has armed none, so the select must run
    // its full 100 ms.
    uint64_t start = clock_ms();
    EXPECT_EQ(net_select(0, &read, nullptr, nullptr, &limit), 0);
    EXPECT_GE(clock_ms() - start, 95u);
    net_wake_free(wake);
    net_wake_free(nullptr);
    net_wake_signal(nullptr);
    net_closesocket(listener);
}

namespace {

// Runs one script against either kind of poll set, so both must give the same answers. A fatal
// failure returns from this helper alone, and the calling loop still tries the other kind.
void poll_set_case(uint32_t kind)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, true);
    ASSERT_NE(listener, NET_INVALID_SOCKET);
    SocketHandle client_a = connect_to(port);
    SocketHandle server_a = accept_one(listener);
    SocketHandle client_b = connect_to(port);
    SocketHandle server_b = accept_one(listener);
    ASSERT_NE(server_a, NET_INVALID_SOCKET);
    ASSERT_NE(server_b, NET_INVALID_SOCKET);
    NetPollSet* set = net_poll_new(4, kind);
    ASSERT_NE(set, nullptr);
    timeval limit{5, 0};
    timeval none{0, 0};

    // Nothing waits: the wait fails at once.
    EXPECT_EQ(net_poll_wait(set, &limit), -1);
    EXPECT_EQ(net_last_error(), NET_EINVAL);

    // Steps run in order on the same set and connections, so each row depends on what earlier rows
    // left unread. Moving a row changes what the later ones should expect.
    struct Step {
        const char* name;
        uint32_t events_a, events_b; // what entries 0 and 2 wait for
        const char* send_a;          // sent by client a before the wait
        bool drain_a;                // server a reads what waits before the wait
        int result;
        uint32_t ready_a, ready_b;
    };
    // The byte sent in the second row stays unread. The third row does not report it, since a then
    // waits for writing only; the fourth asks for both and gets both; the last reads it back and
    // finds a quiet.
    const Step steps[] = {
        {"a quiet, b writable", NET_POLL_READ, NET_POLL_WRITE, nullptr, false, 1, 0, NET_POLL_WRITE},
        {"a readable", NET_POLL_READ, NET_POLL_WRITE, "x", false, 2, NET_POLL_READ, NET_POLL_WRITE},
        {"a changed to write", NET_POLL_WRITE, NET_POLL_WRITE, nullptr, false, 2, NET_POLL_WRITE,
         NET_POLL_WRITE},
        {"b left out", NET_POLL_READ | NET_POLL_WRITE, 0, nullptr, false, 1,
         NET_POLL_READ | NET_POLL_WRITE, 0},
        {"a read back, b quiet", NET_POLL_READ, NET_POLL_READ, nullptr, true, 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.send_a) {
            ASSERT_EQ(net_send(client_a, step.send_a, 1, 0), 1);
        }
        if (step.drain_a) {
            char byte;
            ASSERT_EQ(net_recv(server_a, &byte, 1, 0), 1);
        }
        net_poll_watch(set, 0, server_a, step.events_a);
        net_poll_watch(set, 2, server_b, step.events_b);
        // A row that expects nothing uses a zero limit and returns at once; the others may wait up
        // to five seconds for their events.
        EXPECT_EQ(net_poll_wait(set, step.result ? &limit : &none), step.result);
        EXPECT_EQ(net_poll_ready(set, 0), step.ready_a);
        // Entry 1 has not been told to wait for anything yet, so the gap between used indexes must
        // stay silent.
        EXPECT_EQ(net_poll_ready(set, 1), 0u);
        EXPECT_EQ(net_poll_ready(set, 2), step.ready_b);
    }

    // A peer's close makes its entry readable; a handle that is no longer a descriptor counts
    // as ready for what it waits for.
    net_closesocket(client_b);
    // A freed descriptor number is handed out again by the next open, so nothing may be opened
    // between this close and the wait below. Otherwise the handle could name something live.
    SocketHandle gone = net_socket(AF_INET, SOCK_STREAM, 0);
    net_closesocket(gone);
    net_poll_watch(set, 0, server_a, 0);
    net_poll_watch(set, 3, gone, NET_POLL_WRITE);
    // Entry 2 still waits for reading from the last step without being told again. It and the dead
    // handle make 2, while entry 0 was just told to wait for nothing.
    EXPECT_EQ(net_poll_wait(set, &limit), 2);
    EXPECT_EQ(net_poll_ready(set, 0), 0u);
    EXPECT_EQ(net_poll_ready(set, 2), NET_POLL_READ);
    EXPECT_EQ(net_poll_ready(set, 3), NET_POLL_WRITE);

    // An armed wake, signalled, ends a long wait on quiet entries.
    net_poll_watch(set, 2, server_b, 0);
    net_poll_watch(set, 3, gone, 0);
    // The same descriptor moves from entry 0, now idle, to entry 1. Its client is still open and
    // its byte was drained, so nothing but the wake can end the wait.
    net_poll_watch(set, 1, server_a, NET_POLL_READ);
    NetWake* wake = net_wake_new();
    ASSERT_NE(wake, nullptr);
    net_wake_signal(wake);
    net_wake_arm(wake);
    timeval minute{60, 0};
    // The result is 0, as after a timeout: the wake ends the wait but is not counted as a ready
    // entry.
    EXPECT_EQ(net_poll_wait(set, &minute), 0);
    net_wake_arm(nullptr);
    EXPECT_EQ(net_poll_ready(set, 1), 0u);
    net_wake_free(wake);

    // Indexes past the end are ignored.
    net_poll_watch(set, 4, server_a, NET_POLL_READ);
    EXPECT_EQ(net_poll_ready(set, 4), 0u);
    net_poll_free(set);
    net_poll_free(nullptr);
    net_closesocket(client_a);
    net_closesocket(server_a);
    net_closesocket(server_b);
    net_closesocket(listener);
}

} // namespace

// A set, scanned or kept, waits on its entries as they stand: an entry waits for what it was last told, a
// changed entry for its new event at the next wait, an entry told to wait for nothing drops
// out, and readiness is reported per entry.
TEST_F(NetStarted, PollSetsWaitOnEachEntryForWhatItWasLastTold)
{
    for (uint32_t kind : {NET_POLL_SCAN, NET_POLL_KEPT}) {
        SCOPED_TRACE(kind == NET_POLL_KEPT ? "kept" : "scanned");
        poll_set_case(kind);
    }
}

// A plain fd_set holds descriptors 0 to 1023, and a higher one would write outside it. This checks
// that the set type here has no such bound on handle values.
TEST_F(NetStarted, SelectWorksOnDescriptorsAbove1023)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, true);
    SocketHandle client = connect_to(port);
    SocketHandle server = accept_one(listener);
    ASSERT_NE(server, NET_INVALID_SOCKET);
    // Duplicates the server end onto the lowest free number from 2000 up, so both numbers name one
    // connection and the byte sent below is readable through either. Each needs its own close.
    int high = fcntl(int(server), F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    ASSERT_EQ(net_send(client, "x", 1, 0), 1);
    NetSocketSet read;
    net_set_zero(&read);
    net_set_add(SocketHandle(high), &read);
    timeval wait{2, 0};
    EXPECT_EQ(net_select(0, &read, nullptr, nullptr, &wait), 1);
    EXPECT_TRUE(net_set_contains(SocketHandle(high), &read));
    net_closesocket(SocketHandle(high));
    net_closesocket(client);
    net_closesocket(server);
    net_closesocket(listener);
}

TEST_F(NetStarted, SelectOnAClosedHandleIsNotASocket)
{
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    net_closesocket(s);
    NetSocketSet read;
    net_set_zero(&read);
    net_set_add(s, &read);
    // A zero limit makes this a poll, so the closed handle has to be reported without any waiting.
    timeval wait{0, 0};
    EXPECT_EQ(net_select(0, &read, nullptr, nullptr, &wait), -1);
    EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
}

// On Linux an accepted socket does not inherit the listener's non-blocking flag, so the layer has
// to carry it over as Winsock does. Both modes are tried because a fixed choice would pass one of
// them.
TEST_F(NetStarted, SocketsAreCloseOnExecAndAcceptFollowsTheListenersMode)
{
    for (bool nonblocking : {true, false}) {
        uint16_t port = 0;
        SocketHandle listener = listen_any(&port, nonblocking);
        ASSERT_NE(listener, NET_INVALID_SOCKET);
        EXPECT_TRUE(is_cloexec(listener));
        SocketHandle client = connect_to(port);
        ASSERT_NE(client, NET_INVALID_SOCKET);
        EXPECT_TRUE(is_cloexec(client));
        SocketHandle server = accept_one(listener);
        ASSERT_NE(server, NET_INVALID_SOCKET);
        EXPECT_TRUE(is_cloexec(server));
        EXPECT_EQ(is_nonblocking(server), nonblocking);
        net_closesocket(client);
        net_closesocket(server);
        net_closesocket(listener);
    }
}

// The first socket never listens. On Linux two sockets with SO_REUSEADDR set may share a port
// while neither listens, so this fails if the layer sets that option on them.
TEST_F(NetStarted, SecondBindOfABoundPortFailsEvenBeforeListen)
{
    uint16_t port = 0;
    SocketHandle first = net_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(net_bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(int(first), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);

    SocketHandle second = net_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = loopback(port);
    EXPECT_EQ(net_bind(second, reinterpret_cast<sockaddr*>(&b), sizeof b), -1);
    EXPECT_EQ(net_last_error(), NET_EADDRINUSE);
    net_closesocket(second);
    net_closesocket(first);
}

TEST_F(NetStarted, SendToAClosedPeerFailsWithoutSigpipe)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, false);
    SocketHandle client = connect_to(port);
    SocketHandle server = accept_one(listener);
    ASSERT_NE(server, NET_INVALID_SOCKET);
    net_closesocket(server);
    // Even with the default disposition a send must not raise the signal.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Start-up already ignores the signal, which would hide a send that raises it. With the
    // default action back in place such a send would end the test process; the old action is
    // restored after the loop.
    sigaction(SIGPIPE, &dfl, &old);
    char block[4096] = {};
    int result = 0;
    uint64_t deadline = clock_ms() + 5000;
    // The first sends may succeed, because the data only enters the local buffer and the peer's
    // reset arrives later. The loop goes on until one fails, as a reset or a broken pipe, which
    // share one number.
    while (result >= 0 && clock_ms() < deadline)
        result = net_send(client, block, sizeof block, 0);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(net_last_error(), NET_ECONNRESET);
    net_closesocket(client);
    net_closesocket(listener);
}

TEST_F(NetStarted, RecvReportsWouldBlockAndClose)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, true);
    SocketHandle client = connect_to(port);
    SocketHandle server = accept_one(listener);
    ASSERT_NE(server, NET_INVALID_SOCKET);
    char buffer[16];
    // The server end took over the listener's non-blocking mode, so a read with nothing waiting
    // returns at once.
    EXPECT_EQ(net_recv(server, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    net_closesocket(client);
    NetSocketSet read;
    net_set_zero(&read);
    net_set_add(server, &read);
    timeval wait{2, 0};
    // The close reaches the other end a little later. Waiting for it keeps the next read from
    // reporting would-block, and end of stream counts as readable and then reads as 0.
    EXPECT_EQ(net_select(0, &read, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(net_recv(server, buffer, sizeof buffer, 0), 0);
    net_closesocket(server);
    net_closesocket(listener);
}

TEST_F(NetStarted, ConnectToAClosedPortIsRefused)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, false);
    // Binding and closing again yields a port that was free a moment ago, so a connect to it finds
    // no listener.
    net_closesocket(listener);
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(net_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
    EXPECT_EQ(net_last_error(), NET_ECONNREFUSED);
    net_closesocket(s);
}

TEST_F(NetStarted, NonBlockingConnectReportsWouldBlockThenBecomesWritable)
{
    uint16_t port = 0;
    SocketHandle listener = listen_any(&port, false);
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    unsigned long on = 1;
    ASSERT_EQ(net_ioctlsocket(s, NET_FIONBIO, &on), 0);
    sockaddr_in a = loopback(port);
    int r = net_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A loopback connect may finish at once, so success is accepted too. When it does not, the
    // error must be would-block rather than in-progress, and the socket turns writable once
    // connected.
    if (r != 0) {
        EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    }
    NetSocketSet write;
    net_set_zero(&write);
    net_set_add(s, &write);
    timeval wait{2, 0};
    EXPECT_EQ(net_select(0, nullptr, &write, nullptr, &wait), 1);
    net_closesocket(s);
    net_closesocket(listener);
}

TEST(NetStartup, RaisesTheDescriptorLimitAndIgnoresSigpipe)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    // The soft limit drops to 256, or to the hard limit if that is smaller, since a soft limit may
    // not exceed the hard one. Start-up must then raise it to the hard limit.
    lowered.rlim_cur = limit.rlim_max < 256 ? limit.rlim_max : 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    uint16_t granted = 0;
    // A request for 0x0202 succeeds but grants 0x0101, so callers must look at the granted
    // version. A request for 0x0000 further down is refused.
    ASSERT_EQ(net_startup(0x0202, &granted), 0);
    EXPECT_EQ(granted, 0x0101);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, limit.rlim_max);
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    EXPECT_EQ(net_cleanup(), 0);
    EXPECT_EQ(net_startup(0x0000, &granted), NET_VERNOTSUPPORTED);
}

TEST(NetStartup, CleanupWithoutStartupFails)
{
    // Balance any start-ups other tests left (none should), then one more clean-up fails.
    while (net_cleanup() == 0) {
    }
    EXPECT_EQ(net_cleanup(), -1);
    EXPECT_EQ(net_last_error(), NET_NOTINITIALISED);
}

// A Bind's IP is a dotted address of four parts; the shorter forms inet_addr takes are refused.
TEST(NetNames, DottedAddressesOnly)
{
    struct Case {
        const char* text;
        uint32_t host_order; // INADDR_NONE: refused
    } cases[] = {
        {"127.0.0.1", 0x7F000001},   {"10.1.2.3", 0x0A010203}, {"0.0.0.0", 0},
        {"127.1", INADDR_NONE},      {"0x7f.0.0.1", INADDR_NONE}, {"1.2.3.256", INADDR_NONE},
        {"1.2.3.4 ", INADDR_NONE},   {"", INADDR_NONE},        {"name", INADDR_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net_inet_dotted(c.text),
                  c.host_order == INADDR_NONE ? INADDR_NONE : htonl(c.host_order))
            << c.text;
    EXPECT_EQ(net_inet_dotted(nullptr), INADDR_NONE);
}

TEST(NetNames, AddressesAndHostNames)
{
    EXPECT_EQ(net_inet_addr("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(net_inet_addr("not an address"), INADDR_NONE);
    in_addr a{};
    a.s_addr = net_inet_addr("10.1.2.3");
    EXPECT_STREQ(net_inet_ntoa(a), "10.1.2.3");

    char name[256];
    ASSERT_EQ(net_gethostname(name, sizeof name), 0);
    EXPECT_GT(strlen(name), 0u);
    // One byte cannot hold a non-empty name and its terminator, so the call must fail rather than
    // cut the name short.
    char tiny[1];
    EXPECT_EQ(net_gethostname(tiny, sizeof tiny), -1);
    EXPECT_EQ(net_last_error(), NET_EFAULT);

    const hostent* entry = net_gethostbyname("127.0.0.1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    // The address is raw bytes in network order and contains zeros, so it is compared by length
    // and not as a string.
    EXPECT_EQ(memcmp(entry->h_addr_list[0], "\x7f\0\0\x01", 4), 0);

    // The top-level name "invalid" is reserved and never resolves.
    EXPECT_EQ(net_gethostbyname("zarnevo-no-such-host.invalid"), nullptr);
    EXPECT_EQ(net_last_error(), NET_HOST_NOT_FOUND);
}
