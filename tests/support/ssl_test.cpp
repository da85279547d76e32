// ctest-labels: concurrency
// The SSL socket layer with real OpenSSL on loopback: certificate checks, the handshake and echo
// behind a listener and pollers, the session state machine seen through the table, and the
// refusal of handles that are not SSL sockets.
#include "support/ssl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/error_stream.h"
#include "common/tempdir.h"
#include "common/tls_peer.h"
#include "common/wait.h"
#include "platform/clock.h"
#include "support/poller.h"

namespace {

struct Files {
    std::string folder, cert, key, other_key, encrypted_key, rsa_cert, rsa_key;
};

Files g_files;

// Sockets, SSL and the key material of the whole program (every test runs in its own process).
class SslEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(sockets_startup(nullptr), 1);
        ASSERT_EQ(ssl_startup(), 1);
        dir = new TempDir;
        ASSERT_FALSE(dir->path.empty());
        Files& f = g_files;
        f.folder = dir->path;
        f.cert = f.folder + "/server.crt";
        f.key = f.folder + "/server.key";
        f.other_key = f.folder + "/other.key";
        f.encrypted_key = f.folder + "/encrypted.key";
        f.rsa_cert = f.folder + "/rsa.crt";
        f.rsa_key = f.folder + "/rsa.key";
        ASSERT_TRUE(tls_make_certificate(f.cert, f.key, TlsKeyKind::ec));
        ASSERT_TRUE(tls_make_key(f.other_key, TlsKeyKind::ec));
        ASSERT_TRUE(tls_make_certificate(f.folder + "/encrypted.crt", f.encrypted_key,
                                         TlsKeyKind::ec, "a secret"));
    }
    void TearDown() override
    {
        delete dir;
        sockets_cleanup();
    }

private:
    TempDir* dir = nullptr;
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

struct Errors : ErrorStream {
    std::string text() { return take(); }
};

Connection* inner_of(SocketHandle h)
{
    return reinterpret_cast<Connection*>(h);
}

SslSession* session_of(SocketHandle h)
{
    return static_cast<SslSession*>(connection_get_ext(inner_of(h), CONNECTION_EXT_SSL));
}

// An HTTPS-style listener on 127.0.0.1 with an ephemeral port.
struct SslServer {
    Connection* listener = nullptr;
    uint16_t port = 0;

    bool open(const char* cert, const char* key, int32_t verify = 0)
    {
        listener = connection_new();
        if (!listener || ssl_attach(listener, 0) != 1 || listener_init(listener) != 1 ||
            listener_set_address(listener, net_inet_addr("127.0.0.1"), 0) != 1 ||
            listener_open(nullptr, listener) != 1)
            return false;
        if (ssl_set_files(listener->socket->handle, nullptr, nullptr, cert, key, verify,
                          nullptr) != 1)
            return false;
        sockaddr_in a{};
        socklen_t length = sizeof a;
        int fd = int(inner_of(listener->socket->handle)->socket->handle);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }

    Connection* accept(long microseconds = 2000000)
    {
        return listener_accept(nullptr, listener, microseconds);
    }

    ~SslServer()
    {
        if (!listener)
            return;
        while (Connection* c = listener_take_finished(listener))
            connection_free(c);
        listener_close(listener);
        listener_reset(listener);
        connection_free(listener);
    }
};

