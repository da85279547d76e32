// ctest-labels: concurrency
// A graceful stop under load: 128 clients that send request after request on kept connections
// and 16 clients that download a large file at a steady pace. One key must end the server once
// the downloads have gone out, not when the kept connections run out of time (they never would
// while their clients keep sending): every download arrives whole, no client gets a cut answer,
// and every client that tries again after its connection was closed is refused.
#include "core_fixture.h"

#include "common/wait.h"
#include "platform/clock.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace coretest;

namespace {

constexpr int keep_alive_clients = 128;
constexpr int downloads = 16;
constexpr size_t download_size = 3 * 1024 * 1024 + 5; // site/big.bin

struct Tally {
    std::atomic<int> answers{0};      // complete answers on kept connections
    std::atomic<int> cut{0};          // answers that ended before their last byte
    std::atomic<int> refused{0};      // clients refused when they tried again
    std::atomic<int> let_in{0};       // clients let in after their connection was closed
    std::atomic<int> downloads_whole{0};
    std::atomic<int> stopped_clients{0};
    std::atomic<uint64_t> last_download_ms{0};
};

// Request after request on one kept connection until the server closes it; then one more
// connect, which must be refused. `stop_at` bounds the client's life should the server never
// close the connection.
void keep_alive_client(uint16_t port, Tally& t, uint64_t stop_at)
{
    int fd = web_connect(port);
    if (fd < 0) {
        t.stopped_clients.fetch_add(1);
        return;
    }
    std::string pending;
    while (clock_ms() < stop_at) {
        if (!web_send(fd, "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\n\r\n"))
            break;
        WebResponse r = web_read(fd, &pending, 15000);
        if (!r.complete) {
            // Closed between two answers is fine; bytes of an answer that stopped are not.
            if (r.status != 0 || !pending.empty())
                t.cut.fetch_add(1);
            break;
        }
        if (r.body != "Hello from the main site.\n")
            t.cut.fetch_add(1);
        t.answers.fetch_add(1);
        if (web_header(r, "Connection") == "close") {
            if (!web_wait_closed(fd, 10000, &pending) || !pending.empty())
                t.cut.fetch_add(1);
            break;
        }
    }
    close(fd);
    if (!corehost_port_open(port))
        t.refused.fetch_add(1);
    else
        t.let_in.fetch_add(1);
    t.stopped_clients.fetch_add(1);
}

// Downloads the large file, taking about 64 KiB every 40 ms (some 1.6 MB/s), so the download
// lasts about two seconds and is under way when the key comes.
void download_client(uint16_t port, Tally& t)
{
    int fd = web_connect(port);
    if (fd < 0)
        return;
    if (!web_send(fd, "GET /big.bin HTTP/1.1\r\nHost: main.test\r\n\r\n")) {
        close(fd);
        return;
    }
    // The answer is parsed only once its body's worth of bytes is there, in a buffer reserved for
    // all of it: parsing at every read copied the megabytes received so far into a fresh body
    // each time, which under the thread checker made the client, not the server, the slow side.
    std::string got;
    got.reserve(download_size + 4096);
    const uint64_t give_up = clock_ms() + 60000;
    char buffer[65536];
    while (clock_ms() < give_up) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
        WebResponse r;
        if (got.size() >= download_size)
            r = web_parse(got);
        if (r.complete) {
            if (r.status == 200 && r.body == pattern_bytes(download_size)) {
                t.downloads_whole.fetch_add(1);
                uint64_t now = clock_ms();
                uint64_t last = t.last_download_ms.load();
                while (now > last && !t.last_download_ms.compare_exchange_weak(last, now)) {
                }
            }
            break;
        }
        clock_sleep_ms(40);
    }
    close(fd);
}

TEST(CoreStopLoad, OneKeyEndsTheServerOnceItsAnswersAreOut)
{
    CoreHost h;
    uint16_t port = corehost_free_port();
    write_site(h);
    ASSERT_TRUE(corehost_write_config(
        &h, config(h,
                   bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                                "      DefaultVirtualHost = main.test\n"),
                   "  KeepAlive = 60\n  MaxConnections = 1000\n")));
    ASSERT_TRUE(start(h));

    Tally t;
    const uint64_t stop_at = clock_ms() + 90000;
    std::vector<std::thread> clients;
    for (int i = 0; i < keep_alive_clients; ++i)
        clients.emplace_back(keep_alive_client, port, std::ref(t), stop_at);
    // Every kept connection has been answered at least once before the downloads start.
    ASSERT_TRUE(wait_until([&] { return t.answers.load() >= keep_alive_clients * 2; }, 30000))
        << t.answers.load();
    for (int i = 0; i < downloads; ++i)
        clients.emplace_back(download_client, port, std::ref(t));
    clock_sleep_ms(500);

    size_t before = corehost_output(&h).size();
    const uint64_t key_at = clock_ms();
    ASSERT_TRUE(corehost_key(&h));
    bool ended = corehost_wait_end(&h, 60000);
    const uint64_t end_at = clock_ms();
    for (std::thread& c : clients)
        c.join();
    ASSERT_TRUE(ended) << corehost_output(&h).substr(before);
    std::string out = corehost_output(&h).substr(before);

    EXPECT_EQ(t.downloads_whole.load(), downloads);
    EXPECT_EQ(t.cut.load(), 0);
    EXPECT_EQ(t.let_in.load(), 0);
    EXPECT_EQ(t.refused.load(), keep_alive_clients);
    EXPECT_EQ(count_of(out, "forcing servers"), 0u) << out;
    // The stop lasted as long as the slowest download and the server's own steps after it
    // (collecting, stopping its pollers, the controller's 500 ms looks), with a generous margin
    // for a loaded machine; far less than the 60 seconds of keep-alive time.
    uint64_t slowest = t.last_download_ms.load() > key_at ? t.last_download_ms.load() - key_at : 0;
    EXPECT_LE(end_at - key_at, slowest + 15000) << "slowest answer " << slowest << " ms";
    EXPECT_TRUE(corehost_close(&h));
}

} // namespace
