// ctest-labels: concurrency
// The whole road for LRWP workers: curl -> the server core -> its module server -> the lrwpbridge
// console program -> an LRWP worker (python3, written from the wire format alone) -> the answer;
// and the file answer when no worker is registered.
#include "modules/runner_fixture.h"
#include "road_fixture.h"

#include "../lrwp/lrwp_worker.h"
#include "common/child.h"
#include "common/core_install.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "common/webclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const RoadSite LRWP_SITE = {"LRWP", "lrwp",
                            "    lrwp = ,Module,LRWP\n"
                            "    txt = text/plain,Server,\n",
                            {"h1", "h2"}};

const std::string HEADER = "Content-Type: text/plain\r\n\r\n";

// What the worker `tag` answers for `script` and `body` (after its header block).
std::string line(const std::string& tag, const std::string& script, const std::string& body = "")
{
    return tag + " " + script + " " + body + "\n";
}

// A file answer: a header block and a line naming the file.
std::string file_page(const std::string& name)
{
    return HEADER + "from the file " + name + "\n";
}

// Reads from `fd` into `got` until it holds `text`; false when the peer closes or 20 s pass.
bool read_until(int fd, std::string* got, const std::string& text)
{
    return wait_until(
        [&] {
            if (got->find(text) != std::string::npos)
                return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                got->append(buffer, size_t(n));
            return got->find(text) != std::string::npos;
        },
        20000);
}

struct LrwpRoad : RoadFixture {
    TempDir dir;
    Child bridge;
    uint16_t lrwp_port = 0;
    std::vector<std::unique_ptr<Child>> workers;

    void SetUp() override
    {
        road_prepare(LRWP_SITE);
        ASSERT_TRUE(corehost_write(&core, "www/index.txt", "static\n"));
        ASSERT_TRUE(start_core(&core));
        lrwp_port = corehost_free_port();
        ASSERT_TRUE(dir.write("worker.py", LRWP_WORKER));
        ASSERT_TRUE(dir.write("lrwpbridge.cfg",
                              "[LRWP]\n  ModuleName = LRWP\n  Server = 127.0.0.1\n  ServerPort = " +
                                  std::to_string(modules) +
                                  "\n  ServerUsername = lrwp\n  ServerPassword = secret\n"
                                  "  LRWPPort = " + std::to_string(lrwp_port) + "\n"));
        ASSERT_TRUE(road_start_program(&bridge,
                                       {std::string(ZARNEVO_BIN_DIR) + "/lrwpbridge",
                                        "-Config=" + dir.file("lrwpbridge.cfg")},
                                       dir.path, dir.file("bridge.txt")))
            << output();
    }
    void TearDown() override
    {
        // Two different signals: two of one kind sent back to back may arrive as one.
        road_stop_child(&bridge, SIGINT, SIGTERM);
        workers.clear();
        RoadFixture::TearDown();
        EXPECT_EQ(output().find("secret"), std::string::npos);
    }
    std::string output() const { return tempdir_read_file(dir.file("bridge.txt")); }

    // Starts a worker and waits until it has registered.
    Child* worker(const std::string& tag, const std::string& name, const std::string& host,
                  const std::string& mode = "plain")
    {
        workers.push_back(std::make_unique<Child>());
        Child* w = workers.back().get();
        std::string log = worker_log(tag);
        EXPECT_TRUE(lrwp_worker_start(w, dir.file("worker.py"), dir.path, log, lrwp_port, tag,
                                      name, host, mode))
            << tempdir_read_file(log);
        return w;
    }
    std::string worker_log(const std::string& tag) const
    {
        return dir.file("worker-" + tag + ".txt");
    }
    // Puts a file the core can resolve (the request names it) into www.
    void page(const std::string& path)
    {
        ASSERT_TRUE(corehost_write(&core, "www" + path, file_page(path)));
    }
    // GET (or POST with a body) of `path` on the virtual host `host`.
    CurlResult get(const std::string& host, const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"--path-as-is", "-H", "Host: " + host};
        if (!body.empty())
            args.insert(args.end(), {"--data-binary", body});
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(web_url(http, path));
        return web_curl(args);
    }
};

} // namespace

