// ctest-labels: concurrency
#include "support/socket.h"

#include "common/error_stream.h"
#include "common/fake_socket.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/tempdir.h"

namespace {

// Counts the entries of /proc/self/fd except "." and "..". The descriptor that opendir itself
// holds is counted too, so the number is one above what the caller has open; that cancels out as
// long as two results of this function are compared with each other.
int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The result is in network byte order: it goes into s_addr and is compared with it without any
// swapping.
uint32_t loopback_address()
{
    return net_inet_addr("127.0.0.1");
}

// Asks the system for the port with getsockname, since a listener opened on port 0 learns its real
// port only once it is bound. The answer comes in network order and is turned back into host
// order.
uint16_t bound_port(const Connection* c)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(int(c->socket->handle), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// For tests on real sockets. Each test starts with one successful start-up and ends with one
// clean-up, so a test that cleans up by itself must start up again before it returns.
struct Sockets : ::testing::Test {
    void SetUp() override { ASSERT_EQ(sockets_startup(nullptr), 1); }
    void TearDown() override { sockets_cleanup(); }
};

// A listener on 127.0.0.1 and a port the system chooses, freed in the calling order the servers
// use.
struct LoopbackListener {
    Connection* c = connection_new();
    uint16_t port = 0;
    // Returns false at the first step that fails; the destructor still releases the connection.
    // listener_init must come before listener_set_address, because attaching the extension sets
    // the connection's port to 0. With port 0 the system picks a free one, and the field then
    // holds the number clients connect to.
    bool open(MemFile* err)
    {
        if (!listener_init(c) || !listener_set_address(c, loopback_address(), port))
            return false;
        if (!listener_open(err, c))
            return false;
        port = bound_port(c);
        return true;
    }
    ~LoopbackListener()
    {
        // A finished connection taken from the listener belongs to the taker, so each is freed
        // here before the listener is closed.
        while (Connection* f = listener_take_finished(c))
            connection_free(f);
        listener_close(c);
        listener_reset(c);
        connection_free(c);
    }
};

// Returns a connected socket that the caller must close, or NET_INVALID_SOCKET, in which case the
// socket made here is already closed.
SocketHandle connect_client(uint16_t port)
{
    SocketHandle s = net_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = net_htons(port);
    a.sin_addr.s_addr = loopback_address();
    if (net_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        net_closesocket(s);
        return NET_INVALID_SOCKET;
    }
    return s;
}

// A client connected to a loopback listener and the connection the listener accepted for it;
// both are closed and freed when the scope ends.
struct AcceptedPair {
    // The order of the members matters: they are destroyed in reverse after the destructor's body,
    // so the client and the accepted connection go first, then the listener, and the error stream
    // last.
    ErrorStream err;
    LoopbackListener l;
    SocketHandle client = NET_INVALID_SOCKET;
    Connection* c = nullptr;
    bool open()
    {
        if (!l.open(err.f))
            return false;
        client = connect_client(l.port);
        if (client == NET_INVALID_SOCKET)
            return false;
        // The limit is in microseconds, so this waits up to two seconds for the client that has
        // just connected.
        c = listener_accept(err.f, l.c, 2000000);
        return c != nullptr;
    }
    ~AcceptedPair()
    {
        if (client != NET_INVALID_SOCKET)
            net_closesocket(client);
        connection_free(c);
    }
};

// A closed connection over the fake table with socket handle h.
Connection* fake_connection(SocketHandle h)
{
    Connection* c = connection_new();
    c->api = fake_socket_api();
    // The connection takes over this record: connection_free closes the handle in it through the
    // fake table, which the tests see with fake_closed.
    c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    c->socket->handle = h;
    c->open = 1;
    return c;
}

// For tests on scripted sockets. The scripts and call counts of the fake table are shared by all
// connections, so they are reset before each test and the counts can be compared with absolute
// numbers.
struct Fake : ::testing::Test {
    void SetUp() override { fake_socket_reset(); }
};

} // namespace

TEST_F(Sockets, StartupFillsThePlainTable)
{
    const SocketApi* api = sockets_plain_api();
    EXPECT_EQ(api->filled, 1);
    EXPECT_NE(api->select, nullptr);
    EXPECT_NE(api->closesocket, nullptr);
    Connection* c = connection_new();
    EXPECT_EQ(c->api, api);
    EXPECT_EQ(c->open, 0);
    EXPECT_EQ(c->socket, nullptr);
    connection_free(c);
}

TEST_F(Sockets, SecondListenerOnABoundPortFailsAndLeaksNothing)
{
    ErrorStream err;
    LoopbackListener first;
    ASSERT_TRUE(first.open(err.f)) << err.text();
    // Counted after the first listener is open, so that its descriptor is in the number; a socket
    // left behind by the failed open below would then show as one more.
    int before = open_descriptors();

    Connection* second = connection_new();
    ASSERT_EQ(listener_init(second), 1);
    ASSERT_EQ(listener_set_address(second, loopback_address(), first.port), 1);
    EXPECT_EQ(listener_open(err.f, second), 0);
    EXPECT_EQ(err.text(),
              "Error binding the requested port " + std::to_string(first.port) + " to a socket.\n");
    // The failed open leaves the connection without a socket, so freeing it is all that is left to
    // do.
    EXPECT_EQ(second->open, 0);
    EXPECT_EQ(second->socket, nullptr);
    EXPECT_EQ(open_descriptors(), before);
    connection_free(second);
}

TEST_F(Sockets, AcceptWithNoClientWaitsAndSaysNothing)
{
    ErrorStream err;
    LoopbackListener l;
    ASSERT_TRUE(l.open(err.f));
    uint64_t start = clock_ms();
    EXPECT_EQ(listener_accept(err.f, l.c, 100000), nullptr);
    uint64_t waited = clock_ms() - start;
    // The wait is 100000 microseconds, that is 100 ms; the lower bound leaves 10 ms for a clock
    // that counts whole milliseconds, and the upper one is wide enough for a busy machine.
    EXPECT_GE(waited, 90u);
    EXPECT_LT(waited, 2000u);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Sockets, AcceptedConnectionIsNonBlockingWithAZeroClientExt)
{
    ErrorStream err;
    LoopbackListener l;
    ASSERT_TRUE(l.open(err.f));
    SocketHandle client = connect_client(l.port);
    ASSERT_NE(client, NET_INVALID_SOCKET);
    Connection* c = listener_accept(err.f, l.c, 2000000);
    ASSERT_NE(c, nullptr) << err.text();
    EXPECT_EQ(c->open, 1);
    EXPECT_EQ(c->port, 0u);
    EXPECT_EQ(c->api, l.c->api);
    int fd = int(c->socket->handle);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(c->socket->address.sin_addr.s_addr, loopback_address());
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    ASSERT_NE(ext, nullptr);
    ClientExt zero{};
    // The comparison covers the whole record, so a field of ClientExt that accepting sets to
    // anything but zero makes this fail.
    EXPECT_EQ(memcmp(ext, &zero, sizeof zero), 0);

    // Nothing waiting on a non-blocking socket: no bytes, and the counters stay.
    EXPECT_EQ(connection_fill_buffer(c), 0u);
    ASSERT_EQ(net_send(client, "hello", 5, 0), 5);
    // The fill does not block, so the test has to wait until the five bytes have arrived, or it
    // could read nothing.
    ASSERT_EQ(connection_wait_readable(c, 2, 0), 1);
    ASSERT_EQ(connection_fill_buffer(c), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), 5), "hello");
    // After a fill, mark equals count: the bytes count as taken unless the consumer lowers the
    // mark or gives some back.
    EXPECT_EQ(c->mark, 5u);
    EXPECT_EQ(c->count, 5u);

    // The peer closes: 0, with mark and count 0.
    net_closesocket(client);
    // A close by the peer makes the socket readable, so the wait succeeds although no byte
    // follows. The fill returns 0 as it does when nothing waits, but here it also sets the
    // counters to 0.
    ASSERT_EQ(connection_wait_readable(c, 2, 0), 1);
    EXPECT_EQ(connection_fill_buffer(c), 0u);
    EXPECT_EQ(c->mark, 0u);
    EXPECT_EQ(c->count, 0u);
    EXPECT_EQ(connection_close_socket(c), 1);
    // The first close has already released the socket, so a second one reports 0, and
    // connection_free still works afterwards.
    EXPECT_EQ(connection_close_socket(c), 0);
    connection_free(c);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Sockets, GivenBackBytesComeBeforeWhatWaitsOnTheSocket)
{
    AcceptedPair pair;
    ASSERT_TRUE(pair.open()) << pair.err.text();
    SocketHandle client = pair.client;
    Connection* c = pair.c;
    // Two requests of seven bytes each, so the second one starts at offset 7 of the buffer.
    ASSERT_EQ(net_send(client, "GET /a\nGET /b\n", 14, 0), 14);
    ASSERT_EQ(connection_wait_readable(c, 2, 0), 1);
    ASSERT_EQ(connection_fill_buffer(c), 14u);
    // The consumer took the first request; the second goes back while more bytes arrive.
    ASSERT_EQ(connection_give_back(c, c->buffer + 7, 7), 1);
    ASSERT_EQ(net_send(client, "GET /c\n", 7, 0), 7);
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(c->socket->handle, &set);
    timeval limit{2, 0};
    ASSERT_EQ(net_select(0, &set, nullptr, nullptr, &limit), 1); // the new bytes wait there
    // Seven bytes and not fourteen: a fill that has given-back bytes delivers just those and
    // leaves the socket's bytes to the next fill.
    ASSERT_EQ(connection_fill_buffer(c), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), 7), "GET /b\n");
    ASSERT_EQ(connection_fill_buffer(c), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), 7), "GET /c\n");
}

