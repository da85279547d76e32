// The CGI runner under its tray host: cgirunnergui loads cgirunner.so from its own folder, runs a
// CGI program per request, writes what the runner prints into its status file, stops on a
// signal, and ends by itself when the runner gives up.
#include "server_peer.h"
#include "runner_fixture.h"

#include "common/child.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Runs the tray host as a child process in a temporary folder and judges it from outside: by its
// status file, its exit code and the commands a server peer records. The configuration is written
// first, then the host is started, then the status file is polled until a wanted text appears. One
// test ends the host with a signal, the other waits for it to end unaided.
struct Gui {
    // Declared before child, so child is destroyed first, while the folder still exists.
    TempDir dir;
    Child child;
    std::string status() const { return tempdir_read_file(dir.file("cgirunnergui.txt")); }
    bool status_has(const std::string& text, uint32_t ms = 20000)
    {
        return wait_until([&] { return status().find(text) != std::string::npos; }, ms);
    }
    bool start(const std::string& config)
    {
        if (!dir.write("cgirunner.cfg", config))
            return false;
        std::vector<std::string> argv = {std::string(ZARNEVO_BIN_DIR) + "/cgirunnergui",
                                         "-Config=" + dir.file("cgirunner.cfg")};
        auto env = child_environment({"ZARNEVO_SHELL_SOCKET=" + dir.file("shell.sock")},
                                     {"DISPLAY"});
        return child_start(&child, argv, env, dir.path, dir.file("host.log"));
    }
};

// The extra text lands inside [CGI], ahead of [MimeTypes], and must end with a line break or it
// would run into that header.
std::string config(uint16_t port, const std::string& extra = "")
{
    return "[CGI]\n  ModuleName = CGI\n  Server = 127.0.0.1\n  ServerPort = " +
           std::to_string(port) + "\n  ServerUsername = user\n  ServerPassword = secret\n" + extra +
           "  [MimeTypes]\n    sh = /bin/sh\n";
}

} // namespace

TEST(CgiRunnerGui, RunsCgiProgramsAndStopsOnASignal)
{
    ServerPeer peer;
    ASSERT_TRUE(server_start(&peer));
    Gui gui;
    ASSERT_TRUE(gui.start(config(peer.port)));
    ASSERT_TRUE(gui.status_has("Remote Module Controller started")) << gui.status();
    ASSERT_TRUE(gui.dir.write("hello.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                          "echo \"hello $QUERY_STRING\"\n"));
    uint32_t id = server_request(&peer, "sh",
                               cgi_variables(gui.dir.path, gui.dir.file("hello.sh"), "GET", "x=1"));
    ServerOutput out = server_output(&peer, id);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.bytes, "Content-Type: text/plain\r\n\r\nhello x=1\n");
    ASSERT_TRUE(child_signal(gui.child, SIGTERM));
    ASSERT_TRUE(child_wait(&gui.child, 30000));
    EXPECT_EQ(child_exit_code(gui.child), 0);
    // The peer's command list is shared, so it is read under the peer's lock.
    std::lock_guard<std::mutex> guard(peer.lock);
    EXPECT_EQ(peer.commands.back(), "Quit");
    EXPECT_EQ(gui.status().find("secret"), std::string::npos);
}

TEST(CgiRunnerGui, EndsWhenTheRunnerGivesUp)
{
    Gui gui;
    // No ServerPeer is started here, so the one-second ServerTimeout has to run out.
    ASSERT_TRUE(gui.start(config(corehost_free_port(), "  ServerTimeout = 1\n")));
    ASSERT_TRUE(child_wait(&gui.child, 30000));
    EXPECT_EQ(child_exit_code(gui.child), 0);
    EXPECT_NE(gui.status().find("Waiting for server to come online:\n"), std::string::npos)
        << gui.status();
}
