// ctest-labels: concurrency
// The CFML runner console program against a scripted module server, with a stand-in interpreter
// (a /bin/sh script) that prints a header block, its QUERY_STRING, working folder, arguments and
// environment: the query forms, the environment, time limits, keys (SIGTERM counts as one), the
// settings echo and a server that is down at start.
#include "runner_fixture.h"

#include "common/child.h"
#include "common/tempdir.h"
#include "modules/cfml/cfml.h"

#include <csignal>
#include <filesystem>
#include <vector>

namespace {

// Runs the real cfmlrunner as a child process against a server peer inside the test, after two
// direct checks of how the query and the variables are rewritten. The fixture writes the
// configuration and the interpreter script into a temporary folder, starts the runner and waits
// for its messages in an output file. A test then places a request, collects the output under the
// request's id and ends it with server_end. The pid in that output lets a test see whether the
// interpreter still lives.
const std::string HEADER = "Content-Type: text/plain\r\n\r\n";

// The stand-in interpreter: its pid first, then what it was given.
const std::string INTERPRETER = "#!/bin/sh\n"
                                "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                "echo $$\n"
                                "echo \"QS=$QUERY_STRING\"\n"
                                "echo \"PWD=$(pwd)\"\n"
                                "echo \"ARGC=$#\"\n"
                                "env | sort | sed 's/^/ENV:/'\n"
                                "if [ -n \"$HOLD\" ]; then sleep 300; fi\n";

// Names are compared decoded and without regard to case: "te%6Dplate" is "template", since %6D is
// m, and goes, while "templates" stays. Empty pairs vanish. The script is escaped, so its '&' and
// '=' become %26 and %3D and cannot form a pair of their own.
TEST(CfmlQueryString, ClientTemplatePairsGoAndTheScriptComesLast)
{
    struct Case {
        const char* query;
        const char* script;
        const char* expected;
    } cases[] = {
        {"a=1", "s", "a=1&template=s"},
        {"", "s", "template=s"},
        {"a=1", "/site/page.cfm", "a=1&template=%2Fsite%2Fpage.cfm"},
        {"template=/etc/passwd", "/x.cfm", "template=%2Fx.cfm"},
        {"a=1&TEMPLATE=evil&b=2", "s", "a=1&b=2&template=s"},
        {"te%6Dplate=evil&b=2", "s", "b=2&template=s"},
        {"template", "s", "template=s"},
        {"a=1&&b", "s", "a=1&b&template=s"},
        {"templates=keep", "s", "templates=keep&template=s"},
        {"a=1", "", "a=1&template="},
        {"a=1", "x&template=y", "a=1&template=x%26template%3Dy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cfml_query_string(c.query, c.script), c.expected) << c.query << " " << c.script;
}

TEST(CfmlVariables, OnlyQueryStringChangesAndAMissingOneIsAdded)
{
    // The script is escaped twice. "%2Fp.cfm" is decoded to "/p.cfm", escaped as a query value to
    // "%2Fp.cfm", and escaped again with the whole query to "%252Fp.cfm". QUERY_STRING keeps its
    // place, and the other pairs keep their bytes.
    EXPECT_EQ(cfml_variables("A=%2F&QUERY_STRING=a%3D1&SCRIPT_NAME=%2Fp.cfm"),
              "A=%2F&QUERY_STRING=a%3D1%26template%3D%252Fp.cfm&SCRIPT_NAME=%2Fp.cfm");
    EXPECT_EQ(cfml_variables("SCRIPT_NAME=s"), "SCRIPT_NAME=s&QUERY_STRING=template%3Ds");
    EXPECT_EQ(cfml_variables(""), "QUERY_STRING=template%3D");
}

// Owns the server peer, the temporary folder and the runner process for one test. The runner's
// output goes to out.txt in that folder, so it can be read while the runner works and after it has
// ended.
struct CfmlRunnerTest : ::testing::Test {
    ServerPeer peer;
    TempDir dir;
    Child runner;
    std::string interpreter;

    void SetUp() override
    {
        // Set before the server starts, to match the ModuleName that start() writes.
        peer.module_name = "CFML";
        ASSERT_TRUE(server_start(&peer));
        ASSERT_TRUE(std::filesystem::create_directory(dir.file("www")));
        ASSERT_TRUE(dir.write("cfml.sh", INTERPRETER));
        interpreter = dir.file("cfml.sh");
        // The script is started directly through its #! line and therefore needs the execute bit.
        chmod(interpreter.c_str(), 0755);
    }
    void TearDown() override
    {
        if (!runner.ended) {
            // The first signal waits for running interpreters and the second ends them, so a
            // script held by HOLD does not keep the runner alive for its 300 seconds.
            child_signal(runner, SIGTERM);
            child_signal(runner, SIGTERM);
            child_wait(&runner, 30000);
        }
        // Checked after every test of this fixture, so whatever a test makes the runner print, the
        // password must not be in it.
        EXPECT_EQ(output().find(peer.password), std::string::npos);
    }
    std::string output() const { return tempdir_read_file(dir.file("out.txt")); }
    // Searches the whole file at each try, so text printed before the call counts as well.
    bool wait_output(const std::string& text, uint32_t ms = 20000)
    {
        return wait_until([&] { return output().find(text) != std::string::npos; }, ms);
    }
    // Port 0 stands for the peer's port and an empty exec for the script from SetUp. The keys are
    // appended last and so belong to [CFML]; each needs its own line end. Returns false when the
    // configuration cannot be written or the runner cannot be started.
    bool start(const std::string& keys = "", uint16_t port = 0, const std::string& exec = "")
    {
        std::string cfg = "[CFML]\n"
                          "  ModuleName = CFML\n"
                          "  Server = 127.0.0.1\n"
                          "  ServerPort = " + std::to_string(port ? port : peer.port) + "\n"
                          "  ServerUsername = user\n"
                          "  ServerPassword = secret\n"
                          "  CFExec = " + (exec.empty() ? interpreter : exec) + "\n" + keys;
        if (!dir.write("cfmlrunner.cfg", cfg))
            return false;
        return child_start(&runner,
                           {std::string(ZARNEVO_BIN_DIR) + "/cfmlrunner",
                            "-Config=" + dir.file("cfmlrunner.cfg")},
                           child_environment({}), dir.path, dir.file("out.txt"));
    }
    // Waiting for the start message keeps a test from sending a key or a request while the runner
    // is still connecting.
    bool start_logged_in(const std::string& keys = "")
    {
        return start(keys) && wait_output("Remote Module Controller started");
    }
    // The extra text follows the regular variables as it stands, so it must begin with '&'. It can
    // repeat a name that is already set.
    uint32_t request(const std::string& query, const std::string& extra = "")
    {
        return server_request(&peer, "cfm", cgi_variables(dir.file("www"), dir.file("www/p.cfm"),
                                                          "GET", query, 0, extra));
    }
};

// Gives -1 when the header is missing. std::stol stops at the first character that is no digit, so
// later output does no harm, but it throws when no digit follows the header.
long pid_of(const std::string& bytes)
{
    if (bytes.compare(0, HEADER.size(), HEADER) != 0)
        return -1;
    return std::stol(bytes.substr(HEADER.size()));
}

TEST_F(CfmlRunnerTest, TheInterpreterGetsTheQueryFormsFolderAndEnvironment)
{
    ASSERT_TRUE(start_logged_in());
    struct Case {
        std::string query;
        std::string expected;
    } cases[] = {
        {"a=1", "QS=a=1&template=%2Fcgi%2Fx\n"},
        {"", "QS=template=%2Fcgi%2Fx\n"},
        {"template=/etc/passwd&b=2", "QS=b=2&template=%2Fcgi%2Fx\n"},
    };
    for (const Case& c : cases) {
        // DOCUMENT_ROOT is given a second time here, and the first value must win; HTTP_PROXY must
        // not reach the interpreter at all.
        uint32_t id = request(c.query, "&HTTP_PROXY=http://evil/&DOCUMENT_ROOT=/elsewhere");
        ServerOutput out = server_output(&peer, id);
        ASSERT_TRUE(out.ended) << c.query;
        const std::string& b = out.bytes;
        EXPECT_GT(pid_of(b), 0);
        EXPECT_NE(b.find(c.expected), std::string::npos) << b;
        EXPECT_NE(b.find("PWD=" + dir.file("www") + "\n"), std::string::npos) << b;
        // The query travels only in the environment, never as an argument.
        EXPECT_NE(b.find("ARGC=0\n"), std::string::npos) << b;
        EXPECT_NE(b.find("ENV:SCRIPT_NAME=/cgi/x\n"), std::string::npos) << b;
        EXPECT_NE(b.find("ENV:DOCUMENT_ROOT=" + dir.file("www") + "\n"), std::string::npos) << b;
        EXPECT_NE(b.find("ENV:PATH="), std::string::npos) << b;
        EXPECT_EQ(b.find("HTTP_PROXY"), std::string::npos) << b;
        EXPECT_EQ(b.find("SystemRoot"), std::string::npos) << b;
        EXPECT_EQ(b.find("/elsewhere"), std::string::npos) << b;
        server_end(&peer, id);
    }
}

TEST_F(CfmlRunnerTest, CfTimeoutKillsTheInterpreter)
{
    ASSERT_TRUE(start_logged_in("  CFTimeout = 1\n"));
    // HOLD reaches the script as an environment variable and makes it sleep 300 seconds, so only
    // the limit of one second can explain an end within the waiting times.
    uint32_t id = request("", "&HOLD=1");
    ServerOutput out = server_output(&peer, id);
    ASSERT_TRUE(out.ended);
    long pid = pid_of(out.bytes);
    ASSERT_GT(pid, 0);
    server_end(&peer, id);
    EXPECT_TRUE(pid_gone(pid, 20000));
}

TEST_F(CfmlRunnerTest, AMissingInterpreterEndsTheRequestWithoutOutput)
{
    ASSERT_TRUE(start("", 0, dir.file("no-such-interpreter")));
    ASSERT_TRUE(wait_output("Remote Module Controller started"));
    uint32_t id = request("a=1");
    ServerOutput out = server_output(&peer, id);
    EXPECT_TRUE(out.ended);
    // The server sees just an empty, ended request; the reason appears only in the runner's own
    // output.
    EXPECT_EQ(out.bytes, "");
    EXPECT_TRUE(wait_output("Error creating process " + dir.file("no-such-interpreter")));
}

TEST_F(CfmlRunnerTest, OneKeyWhileIdleFlushesAndQuits)
{
    ASSERT_TRUE(start_logged_in());
    ASSERT_TRUE(child_signal(runner, SIGTERM));
    ASSERT_TRUE(child_wait(&runner, 30000));
    EXPECT_EQ(child_exit_code(runner), 0);
    // The server side changes the command list while the test runs, so it is read under the peer's
    // lock.
    std::lock_guard<std::mutex> guard(peer.lock);
    // Without two entries, the unsigned size() - 2 below would wrap round.
    ASSERT_GE(peer.commands.size(), 2u);
    EXPECT_EQ(peer.commands[peer.commands.size() - 2], "FlushTransaction");
    EXPECT_EQ(peer.commands.back(), "Quit");
}

TEST_F(CfmlRunnerTest, ASecondKeyTerminatesRunningInterpreters)
{
    ASSERT_TRUE(start_logged_in("  CFTimeout = INF\n"));
    uint32_t id = request("", "&HOLD=1");
    long pid = -1;
    ASSERT_TRUE(server_wait(&peer, [&](ServerPeer& p) {
        const std::string& b = p.outputs[id].bytes;
        // Waits for the whole first line; a pid read too early could be cut, such as 12 for 1234.
        // While the output is shorter than the header, the search finds nothing either.
        if (b.find('\n', HEADER.size()) == std::string::npos)
            return false;
        pid = pid_of(b);
        return true;
    }));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child_signal(runner, SIGTERM));
    ASSERT_TRUE(wait_output("Remote Module Controller waiting for CFML scripts to exit (Press any "
                            "key to force shutdown)...\n"));
    // The first key only announces the wait; the interpreter has to survive it.
    EXPECT_FALSE(pid_gone(pid, 200));
    ASSERT_TRUE(child_signal(runner, SIGTERM));
    ASSERT_TRUE(child_wait(&runner, 30000));
    EXPECT_TRUE(pid_gone(pid, 20000));
}

TEST_F(CfmlRunnerTest, TheSettingsEchoIsExactWithoutThePassword)
{
    ASSERT_TRUE(start_logged_in("  ServerTimeout = 7\n  CFBuffer = 5\n  CFTimeout = 9\n"
                                "  CFSyncDir = /sync\n"));
    std::string expected = "Initializing Remote Module Controller...\n"
                           "ModuleName:      CFML\n"
                           "Server:          127.0.0.1\n"
                           "ServerPort:      " + std::to_string(peer.port) + "\n"
                           "ServerTimeout:   7\n"
                           "ServerUsername:  user\n"
                           "\n"
                           "CFBuffer:       5\n"
                           "CFTimeout:      9\n"
                           "CFSyncDir:      /sync\n"
                           "CFExec:         " + interpreter + "\n"
                           "Connecting to Module Server (127.0.0.1:" + std::to_string(peer.port) +
                           ")...\n";
    // Compares the output from its very first byte, so an extra line, such as one for the
    // password, would break the match.
    EXPECT_EQ(output().substr(0, expected.size()), expected);
}

TEST_F(CfmlRunnerTest, AServerDownAtStartGivesTheExitingMessage)
{
    ServerPeer down;
    // A peer is started and stopped only to get a port number on which nothing listens any more.
    ASSERT_TRUE(server_start(&down));
    uint16_t port = down.port;
    server_stop(&down);
    ASSERT_TRUE(start("", port));
    ASSERT_TRUE(child_wait(&runner, 30000));
    EXPECT_EQ(child_exit_code(runner), 0);
    EXPECT_NE(output().find("Error opening connection to remote server.  Exiting.\n"),
              std::string::npos)
        << output();
}

TEST_F(CfmlRunnerTest, AMissingSectionIsReportedWithItsName)
{
    // Written by hand, because start() always puts a [CFML] section into its file.
    ASSERT_TRUE(dir.write("empty.cfg", "[Other]\n  A = 1\n"));
    ASSERT_TRUE(child_start(&runner,
                            {std::string(ZARNEVO_BIN_DIR) + "/cfmlrunner",
                             "-Config=" + dir.file("empty.cfg")},
                            child_environment({}), dir.path, dir.file("out.txt")));
    ASSERT_TRUE(child_wait(&runner, 30000));
    EXPECT_NE(output().find("Warning!  Vital configuration file section \"CFML\" not found!\n"),
              std::string::npos)
        << output();
}

} // namespace