// Pumps the connection through select until `done` holds or five seconds pass.
template <typename F>
bool pump_until(Connection* c, F done)
{
    uint64_t deadline = clock_ms() + 5000;
    while (!done()) {
        if (clock_ms() >= deadline)
            return false;
        NetSocketSet set;
        net_set_zero(&set);
        net_set_add(c->socket->handle, &set);
        timeval limit{0, 20000};
        ssl_api_select(0, &set, nullptr, nullptr, &limit);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

TEST(SslCheckFiles, Table)
{
    const Files& f = g_files;
    const std::string missing = f.folder + "/missing.pem";
    const std::string encrypted_cert = f.folder + "/encrypted.crt";
    struct Case {
        const char* name;
        const char* ca_file;
        const char* cert;
        const char* key;
        const char* client_ca;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"valid pair", nullptr, f.cert.c_str(), f.key.c_str(), nullptr, 1, ""},
        {"missing CA file", missing.c_str(), f.cert.c_str(), f.key.c_str(), nullptr, 1,
         "Error loading specific locations.\nSpecific location load failed, trying defaults.\n"},
        {"missing certificate", nullptr, missing.c_str(), f.key.c_str(), nullptr, 0,
         "Error loading certificate.\n"},
        {"no certificate name", nullptr, nullptr, f.key.c_str(), nullptr, 0,
         "Error loading certificate.\n"},
        {"missing key", nullptr, f.cert.c_str(), missing.c_str(), nullptr, 0,
         "Error loading private key.\n"},
        {"no key name", nullptr, f.cert.c_str(), nullptr, nullptr, 0,
         "Error loading private key.\n"},
        // Never prompts for the password.
        {"encrypted key", nullptr, encrypted_cert.c_str(),
         f.encrypted_key.c_str(), nullptr, 0, "Error loading private key.\n"},
        {"missing client CA file", nullptr, f.cert.c_str(), f.key.c_str(), missing.c_str(), 0,
         "Error loading client certificate file.\n"},
        {"client CA file", nullptr, f.cert.c_str(), f.key.c_str(), f.cert.c_str(), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Errors e;
        EXPECT_EQ(ssl_check_files(e.f, 0, nullptr, c.ca_file, c.cert, c.key, 0, c.client_ca),
                  c.result);
        EXPECT_EQ(e.text(), c.text);
    }
}

// A key of the wrong kind loads beside the certificate and fails the pair check; OpenSSL itself
// refuses a key of the certificate's own kind that does not match it.
TEST(SslCheckFiles, MismatchedPairs)
{
    const Files& f = g_files;
    ASSERT_TRUE(tls_make_certificate(f.rsa_cert, f.rsa_key, TlsKeyKind::rsa));
    Errors e;
    EXPECT_EQ(ssl_check_files(e.f, 0, nullptr, nullptr, f.rsa_cert.c_str(), f.key.c_str(), 0,
                              nullptr),
              0);
    EXPECT_EQ(e.text(), "Fatal Error:  Certificate and private key do not match!\n");
    EXPECT_EQ(ssl_check_files(e.f, 0, nullptr, nullptr, f.cert.c_str(), f.other_key.c_str(), 0,
                              nullptr),
              0);
    EXPECT_EQ(e.text(), "Error loading private key.\n");
}

TEST(SslCheckFiles, VerboseAddsOpenSslLines)
{
    Errors e;
    const std::string missing = g_files.folder + "/missing.pem";
    EXPECT_EQ(ssl_check_files(e.f, 1, nullptr, nullptr, missing.c_str(), g_files.key.c_str(), 0,
                              nullptr),
              0);
    std::string text = e.text();
    const std::string head = "Error loading certificate.  Details follow:\n";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_GT(text.size(), head.size()) << "no OpenSSL error lines";
    EXPECT_EQ(text.back(), '\n');
    // Without an error stream nothing is written and nothing breaks.
    EXPECT_EQ(ssl_check_files(nullptr, 1, nullptr, nullptr, missing.c_str(), nullptr, 0, nullptr),
              0);
}

// File bytes cannot go straight from a file into an SSL socket: its callers read, then send.
TEST(SslTable, SendsNoFileBytesItself)
{
    EXPECT_EQ(socket_sends_files(ssl_api()), 0);
    EXPECT_EQ(socket_sends_files(sockets_plain_api()), 1);
}

TEST(SslTable, RefusesHandlesThatAreNotSslSockets)
{
    int local = 0;
    SocketHandle plain = net_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(plain, NET_INVALID_SOCKET);
    const SocketHandle handles[] = {NET_INVALID_SOCKET, 0, 12345,
                                    reinterpret_cast<SocketHandle>(&local), plain};
    for (SocketHandle h : handles) {
        SCOPED_TRACE(h);
        char b[8] = {};
        unsigned long on = 1;
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_ioctlsocket(h, NET_FIONBIO, &on), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_send(h, b, 1, 0), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_recv(h, b, 8, 0), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_accept(h, nullptr, nullptr), NET_INVALID_SOCKET);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_shutdown(h, 2), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_closesocket(h), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        EXPECT_EQ(ssl_pump(h), 0);
        EXPECT_EQ(ssl_set_files(h, nullptr, nullptr, "a", "b", 0, nullptr), 0);
        NetSocketSet set;
        net_set_zero(&set);
        net_set_add(h, &set);
        timeval none{0, 0};
        net_set_last_error(0);
        EXPECT_EQ(ssl_api_select(0, &set, nullptr, nullptr, &none), -1);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
    }
    // The plain socket was left alone.
    EXPECT_EQ(net_closesocket(plain), 0);

    // A real SSL socket that is not an accepted one: no shutdown, no send, no pump.
    SocketHandle s = ssl_api_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, NET_INVALID_SOCKET);
    EXPECT_EQ(session_of(s)->role, SSL_ROLE_NEW);
    EXPECT_EQ(inner_of(s)->socket->nonblocking, 0);
    EXPECT_EQ(ssl_api_shutdown(s, 2), -1);
    EXPECT_EQ(net_last_error(), NET_EOPNOTSUPP);
    EXPECT_EQ(ssl_api_send(s, "x", 1, 0), -1);
    EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
    EXPECT_EQ(ssl_pump(s), 0);
    unsigned long on = 1;
    EXPECT_EQ(ssl_api_ioctlsocket(s, NET_FIONBIO, &on), 0);
    EXPECT_EQ(inner_of(s)->socket->nonblocking, 1);
    EXPECT_EQ(ssl_api_closesocket(s), 0);
    // Closed: the handle is no longer one of the layer's.
    EXPECT_EQ(ssl_api_closesocket(s), -1);
    EXPECT_EQ(net_last_error(), NET_ENOTSOCK);

    // No set with a handle in it.
    NetSocketSet empty;
    net_set_zero(&empty);
    EXPECT_EQ(ssl_api_select(0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(net_last_error(), NET_EINVAL);
    EXPECT_EQ(ssl_api_select(0, &empty, &empty, nullptr, nullptr), -1);
    EXPECT_EQ(net_last_error(), NET_EINVAL);

    // A connection that already has a socket is not switched.
    Connection* c = connection_new();
    c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    EXPECT_EQ(ssl_attach(c, 0), 0);
    EXPECT_EQ(ssl_attach(nullptr, 0), 0);
    connection_free(c);
}

// ---------------------------------------------------------------------------------------------
// Behind a listener and pollers.

// Echoes what arrives; called only when readable and writable, so no write is pending.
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

void hand_to(Poller* p, Connection* c, uint8_t mode = POLLER_WAIT_READABLE)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    ext->wait_mode = mode;
    ext->deadline = int64_t(time(nullptr)) + 30;
    ASSERT_EQ(poller_add(p, c), 1);
}

// Connects the client (handshake included) while the server accepts it and hands it to `p`.
Connection* serve_client(SslServer& server, Poller* p, TlsClient& client)
{
    std::thread connector([&] { client.connect(server.port); });
    Connection* c = server.accept();
    if (c)
        hand_to(p, c);
    connector.join();
    return c;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 31 + seed * 7 + i / 251) & 0xFF);
    return s;
}

