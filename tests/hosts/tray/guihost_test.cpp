// ctest-labels: concurrency
// The tray host as a program: a copy of the host runs beside a fixture library program under the
// library's name, headless, and is driven over the notification-area socket.
#include "common/child.h"
#include "common/shell_client.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Variant {
    const char* host;
    const char* library;
    const char* status_file;
    const char* running;
    const char* stopped;
    std::vector<std::string> menu;
};

const Variant core = {"ZarnevoGUI",
                      "Zarnevo.so",
                      "zarnevogui.txt",
                      "Zarnevo Web Server (Running)",
                      "Zarnevo Web Server (Stopped)",
                      {"ITEM 0 101 &Status", "ITEM 1 101 &Tip Of The Day", "SEPARATOR 2",
                       "ITEM 3 102 &Quit"}};
const Variant cgi = {"cgirunnergui",
                     "cgirunner.so",
                     "cgirunnergui.txt",
                     "CGI Remote Module (Running)",
                     "CGI Remote Module (Stopped)",
                     {"ITEM 0 101 &Status", "SEPARATOR 1", "ITEM 2 104 &Quit"}};

class TrayHost {
public:
    TempDir dir;
    const Variant& v;
    Child child;

    // Copies the host into the folder and, unless `library` is empty, that fixture under the
    // library's name.
    TrayHost(const Variant& variant, const std::string& library) : v(variant)
    {
        fs::copy_file(std::string(ZARNEVO_BIN_DIR) + "/" + v.host, dir.file(v.host));
        if (!library.empty())
            fs::copy_file(std::string(ZARNEVO_TEST_BIN_DIR) + "/" + library, dir.file(v.library));
    }
    std::string socket() const { return dir.file("shell.sock"); }
    std::string status() const { return tempdir_read_file(dir.file(v.status_file)); }
    std::string release() const { return dir.file("release"); }

    bool start(std::vector<std::string> args)
    {
        args.insert(args.begin(), dir.file(v.host));
        auto env = child_environment({"ZARNEVO_SHELL_SOCKET=" + socket()}, {"DISPLAY"});
        return child_start(&child, args, env, dir.path, dir.file("host.log"));
    }
    bool start_held() { return start({"-hold", release()}); }

    ShellReply command(const std::string& line) { return shell_client_command(socket(), line); }
    // Waits until the icon's tip is `tip`.
    bool tip_is(const std::string& tip)
    {
        ShellReply r = shell_client_wait(socket(), "LIST", [&](const ShellReply& r) {
            return r.lines.size() == 1 && r.lines[0].size() > tip.size() &&
                   r.lines[0].compare(r.lines[0].size() - tip.size(), tip.size(), tip) == 0;
        });
        return r.lines.size() == 1;
    }
    bool status_has(const std::string& text)
    {
        return wait_until([&] { return status().find(text) != std::string::npos; }, 10000);
    }
    // Right-clicks the icon and waits for the menu.
    ShellReply open_menu()
    {
        EXPECT_EQ(command("CLICK right").status, "OK");
        return shell_client_wait(socket(), "MENU",
                                 [](const ShellReply& r) { return r.status == "OK"; });
    }
    void let_go() { std::ofstream(release()).put('\n'); }
};

