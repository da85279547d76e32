// ctest-labels: concurrency
#include "support/poller.h"

#include "common/fake_socket.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the test handler does with one connection; written by the test before the connection is
// handed over, or through atomics afterwards.
struct TestConn {
    std::atomic<int> calls{0};
    std::atomic<int> first_pass{-1}; // the pass (counted in waits) of the first call
    std::atomic<int> keep{1};        // the handler's result
    std::atomic<int> mode_after{-1}; // wait mode to set after a call (-1: leave it)
    std::atomic<Queue*> watch{nullptr}; // when set: the queue's length is noted at each call
    std::atomic<int> seen[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

// Passes so far: every pass makes one wait, the only select with a read set.
int passes_made()
{
    int n = 0;
    for (const FakeSelectCall& s : fake_select_log())
        if (s.has_read)
            ++n;
    return n;
}

int test_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    auto* t = static_cast<TestConn*>(ext->handler_record);
    int call = t->calls.fetch_add(1);
    if (call == 0)
        t->first_pass.store(passes_made());
    if (Queue* q = t->watch.load(); q && call < 8)
        t->seen[call].store(int(q->count.load()));
    int mode = t->mode_after.load();
    if (mode >= 0)
        ext->wait_mode = uint8_t(mode);
    return t->keep.load();
}

bool wait_for(const std::function<bool()>& done, uint32_t ms = 5000)
{
    uint64_t deadline = clock_ms() + ms;
    while (!done()) {
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(5);
    }
    return true;
}

// A listener over the fake table, with its finished queue, freed in the servers' order.
struct FakeListener {
    Connection* c = connection_new();
    FakeListener()
    {
        c->api = fake_socket_api();
        listener_init(c);
        listener_open(nullptr, c);
    }
    ~FakeListener()
    {
        while (Connection* f = listener_take_finished(c))
            connection_free(f);
        listener_close(c);
        listener_reset(c);
        connection_free(c);
    }
};

struct PollerFixture : ::testing::Test {
    std::unique_ptr<FakeListener> listener;
    std::vector<std::unique_ptr<TestConn>> records;
    Poller* poller = nullptr;

    void SetUp() override
    {
        fake_socket_reset();
        listener = std::make_unique<FakeListener>();
        poller = poller_start(listener->c, test_handler);
        ASSERT_NE(poller, nullptr);
    }
    void TearDown() override
    {
        poller_free(poller);
        listener.reset();
    }

    // A client connection on fake handle h, set up as a server would.
    Connection* client(SocketHandle h, uint8_t mode, int64_t deadline, uint32_t skip,
                       TestConn** record = nullptr)
    {
        Connection* c = connection_new();
        c->api = fake_socket_api();
        connection_attach_ext(c, CONNECTION_EXT_CLIENT, sizeof(ClientExt), client_ext_free);
        c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
        c->socket->handle = h;
        c->open = 1;
        auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
        ext->wait_mode = mode;
        ext->deadline = deadline;
        ext->skip = skip;
        records.push_back(std::make_unique<TestConn>());
        ext->handler_record = records.back().get();
        if (record)
            *record = records.back().get();
        return c;
    }

    std::vector<SocketHandle> take_finished()
    {
        std::vector<SocketHandle> handles;
        while (Connection* f = listener_take_finished(listener->c)) {
            handles.push_back(f->socket->handle);
            connection_free(f);
        }
        return handles;
    }

    size_t finished_count()
    {
        auto* ext = static_cast<ListenerExt*>(connection_get_ext(listener->c, CONNECTION_EXT_LISTENER));
        return ext->finished->count.load();
    }
};

int64_t now()
{
    return int64_t(time(nullptr));
}

} // namespace

TEST(PollerStart, NeedsAListener)
{
    Connection* c = connection_new();
    EXPECT_EQ(poller_start(c, test_handler), nullptr);
    EXPECT_EQ(poller_start(nullptr, test_handler), nullptr);
    EXPECT_EQ(poller_add(nullptr, c), 0);
    poller_free(nullptr);
    connection_free(c);
}

