// The server core's pollers do not hold clients back: a download beside idle connections in the
// same poller, a new client on a server holding many idle connections, and a large request
// over TLS are served at once. The bounds are generous; what they catch is a poller that waits
// out its timers (tens of milliseconds a step) while work is ready.
#include "core_fixture.h"

#include "common/tls_peer.h"

#include <algorithm>
#include <unistd.h>

using namespace coretest;

namespace {

constexpr const char* hello = "Hello from the main site.\n";

// Connections that send the start of a request line and then nothing.
std::vector<int> idle_connections(uint16_t port, size_t n)
{
    return open_clients(port, n, "GET / HTTP/1.1\r\n");
}

// One connection in the same poller as 24 idle ones downloads at no less than 50 MB/s.
TEST(CoreSpeed, DownloadBesideIdleConnectionsInItsPoller)
{
    SiteBinding s;
    const size_t size = 16 * 1024 * 1024;
    ASSERT_TRUE(corehost_write(&s.h, "site/large.bin", pattern_bytes(size)));
    ASSERT_TRUE(s.start_with("      MaxThreads = 1\n      HTTPTimeout = 60\n"));
    std::vector<int> idle = idle_connections(s.port, 24);
    ASSERT_EQ(idle.size(), 24u);

    // The best of three downloads: a loaded machine may stall any one of them.
    double rate = 0;
    uint64_t took_ms = 0;
    for (int attempt = 0; attempt < 3 && rate < 50e6; ++attempt) {
        int fd = web_connect(s.port);
        ASSERT_GE(fd, 0);
        uint64_t start_ms = clock_ms();
        // HTTP/1.0: the answer ends with the connection, so it is read to its end and parsed once.
        ASSERT_TRUE(web_send(fd, "GET /large.bin HTTP/1.0\r\nHost: main.test\r\n\r\n"));
        std::string out;
        out.reserve(size + 4096);
        EXPECT_TRUE(web_wait_closed(fd, 30000, &out));
        took_ms = std::max<uint64_t>(clock_ms() - start_ms, 1);
        close(fd);
        WebResponse r = web_parse(out);
        ASSERT_EQ(r.status, 200) << r.status_line;
        ASSERT_EQ(r.body.size(), size);
        EXPECT_TRUE(r.body == pattern_bytes(size));
        rate = std::max(rate, double(size) / (double(took_ms) / 1000.0));
    }
    EXPECT_GE(rate, 50e6) << size << " bytes, last in " << took_ms << " ms";
    close_fds(idle);
    EXPECT_TRUE(stop(s.h));
}

// The time from connecting to the whole answer of a small GET, in milliseconds (-1 on failure).
int64_t small_get_ms(uint16_t port)
{
    uint64_t start_ms = clock_ms();
    int fd = web_connect(port);
    if (fd < 0)
        return -1;
    std::string pending;
    bool good = web_send(fd, "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\n\r\n") &&
                web_read(fd, &pending).body == hello;
    int64_t took = int64_t(clock_ms() - start_ms);
    close(fd);
    return good ? took : -1;
}

int64_t median(std::vector<int64_t> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A new client on a server holding 1,000 idle connections is answered within 10 ms (the median
// of several clients, so one late scheduling slice on a loaded machine does not count).
TEST(CoreSpeed, NewClientBesideAThousandIdleConnections)
{
    SiteBinding s;
    ASSERT_TRUE(s.start_with("      MaxThreads = 16\n      HTTPTimeout = 120\n"));
    std::vector<int> idle = idle_connections(s.port, 1000);
    ASSERT_EQ(idle.size(), 1000u);
    // Every idle connection has been taken into a poller before the clients are timed.
    ASSERT_GE(small_get_ms(s.port), 0);
    clock_sleep_ms(500);

    std::vector<int64_t> times;
    for (int i = 0; i < 9; ++i) {
        int64_t t = small_get_ms(s.port);
        ASSERT_GE(t, 0) << "client " << i;
        times.push_back(t);
    }
    EXPECT_LE(median(times), 10) << "times: " << ::testing::PrintToString(times);
    close_fds(idle);
    EXPECT_TRUE(stop(s.h));
}

// A request of about 16 KB sent in one TLS write is answered within 50 ms (the best of three
// connections; the handshake is not timed).
TEST(CoreSpeed, LargeRequestOverTlsIsAnsweredAtOnce)
{
    SiteBinding s;
    std::string cert = corehost_path(&s.h, "server.crt"), key = corehost_path(&s.h, "server.key");
    ASSERT_TRUE(tls_make_certificate(cert, key, TlsKeyKind::ec));
    ASSERT_TRUE(s.start_with("      HTTPTimeout = 60\n      Protocol = HTTPS\n"
                             "      SSLCertificateFile = " + cert + "\n"
                             "      SSLCertificateKeyFile = " + key + "\n"));
    const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: main.test\r\nX-Padding: " +
                                std::string(16000, 'p') + "\r\n\r\n";
    int64_t best = -1;
    for (int i = 0; i < 3; ++i) {
        TlsClient client;
        ASSERT_TRUE(client.connect(s.port)) << client.error;
        uint64_t start_ms = clock_ms();
        ASSERT_TRUE(client.write_all(request)) << client.error;
        std::string out;
        client.read_to_end(out);
        int64_t took = int64_t(clock_ms() - start_ms);
        WebResponse r = web_parse(out);
        ASSERT_EQ(r.status, 200) << out;
        ASSERT_EQ(r.body, hello);
        if (best < 0 || took < best)
            best = took;
    }
    EXPECT_LE(best, 50);
    EXPECT_TRUE(stop(s.h));
}

} // namespace