TEST_F(Sockets, LargeSendToASlowReaderArrivesWhole)
{
    AcceptedPair pair;
    ASSERT_TRUE(pair.open()) << pair.err.text();
    SocketHandle client = pair.client;
    Connection* c = pair.c;

    // Four MiB are more than the socket is expected to hold at once, so the send has to wait for
    // room and carry on from where it stopped.
    std::string data(4 * 1024 * 1024, '\0');
    // The pattern starts 0, 221, 187 and repeats only after 2048 bytes, so a piece that is lost,
    // doubled or moved changes the bytes, and a loss of whole periods still changes the size.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 3);
    std::string received;
    std::thread reader([&] {
        char buffer[16384];
        uint64_t deadline = clock_ms() + 60000;
        while (received.size() < data.size() && clock_ms() < deadline) {
            int n = net_recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, size_t(n));
            // True when the last receive reached or crossed a multiple of 256 KiB. Going from
            // 262000 by 1000 to 263000 leaves a remainder of 856, below 1000, so it pauses; going
            // from 100000 by 16384 leaves 116384, so it does not. The whole transfer has 16 such
            // pauses.
            if (received.size() % (256 * 1024) < size_t(n))
                clock_sleep_ms(5); // a slow reader: the sender's socket fills up again and again
        }
    });
    // The result counts whole items, not bytes: the data is one item of data.size() bytes, so
    // success is 1.
    EXPECT_EQ(socket_send_all(data.data(), data.size(), 1, c->socket->handle, c->api), 1u);
    // The reader thread appends to the string without a lock, so it may be looked at only after
    // the join.
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