TEST_F(LrwpRoad, RequestsReachTheWorkerOfTheirHostAndFolder)
{
    worker("deep", "/a/b", "h1");
    worker("shallow", "a", "", "versioned");
    worker("root", "", "", "versioned"); // an empty name needs the versioned form
    const struct {
        std::string host, path, tag;
    } cases[] = {
        {"h1", "/a/b/x.lrwp", "deep"},
        {"H1", "/A/B/c/x.lrwp", "deep"},
        {"h2", "/a/b/x.lrwp", "shallow"},
        {"h1", "/a/x.lrwp", "shallow"},
        {"h1", "/z/x.lrwp", "root"},
        {"localhost", "/x.lrwp", "root"},
    };
    for (const auto& c : cases) {
        page(c.path);
        CurlResult r = get(c.host, c.path);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.response.status, 200) << c.host << c.path << r.out;
        EXPECT_EQ(web_header(r.response, "Content-Type"), "text/plain");
        EXPECT_EQ(r.response.body, line(c.tag, c.path)) << c.host << c.path;
    }
    // A body reaches the worker as the browser sent it, and a large one whole.
    CurlResult post = get("h1", "/a/b/x.lrwp", "name=a+b%26c");
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_EQ(post.response.body, line("deep", "/a/b/x.lrwp", "name=a+b%26c"));
    std::string large = letters(300000);
    ASSERT_TRUE(dir.write("large", large));
    CurlResult big = get("h1", "/a/b/x.lrwp", "@" + dir.file("large"));
    ASSERT_EQ(big.exit_code, 0) << big.err;
    EXPECT_EQ(big.response.body.size(), line("deep", "/a/b/x.lrwp", large).size());
    EXPECT_TRUE(big.response.body == line("deep", "/a/b/x.lrwp", large));
    // Files of other types are still the core's.
    EXPECT_EQ(get("localhost", "/index.txt").response.body, "static\n");
}

TEST_F(LrwpRoad, FileAnswerWhenNoWorkerIsRegistered)
{
    page("/page.lrwp");
    CurlResult r = get("localhost", "/page.lrwp");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.response.status, 200) << r.out;
    EXPECT_EQ(r.response.body, "from the file /page.lrwp\n");

    // Files outside the DocumentRoot, reached through links inside it.
    ASSERT_TRUE(dir.write("hidden.lrwp", HEADER + "outside the root\n"));
    fs::create_directories(dir.file("outside"));
    ASSERT_TRUE(dir.write("outside/hidden.lrwp", HEADER + "outside the root\n"));
    fs::create_symlink(dir.file("hidden.lrwp"), www + "/link.lrwp");
    fs::create_symlink(dir.file("outside"), www + "/out");
    const std::string hidden = dir.file("hidden.lrwp");
    const struct {
        std::string path;
        std::vector<std::string> more;
        int status;        // 0: any
        std::string body;  // what the answer holds when it is 200
    } cases[] = {
        {"/link.lrwp", {}, 500, ""},
        {"/out/hidden.lrwp", {}, 500, ""},
        {"/../hidden.lrwp", {}, 0, ""},
        {"/%2e%2e/hidden.lrwp", {}, 0, ""},
        {"/out/../../hidden.lrwp", {}, 0, ""},
        {"/page.lrwp?PATH_TRANSLATED=" + hidden + "&DOCUMENT_ROOT=/", {}, 200,
         "from the file /page.lrwp\n"},
        {"/page.lrwp",
         {"-H", "PATH_TRANSLATED: " + hidden, "-H", "DOCUMENT_ROOT: /", "-H",
          "X: a&PATH_TRANSLATED=" + hidden},
         200, "from the file /page.lrwp\n"},
    };
    for (const auto& c : cases) {
        CurlResult a = get("localhost", c.path, "", c.more);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        EXPECT_EQ(a.out.find("outside the root"), std::string::npos) << c.path << a.out;
        if (c.status) {
            EXPECT_EQ(a.response.status, c.status) << c.path << a.out;
        }
        if (a.response.status == 200) {
            EXPECT_EQ(a.response.body, c.body) << c.path;
        }
    }
}