TEST(PollerSkip, ConnectionIsDueAfterItsPassesToSkip)
{
    const struct {
        uint32_t skip;
        int due_pass;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 5}};
    for (const auto& k : cases) {
        fake_socket_reset();
        FakeListener listener;
        Poller* p = poller_start(listener.c, test_handler);
        ASSERT_NE(p, nullptr);
        TestConn record;
        Connection* c = connection_new();
        c->api = fake_socket_api();
        connection_attach_ext(c, CONNECTION_EXT_CLIENT, sizeof(ClientExt), client_ext_free);
        c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
        c->socket->handle = 1500;
        c->open = 1;
        auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
        ext->wait_mode = POLLER_WAIT_EVERY_PASS;
        ext->skip = k.skip;
        ext->handler_record = &record;
        ASSERT_EQ(poller_add(p, c), 1);
        // The handler counts the call before it notes the pass; wait for the note.
        EXPECT_TRUE(wait_for([&] { return record.first_pass.load() >= 0; })) << "skip " << k.skip;
        EXPECT_EQ(record.first_pass.load(), k.due_pass) << "skip " << k.skip;
        poller_free(p);
    }
}

TEST_F(PollerFixture, PassedDeadlinesFinishWaitingConnectionsWithoutACall)
{
    // Paused, the poller takes nothing in; on resuming it takes all four in one pass, so the
    // slot order at the stop does not depend on how many passes the intake took.
    Thread* t = poller->thread.load();
    t->requested.store(THREAD_STAGE_PAUSE);
    ASSERT_TRUE(wait_for([&] { return t->reached.load() == THREAD_STAGE_PAUSE; }));
    TestConn *readable, *writable, *every, *never;
    poller_add(poller, client(1001, POLLER_WAIT_READABLE, now(), 0, &readable));
    poller_add(poller, client(1002, POLLER_WAIT_WRITABLE, now() - 5, 0, &writable));
    poller_add(poller, client(1003, POLLER_WAIT_EVERY_PASS, now() - 5, 0, &every));
    poller_add(poller, client(1004, 3, now() - 5, 0, &never));
    fake_set_readable(1001, true);
    t->requested.store(THREAD_STAGE_RUN);
    ASSERT_TRUE(wait_for([&] { return finished_count() == 2 && every->calls.load() >= 3; }));
    std::vector<SocketHandle> done = take_finished();
    EXPECT_EQ(done, (std::vector<SocketHandle>{1001, 1002}));
    EXPECT_EQ(readable->calls.load(), 0);
    EXPECT_EQ(writable->calls.load(), 0);
    EXPECT_EQ(never->calls.load(), 0);
    EXPECT_EQ(poller->active.load(), 2u);
    // Stopping hands over the two that never time out.
    poller_free(poller);
    poller = nullptr;
    EXPECT_EQ(take_finished(), (std::vector<SocketHandle>{1003, 1004}));
}

TEST_F(PollerFixture, DeadlinesAreTestedOnlyInTheDuePass)
{
    // Paused, the poller takes nothing in; on resuming it takes all three in one pass.
    Thread* t = poller->thread.load();
    t->requested.store(THREAD_STAGE_PAUSE);
    ASSERT_TRUE(wait_for([&] { return t->reached.load() == THREAD_STAGE_PAUSE; }));
    TestConn *reader, *writer, *clock;
    poller_add(poller, client(1021, POLLER_WAIT_READABLE, now() - 5, 3, &reader));
    poller_add(poller, client(1022, POLLER_WAIT_WRITABLE, now() - 5, 2, &writer));
    Connection* every = client(1023, POLLER_WAIT_EVERY_PASS, 0, 0, &clock);
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(listener->c, CONNECTION_EXT_LISTENER));
    clock->watch.store(ext->finished);
    poller_add(poller, every);
    fake_set_readable(1021, true);
    t->requested.store(THREAD_STAGE_RUN);
    // The call pass comes after the read and write passes, so the clock connection sees in pass n
    // what passes 1..n finished: the writer (due in pass 2), then the reader (due in pass 3).
    ASSERT_TRUE(wait_for([&] { return clock->calls.load() >= 4 && clock->seen[3].load() >= 0; }));
    EXPECT_EQ(clock->seen[0].load(), 0);
    EXPECT_EQ(clock->seen[1].load(), 1);
    EXPECT_EQ(clock->seen[2].load(), 2);
    EXPECT_EQ(clock->seen[3].load(), 2);
    EXPECT_EQ(take_finished(), (std::vector<SocketHandle>{1022, 1021}));
    EXPECT_EQ(reader->calls.load(), 0);
    EXPECT_EQ(writer->calls.load(), 0);
    // While it skipped, the reader's socket never went into a select.
    for (const FakeSelectCall& s : fake_select_log())
        EXPECT_EQ(std::find(s.read_in.begin(), s.read_in.end(), SocketHandle(1021)), s.read_in.end());
}

