// ctest-labels: concurrency
// The lrwpbridge program against a scripted module server, with LRWP workers written in python3
// from the wire format alone: requests reach the worker registered for their host and folder,
// the file answer when none is, workers that vanish or overrun, interleaved clients on one
// worker, and the keys (SIGINT counts as one) that end the program.
#include "../server_peer.h"
#include "lrwp_worker.h"

#include "common/child.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the real lrwpbridge program between a scripted server peer and python workers. SetUp starts
// the peer, writes the worker script, the site folder and the config, then launches the bridge and
// waits until the peer has seen its login and an offer. A test registers workers with worker(),
// sends a transaction with request() and collects the reply with answer(), which also closes the
// transaction. A transaction left open keeps the bridge from stopping on one signal, which is why
// TearDown sends two. The TempDir holds the config and all logs, so failures can print them.
struct Bridge : ::testing::Test {
    TempDir dir;
    ServerPeer peer;
    Child bridge;
    uint16_t lrwp_port = 0;
    std::vector<std::unique_ptr<Child>> workers;

    void SetUp() override
    {
        peer.module_name = "LRWP";
        ASSERT_TRUE(server_start(&peer));
        lrwp_port = corehost_free_port();
        ASSERT_TRUE(dir.write("worker.py", LRWP_WORKER));
        ASSERT_EQ(::mkdir(dir.file("site").c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("site/page.lrwp", "Content-Type: text/plain\r\n\r\nfrom the file\n"));
        // Sits beside the site folder, not in it, so a path that escapes DOCUMENT_ROOT would find
        // a readable file.
        ASSERT_TRUE(dir.write("secret.txt", "Content-Type: text/plain\r\n\r\nsecret\n"));
        std::ostringstream cfg;
        cfg << "[LRWP]\n  ModuleName = LRWP\n  Server = 127.0.0.1\n  ServerPort = " << peer.port
            << "\n  ServerTimeout = 1\n  ServerUsername = user\n  ServerPassword = secret\n"
            << "  LRWPPort = " << lrwp_port << "\n";
        ASSERT_TRUE(dir.write("lrwpbridge.cfg", cfg.str()));
        ASSERT_TRUE(child_start(&bridge, {ZARNEVO_BIN_DIR "/lrwpbridge", "-Config=" + dir.file("lrwpbridge.cfg")},
                                child_environment({}), dir.path, dir.file("bridge.txt")));
        // Without this wait a test could send a request before the bridge has logged in and
        // offered itself to the peer.
        ASSERT_TRUE(server_wait(&peer, [](ServerPeer& p) { return p.logins == 1 && !p.offers.empty(); }));
    }
    void TearDown() override
    {
        // Skipped when the test has already seen the bridge exit. Otherwise the first signal asks
        // for the stop and the second forces it if a transaction is still open.
        if (!bridge.ended) {
            // Two different signals: two of one kind sent back to back may arrive as one.
            child_signal(bridge, SIGINT);
            child_signal(bridge, SIGTERM);
            child_wait(&bridge, 20000);
        }
        // The worker children are destroyed after the bridge has had its time to exit, and the
        // peer stops last, so the bridge can still talk to it while shutting down.
        workers.clear();
        server_stop(&peer);
    }
    std::string output() { return tempdir_read_file(dir.file("bridge.txt")); }

    // Starts a worker and waits until it has registered.
    Child* worker(const std::string& tag, const std::string& name, const std::string& host,
                  const std::string& mode = "plain")
    {
        // The vector owns the child, and the unique_ptr keeps its address fixed while the vector
        // grows. The returned pointer is valid until TearDown clears the vector.
        workers.push_back(std::make_unique<Child>());
        Child* w = workers.back().get();
        // Readiness is read from this log, so tags should differ within a test.
        std::string log = dir.file("worker-" + tag + ".txt");
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The test goes on after a failed start.
        EXPECT_TRUE(lrwp_worker_start(w, dir.file("worker.py"), dir.path, log, lrwp_port, tag, name,
                                      host, mode))
            << tempdir_read_file(log);
        return w;
    }
    uint32_t request(const std::string& host, const std::string& script, const std::string& body = "b")
    {
        // The path is joined without any cleaning: "/../secret.txt" becomes
        // "<site>/../secret.txt", which leaves it to the bridge to refuse it.
        std::string vars = "SERVER_NAME=" + host + "&SCRIPT_NAME=" + script + "&DOCUMENT_ROOT=" +
                           dir.file("site") + "&PATH_TRANSLATED=" + dir.file("site") + script;
        return server_request(&peer, "lrwp", vars, body);
    }
    // Call it once for each id: it checks that the output ended with nothing after the end, then
    // ends the transaction on the server side. A test that needs the transaction to stay open
    // calls server_output directly.
    std::string answer(uint32_t id)
    {
        ServerOutput out = server_output(&peer, id);
        EXPECT_TRUE(out.ended) << id;
        EXPECT_EQ(out.after_end, 0u) << id;
        server_end(&peer, id);
        return out.bytes;
    }
};

const std::string HEADER = "Content-Type: text/plain\r\n\r\n";

TEST_F(Bridge, RequestsReachTheWorkerOfTheirHostAndFolder)
{
    worker("deep", "/a/b", "h1");
    worker("shallow", "a", "", "versioned");
    worker("root", "", "", "versioned"); // an empty name needs the versioned form
    // The registrations overlap on purpose. "/a/b" is bound to h1, so the same path on h2 falls
    // back to "a", which has no host, and "/z" falls back to the empty name. Matching ignores
    // case, yet the worker still sees the script as it was sent.
    const struct {
        std::string host, script, answer;
    } cases[] = {
        {"h1", "/a/b/x.lrwp", HEADER + "deep /a/b/x.lrwp b\n"},
        {"H1", "/A/B/c/x.lrwp", HEADER + "deep /A/B/c/x.lrwp b\n"},
        {"h2", "/a/b/x.lrwp", HEADER + "shallow /a/b/x.lrwp b\n"},
        {"h1", "/a/x.lrwp", HEADER + "shallow /a/x.lrwp b\n"},
        {"h1", "/z/x.lrwp", HEADER + "root /z/x.lrwp b\n"},
        {"h1", "x.lrwp", HEADER + "root x.lrwp b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer(request(c.host, c.script)), c.answer) << c.host << c.script;
    // A URL-encoded body arrives as the browser sent it.
    EXPECT_EQ(answer(request("h1", "/a/b/x", "name=a+b%26c")), HEADER + "deep /a/b/x name=a+b%26c\n");
}

TEST_F(Bridge, FileAnswerWhenNoWorkerIsRegistered)
{
    EXPECT_EQ(answer(request("h1", "/page.lrwp")), HEADER + "from the file\n");
    // Whatever the request names, no file outside DOCUMENT_ROOT is read.
    const std::string outside[] = {"/../secret.txt", "/missing.lrwp", "/"};
    // An empty answer still has to be a finished one, since answer() checks the end. "/" names the
    // site folder itself, which is no regular file.
    for (const std::string& script : outside)
        EXPECT_EQ(answer(request("h1", script)), "") << script;
    // Names the outside file directly, without "..", and leaves out SERVER_NAME and SCRIPT_NAME.
    std::string vars = "DOCUMENT_ROOT=" + dir.file("site") + "&PATH_TRANSLATED=" + dir.file("secret.txt");
    EXPECT_EQ(answer(server_request(&peer, "lrwp", vars, "")), "");
}

TEST_F(Bridge, VanishingAndOverrunningWorkers)
{
    worker("gone", "v", "", "vanish");
    // Uses server_output alone, so this transaction stays open while the next worker is tested.
    ServerOutput cut = server_output(&peer, request("", "/v/x"));
    EXPECT_TRUE(cut.ended);
    // The worker announces 28 + 12 = 40 bytes but sends 20, so the client gets "Content-Type:
    // text/p" and then the end.
    EXPECT_EQ(cut.bytes, (HEADER + "gone /v/x b\n").substr(0, (HEADER.size() + 12) / 2));

    // Sends "EXTRA BYTES" after the announced length; none of it may show up in the client's
    // answer.
    worker("over", "o", "", "overrun");
    EXPECT_EQ(answer(request("", "/o/x")), HEADER + "over /o/x b\n");
}

TEST_F(Bridge, InterleavedClientsOnOneWorkerGetTheirOwnAnswers)
{
    worker("slow", "s", "", "slow");
    // All three are sent before any answer is read. The worker handles one request at a time and
    // pauses inside each reply, so the later ones have to wait their turn.
    uint32_t first = request("", "/s/one", "1");
    uint32_t second = request("", "/s/two", "2");
    uint32_t third = request("", "/s/three", "3");
    EXPECT_EQ(answer(first), HEADER + "slow /s/one 1\n");
    EXPECT_EQ(answer(second), HEADER + "slow /s/two 2\n");
    EXPECT_EQ(answer(third), HEADER + "slow /s/three 3\n");

    // A client that goes away in the middle of its reply: the rest of that reply reaches nobody.
    uint32_t gone = request("", "/s/gone", "g");
    // The slow worker sends 10 bytes and then sleeps 0.3 s, so the first bytes at the peer mean
    // the reply is under way.
    ASSERT_TRUE(server_wait(&peer, [&](ServerPeer& p) { return !p.outputs[gone].bytes.empty(); }));
    server_end(&peer, gone);
    // Goes to the same worker, which still sends the rest of the abandoned reply first. Those
    // bytes must be dropped, not put in front of this answer.
    uint32_t next = request("", "/s/next", "n");
    EXPECT_EQ(answer(next), HEADER + "slow /s/next n\n");
}

TEST_F(Bridge, ManyWorkersOverSeveralPollers)
{
    for (int i = 0; i < 40; ++i)
        worker("w" + std::to_string(i), "/m" + std::to_string(i), "");
    std::vector<uint32_t> ids;
    // Every request is out before the first answer is read. Folders match by whole levels:
    // "/m10/x" must reach w10 and not w1, although "/m1" is a prefix of the text.
    for (int i = 0; i < 40; ++i)
        ids.push_back(request("", "/m" + std::to_string(i) + "/x"));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(answer(ids[size_t(i)]), HEADER + "w" + std::to_string(i) + " /m" + std::to_string(i) + "/x b\n");
}

TEST_F(Bridge, OneKeyWhileIdleEndsCleanly)
{
    // Registered but without a request, so no transaction holds up the stop.
    worker("w", "a", "");
    ASSERT_TRUE(child_signal(bridge, SIGINT));
    ASSERT_TRUE(child_wait(&bridge, 20000));
    EXPECT_EQ(child_exit_code(bridge), 0);
    std::string out = output();
    EXPECT_NE(out.find("Remote Module Controller started (Press any key to stop this module)...\n"), std::string::npos);
    EXPECT_NE(out.find("Exiting LRWP Server.\n"), std::string::npos) << out;
    // The config contains the server password "secret", which must not be printed.
    EXPECT_EQ(out.find("secret"), std::string::npos);
    // Polled, because the peer may record the command a little after the bridge's exit is seen
    // here.
    EXPECT_TRUE(server_wait(&peer, [](ServerPeer& p) {
        return std::find(p.commands.begin(), p.commands.end(), "FlushTransaction") != p.commands.end();
    }));
}

TEST_F(Bridge, TwoKeysForceTheStopWithATransactionActive)
{
    // "vanish-never" matches none of the script's modes, so this worker answers in one piece and
    // stays connected.
    worker("w", "a", "", "vanish-never");
    uint32_t id = request("", "/a/x");
    server_output(&peer, id); // answered, but the server never ends it
    ASSERT_TRUE(child_signal(bridge, SIGINT));
    EXPECT_TRUE(wait_until([&] {
        return output().find("waiting for LRWPs to exit (Press any key to force shutdown)") != std::string::npos;
    }, 20000)) << output();
    // One signal must leave the bridge waiting for the open transaction; an exit within these 500
    // ms would mean it was cut off.
    EXPECT_FALSE(child_wait(&bridge, 500));
    ASSERT_TRUE(child_signal(bridge, SIGTERM));
    ASSERT_TRUE(child_wait(&bridge, 20000));
    // A forced stop still counts as a normal exit.
    EXPECT_EQ(child_exit_code(bridge), 0);
}

} // namespace