TEST_F(LrwpRoad, VanishingAndOverrunningWorkers)
{
    // Gone after the header block and half of the line: the browser gets that much, properly
    // ended.
    worker("cut", "c", "", "cut");
    page("/c/x.lrwp");
    CurlResult cut = get("localhost", "/c/x.lrwp");
    ASSERT_EQ(cut.exit_code, 0) << cut.err;
    EXPECT_EQ(cut.response.status, 200) << cut.out;
    std::string whole = line("cut", "/c/x.lrwp");
    EXPECT_EQ(cut.response.body, whole.substr(0, whole.size() / 2));

    // Gone inside the header block: 500.
    worker("gone", "v", "", "vanish");
    page("/v/x.lrwp");
    EXPECT_EQ(get("localhost", "/v/x.lrwp").response.status, 500);

    // More than announced: cut at the announced length.
    worker("over", "o", "", "overrun");
    page("/o/x.lrwp");
    CurlResult over = get("localhost", "/o/x.lrwp");
    ASSERT_EQ(over.exit_code, 0) << over.err;
    EXPECT_EQ(over.response.body, line("over", "/o/x.lrwp"));
}

TEST_F(LrwpRoad, InterleavedClientsOnOneWorkerGetTheirOwnAnswers)
{
    worker("slow", "s", "", "slow");
    const std::string names[] = {"one", "two", "three"};
    CurlResult results[3];
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        page("/s/" + names[i] + ".lrwp");
        clients.emplace_back(
            [&, i] { results[i] = get("localhost", "/s/" + names[i] + ".lrwp", names[i]); });
    }
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        EXPECT_EQ(results[i].response.body, line("slow", "/s/" + names[i] + ".lrwp", names[i]));
    }

    // A client that goes away in the middle of its answer: the rest of it reaches nobody else.
    worker("hold", "h", "", "hold");
    page("/h/gone.lrwp");
    page("/h/next.lrwp");
    int fd = web_connect(http);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_send(fd, "GET /h/gone.lrwp HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(read_until(fd, &got, "hold /h/")) << got;
    ::close(fd);
    ASSERT_TRUE(dir.write("release", ""));
    CurlResult next = get("localhost", "/h/next.lrwp");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.response.body, line("hold", "/h/next.lrwp"));
}

TEST_F(LrwpRoad, ManyWorkersOverSeveralPollers)
{
    constexpr int COUNT = 40; // more than one poller holds before the next is started
    for (int i = 0; i < COUNT; ++i) {
        worker("w" + std::to_string(i), "/m" + std::to_string(i), "");
        page("/m" + std::to_string(i) + "/x.lrwp");
    }
    CurlResult results[COUNT];
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = t; i < COUNT; i += 8)
                results[i] = get("localhost", "/m" + std::to_string(i) + "/x.lrwp");
        });
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < COUNT; ++i)
        EXPECT_EQ(results[i].response.body,
                  line("w" + std::to_string(i), "/m" + std::to_string(i) + "/x.lrwp"))
            << results[i].out << results[i].err;
}

