// ctest-labels: concurrency
// The whole road: an HTTP client -> the server core -> its module server -> cgirunner.so (under a
// test host, and under cgirunnergui) -> a CGI program -> the answer.
#include "modules/runner_fixture.h"
#include "road_fixture.h"

#include "common/child.h"
#include "common/corehost.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "common/webclient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

// Scripts are written into the core's www folder, requested over HTTP, and run by a runner that
// logs in to the core's module port. The fixture starts only the core; each test starts the runner
// itself, with the settings it needs or at the moment it needs it. Since the scripts print their
// environment, input or process id, the answers show both what reached the program and whether it
// is still alive.
const RoadSite CGI_SITE = {"CGI", "user",
                           "    sh = ,Module,CGI\n"
                           "    pl = ,Module,CGI\n"
                           "    py = ,Module,CGI\n"
                           "    txt = text/plain,Server,\n",
                           {}};

// The extra lines go in before [MimeTypes], so they are read as settings of the CGI module and not
// as further file types. The types listed here map an extension to the interpreter that runs it.
std::string runner_config(uint16_t modules, const std::string& extra = "")
{
    return "[CGI]\n  ModuleName = CGI\n  Server = 127.0.0.1\n  ServerPort = " +
           std::to_string(modules) + "\n  ServerUsername = user\n  ServerPassword = secret\n" +
           extra +
           "  [MimeTypes]\n    sh = /bin/sh\n    pl = /usr/bin/perl\n    py = /usr/bin/python3\n";
}

struct Road : RoadFixture {
    CoreHost runner;

    void SetUp() override
    {
        road_prepare(CGI_SITE);
        ASSERT_TRUE(corehost_write(&core, "www/index.txt", "static\n"));
        ASSERT_TRUE(start_core(&core));
    }
    // The runner is stopped before the core, and its output is searched for the password last, so
    // the messages of the shutdown are covered too.
    void TearDown() override
    {
        road_stop_host(&runner);
        RoadFixture::TearDown();
        EXPECT_EQ(corehost_output(&runner).find("secret"), std::string::npos);
    }
    // True means the runner has reported its controller as started, so a request can follow at
    // once. It returns a bool because the fatal assertions of GoogleTest work only in functions
    // returning void; callers wrap it in ASSERT_TRUE.
    bool start_runner(const std::string& extra = "")
    {
        std::string error;
        if (!corehost_write(&runner, "cgirunner.cfg", runner_config(modules, extra)))
            return false;
        bool ok = corehost_start(&runner, runner_library(), &error,
                                 {"-Config=" + corehost_path(&runner, "cgirunner.cfg")});
        EXPECT_TRUE(ok) << error;
        return ok && corehost_wait_output(&runner, "Remote Module Controller started", 20000);
    }
    // Returns the full path of the script, which the tests compare with PATH_TRANSLATED and $0.
    std::string script(const std::string& name, const std::string& text)
    {
        return runner_script(&core, www, name, text);
    }
};

// The backslashes reach the shell's printf unexpanded, and printf turns them into the CR LF pairs
// that end the header block.
const std::string TEXT_HEADER = "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n";

} // namespace

TEST_F(Road, GetAndPostThroughTheCore)
{
    ASSERT_TRUE(start_runner());
    // The script reads up to CONTENT_LENGTH bytes in a loop, because one read may return fewer,
    // and gives up at end of input. Without a length it reads nothing.
    std::string path = script("show.pl",
                              "binmode STDIN; binmode STDOUT;\n"
                              "my $n = $ENV{CONTENT_LENGTH} || 0; my $body = '';\n"
                              "while (length($body) < $n) {\n"
                              "  my $r = read(STDIN, $body, $n - length($body), length($body));\n"
                              "  last unless $r;\n"
                              "}\n"
                              "print \"Content-Type: text/plain\\r\\nX-Script: yes\\r\\n\\r\\n\";\n"
                              "print \"$ENV{REQUEST_METHOD} [$ENV{QUERY_STRING}] [$body] \";\n"
                              "print \"$ENV{SCRIPT_NAME} $ENV{PATH_TRANSLATED} $0\\n\";\n");
    CurlResult get = web_curl({web_url(http, "/show.pl?a=1&b=x%20y")});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(get.response.status, 200) << get.out;
    EXPECT_EQ(web_header(get.response, "Content-Type"), "text/plain");
    EXPECT_EQ(web_header(get.response, "X-Script"), "yes");
    // The query must arrive still encoded: %20 stays %20.
    EXPECT_EQ(get.response.body, "GET [a=1&b=x%20y] [] /show.pl " + path + " " + path + "\n");

    CurlResult post = web_curl({"--data-binary", "name=J%C3%B6rg&x=a+b", web_url(http, "/show.pl")});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_EQ(post.response.body,
              "POST [] [name=J%C3%B6rg&x=a+b] /show.pl " + path + " " + path + "\n");
    // Static files are still the core's.
    EXPECT_EQ(web_curl({web_url(http, "/index.txt")}).response.body, "static\n");
}