// File bytes sent straight from the file: a full socket takes part of them and the rest follows
// from the offset reached; a file that ends before the bytes asked for fails; a table without the
// entry (as the SSL table) cannot do it.
TEST_F(Sockets, FileBytesGoStraightFromTheFile)
{
    AcceptedPair pair;
    ASSERT_TRUE(pair.open()) << pair.err.text();
    SocketHandle client = pair.client;
    Connection* c = pair.c;
    int small = 16384;
    // A small send buffer, and a client that does not read yet, make sure that the first send
    // below cannot take the whole file.
    setsockopt(int(c->socket->handle), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    TempDir dir;
    std::string data(3 * 1024 * 1024 + 11, '\0');
    // Here the pattern starts 0, 247, 238 and repeats after 8192 bytes, so sending from a wrong
    // offset shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 5);
    ASSERT_TRUE(dir.write("data.bin", data));
    FilesHandle fp = files_open_regular_handle(dir.file("data.bin").c_str(), nullptr);
    ASSERT_NE(fp, FILES_NO_HANDLE);
    ASSERT_EQ(socket_sends_files(c->api), 1);

    // The socket is full long before the file's end: the first send takes part only.
    int64_t first = socket_send_file_some(fp, 0, uint32_t(data.size()), c->socket->handle, c->api);
    ASSERT_GT(first, 0);
    ASSERT_LT(first, int64_t(data.size()));
    std::string received;
    uint64_t offset = uint64_t(first);
    uint64_t deadline = clock_ms() + 60000;
    char buffer[65536];
    // One thread plays both ends, so neither call may block: the receive uses MSG_DONTWAIT and the
    // accepted socket is non-blocking already. A blocked receive would keep the loop from sending
    // the bytes it waits for.
    while (received.size() < data.size() && clock_ms() < deadline) {
        ssize_t n = recv(int(client), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, size_t(n));
        int64_t taken = 0;
        // The last bytes are handed to the socket before the client has read them, so the loop
        // goes on receiving after the offset has reached the end.
        if (offset < data.size()) {
            taken = socket_send_file_some(fp, offset, uint32_t(data.size() - offset),
                                          c->socket->handle, c->api);
            // A result of 0 means that the socket is full and the same offset must be tried again;
            // only a negative result is a failure.
            ASSERT_GE(taken, 0);
            offset += uint64_t(taken);
        }
        // Sleeps only when neither end moved a byte in this round.
        if (n <= 0 && taken == 0)
            clock_sleep_ms(1);
    }
    EXPECT_EQ(offset, data.size());
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);

    // Past the file's end nothing can be taken.
    EXPECT_EQ(socket_send_file_some(fp, data.size(), 10, c->socket->handle, c->api), -1);
    // Changes a copy, since the connection's own table is shared with other connections.
    SocketApi without = *c->api;
    without.sendfile = nullptr;
    EXPECT_EQ(socket_sends_files(&without), 0);
    EXPECT_EQ(socket_send_file_some(fp, 0, 10, c->socket->handle, &without), -1);
    files_close_handle(fp);
}