TEST(SslPoller, HandshakeAndEcho)
{
    SslServer server;
    ASSERT_TRUE(server.open(g_files.cert.c_str(), g_files.key.c_str()));
    Poller* p = poller_start(server.listener, echo_handler);
    ASSERT_NE(p, nullptr);

    TlsClient client;
    Connection* c = serve_client(server, p, client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->api, ssl_api());
    ASSERT_TRUE(client.error.empty()) << client.error;

    ASSERT_TRUE(client.write_all("hello"));
    EXPECT_EQ(client.read_exactly(5), "hello");
    // 100 KB written as one item come back whole.
    const std::string big = pattern(100 * 1024, 1);
    ASSERT_TRUE(client.write_all(big));
    EXPECT_EQ(client.read_exactly(big.size()), big) << client.error;

    client.close();
    Connection* done = nullptr;
    EXPECT_TRUE(wait_until([&] { return (done = listener_take_finished(server.listener)); }));
    connection_free(done);
    poller_free(p);
}

// Answers the first request with 100 KB as one item, waits until it is written, then finishes.
int answer_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    if (ext->handler_state == 1)
        return 0;
    if (connection_fill_buffer(c) == 0)
        return 0;
    static const std::string answer = pattern(100 * 1024, 2);
    if (socket_send_some(answer.data(), answer.size(), c->socket->handle, c->api) !=
        int64_t(answer.size()))
        return 0;
    ext->handler_state = 1;
    ext->wait_mode = POLLER_WAIT_WRITABLE;
    ext->deadline = int64_t(time(nullptr)) + 30;
    return 1;
}