// The time a connection waits on the incoming queue (here: while the poller is paused, as when
// every slot is taken) does not count against its deadline: once taken in, it has the whole
// time-out it was given.
TEST_F(PollerFixture, TimeOnTheIncomingQueueDoesNotCountAgainstTheDeadline)
{
    Thread* t = poller->thread.load();
    t->requested.store(THREAD_STAGE_PAUSE);
    ASSERT_TRUE(wait_for([&] { return t->reached.load() == THREAD_STAGE_PAUSE; }));
    TestConn* queued;
    int64_t accepted = now();
    poller_add(poller, client(1031, POLLER_WAIT_READABLE, accepted + 1, 0, &queued));
    fake_set_readable(1031, true);
    queued->mode_after.store(3);
    // Past the deadline it was accepted with.
    ASSERT_TRUE(wait_for([&] { return now() >= accepted + 2; }, 5000));
    t->requested.store(THREAD_STAGE_RUN);
    EXPECT_TRUE(wait_for([&] { return queued->calls.load() == 1; }));
    EXPECT_EQ(finished_count(), 0u);
}

TEST_F(PollerFixture, WaitModesFollowReadinessAndBufferedBytes)
{
    int64_t later = now() + 3600;
    TestConn *w_ready, *w_full, *r_both, *r_only, *r_none, *r_buffered;
    Connection* buffered = client(1016, POLLER_WAIT_READABLE, later, 0, &r_buffered);
    ASSERT_EQ(connection_give_back(buffered, "GET / HTTP/1.1\r\n", 16), 1);
    fake_set_writable(1012, false);
    fake_set_readable(1013, true);
    fake_set_readable(1014, true);
    fake_set_writable(1014, false);
    std::vector<Connection*> added = {
        client(1011, POLLER_WAIT_WRITABLE, later, 0, &w_ready),
        client(1012, POLLER_WAIT_WRITABLE, later, 0, &w_full),
        client(1013, POLLER_WAIT_READABLE, later, 0, &r_both),
        client(1014, POLLER_WAIT_READABLE, later, 0, &r_only),
        client(1015, POLLER_WAIT_READABLE, later, 0, &r_none),
        buffered,
    };
    // After one call each connection steps aside, so the counts stay at 1.
    for (TestConn* t : {w_ready, w_full, r_both, r_only, r_none, r_buffered})
        t->mode_after.store(3);
    for (Connection* c : added)
        poller_add(poller, c);
    ASSERT_TRUE(wait_for([&] {
        return w_ready->calls.load() == 1 && r_both->calls.load() == 1 &&
               r_buffered->calls.load() == 1;
    }));
    int passes = passes_made();
    ASSERT_TRUE(wait_for([&] { return passes_made() >= passes + 5; }));
    EXPECT_EQ(w_full->calls.load(), 0);
    EXPECT_EQ(r_only->calls.load(), 0);
    EXPECT_EQ(r_none->calls.load(), 0);
    EXPECT_EQ(w_ready->calls.load(), 1);
    EXPECT_EQ(r_buffered->calls.load(), 1);

    // Each pass makes one wait over the readers (read set) and the writers (write set), without
    // waiting while buffered bytes are ready, then a look without waiting at whether the
    // readable sockets and the buffered connection are also writable.
    auto in = [](const std::vector<SocketHandle>& v, SocketHandle h) {
        return std::find(v.begin(), v.end(), h) != v.end();
    };
    bool buffered_probed = false, readable_probed = false, full_waited = false;
    bool idle_reader_beside_writer = false;
    for (const FakeSelectCall& s : fake_select_log()) {
        EXPECT_TRUE(s.has_limit);
        EXPECT_EQ(s.seconds, 0);
        EXPECT_TRUE(s.has_write);
        bool wait = s.has_read;
        if (wait) {
            EXPECT_TRUE(s.microseconds == 50000 || s.microseconds == 0) << s.microseconds;
            EXPECT_FALSE(in(s.read_in, 1016));
            EXPECT_FALSE(in(s.read_in, 1011));
            EXPECT_FALSE(in(s.write_in, 1015));
            EXPECT_FALSE(in(s.write_in, 1013));
            full_waited |= in(s.write_in, 1012);
            idle_reader_beside_writer |= in(s.read_in, 1015) && in(s.write_in, 1012);
        } else {
            EXPECT_EQ(s.microseconds, 0);
            EXPECT_FALSE(in(s.write_in, 1015));
            EXPECT_FALSE(in(s.write_in, 1011));
            buffered_probed |= in(s.write_in, 1016);
            readable_probed |= in(s.write_in, 1014);
        }
    }
    EXPECT_TRUE(buffered_probed);
    EXPECT_TRUE(readable_probed);
    EXPECT_TRUE(full_waited);
    EXPECT_TRUE(idle_reader_beside_writer);
}