TEST_F(LrwpRoad, OneKeyWhileIdleEndsCleanly)
{
    // A transaction stays active until the core ends it, a moment after its answer; so no
    // request is made here, only a worker registered.
    Child* w = worker("w", "a", "");
    page("/a/x.lrwp");
    ASSERT_TRUE(child_signal(bridge, SIGINT));
    ASSERT_TRUE(child_wait(&bridge, 20000));
    EXPECT_EQ(child_exit_code(bridge), 0);
    std::string out = output();
    EXPECT_NE(out.find("Exiting LRWP Server.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("waiting for LRWPs to exit"), std::string::npos) << out;
    // The worker's connection was closed: the worker ends by itself.
    EXPECT_TRUE(child_wait(w, 20000));
    EXPECT_EQ(child_exit_code(*w), 0);
    // The core goes on serving, and answers 503 for the module that logged out.
    EXPECT_TRUE(wait_until([&] { return get("localhost", "/a/x.lrwp").response.status == 503; },
                           20000));
    EXPECT_EQ(get("localhost", "/index.txt").response.body, "static\n");
}

TEST_F(LrwpRoad, TwoKeysForceTheStopWithATransactionActive)
{
    worker("hold", "h", "", "hold");
    page("/h/x.lrwp");
    CurlResult held;
    std::thread client([&] { held = get("localhost", "/h/x.lrwp"); });
    EXPECT_TRUE(wait_until(
        [&] { return tempdir_read_file(worker_log("hold")).find("held") != std::string::npos; },
        20000));
    ASSERT_TRUE(child_signal(bridge, SIGINT));
    EXPECT_TRUE(wait_until(
        [&] {
            return output().find("waiting for LRWPs to exit (Press any key to force shutdown)") !=
                   std::string::npos;
        },
        20000))
        << output();
    EXPECT_FALSE(child_wait(&bridge, 500));
    ASSERT_TRUE(child_signal(bridge, SIGTERM));
    ASSERT_TRUE(child_wait(&bridge, 20000));
    EXPECT_EQ(child_exit_code(bridge), 0);
    // The browser gets what had come, and the end of the answer.
    client.join();
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.response.status, 200) << held.out;
    std::string whole = line("hold", "/h/x.lrwp");
    EXPECT_EQ(held.response.body, whole.substr(0, whole.size() / 2));
}

// The shipped configurations installed together (the core's with free ports and a module
// password, lrwpbridge.cfg beside the bridge with the same): the bridge logs in to the core and
// the core hands it the .lrwp requests.
TEST(LrwpShipped, TheShippedBridgeLogsInToTheShippedCore)
{
    TempDir dir;
    CoreInstall ports;
    ASSERT_NO_FATAL_FAILURE(core_install(dir, "lrwpbridge", &ports));
    ASSERT_TRUE(dir.write("site/page.lrwp", file_page("/page.lrwp")));
    uint16_t lrwp = corehost_free_port();
    std::string cfg =
        tempdir_read_file(std::string(ZARNEVO_SOURCE_DIR) + "/dist/lrwpbridge.cfg.in");
    ASSERT_FALSE(cfg.empty());
    core_install_replace(cfg, "@ZARNEVO_MODULE_PASSWORD@", "test-password");
    core_install_replace(cfg, "ServerPort = 8081", "ServerPort = " + std::to_string(ports.modules));
    core_install_replace(cfg, "LRWPPort = 8181", "LRWPPort = " + std::to_string(lrwp));
    ASSERT_TRUE(dir.write("lrwpbridge.cfg", cfg));

    CoreHost core;
    std::string error;
    ASSERT_TRUE(corehost_start(&core, dir.file("Zarnevo.so"), &error,
                               {"-Config=" + dir.file("Zarnevo.cfg")}))
        << error;
    ASSERT_TRUE(corehost_wait_port(ports.http, true, 20000));
    ASSERT_TRUE(corehost_wait_port(ports.modules, true, 20000));
    // Without -Config the bridge reads lrwpbridge.cfg beside itself.
    Child bridge;
    bool started = road_start_program(&bridge, {dir.file("lrwpbridge")}, dir.path,
                                      dir.file("bridge.txt"));
    EXPECT_TRUE(started) << tempdir_read_file(dir.file("bridge.txt"));
    if (started) {
        CurlResult file = web_curl({web_url(ports.http, "/page.lrwp")});
        EXPECT_EQ(file.response.status, 200) << file.out << file.err;
        EXPECT_EQ(file.response.body, "from the file /page.lrwp\n");
        ASSERT_TRUE(dir.write("worker.py", LRWP_WORKER));
        Child worker;
        EXPECT_TRUE(lrwp_worker_start(&worker, dir.file("worker.py"), dir.path,
                                      dir.file("worker.txt"), lrwp, "shipped", "", "",
                                      "versioned"));
        EXPECT_EQ(web_curl({web_url(ports.http, "/page.lrwp")}).response.body,
                  line("shipped", "/page.lrwp"));
    }
    road_stop_child(&bridge, SIGINT, SIGTERM);
    EXPECT_EQ(child_exit_code(bridge), 0);
    EXPECT_EQ(tempdir_read_file(dir.file("bridge.txt")).find("test-password"), std::string::npos);
    road_stop_host(&core);
}

// The build made both shipped files with one module password.
TEST(LrwpShipped, TheBuiltFilesShareTheModulePassword)
{
    const std::string bin = ZARNEVO_BIN_DIR;
    std::string bridge = tempdir_read_file(bin + "/lrwpbridge.cfg");
    size_t at = bridge.find("ServerPassword = ");
    ASSERT_NE(at, std::string::npos) << bridge;
    std::string password = bridge.substr(at + 17, bridge.find('\n', at) - at - 17);
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(password.find('@'), std::string::npos) << password;
    EXPECT_NE(tempdir_read_file(bin + "/Zarnevo.cfg").find("lrwp = " + password + "\n"),
              std::string::npos);
}
