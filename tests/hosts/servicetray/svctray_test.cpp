// ctest-labels: concurrency
// The service tray controller as a program: a service host with a fixture library is installed
// into a registry folder of the test's own, and the controller, run from another folder, is
// driven over the headless notification-area socket, and on a real X display, while the service
// starts and stops.
#include "common/child.h"
#include "common/service_state.h"
#include "common/shell_client.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "common/x11tray.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Variant {
    const char* controller;
    const char* host;
    const char* library;
    const char* service;
    const char* output_file;
    const char* running;
    const char* stopped;
    std::vector<std::string> running_menu;
    std::vector<std::string> stopped_menu;
    const char* start_key; // the mnemonics of the start and stop items
    const char* stop_key;
};

const Variant core = {"ZarnevoSvcGUI",
                      "ZarnevoSvc",
                      "Zarnevo.so",
                      "Zarnevo",
                      "zarnevosvc.txt",
                      "Zarnevo Web Server (Running)",
                      "Zarnevo Web Server (Stopped)",
                      {"ITEM 0 101 &Status", "ITEM 1 101 &Tip Of The Day", "SEPARATOR 2",
                       "ITEM 3 103 St&op Service", "SEPARATOR 4", "ITEM 5 104 &Quit"},
                      {"ITEM 0 101 &Status", "ITEM 1 101 &Tip Of The Day", "SEPARATOR 2",
                       "ITEM 3 102 St&art Service", "SEPARATOR 4", "ITEM 5 104 &Quit"},
                      "a",
                      "o"};
const Variant cgi = {"cgirunnersvcgui",
                     "cgirunnersvc",
                     "cgirunner.so",
                     "ZarnevoCgiRunner",
                     "cgirunnersvc.txt",
                     "CGI Remote Module (Running)",
                     "CGI Remote Module (Stopped)",
                     {"ITEM 0 101 &Status", "SEPARATOR 1", "ITEM 2 103 S&top Service",
                      "ITEM 3 104 &Quit"},
                     {"ITEM 0 101 &Status", "SEPARATOR 1", "ITEM 2 102 S&tart Service",
                      "ITEM 3 104 &Quit"},
                     "t",
                     "t"};

class Controller {
public:
    TempDir registry;
    TempDir service_dir;    // the service host and its library
    TempDir controller_dir; // the controller, and its current folder
    const Variant& v;
    Child child;

    explicit Controller(const Variant& variant) : v(variant)
    {
        setenv("ZARNEVO_SCM_ROOT", (registry.path + "/services").c_str(), 1);
        fs::copy_file(std::string(ZARNEVO_BIN_DIR) + "/" + v.host, service_dir.file(v.host));
        fs::copy_file(std::string(ZARNEVO_TEST_BIN_DIR) + "/serviceprogram.so",
                      service_dir.file(v.library));
        fs::copy_file(std::string(ZARNEVO_BIN_DIR) + "/" + v.controller,
                      controller_dir.file(v.controller));
    }
    // A service left running is killed by its process id.
    ~Controller()
    {
        int32_t pid = 0;
        if (state(&pid) != SERVICE_STOPPED && pid > 0)
            kill(pid, SIGKILL);
    }
    ChildResult host(const std::string& command)
    {
        return child_run({service_dir.file(v.host), command}, {}, 60000);
    }
    uint32_t state(int32_t* pid = nullptr) { return service_state(v.service, pid); }
    std::string socket() const { return controller_dir.file("shell.sock"); }
    // Starts the controller headless, or with `env` (a display's) when given.
    bool start(std::vector<std::string> env = {})
    {
        if (env.empty())
            env = child_environment({"ZARNEVO_SHELL_SOCKET=" + socket()}, {"DISPLAY"});
        return child_start(&child, {controller_dir.file(v.controller)}, env, controller_dir.path,
                           controller_dir.file("controller.log"));
    }
    ShellReply command(const std::string& line) { return shell_client_command(socket(), line); }
    bool tip_is(const std::string& tip)
    {
        ShellReply r = shell_client_wait(
            socket(), "LIST",
            [&](const ShellReply& r) {
                return r.lines.size() == 1 && r.lines[0].size() > tip.size() &&
                       r.lines[0].compare(r.lines[0].size() - tip.size(), tip.size(), tip) == 0;
            },
            20000);
        return r.lines.size() == 1 && r.lines[0].find(tip) != std::string::npos;
    }
    ShellReply open_menu()
    {
        EXPECT_EQ(command("CLICK right").status, "OK");
        return shell_client_wait(socket(), "MENU",
                                 [](const ShellReply& r) { return r.status == "OK"; });
    }
};