// After poller_wake every connection that waits to read is called in each pass, readable or
// not; writers still wait for their sockets, and the extra calls do not make the poller spin.
TEST_F(PollerFixture, WakeCallsEveryReaderInEachPass)
{
    int64_t later = now() + 3600;
    TestConn *reader, *writer, *parked;
    fake_set_writable(1022, false);
    poller_add(poller, client(1021, POLLER_WAIT_READABLE, later, 0, &reader));
    poller_add(poller, client(1022, POLLER_WAIT_WRITABLE, later, 0, &writer));
    poller_add(poller, client(1023, 3, later, 0, &parked));
    int passes = passes_made();
    ASSERT_TRUE(wait_for([&] { return passes_made() >= passes + 4; }));
    EXPECT_EQ(reader->calls.load(), 0);

    poller_wake(poller);
    ASSERT_TRUE(wait_for([&] { return reader->calls.load() >= 3; }));
    EXPECT_EQ(writer->calls.load(), 0);
    EXPECT_EQ(parked->calls.load(), 0);
    // One call per pass: the calls follow the write selects, one to one or nearly.
    int calls = reader->calls.load();
    passes = passes_made();
    uint64_t began = clock_ms();
    ASSERT_TRUE(wait_for([&] { return reader->calls.load() >= calls + 5; }));
    EXPECT_LE(passes_made() - passes, 7);
    // Each of those passes slept: five of them take well over the 50 ms of one.
    EXPECT_GE(clock_ms() - began, 150u);

    // A woken reader that asks to be finished is finished.
    reader->keep.store(0);
    ASSERT_TRUE(wait_for([&] { return finished_count() == 1; }));
    EXPECT_EQ(take_finished(), std::vector<SocketHandle>{1021});
}