TEST_F(Road, LargeOutputAndLargeBodies)
{
    ASSERT_TRUE(start_runner());
    script("big.py", "import sys\n"
                     "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
                     "for i in range(30000):\n"
                     "    sys.stdout.write('%09d\\n' % i)\n");
    std::string expected;
    // Nine digits, a newline and the closing NUL take 11 bytes.
    char line[16];
    for (int i = 0; i < 30000; ++i) {
        std::snprintf(line, sizeof line, "%09d\n", i);
        expected += line;
    }
    CurlResult big = web_curl({web_url(http, "/big.py")});
    ASSERT_EQ(big.exit_code, 0) << big.err;
    EXPECT_EQ(big.response.body.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300000-byte strings.
    EXPECT_TRUE(big.response.body == expected);

    TempDir dir;
    std::string body = letters(1 << 20);
    ASSERT_TRUE(dir.write("body", body));
    // This script never touches its input, yet the client must still get a complete answer after
    // sending the large body.
    script("ignore.sh", TEXT_HEADER + "echo ignored\n");
    // cat writes before it has read everything, so a runner that pushed the whole body through a
    // pipe before reading any output would stall.
    script("echo.sh", TEXT_HEADER + "exec cat\n");
    CurlResult ignored =
        web_curl({"--data-binary", "@" + dir.file("body"), web_url(http, "/ignore.sh")});
    EXPECT_EQ(ignored.response.status, 200) << ignored.err;
    EXPECT_EQ(ignored.response.body, "ignored\n");
    CurlResult echoed =
        web_curl({"--data-binary", "@" + dir.file("body"), web_url(http, "/echo.sh")});
    EXPECT_EQ(echoed.response.status, 200) << echoed.err;
    EXPECT_EQ(echoed.response.body.size(), body.size());
    EXPECT_TRUE(echoed.response.body == body);
}

TEST_F(Road, TimeoutAndStopEndTheirPrograms)
{
    ASSERT_TRUE(start_runner("  CGITimeout = 1\n"));
    // exec replaces the shell with sleep under the same process id, so the number printed by $$ is
    // that of the process that has to disappear.
    script("slow.sh", TEXT_HEADER + "echo $$\nexec sleep 60\n");
    CurlResult slow = web_curl({web_url(http, "/slow.sh")});
    ASSERT_EQ(slow.exit_code, 0) << slow.err;
    // The header block was sent before the time ran out, so the status remains 200 and the answer
    // just ends early.
    EXPECT_EQ(slow.response.status, 200);
    long pid = std::stol(slow.response.body);
    EXPECT_TRUE(pid_gone(pid, 20000));

    // A stop while a program runs: the runner ends it, the core ends the answer.
    std::string pid_file = corehost_path(&core, "wait.pid");
    script("wait.sh", TEXT_HEADER + "echo $$ > " + pid_file + "\necho $$\nexec sleep 60\n");
    CurlResult waiting;
    // web_curl blocks until the answer ends, so it runs in its own thread. That thread writes the
    // result, which may be read only after the join.
    std::thread client([&] { waiting = web_curl({web_url(http, "/wait.sh")}); });
    // This is EXPECT rather than ASSERT because returning here would destroy a joinable thread and
    // terminate the test program.
    EXPECT_TRUE(wait_until(
        [&] {
            std::ifstream in(pid_file);
            std::string line;
            // The shell creates the file before echo fills it, so existing is not enough; a line
            // must be in it.
            return std::getline(in, line) && !line.empty();
        },
        20000));
    corehost_key(&runner);
    corehost_key(&runner);
    EXPECT_TRUE(corehost_wait_end(&runner, 30000));
    client.join();
    EXPECT_EQ(waiting.response.status, 200) << waiting.out << waiting.err;
    ASSERT_FALSE(waiting.response.body.empty()) << waiting.out;
    EXPECT_TRUE(pid_gone(std::stol(waiting.response.body), 20000));
}

TEST_F(Road, ReconnectsAfterTheCoreRestarts)
{
    ASSERT_TRUE(start_runner("  ServerTimeout = 0\n"));
    script("hi.sh", TEXT_HEADER + "echo \"hi $QUERY_STRING\"\n");
    EXPECT_EQ(web_curl({web_url(http, "/hi.sh?1")}).response.body, "hi 1\n");
    corehost_key(&core);
    corehost_key(&core);
    ASSERT_TRUE(corehost_wait_end(&core, 30000));
    // The loss of the old connection is awaited before a new core starts, so the reconnect message
    // that follows can only belong to the second core.
    ASSERT_TRUE(corehost_wait_output(&runner, "Server disconnected.  Attempting to reconnect.\n",
                                     20000));
    CoreHost second;
    ASSERT_TRUE(start_core(&second));
    ASSERT_TRUE(corehost_wait_output(&runner, "Reconnect successful!\n", 20000));
    // The start message is already in the output once. Searching from one byte past its beginning
    // makes the wait match only a second occurrence, logged after the reconnect.
    size_t first = corehost_output(&runner).find("Remote Module Controller started");
    ASSERT_TRUE(corehost_wait_output(&runner, "Remote Module Controller started", 20000, first + 1));
    EXPECT_EQ(web_curl({web_url(http, "/hi.sh?2")}).response.body, "hi 2\n");
    corehost_key(&runner);
    corehost_key(&runner);
    ASSERT_TRUE(corehost_wait_end(&runner, 30000));
    // The fixture's TearDown knows only its own core, so the second one has to be ended and closed
    // here.
    corehost_key(&second);
    corehost_key(&second);
    ASSERT_TRUE(corehost_wait_end(&second, 30000));
    corehost_close(&second);
}

TEST_F(Road, WithoutTheRunnerTheCoreAnswers503)
{
    script("hi.sh", TEXT_HEADER + "echo hi\n");
    // The core knows the type from its configuration, but no module has logged in to serve it. The
    // same running core answers normally once the runner is there.
    EXPECT_EQ(web_curl({web_url(http, "/hi.sh")}).response.status, 503);
    ASSERT_TRUE(start_runner());
    EXPECT_EQ(web_curl({web_url(http, "/hi.sh")}).response.body, "hi\n");
}

TEST_F(Road, UnderTheTrayHost)
{
    TempDir dir;
    ASSERT_TRUE(dir.write("cgirunner.cfg", runner_config(modules)));
    Child gui;
    auto env = child_environment({"ZARNEVO_SHELL_SOCKET=" + dir.file("shell.sock")}, {"DISPLAY"});
    ASSERT_TRUE(child_start(&gui,
                            {std::string(ZARNEVO_BIN_DIR) + "/cgirunnergui",
                             "-Config=" + dir.file("cgirunner.cfg")},
                            env, dir.path, dir.file("host.log")));
    // The file is read afresh at each call, so the wait below sees lines as the program adds them.
    auto status = [&] { return tempdir_read_file(dir.file("cgirunnergui.txt")); };
    ASSERT_TRUE(wait_until(
        [&] { return status().find("Remote Module Controller started") != std::string::npos; },
        20000))
        << status();
    script("gui.sh", TEXT_HEADER + "echo \"tray $REQUEST_METHOD\"\n");
    EXPECT_EQ(web_curl({web_url(http, "/gui.sh")}).response.body, "tray GET\n");
    ASSERT_TRUE(child_signal(gui, SIGTERM));
    ASSERT_TRUE(child_wait(&gui, 30000));
    // An exit code of 0 shows that the program handled SIGTERM and ended by itself.
    EXPECT_EQ(child_exit_code(gui), 0);
}