TEST(ServiceTray, FollowsTheServiceAndStartsAndStopsItFromTheMenu)
{
    for (const Variant* v : {&core, &cgi}) {
        SCOPED_TRACE(v->controller);
        Controller c(*v);
        ASSERT_EQ(c.host("-install").exit_code, 0);
        ASSERT_TRUE(c.start());
        // Installed but stopped: the icon says so and the menu offers the start.
        ASSERT_TRUE(c.tip_is(v->stopped));
        EXPECT_EQ(c.command("CLICK left").status, "OK");
        EXPECT_EQ(c.open_menu().lines, v->stopped_menu);
        EXPECT_EQ(c.command("CHOOSE Start Service").status, "OK");
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_RUNNING; }, 20000));
        EXPECT_TRUE(c.tip_is(v->running));

        // Status opens the service's output file, in the service's folder.
        EXPECT_EQ(c.open_menu().lines, v->running_menu);
        EXPECT_EQ(c.command("CHOOSE Status").status, "OK");
        ShellReply files = shell_client_wait(c.socket(), "FILES",
                                             [](const ShellReply& r) { return !r.lines.empty(); });
        ASSERT_EQ(files.lines.size(), 1u);
        EXPECT_EQ(files.lines[0], "FILE " + c.service_dir.file(v->output_file));

        c.open_menu();
        EXPECT_EQ(c.command("CHOOSE Stop Service").status, "OK");
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_STOPPED; }, 20000));
        EXPECT_TRUE(c.tip_is(v->stopped));

        // Started and stopped from elsewhere: the icon follows.
        EXPECT_EQ(c.host("-start").exit_code, 0);
        EXPECT_TRUE(c.tip_is(v->running));
        EXPECT_EQ(c.host("-stop").exit_code, 0);
        EXPECT_TRUE(c.tip_is(v->stopped)); // already while it stops
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_STOPPED; }, 20000));

        // Quit ends the controller and leaves the service alone.
        EXPECT_EQ(c.host("-start").exit_code, 0);
        EXPECT_TRUE(c.tip_is(v->running));
        c.open_menu();
        EXPECT_EQ(c.command("CHOOSE Quit").status, "OK");
        ASSERT_TRUE(child_wait(&c.child, 15000));
        EXPECT_EQ(child_exit_code(c.child), 0);
        EXPECT_EQ(c.state(), SERVICE_RUNNING);
        EXPECT_EQ(c.host("-stop").exit_code, 0);
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_STOPPED; }, 20000));
    }
}

TEST(ServiceTray, RestartedNotificationAreaGetsTheIconBackInItsState)
{
    Controller c(core);
    ASSERT_EQ(c.host("-install").exit_code, 0);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.tip_is(core.stopped));
    EXPECT_EQ(c.command("RESTART").status, "OK");
    EXPECT_TRUE(c.tip_is(core.stopped));
    ASSERT_TRUE(child_signal(c.child, SIGTERM));
    ASSERT_TRUE(child_wait(&c.child, 15000));
    EXPECT_EQ(child_exit_code(c.child), 0);
}

TEST(ServiceTray, ServiceNotInstalledEndsWithExitCodeOneWithoutAnIcon)
{
    Controller c(core);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(child_wait(&c.child, 15000));
    EXPECT_EQ(child_exit_code(c.child), 1);
    EXPECT_FALSE(fs::exists(c.socket()));
}

// On a real X display (Xvfb with the trayer system tray): the icon docks in the stopped state,
// starts the service from its menu (right click, then the item's mnemonic key) and turns to
// running, stops it again and turns to stopped, and Quit ends the controller.
class X11ServiceTray : public X11TrayDisplay {
protected:
    // Right-clicks the icon, waits for the menu and presses `key`.
    bool choose(Window icon, const char* key)
    {
        return xdotool({"mousemove", "--window", std::to_string(icon), "8", "8", "click", "3"}) &&
               wait_until([&] { return !find("Zarnevo menu").empty(); }, 10000) &&
               xdotool({"key", key});
    }
};

TEST_F(X11ServiceTray, StartsAndStopsTheServiceFromItsMenuAndFollowsItsState)
{
    for (const Variant* v : {&core, &cgi}) {
        SCOPED_TRACE(v->controller);
        Controller c(*v);
        ASSERT_EQ(c.host("-install").exit_code, 0);
        ASSERT_TRUE(c.start(env()));
        Window icon = wait_docked(v->stopped);
        ASSERT_NE(icon, None) << tempdir_read_file(c.controller_dir.file("controller.log"));
        EXPECT_TRUE(wait_until([&] { return x11tray_reddish(ring_colour(icon)); }, 5000))
            << std::hex << ring_colour(icon);

        ASSERT_TRUE(choose(icon, v->start_key));
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_RUNNING; }, 20000));
        icon = wait_docked(v->running);
        ASSERT_NE(icon, None);
        EXPECT_TRUE(wait_until([&] { return x11tray_greenish(ring_colour(icon)); }, 5000))
            << std::hex << ring_colour(icon);

        ASSERT_TRUE(choose(icon, v->stop_key));
        EXPECT_TRUE(wait_until([&] { return c.state() == SERVICE_STOPPED; }, 20000));
        icon = wait_docked(v->stopped);
        ASSERT_NE(icon, None);

        ASSERT_TRUE(choose(icon, "q"));
        ASSERT_TRUE(child_wait(&c.child, 15000));
        EXPECT_EQ(child_exit_code(c.child), 0);
        EXPECT_TRUE(wait_until([&] { return find(v->stopped).empty(); }, 5000));
    }
}

} // namespace