TEST_F(PollerFixture, ServesAtMost64AndTakesMoreWhenOneIsFinished)
{
    std::vector<TestConn*> r(66);
    for (int i = 0; i < 66; ++i)
        poller_add(poller, client(SocketHandle(2000 + i), POLLER_WAIT_EVERY_PASS, 0, 0, &r[size_t(i)]));
    ASSERT_TRUE(wait_for([&] { return poller->active.load() == 64 && r[63]->calls.load() > 0; }));
    int passes = passes_made();
    ASSERT_TRUE(wait_for([&] { return passes_made() >= passes + 3; }));
    EXPECT_EQ(poller->active.load(), 64u);
    EXPECT_EQ(poller->incoming->count.load(), 2u);
    EXPECT_EQ(r[64]->calls.load(), 0);

    r[10]->keep.store(0);
    ASSERT_TRUE(wait_for([&] { return r[64]->calls.load() > 0; }));
    EXPECT_EQ(poller->active.load(), 64u);
    EXPECT_EQ(poller->incoming->count.load(), 1u);
    EXPECT_EQ(r[65]->calls.load(), 0);
    EXPECT_EQ(take_finished(), (std::vector<SocketHandle>{2010}));
}

TEST_F(PollerFixture, StoppingHandsOverIncomingFirstThenSlotsInOrder)
{
    // 3001 takes the first slot; 3000 the second, and leaves it free again in the same pass.
    poller_add(poller, client(3001, 3, 0, 0));
    ASSERT_TRUE(wait_for([&] { return poller->active.load() == 1; }));
    TestConn* a;
    Connection* leaving = client(3000, POLLER_WAIT_EVERY_PASS, 0, 0, &a);
    a->keep.store(0);
    poller_add(poller, leaving);
    ASSERT_TRUE(wait_for([&] { return finished_count() == 1; }));
    EXPECT_EQ(take_finished(), (std::vector<SocketHandle>{3000}));
    ASSERT_TRUE(wait_for([&] { return poller->active.load() == 1; }));
    // The freed second slot is reused by the next connection.
    poller_add(poller, client(3002, 3, 0, 0));
    for (int i = 0; i < 62; ++i)
        poller_add(poller, client(SocketHandle(3100 + i), 3, 0, 0));
    ASSERT_TRUE(wait_for([&] { return poller->active.load() == 64; }));
    poller_add(poller, client(3900, 3, 0, 0));
    poller_add(poller, client(3901, 3, 0, 0));
    ASSERT_TRUE(wait_for([&] { return poller->incoming->count.load() == 2; }));
    poller_free(poller);
    poller = nullptr;

    std::vector<SocketHandle> expected{3900, 3901, 3001, 3002};
    for (int i = 0; i < 62; ++i)
        expected.push_back(SocketHandle(3100 + i));
    EXPECT_EQ(take_finished(), expected);
}

namespace {

// Echoes what arrives; finishes the connection when the peer closes.
int echo_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    uint32_t n = connection_fill_buffer(c);
    if (n == 0)
        return 0;
    if (socket_send_some(c->buffer, n, c->socket->handle, c->api) != int64_t(n))
        return 0;
    ext->wait_mode = POLLER_WAIT_READABLE;
    ext->deadline = int64_t(time(nullptr)) + 30;
    return 1;
}

// Reads what the peer sends within the time.
std::string read_peer(SocketHandle s, size_t wanted, uint32_t ms = 5000)
{
    std::string got;
    uint64_t deadline = clock_ms() + ms;
    while (got.size() < wanted && clock_ms() < deadline) {
        NetSocketSet set;
        net_set_zero(&set);
        net_set_add(s, &set);
        timeval wait{0, 100000};
        if (net_select(0, &set, nullptr, nullptr, &wait) == 1) {
            char buffer[256];
            int n = net_recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
    }
    return got;
}

} // namespace