TEST_F(Sockets, LocalHostInformationIsConsistent)
{
    ErrorStream err;
    HostInfo* info = host_info_local(err.f);
    ASSERT_NE(info, nullptr) << err.text();
    EXPECT_EQ(err.text(), "");
    EXPECT_GT(strlen(info->host_name), 0u);
    ASSERT_NE(info->official_name, nullptr);
    EXPECT_EQ(info->address_type, AF_INET);
    EXPECT_EQ(info->address_length, 4);
    ASSERT_GE(info->address_count, 1);
    for (int32_t i = 0; i < info->address_count; ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(info->dotted[i][k], info->addresses[i][k]);
    // The alias list is null exactly when its count is 0, so a caller may test either one.
    EXPECT_EQ(info->aliases == nullptr, info->alias_count == 0);
    host_info_free(info);
    host_info_free(nullptr);
}

namespace {

// In a child of its own (host name and mounts in namespaces of its own), with a host name that
// the name look-up (files only) does not know: the host is described by its name and 127.0.0.1.
// Exit codes: 0 as expected, 77 namespaces not available, others a failed check.
int unresolvable_host_child(const std::string& nsswitch)
{
    // New namespaces keep the changed host name and the mount away from the rest of the system;
    // they vanish with this process.
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0)
        return 77;
    // Keep the bind mount below out of the parent's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    // Lays the test's file over the system's, so that look-ups read files only and no name server
    // can answer for the made-up name. It has to be in place before the look-up below.
    if (mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return 77;
    const char name[] = "zarnevo-unlisted-host";
    if (sethostname(name, sizeof name - 1) != 0)
        return 77;
    if (gethostbyname(name) != nullptr)
        return 77; // the name resolves after all: nothing to check
    // The checks give a number instead of using test assertions, because a failure recorded in the
    // child would not reach the parent; the exit code does. The first check that fails decides it.
    MemFile* err = mem_open(nullptr, "w+b", 0);
    HostInfo* info = host_info_local(err);
    int result = 0;
    if (!info || err->size != 0)
        result = 1;
    else if (strcmp(info->host_name, name) != 0 || strcmp(info->official_name, name) != 0)
        result = 2;
    else if (info->address_count != 1 || info->address_type != AF_INET || info->address_length != 4)
        result = 3;
    else if (memcmp(info->addresses[0], "\x7f\0\0\x01", 4) != 0 || info->dotted[0][0] != 127 ||
             info->dotted[0][1] != 0 || info->dotted[0][2] != 0 || info->dotted[0][3] != 1)
        result = 4;
    else if (info->alias_count != 0 || info->aliases != nullptr)
        result = 5;
    host_info_free(info);
    mem_free(err);
    return result;
}

} // namespace

TEST_F(Sockets, HostNameWithoutAnAddressFallsBackToLoopback)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the right to make namespaces";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_TRUE(tmp.write("nsswitch.conf", "hosts: files\n"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit, so it runs no destructors; otherwise its copy of the TempDir
    // would remove the directory the parent still uses.
    if (pid == 0)
        _exit(unresolvable_host_child(tmp.file("nsswitch.conf")));
    int status = 0;
    uint64_t deadline = clock_ms() + 20000;
    pid_t done = 0;
    // Polls instead of blocking, so that a look-up that hangs in the child cannot hang the test. A
    // result of 0 means the child is still running.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && clock_ms() < deadline)
        clock_sleep_ms(10);
    if (done == 0) {
        kill(pid, SIGKILL);
        // A killed child stays in the process table until it is waited for.
        waitpid(pid, &status, 0);
        FAIL() << "the child did not end";
    }
    // The exit code has a meaning only if the child ended by itself, so this is checked before the
    // code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Sockets, ConsoleStartupKeepsItsStreamAndHost)
{
    sockets_cleanup(); // the fixture's start-up; the console start-up counts its own
    ASSERT_EQ(sockets_startup_console(), 1);
    ASSERT_NE(sockets_console_errors(), nullptr);
    EXPECT_EQ(sockets_console_errors()->size, 0u);
    ASSERT_NE(sockets_console_host(), nullptr);
    LoopbackListener first;
    // A null error stream is accepted: the listener opens without a place for messages.
    ASSERT_TRUE(first.open(nullptr));
    Connection* second = connection_new();
    listener_init(second);
    listener_set_address(second, loopback_address(), first.port);
    EXPECT_EQ(listener_open_console(second), 0);
    // The text has to be read before the clean-up below, which drops the stream along with the
    // host information.
    EXPECT_EQ(mem_text(sockets_console_errors()),
              "Error binding the requested port " + std::to_string(first.port) + " to a socket.\n");
    connection_free(second);
    sockets_cleanup();
    EXPECT_EQ(sockets_console_errors(), nullptr);
    EXPECT_EQ(sockets_console_host(), nullptr);
    // The listener above also needs it: it is closed only when the scope ends, after this line.
    ASSERT_EQ(sockets_startup(nullptr), 1); // for the fixture's clean-up
}

TEST_F(Fake, GiveBackIsDeliveredWithoutAReceive)
{
    Connection* c = fake_connection(7);
    fake_recv_push(7, "HEAD PIPELINED");
    ASSERT_EQ(connection_fill_buffer(c), 14u);
    EXPECT_EQ(fake_calls(FakeCall::Recv), 1);

    // The consumer took "HEAD " and gives the rest back from inside the buffer.
    ASSERT_EQ(connection_give_back(c, c->buffer + 5, 9), 1);
    EXPECT_EQ(c->count, 9u);
    EXPECT_EQ(c->mark, 0u);
    EXPECT_EQ(connection_has_buffered(c), 1);
    // Buffered bytes are readable without asking the socket.
    EXPECT_EQ(connection_wait_readable(c, 0, 0), 1);
    EXPECT_EQ(fake_calls(FakeCall::Select), 0);
    ASSERT_EQ(connection_fill_buffer(c), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), 9), "PIPELINED");
    // Still one receive: the second fill was served from the buffer alone.
    EXPECT_EQ(fake_calls(FakeCall::Recv), 1);

    // A mark below count works too: the bytes after the mark come first.
    c->mark = 4;
    ASSERT_EQ(connection_fill_buffer(c), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), 5), "LINED");
    EXPECT_EQ(fake_calls(FakeCall::Recv), 1);

    // Nothing left: the next fill receives (and nothing waits).
    EXPECT_EQ(connection_fill_buffer(c), 0u);
    EXPECT_EQ(fake_calls(FakeCall::Recv), 2);
    connection_free(c);
    EXPECT_EQ(fake_closed(7), 1);
}