// A complete answer ends with the close notification, so the client knows it is complete.
TEST(SslPoller, LargeAnswerArrivesWholeAndEndsCleanly)
{
    SslServer server;
    ASSERT_TRUE(server.open(g_files.cert.c_str(), g_files.key.c_str()));
    Poller* p = poller_start(server.listener, answer_handler);
    ASSERT_NE(p, nullptr);

    TlsClient client;
    ASSERT_NE(serve_client(server, p, client), nullptr);
    ASSERT_TRUE(client.error.empty()) << client.error;
    ASSERT_TRUE(client.write_all("GET"));

    // The server thread's part: collect the finished connection and close it.
    Connection* done = nullptr;
    EXPECT_TRUE(wait_until([&] { return (done = listener_take_finished(server.listener)); }));
    connection_free(done);
    std::string got;
    EXPECT_EQ(client.read_to_end(got), 1) << "no close notification";
    EXPECT_EQ(got, pattern(100 * 1024, 2));
    poller_free(p);
}

TEST(SslPoller, ConcurrentClientsOverTwoPollers)
{
    SslServer server;
    ASSERT_TRUE(server.open(g_files.cert.c_str(), g_files.key.c_str()));
    Poller* pollers[2] = {poller_start(server.listener, echo_handler),
                          poller_start(server.listener, echo_handler)};
    ASSERT_NE(pollers[0], nullptr);
    ASSERT_NE(pollers[1], nullptr);

    const int clients = 8;
    std::atomic<int> good{0};
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            TlsClient client;
            if (!client.connect(server.port)) {
                failures[size_t(i)] = client.error;
                return;
            }
            for (unsigned round = 0; round < 10; ++round) {
                std::string message = pattern(1 + (round * 997 + unsigned(i) * 131) % 6000,
                                              unsigned(i) * 10 + round);
                if (!client.write_all(message) ||
                    client.read_exactly(message.size()) != message) {
                    failures[size_t(i)] = "round " + std::to_string(round) + ": " + client.error;
                    return;
                }
            }
            good.fetch_add(1);
        });
    }
    for (int i = 0; i < clients; ++i) {
        Connection* c = server.accept();
        ASSERT_NE(c, nullptr) << "client " << i;
        hand_to(pollers[i % 2], c);
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(failures[size_t(i)], "") << "client " << i;
    EXPECT_EQ(good.load(), clients);

    int collected = 0;
    EXPECT_TRUE(wait_until([&] {
        while (Connection* c = listener_take_finished(server.listener)) {
            connection_free(c);
            ++collected;
        }
        return collected == clients;
    }));
    poller_free(pollers[0]);
    poller_free(pollers[1]);
}

// ---------------------------------------------------------------------------------------------
// One accepted session driven directly through the table.

class SslSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.open(g_files.cert.c_str(), g_files.key.c_str(), verify));
    }

    // Connects a client over TCP and accepts it; the handshake has not run yet.
    void accept_client()
    {
        ASSERT_TRUE(client.connect_tcp(server.port)) << client.error;
        c = server.accept();
        ASSERT_NE(c, nullptr);
        s = c->socket->handle;
    }

    // Runs the client's handshake while the server side pumps.
    void handshake()
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client.handshake();
            done.store(true);
        });
        EXPECT_TRUE(pump_until(c, [&] { return done.load(); }));
        t.join();
        ASSERT_TRUE(client.error.empty()) << client.error;
    }

    void TearDown() override { connection_free(c); }

    int32_t verify = 0;
    SslServer server;
    TlsClient client;
    Connection* c = nullptr;
    SocketHandle s = NET_INVALID_SOCKET;
};

