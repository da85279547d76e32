// ctest-labels: concurrency
// Start and stop of the server core library program as a host sees them: the messages of the
// start, a graceful shut-down on one key that refuses new clients at once, closes idle kept
// connections and waits for the answers under way, a forced one on the
// second key, the host's two keys at once, and the run structure destroyed and the library
// unloaded afterwards. Also the program's ends without a server: a missing configuration file,
// a port that is taken, "-dumpconfig", the configuration found beside argv[0].
#include "core_fixture.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace coretest;

namespace {

void write_one_binding(CoreHost& h, uint16_t port, const std::string& base = {})
{
    write_site(h);
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                           "      DefaultVirtualHost = main.test\n"),
                   base)));
}

// The lines of a graceful shut-down with no connection left, in order.
const std::vector<std::string> graceful_lines = {
    "Configuration Controller signalling all servers to enter shut down...\n",
    "Configuration Controller waiting for servers to shut down\n"
    "(Press any key to forcefully shut the servers down)...\n",
    "Server Web waiting for all connections to close.\n",
    "Stopping server Web.\n",
    "Server Web waiting for exit signal.\n",
    "Exiting server Web.\n",
    "Flushing remaining logs...\n",
    "Configuration Controller shutting down...\n",
};

TEST(CoreStop, StartMessagesThenOneKeyShutsDownGracefully)
{
    CoreHost h;
    uint16_t port = corehost_free_port();
    ASSERT_NO_FATAL_FAILURE(write_one_binding(h, port));
    ASSERT_TRUE(start(h));
    EXPECT_TRUE(in_order(corehost_output(&h),
                         {"Starting the Zarnevo Web Server...\n\n", "Support/Contact Information...\n",
                          "Tip of the Day...\n  Did you know that:\n\n",
                          "Initializing Configuration Controller...\n",
                          "Configuration Controller started (Press any key to shut down the "
                          "server)...\n",
                          "Starting server Web.\n", "Server Web fully initialized.  Ready to rumble!\n",
                          "Server Web is waiting for configuration to arrive.\n",
                          "Server Web received configuration.\n"}));
    EXPECT_EQ(web_curl({web_url(port, "/hello.txt")}).response.body, "Hello from the main site.\n");

    size_t before = corehost_output(&h).size();
    ASSERT_TRUE(corehost_key(&h));
    ASSERT_TRUE(corehost_wait_end(&h, 20000)) << corehost_output(&h);
    std::string out = corehost_output(&h).substr(before);
    EXPECT_TRUE(in_order(out, graceful_lines));
    EXPECT_NE(out.find("Server Web waiting for all connections to close.\n0 connections still "
                       "active.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "forcing servers"), 0u) << out;
    EXPECT_FALSE(corehost_port_open(port));
    // Destroy and unload; under the address sanitizer a leak or a late access shows here or at
    // the program's exit.
    EXPECT_TRUE(corehost_close(&h));
}

// One key with one kept connection: the stop refuses new clients from its first step, takes no
// further request on the connection, and ends once the connection is closed, without forcing.
struct OneKeyWithKeptConnection : ::testing::Test {
    CoreHost h;
    uint16_t port = corehost_free_port();
    std::string pending;
    int fd = -1;
    size_t before = 0;

    // Opens the kept connection, sends `next` on it and presses the key.
    void begin(const std::string& next)
    {
        ASSERT_NO_FATAL_FAILURE(write_one_binding(h, port, "  KeepAlive = 60\n"));
        ASSERT_TRUE(start(h));
        fd = kept_connection_sending(port, next, &pending);
        ASSERT_GE(fd, 0);
        before = corehost_output(&h).size();
        ASSERT_TRUE(corehost_key(&h));
        ASSERT_TRUE(corehost_wait_output(&h, "Server Web waiting for all connections to close.\n"
                                             "1 connections still active.\n",
                                         10000, before))
            << corehost_output(&h);
        EXPECT_FALSE(corehost_port_open(port)) << "a new client was let in after the stop began";
    }
    // The connection is closed with no further byte, and the program ends well within the
    // keep-alive time of 60 seconds.
    void end()
    {
        EXPECT_TRUE(web_wait_closed(fd, 10000, &pending));
        EXPECT_EQ(pending, "");
        ASSERT_TRUE(corehost_wait_end(&h, 20000)) << corehost_output(&h);
        std::string out = corehost_output(&h).substr(before);
        EXPECT_TRUE(in_order(out, {"1 connections still active.\n", "0 connections still active.\n",
                                   "Stopping server Web.\n", "Exiting server Web.\n",
                                   "Configuration Controller shutting down...\n"}));
        EXPECT_EQ(count_of(out, "forcing servers"), 0u) << out;
        EXPECT_TRUE(corehost_close(&h));
    }
    ~OneKeyWithKeptConnection() override
    {
        if (fd >= 0)
            close(fd);
    }
};

// A kept connection that waits for its next request is closed as soon as the stop begins.
TEST_F(OneKeyWithKeptConnection, ClosesTheIdleConnectionAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(begin(""));
    ASSERT_NO_FATAL_FAILURE(end());
}

// An answer under way (3 MiB that the client has not read yet) goes out whole first.
TEST_F(OneKeyWithKeptConnection, CompletesTheAnswerUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(begin("GET /big.bin HTTP/1.1\r\n\r\n"));
    clock_sleep_ms(1000);
    EXPECT_TRUE(corehost_running(&h)) << "the stop did not wait for the answer under way";
    WebResponse big = web_read(fd, &pending, 30000);
    ASSERT_TRUE(big.complete) << big.status_line;
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, pattern_bytes(3 * 1024 * 1024 + 5));
    ASSERT_NO_FATAL_FAILURE(end());
}

// A request still arriving when the stop begins is read to its end and answered with
// "Connection: close", whatever the client asked for.
TEST_F(OneKeyWithKeptConnection, AnswersTheRequestArrivingWithClose)
{
    ASSERT_NO_FATAL_FAILURE(begin("GET /sub/a.txt HTTP/1.1\r\nHost: main"));
    clock_sleep_ms(500);
    EXPECT_TRUE(corehost_running(&h));
    ASSERT_TRUE(web_send(fd, ".test\r\nConnection: keep-alive\r\n\r\n"));
    WebResponse r = web_read(fd, &pending);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a\n");
    EXPECT_EQ(web_header(r, "Connection"), "close");
    ASSERT_NO_FATAL_FAILURE(end());
}

TEST(CoreStop, SecondKeyForcesTheStop)
{
    CoreHost h;
    uint16_t port = corehost_free_port();
    ASSERT_NO_FATAL_FAILURE(write_one_binding(h, port, "  KeepAlive = 60\n"));
    ASSERT_TRUE(start(h));
    // One idle kept connection and one that has sent half a request.
    int idle = web_connect(port);
    ASSERT_GE(idle, 0);
    std::string pending;
    ASSERT_TRUE(web_send(idle, "GET /hello.txt HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(web_read(idle, &pending).complete);
    int half = web_connect(port);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(web_send(half, "GET /hello.txt HTTP/1.1\r\nHost: main"));

    size_t before = corehost_output(&h).size();
    ASSERT_TRUE(corehost_key(&h));
    ASSERT_TRUE(corehost_wait_output(&h, "2 connections still active.\n", 10000, before))
        << corehost_output(&h);
    const uint64_t forced_at = clock_ms();
    ASSERT_TRUE(corehost_key(&h));
    ASSERT_TRUE(corehost_wait_end(&h, 40000)) << corehost_output(&h);
    EXPECT_LT(clock_ms() - forced_at, 10000u) << "the forced stop waited for the connections";
    std::string out = corehost_output(&h).substr(before);
    EXPECT_TRUE(in_order(out, {"Configuration Controller signalling all servers to enter shut "
                               "down...\n",
                               "2 connections still active.\n",
                               "Configuration Controller forcing servers to shut down...\n",
                               "Flushing remaining logs...\n",
                               "Configuration Controller shutting down...\n"}));
    EXPECT_NE(out.find("Stopping server Web.\n"), std::string::npos) << out;
    // The server dropped both connections.
    EXPECT_TRUE(web_wait_closed(idle, 5000));
    EXPECT_TRUE(web_wait_closed(half, 5000));
    close(idle);
    close(half);
    EXPECT_TRUE(corehost_close(&h));
}

TEST(CoreStop, HostStopWithTwoKeysAtOnceWhileClientsDownload)
{
    CoreHost h;
    uint16_t port = corehost_free_port();
    ASSERT_NO_FATAL_FAILURE(write_one_binding(h, port, "  KeepAlive = 60\n"));
    ASSERT_TRUE(start(h));
    // Downloads that read nothing keep their connections busy in the middle of a file.
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        int fd = web_connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(web_send(fd, "GET /big.bin HTTP/1.1\r\n\r\n"));
        fds.push_back(fd);
    }
    clock_sleep_ms(300);
    ASSERT_TRUE(corehost_key(&h));
    ASSERT_TRUE(corehost_key(&h));
    ASSERT_TRUE(corehost_wait_end(&h, 40000)) << corehost_output(&h);
    EXPECT_TRUE(in_order(corehost_output(&h),
                         {"Configuration Controller forcing servers to shut down...\n",
                          "Configuration Controller shutting down...\n"}));
    for (int fd : fds) {
        EXPECT_TRUE(web_wait_closed(fd, 10000));
        close(fd);
    }
    EXPECT_TRUE(corehost_close(&h));
}

TEST(CoreStop, MissingConfigurationKeepsTheProgramWaitingForItsKey)
{
    CoreHost h;
    std::string error;
    ASSERT_TRUE(corehost_start(&h, library, &error)) << error;
    EXPECT_TRUE(corehost_wait_output(&h, "Error loading configuration file.  Either it does not "
                                         "exist or is not valid.  Reload attempt in 15 seconds.\n",
                                     10000))
        << corehost_output(&h);
    EXPECT_TRUE(corehost_running(&h));
    EXPECT_TRUE(stop(h, 10000));
}

TEST(CoreStop, TakenPortIsReportedAndTheOtherBindingServes)
{
    CoreHost h;
    write_site(h);
    // Hold a port with a listener of our own.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n), 0);
    uint16_t taken = ntohs(a.sin_port);
    uint16_t port = corehost_free_port();
    std::string site = vhost_section("main.test", h.folder + "/site");
    ASSERT_TRUE(corehost_write_config(
        &h, config(h, bind_section("Taken", taken, site, "      DefaultVirtualHost = main.test\n") +
                          bind_section("Free", port, site, "      DefaultVirtualHost = main.test\n"))));
    ASSERT_TRUE(start(h, 1));
    EXPECT_TRUE(corehost_wait_output(&h, "Unable to start server Taken.  Most likely cause:  "
                                         "Another server is already running.  Freeing memory.\n",
                                     5000))
        << corehost_output(&h);
    EXPECT_EQ(web_curl({web_url(port, "/hello.txt")}).response.status, 200);
    close(holder);
    EXPECT_TRUE(stop(h));
}

TEST(CoreStop, ConfigurationBesideTheHostProgramWithoutTheOption)
{
    CoreHost h;
    uint16_t port = corehost_free_port();
    ASSERT_NO_FATAL_FAILURE(write_one_binding(h, port));
    // No -Config: the file is "Zarnevo.cfg" in the folder of argv[0], whatever the current
    // folder is.
    ASSERT_TRUE(start(h, 1, {"-dumpconfig-"}));
    EXPECT_EQ(web_curl({web_url(port, "/hello.txt")}).response.status, 200);
    EXPECT_TRUE(stop(h));
}

TEST(CoreStop, DumpOfAMissingFileReportsAndEnds)
{
    CoreHost h;
    std::string error;
    ASSERT_TRUE(corehost_start(&h, library, &error,
                               {"-Config=" + h.folder + "/none.cfg", "-dumpconfig"}))
        << error;
    ASSERT_TRUE(corehost_wait_end(&h, 10000));
    EXPECT_TRUE(corehost_close(&h));
    EXPECT_EQ(h.output, "Error loading configuration file.  Either it does not exist or is not "
                        "valid.\n");
}

} // namespace