TEST(TrayHost, RunsTheProgramAndStopsItFromTheMenu)
{
    for (const Variant* v : {&core, &cgi}) {
        SCOPED_TRACE(v->host);
        TrayHost h(*v, "trayprogram.so");
        ASSERT_TRUE(h.start_held());
        ASSERT_TRUE(h.tip_is(v->running));
        // argv[0] is the host's absolute path; the program prints into the status file.
        EXPECT_TRUE(h.status_has("argc=3\nargv[0]=" + h.dir.file(v->host) + "\nargv[1]=-hold\n"));
        EXPECT_TRUE(h.status_has("ready\n"));

        // A left click opens nothing; a right click opens the menu.
        EXPECT_EQ(h.command("CLICK left").status, "OK");
        ShellReply menu = h.open_menu();
        EXPECT_EQ(menu.lines, v->menu);
        EXPECT_EQ(h.command("CHOOSE Status").status, "OK");
        ShellReply files = shell_client_wait(h.socket(), "FILES", [](const ShellReply& r) {
            return !r.lines.empty();
        });
        ASSERT_EQ(files.lines.size(), 1u);
        EXPECT_EQ(files.lines[0], std::string("FILE ") + v->status_file);

        h.open_menu();
        EXPECT_EQ(h.command("CHOOSE Quit").status, "OK");
        // Both keys reach the program; the icon says stopped while the program winds down.
        EXPECT_TRUE(h.status_has("key 32\nstopping\n"));
        EXPECT_TRUE(h.tip_is(v->stopped));
        EXPECT_FALSE(child_wait(&h.child, 200));
        h.let_go();
        ASSERT_TRUE(child_wait(&h.child, 15000));
        EXPECT_EQ(child_exit_code(h.child), 0);
        EXPECT_NE(h.status().find("stopping\nkey 32\nbye\n"), std::string::npos) << h.status();
        EXPECT_FALSE(fs::exists(h.socket()));
    }
}

TEST(TrayHost, SignalsStopTheProgramLikeQuit)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TrayHost h(core, "trayprogram.so");
        ASSERT_TRUE(h.start_held());
        ASSERT_TRUE(h.tip_is(core.running));
        ASSERT_TRUE(child_signal(h.child, sig));
        EXPECT_TRUE(h.status_has("key 32\nstopping\n"));
        EXPECT_TRUE(h.tip_is(core.stopped));
        h.let_go();
        ASSERT_TRUE(child_wait(&h.child, 15000));
        EXPECT_EQ(child_exit_code(h.child), 0);
        EXPECT_NE(h.status().find("bye\n"), std::string::npos);
    }
}

TEST(TrayHost, EndsWhenTheProgramEndsByItself)
{
    TrayHost h(core, "trayprogram.so");
    ASSERT_TRUE(h.start({"-exit"}));
    ASSERT_TRUE(child_wait(&h.child, 15000));
    EXPECT_EQ(child_exit_code(h.child), 0);
    EXPECT_NE(h.status().find("ready\nbye\n"), std::string::npos) << h.status();
}

TEST(TrayHost, RestartedNotificationAreaGetsTheIconBack)
{
    TrayHost h(core, "trayprogram.so");
    ASSERT_TRUE(h.start_held());
    ASSERT_TRUE(h.tip_is(core.running));
    EXPECT_EQ(h.command("RESTART").status, "OK");
    EXPECT_TRUE(h.tip_is(core.running));
    ASSERT_TRUE(child_signal(h.child, SIGTERM));
    h.let_go();
    ASSERT_TRUE(child_wait(&h.child, 15000));
    EXPECT_EQ(child_exit_code(h.child), 0);
}

TEST(TrayHost, LibraryThatCannotBeBoundIsReportedWithExitCodeOne)
{
    // No library at all, a file that is no library, and a library without the interface.
    enum class Library { missing, garbage, foreign };
    for (Library kind : {Library::missing, Library::garbage, Library::foreign}) {
        SCOPED_TRACE(int(kind));
        TrayHost h(core, kind == Library::foreign ? "notaprogram.so" : "");
        if (kind == Library::garbage)
            std::ofstream(h.dir.file(core.library)) << "not a library\n";
        ASSERT_TRUE(h.start({}));
        ASSERT_TRUE(child_wait(&h.child, 15000));
        EXPECT_EQ(child_exit_code(h.child), 1);
        EXPECT_EQ(h.status(), "Error loading 'Zarnevo.so' or one of its functions.\n");
    }
}

TEST(TrayHost, StatusFileThatCannotBeWrittenEndsTheHostWithExitCodeOne)
{
    TrayHost h(core, "trayprogram.so");
    fs::create_directory(h.dir.file(core.status_file)); // a folder where the file would go
    ASSERT_TRUE(h.start({}));
    ASSERT_TRUE(child_wait(&h.child, 15000));
    EXPECT_EQ(child_exit_code(h.child), 1);
    EXPECT_FALSE(fs::exists(h.socket())); // it never got as far as showing an icon
}

} // namespace