TEST_F(SslSessionTest, FreshSocketIsWritableAndQueuesItsSend)
{
    accept_client();
    EXPECT_EQ(session_of(s)->role, SSL_ROLE_ACCEPTED);
    EXPECT_EQ(session_of(s)->state, SSL_STATE_HANDSHAKE);
    EXPECT_EQ(inner_of(s)->socket->nonblocking, 1);
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(s, &set);
    timeval none{0, 0};
    EXPECT_EQ(ssl_api_select(0, nullptr, &set, nullptr, &none), 1);
    EXPECT_EQ(net_set_contains(s, &set), 1);

    // Queued at once, written after the handshake.
    const std::string data = pattern(5000, 3);
    EXPECT_EQ(ssl_api_send(s, data.data(), int(data.size()), 0), 5000);
    EXPECT_EQ(ssl_api_send(s, "more", 4, 0), -1);
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);

    std::string got;
    std::atomic<bool> done{false};
    std::thread t([&] {
        if (client.handshake())
            got = client.read_exactly(data.size());
        done.store(true);
    });
    EXPECT_TRUE(pump_until(c, [&] { return done.load(); }));
    t.join();
    EXPECT_EQ(got, data) << client.error;
    EXPECT_EQ(session_of(s)->pending, nullptr);
}