TEST_F(Fake, GiveBackGrowsTheBufferBeyondOneReceive)
{
    Connection* c = fake_connection(7);
    std::string big(10000, 'q');
    // A different last byte shows that the copy reached the very end of the grown buffer.
    big[9999] = 'z';
    ASSERT_EQ(connection_give_back(c, big.data(), uint32_t(big.size())), 1);
    EXPECT_GE(c->capacity, 10000u);
    ASSERT_EQ(connection_fill_buffer(c), 10000u);
    EXPECT_EQ(c->buffer[9999], 'z');
    EXPECT_EQ(fake_calls(FakeCall::Recv), 0);
    // Then an ordinary receive works with the buffer back at its usual size.
    fake_recv_push(7, "next");
    EXPECT_EQ(connection_fill_buffer(c), 4u);
    EXPECT_EQ(connection_give_back(nullptr, "x", 1), 0);
    connection_free(c);
}

// A connection keeps only what arrived, so one that waits for its next request holds little:
// the buffer grows when more arrives than it holds, stays for smaller receives, and a buffer
// grown past one receive for given-back bytes shrinks at the next receive.
TEST_F(Fake, ReadBufferKeepsWhatArrived)
{
    Connection* c = fake_connection(7);
    // The steps build on each other, as each starts with the buffer the previous one left: 18
    // bytes get a small buffer, 3000 make it grow, 10 fit in it as it is, and in the last step 5
    // bytes arrive after the buffer has grown to hold 10000.
    const struct {
        size_t size;         // bytes of the receive; 0: give back 10000 bytes first
        uint32_t most;       // the capacity afterwards is at most this
        bool same_buffer;    // the buffer stayed where it was
    } steps[] = {
        {18, 256, false}, {3000, CONNECTION_READ_SIZE, false}, {10, CONNECTION_READ_SIZE, true},
        {0, 256, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.size);
        std::string bytes(step.size ? step.size : 5, 'r');
        bytes.back() = 'z';
        if (step.size == 0) {
            std::string big(10000, 'q');
            ASSERT_EQ(connection_give_back(c, big.data(), uint32_t(big.size())), 1);
            ASSERT_EQ(connection_fill_buffer(c), 10000u);
            // With mark equal to count nothing is left to deliver, so the next fill goes to the
            // socket.
            c->mark = c->count; // all taken
        }
        // Taken after the give-back, so in the last step this is the grown buffer.
        const uint8_t* before = c->buffer;
        fake_recv_push(7, bytes);
        ASSERT_EQ(connection_fill_buffer(c), uint32_t(bytes.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c->buffer), bytes.size()), bytes);
        EXPECT_EQ(c->mark, uint32_t(bytes.size()));
        EXPECT_EQ(c->count, uint32_t(bytes.size()));
        EXPECT_LE(c->capacity, step.most);
        EXPECT_GE(c->capacity, uint32_t(bytes.size()));
        if (step.same_buffer) {
            EXPECT_EQ(c->buffer, before);
        }
    }
    // The peer's close keeps nothing and changes nothing.
    fake_recv_push_closed(7);
    EXPECT_EQ(connection_fill_buffer(c), 0u);
    EXPECT_EQ(c->count, 0u);
    connection_free(c);
}