TEST(PollerLoopback, EchoesOverRealSockets)
{
    ASSERT_EQ(sockets_startup(nullptr), 1);
    Connection* l = connection_new();
    listener_init(l);
    listener_set_address(l, net_inet_addr("127.0.0.1"), 0);
    ASSERT_EQ(listener_open(nullptr, l), 1);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(int(l->socket->handle), reinterpret_cast<sockaddr*>(&a), &length);

    Poller* p = poller_start(l, echo_handler);
    ASSERT_NE(p, nullptr);
    const int clients = 5;
    std::vector<SocketHandle> peers;
    for (int i = 0; i < clients; ++i) {
        SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(net_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        peers.push_back(s);
        Connection* c = listener_accept(nullptr, l, 2000000);
        ASSERT_NE(c, nullptr);
        auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
        ext->wait_mode = POLLER_WAIT_READABLE;
        ext->deadline = int64_t(time(nullptr)) + 30;
        ASSERT_EQ(poller_add(p, c), 1);
    }
    for (int i = 0; i < clients; ++i) {
        std::string ping = "ping " + std::to_string(i);
        ASSERT_EQ(net_send(peers[size_t(i)], ping.data(), int(ping.size()), 0), int(ping.size()));
    }
    for (int i = 0; i < clients; ++i) {
        std::string expected = "ping " + std::to_string(i);
        EXPECT_EQ(read_peer(peers[size_t(i)], expected.size()), expected);
    }
    // A client that closes is finished by its handler and collected from the listener.
    net_closesocket(peers[0]);
    Connection* done = nullptr;
    EXPECT_TRUE(wait_for([&] { return (done = listener_take_finished(l)) != nullptr; }));
    connection_free(done);
    EXPECT_EQ(p->active.load(), uint32_t(clients - 1));

    poller_free(p);
    int collected = 0;
    while (Connection* c = listener_take_finished(l)) {
        connection_free(c);
        ++collected;
    }
    EXPECT_EQ(collected, clients - 1);
    for (int i = 1; i < clients; ++i)
        net_closesocket(peers[size_t(i)]);
    listener_close(l);
    listener_reset(l);
    connection_free(l);
    sockets_cleanup();
}

namespace {

// A real listener on 127.0.0.1 and clients of it, for the pollers that wait on kept sets.
struct LoopbackListener {
    Connection* l = nullptr;
    sockaddr_in address{};
    LoopbackListener()
    {
        sockets_startup(nullptr);
        l = connection_new();
        listener_init(l);
        listener_set_address(l, net_inet_addr("127.0.0.1"), 0);
        listener_open(nullptr, l);
        socklen_t length = sizeof address;
        getsockname(int(l->socket->handle), reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~LoopbackListener()
    {
        while (Connection* c = listener_take_finished(l))
            connection_free(c);
        listener_close(l);
        listener_reset(l);
        connection_free(l);
        sockets_cleanup();
    }
    // A connected client socket and the server's side of it, with the given wait mode and the
    // record as handler record; null on failure.
    Connection* accept_client(SocketHandle* peer, uint8_t mode, void* record)
    {
        *peer = net_socket(AF_INET, SOCK_STREAM, 0);
        if (net_connect(*peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return nullptr;
        Connection* c = listener_accept(nullptr, l, 2000000);
        if (!c)
            return nullptr;
        auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
        ext->wait_mode = mode;
        ext->deadline = int64_t(time(nullptr)) + 60;
        ext->handler_record = record;
        return c;
    }
};

// Answers each request the way the HTTP handler does: called when readable, it takes the request
// and asks to be called when writable; called then, it sends the answer and waits to read again.
// The peer's close finishes the connection.
struct Exchange {
    std::atomic<int> reads{0}, writes{0};
};

int exchange_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    auto* x = static_cast<Exchange*>(ext->handler_record);
    if (ext->wait_mode == POLLER_WAIT_READABLE) {
        if (connection_fill_buffer(c) == 0)
            return 0;
        x->reads.fetch_add(1);
        ext->wait_mode = POLLER_WAIT_WRITABLE;
        return 1;
    }
    std::string answer = "answer " + std::to_string(x->writes.load());
    if (socket_send_some(answer.data(), answer.size(), c->socket->handle, c->api) !=
        int64_t(answer.size()))
        return 0;
    x->writes.fetch_add(1);
    ext->wait_mode = POLLER_WAIT_READABLE;
    return 1;
}

// Counts its calls and keeps the connection.
struct Counted {
    std::atomic<int> calls{0};
};

int counting_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    static_cast<Counted*>(ext->handler_record)->calls.fetch_add(1);
    return 1;
}

} // namespace

// A connection whose wait changes between passes (read, then write, then read again) is waited
// on for its new event each time; a finished connection's slot, taken by a new connection (whose
// socket often has the number of the old one), waits on the new socket.
TEST(PollerKeptWaits, FollowModeChangesAndReusedSlots)
{
    LoopbackListener listener;
    Poller* p = poller_start(listener.l, exchange_handler);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->waits, nullptr); // the plain table waits on kept sets

    std::vector<std::unique_ptr<Exchange>> records;
    auto serve = [&](int rounds) {
        records.push_back(std::make_unique<Exchange>());
        SocketHandle peer = NET_INVALID_SOCKET;
        Connection* c = listener.accept_client(&peer, POLLER_WAIT_READABLE, records.back().get());
        EXPECT_NE(c, nullptr);
        if (!c)
            return;
        EXPECT_EQ(poller_add(p, c), 1);
        for (int i = 0; i < rounds; ++i) {
            EXPECT_EQ(net_send(peer, "ask", 3, 0), 3);
            std::string expected = "answer " + std::to_string(i);
            EXPECT_EQ(read_peer(peer, expected.size()), expected) << "round " << i;
        }
        // The peer closes; the handler finishes the connection and it is collected.
        net_closesocket(peer);
        Connection* done = nullptr;
        EXPECT_TRUE(wait_for([&] { return (done = listener_take_finished(listener.l)) != nullptr; }));
        connection_free(done);
    };
    for (int client = 0; client < 4; ++client) {
        SCOPED_TRACE(client);
        serve(3);
        EXPECT_TRUE(wait_for([&] { return p->active.load() == 0; }));
    }
    EXPECT_EQ(p->slot_count, 1u); // every client took the one slot again
    for (const auto& r : records) {
        EXPECT_EQ(r->reads.load(), 3);
        EXPECT_EQ(r->writes.load(), 3);
    }
    poller_free(p);
}

// Over kept sets too, a reader is called only when its socket is readable and also writable: a
// client that sends but does not read what it was sent is not served until it reads again.
TEST(PollerKeptWaits, ReaderWhoseSocketIsFullWaitsUntilItIsWritable)
{
    LoopbackListener listener;
    Poller* p = poller_start(listener.l, counting_handler);
    ASSERT_NE(p, nullptr);
    Counted reader, clock;
    SocketHandle peer = NET_INVALID_SOCKET;
    Connection* c = listener.accept_client(&peer, POLLER_WAIT_READABLE, &reader);
    ASSERT_NE(c, nullptr);
    // Fill the server side until it takes nothing more.
    std::string block(65536, 'x');
    uint64_t deadline = clock_ms() + 10000;
    while (socket_send_some(block.data(), block.size(), c->socket->handle, c->api) > 0 &&
           clock_ms() < deadline) {
    }
    ASSERT_EQ(net_send(peer, "ask", 3, 0), 3);
    // A connection called in every pass counts the passes.
    Connection* every = connection_new();
    connection_attach_ext(every, CONNECTION_EXT_CLIENT, sizeof(ClientExt), client_ext_free);
    static_cast<ClientExt*>(connection_get_ext(every, CONNECTION_EXT_CLIENT))->handler_record =
        &clock;
    ASSERT_EQ(poller_add(p, every), 1);
    ASSERT_EQ(poller_add(p, c), 1);
    ASSERT_TRUE(wait_for([&] { return clock.calls.load() >= 6; }));
    EXPECT_EQ(reader.calls.load(), 0);

    // The client reads everything; the socket becomes writable and the reader is called.
    std::string drained;
    deadline = clock_ms() + 10000;
    while (reader.calls.load() == 0 && clock_ms() < deadline) {
        char buffer[65536];
        int n = net_recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            clock_sleep_ms(5);
    }
    EXPECT_GE(reader.calls.load(), 1);
    poller_free(p);
    net_closesocket(peer);
}