TEST_F(SslSessionTest, SmallBufferKeepsTheDecryptedBlock)
{
    accept_client();
    handshake();
    const std::string data = pattern(3000, 4);
    ASSERT_TRUE(client.write_all(data));
    ASSERT_TRUE(pump_until(c, [&] { return session_of(s)->buffered > 0; }));
    // One read step takes the whole record.
    ASSERT_EQ(session_of(s)->buffered, int32_t(data.size()));

    char small[100];
    EXPECT_EQ(ssl_api_recv(s, small, sizeof small, 0), -1);
    EXPECT_EQ(net_last_error(), NET_EMSGSIZE);
    EXPECT_EQ(std::string(small, sizeof small), data.substr(0, 100));
    EXPECT_EQ(session_of(s)->buffered, int32_t(data.size()));

    // The reader of the socket layer grows its buffer and takes everything.
    std::string got;
    EXPECT_TRUE(wait_until([&] {
        uint32_t n = connection_fill_buffer(c);
        got.append(reinterpret_cast<char*>(c->buffer), n);
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
}

TEST_F(SslSessionTest, PeerCloseEndsTheSession)
{
    accept_client();
    handshake();
    client.close();
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(s, &set);
    timeval limit{2, 0};
    EXPECT_EQ(ssl_api_select(0, &set, nullptr, nullptr, &limit), 1);
    EXPECT_EQ(session_of(s)->last_error, SSL_SESSION_ENDED);
    char b[16];
    EXPECT_EQ(ssl_api_recv(s, b, sizeof b, 0), 0);
    EXPECT_EQ(ssl_api_send(s, "x", 1, 0), -1);
    EXPECT_EQ(net_last_error(), NET_ENOTCONN);
    EXPECT_EQ(ssl_api_recv(s, b, sizeof b, 0), 0);
    // An ended session is always ready.
    net_set_zero(&set);
    net_set_add(s, &set);
    NetSocketSet write_set = set;
    timeval none{0, 0};
    EXPECT_EQ(ssl_api_select(0, &set, &write_set, nullptr, &none), 2);
}

TEST_F(SslSessionTest, IdleSessionTimesOutWithEmptiedSets)
{
    accept_client();
    handshake();
    NetSocketSet read_set, error_set;
    net_set_zero(&read_set);
    net_set_add(s, &read_set);
    error_set = read_set;
    timeval none{0, 0};
    EXPECT_EQ(ssl_api_select(0, &read_set, nullptr, &error_set, &none), 0);
    EXPECT_EQ(read_set.count, 0u);
    EXPECT_EQ(error_set.count, 0u);
    // Data that arrives during a longer wait ends it.
    std::thread writer([&] {
        clock_sleep_ms(100);
        client.write_all("late");
    });
    net_set_add(s, &read_set);
    timeval limit{5, 0};
    EXPECT_EQ(ssl_api_select(0, &read_set, nullptr, nullptr, &limit), 1);
    writer.join();
    char b[16];
    EXPECT_EQ(ssl_api_recv(s, b, sizeof b, 0), 4);
}

// A record of nearly 16 KiB is decrypted in one read step, and while any of it is left in the
// session the socket counts as readable at once, though the real socket has nothing more.
TEST_F(SslSessionTest, WholeRecordIsReadAtOnceAndWhatIsLeftIsReadable)
{
    accept_client();
    handshake();
    const std::string data = pattern(16000, 5);
    ASSERT_TRUE(client.write_all(data)); // one write: one record
    ASSERT_TRUE(pump_until(c, [&] { return session_of(s)->buffered > 0; }));
    EXPECT_EQ(session_of(s)->buffered, int32_t(data.size()));

    std::string got;
    char piece[4096];
    while (got.size() < data.size()) {
        NetSocketSet set;
        net_set_zero(&set);
        net_set_add(s, &set);
        timeval none{0, 0};
        ASSERT_EQ(ssl_api_select(0, &set, nullptr, nullptr, &none), 1) << got.size();
        int n = ssl_api_recv(s, piece, sizeof piece, 0);
        if (n == -1 && net_last_error() == NET_EMSGSIZE) {
            // The socket layer's own reader takes the block whole.
            uint32_t taken = connection_fill_buffer(c);
            ASSERT_GT(taken, 0u);
            got.append(reinterpret_cast<char*>(c->buffer), taken);
            continue;
        }
        ASSERT_GT(n, 0);
        got.append(piece, size_t(n));
    }
    EXPECT_EQ(got, data);
}

// A wait on a quiet session ends when another thread signals the wake armed on the waiting
// thread (a poller's wait when a connection is handed to it).
TEST_F(SslSessionTest, ArmedWakeEndsALongWait)
{
    accept_client();
    handshake();
    NetWake* wake = net_wake_new();
    ASSERT_NE(wake, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        NetSocketSet set;
        net_set_zero(&set);
        net_set_add(s, &set);
        timeval limit{60, 0};
        net_wake_arm(wake);
        ssl_api_select(0, &set, nullptr, nullptr, &limit);
        net_wake_arm(nullptr);
        returned.store(true);
    });
    clock_sleep_ms(100);
    net_wake_signal(wake);
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    waiter.join();
    net_wake_free(wake);
}

class SslVerifyPeerTest : public SslSessionTest {
protected:
    SslVerifyPeerTest() { verify = SSL_VERIFY_PEER; }
};

// Asked for a certificate, the client sends none: the session never gets past the check.
TEST_F(SslVerifyPeerTest, UnverifiedPeerNeverReads)
{
    accept_client();
    handshake();
    ASSERT_TRUE(client.write_all("data"));
    ASSERT_TRUE(pump_until(c, [&] { return session_of(s)->state == SSL_STATE_CHECK_PEER; }));
    char b[16];
    EXPECT_EQ(ssl_api_recv(s, b, sizeof b, 0), -1);
    EXPECT_EQ(net_last_error(), NET_ENOTCONN);
    EXPECT_EQ(session_of(s)->state, SSL_STATE_CHECK_PEER);
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(s, &set);
    timeval limit{0, 100000};
    EXPECT_EQ(ssl_api_select(0, &set, nullptr, nullptr, &limit), 0);
    EXPECT_EQ(ssl_pump(s), 0);
}

// A listener whose certificate cannot be loaded closes every client; the build is not retried.
TEST(SslListener, BadCertificateClosesEveryClient)
{
    SslServer server;
    const std::string missing = g_files.folder + "/missing.pem";
    ASSERT_TRUE(server.open(missing.c_str(), g_files.key.c_str()));
    SocketHandle l = server.listener->socket->handle;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        TlsClient client;
        ASSERT_TRUE(client.connect_tcp(server.port));
        Errors e;
        EXPECT_EQ(listener_accept(e.f, server.listener, 2000000), nullptr);
        EXPECT_EQ(net_last_error(), NET_ENOTSOCK);
        EXPECT_EQ(e.text(), "Error accepting client connection to the local server on port 0.\n");
        EXPECT_EQ(session_of(l)->role, SSL_ROLE_LISTENER);
        EXPECT_EQ(session_of(l)->context, nullptr);
        char b;
        EXPECT_EQ(recv(client.fd, &b, 1, 0), 0) << "the client was not closed";
    }
}

} // namespace