TEST_F(Fake, OversizedPendingDataGrowsTheReceive)
{
    Connection* c = fake_connection(9);
    // Each of these errors says that the waiting data does not fit; the fill then adds one
    // CONNECTION_READ_SIZE and receives again. Two errors take the buffer from one to three times
    // that size, and the 9000 bytes then fit.
    fake_recv_push_error(9, NET_EMSGSIZE);
    fake_recv_push_error(9, NET_EMSGSIZE);
    fake_recv_push(9, std::string(9000, 'a'));
    EXPECT_EQ(connection_fill_buffer(c), 9000u);
    EXPECT_EQ(c->capacity, 3 * CONNECTION_READ_SIZE);
    // The errors that were overcome on the way are not left behind for the caller to find.
    EXPECT_EQ(net_last_error(), 0);
    // A plain failure keeps mark and count.
    fake_recv_push_error(9, NET_ECONNRESET);
    EXPECT_EQ(connection_fill_buffer(c), 0u);
    // A failed receive returns 0 like a peer's close, but the counters tell them apart: a close
    // sets count to 0, a failure leaves it at 9000.
    EXPECT_EQ(c->count, 9000u);
    connection_free(c);
}

TEST_F(Fake, SendAllContinuesPartialSends)
{
    fake_send_push(5, 3);
    fake_send_push(5, 0); // would block once
    fake_send_push(5, 4);
    const char items[] = "abcdefghijkl";
    // Three items of four bytes. The script lets the socket take "abc", then nothing, then "defg";
    // once it has run out, the fake takes all that is left, "hijkl".
    EXPECT_EQ(socket_send_all(items, 4, 3, 5, fake_socket_api()), 3u);
    EXPECT_EQ(fake_sent(5), "abcdefghijkl");

    fake_send_push(6, 2);
    fake_send_push_error(6, NET_ECONNRESET);
    // Two bytes went out before the reset, but no item of four was completed, so the result is 0.
    EXPECT_EQ(socket_send_all(items, 4, 3, 6, fake_socket_api()), 0u);
    EXPECT_EQ(fake_sent(6), "ab");
}

TEST_F(Fake, SendAllGivesUpWhenTheSocketStaysFull)
{
    SocketApi api = *fake_socket_api();
    // Every send would block, and the socket never becomes writable below, so only the limit of
    // 200 ms can end the call.
    api.send = [](SocketHandle, const char*, int, int) {
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    };
    fake_set_writable(5, false);
    uint64_t start = clock_ms();
    EXPECT_EQ(socket_send_all_within("abc", 3, 1, 5, &api, 200), 0u);
    uint64_t took = clock_ms() - start;
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 5000u);
}

TEST_F(Fake, SendSomeReportsWhatTheSocketTook)
{
    fake_send_push(5, 4);
    fake_send_push(5, 0);
    // The call goes on sending until the socket is full: it uses up both script entries and
    // reports the four bytes taken. Unlike socket_send_all it does not wait for room.
    EXPECT_EQ(socket_send_some("abcdefgh", 8, 5, fake_socket_api()), 4);
    EXPECT_EQ(fake_sent(5), "abcd");
    EXPECT_EQ(socket_send_some("efgh", 4, 5, fake_socket_api()), 4);
    fake_send_push_error(5, NET_ECONNRESET);
    EXPECT_EQ(socket_send_some("x", 1, 5, fake_socket_api()), -1);
}

TEST_F(Fake, ExtensionsKeepTheirKindAndResetThePort)
{
    Connection* c = connection_new();
    c->port = 8080;
    ASSERT_EQ(listener_init(c), 1);
    EXPECT_EQ(c->port, 0u); // a port set before the extension is lost
    ASSERT_EQ(listener_set_address(c, 0x01020304, 81), 1);
    EXPECT_EQ(c->port, 81u);
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(c, CONNECTION_EXT_LISTENER));
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->address, 0x01020304u);
    // The same kind again: the same record, zero-filled, port 0.
    ASSERT_EQ(listener_init(c), 1);
    // The record is reused, so a pointer obtained earlier stays valid while its contents are
    // cleared.
    EXPECT_EQ(connection_get_ext(c, CONNECTION_EXT_LISTENER), ext);
    EXPECT_EQ(ext->address, 0u);
    EXPECT_EQ(c->port, 0u);
    // Another kind: refused.
    EXPECT_EQ(connection_attach_ext(c, CONNECTION_EXT_URP, 64, free), 0);
    EXPECT_EQ(connection_get_ext(c, CONNECTION_EXT_URP), nullptr);
    EXPECT_EQ(connection_get_ext(c, CONNECTION_EXT_CLIENT), nullptr);
    connection_free(c);

    Connection* u = connection_new();
    ASSERT_EQ(connection_attach_ext(u, CONNECTION_EXT_URP, 64, free), 1);
    // The listener functions check the kind before they use the record; without that they would
    // treat these 64 bytes as a ListenerExt.
    EXPECT_EQ(listener_init(u), 0);
    EXPECT_EQ(listener_set_address(u, 0, 80), 0);
    EXPECT_EQ(listener_open(nullptr, u), 0);
    EXPECT_EQ(listener_take_finished(u), nullptr);
    EXPECT_EQ(listener_close(u), 0);
    EXPECT_EQ(listener_reset(u), 0);
    connection_free(u);

    EXPECT_EQ(connection_attach_ext(nullptr, 1, 8, free), 0);
    EXPECT_EQ(connection_get_ext(nullptr, 1), nullptr);
    EXPECT_EQ(connection_fill_buffer(nullptr), 0u);
    EXPECT_EQ(connection_wait_readable(nullptr, 0, 0), 0);
    EXPECT_EQ(connection_close_socket(nullptr), 0);
    connection_free(nullptr);
}

TEST_F(Fake, FreeingAListenerReleasesItsQueueAndWaitingConnections)
{
    Connection* l = connection_new();
    l->api = fake_socket_api();
    ASSERT_EQ(listener_init(l), 1);
    ASSERT_EQ(listener_open(nullptr, l), 1);
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(l, CONNECTION_EXT_LISTENER));
    // Saved now, because the socket record is gone once the listener has been freed.
    SocketHandle listener_handle = l->socket->handle;
    Connection* waiting = fake_connection(77);
    // From here on the queue owns the connection, so the test does not free it.
    queue_push(ext->finished, waiting);
    // Freed without listener_close: the extension's free function releases the queue and the
    // connection in it (the sanitizer build checks that nothing leaks).
    connection_free(l);
    EXPECT_EQ(fake_closed(77), 1);
    EXPECT_EQ(fake_closed(listener_handle), 1);
}

TEST_F(Fake, CreateBoundReportsEachFailureAndClosesTheSocket)
{
    // The third field names the call that is made to fail. Select stands for none: the unsupported
    // family fails without any help. Only the first case expects no close, since no socket was
    // made there.
    const struct {
        const char* name;
        int32_t family;
        FakeCall fail;
        int fail_index; // which call of that function fails (0 = first)
        const char* message;
        int closes;
    } cases[] = {
        {"socket", AF_INET, FakeCall::Socket, 0, "Error creating socket.\n", 0},
        {"blocking", AF_INET, FakeCall::Ioctlsocket, 0, "Error switching socket to blocking mode.\n", 1},
        {"family", 23, FakeCall::Select, 0, "Only the AF_INET option is supported.\n", 1},
        {"bind", AF_INET, FakeCall::Bind, 0, "Error binding the requested port 8080 to a socket.\n", 1},
        {"nonblocking", AF_INET, FakeCall::Ioctlsocket, 1, "Error switching socket to non-blocking mode.\n", 1},
    };
    for (const auto& k : cases) {
        fake_socket_reset();
        ErrorStream err;
        SocketApi api = *fake_socket_api();
        // The failing socket call is put into a copy of the table; the other failures are scripted
        // through the queue of results.
        if (k.fail == FakeCall::Socket)
            api.socket = [](int, int, int) { return NET_INVALID_SOCKET; };
        else if (k.fail != FakeCall::Select) {
            // Successes are queued for the calls before the failing one. For "nonblocking" one
            // success lets the switch to blocking mode pass, and the second ioctlsocket call,
            // after the bind, fails.
            for (int i = 0; i < k.fail_index; ++i)
                fake_result_push(k.fail, 0, 0);
            fake_result_push(k.fail, -1, NET_EINVAL);
        }
        SocketRecord* r = socket_create_bound(&api, err.f, k.family, SOCK_STREAM, 0, 1,
                                              loopback_address(), 8080);
        EXPECT_EQ(r, nullptr) << k.name;
        EXPECT_EQ(err.text(), k.message) << k.name;
        EXPECT_EQ(fake_calls(FakeCall::Closesocket), k.closes) << k.name;
    }

    fake_socket_reset();
    ErrorStream err;
    SocketRecord* r = socket_create_bound(fake_socket_api(), err.f, AF_INET, SOCK_STREAM, 0, 1,
                                          loopback_address(), 8080);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(r->address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(r->address.sin_port), 8080);
    EXPECT_EQ(r->address.sin_addr.s_addr, loopback_address());
    EXPECT_EQ(r->nonblocking, 1);
    // One call switches the socket to blocking mode and one switches it to non-blocking mode at
    // the end.
    EXPECT_EQ(fake_calls(FakeCall::Ioctlsocket), 2);
    free(r);
}

TEST_F(Fake, AcceptFailuresAreReported)
{
    Connection* l = connection_new();
    l->api = fake_socket_api();
    listener_init(l);
    listener_set_address(l, 0, 8081);
    ASSERT_EQ(listener_open(nullptr, l), 1);
    SocketHandle h = l->socket->handle;

    ErrorStream err;
    fake_result_push(FakeCall::Listen, -1, NET_EINVAL);
    EXPECT_EQ(listener_accept(err.f, l, 0), nullptr);
    EXPECT_EQ(err.text(), "An error occurred while listening for a connection.\n");

    ErrorStream err2;
    // The handle counts as readable although no client is queued, so the wait succeeds and the
    // accept itself fails. Without this the call would time out and report nothing.
    fake_set_readable(h, true);
    EXPECT_EQ(listener_accept(err2.f, l, 0), nullptr);
    EXPECT_EQ(err2.text(), "Error accepting client connection to the local server on port 8081.\n");
    fake_set_readable(h, false);

    // A queued client is enough to end the wait, even with a limit of 0 and the readable mark
    // taken away.
    fake_accept_push(h, 55);
    Connection* c = listener_accept(nullptr, l, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->socket->handle, 55u);
    // An accepted connection uses its listener's table, so its traffic goes through the fake as
    // well.
    EXPECT_EQ(c->api, fake_socket_api());
    EXPECT_EQ(fake_calls(FakeCall::Listen), 3); // listen on every call
    connection_free(c);
    EXPECT_EQ(fake_closed(55), 1);

    listener_close(l);
    listener_reset(l);
    connection_free(l);
}
