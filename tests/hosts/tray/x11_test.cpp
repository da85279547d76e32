// ctest-labels: concurrency
// The tray host on a real X display: Xvfb with the trayer system tray. The icon docks, shows its
// tip as its window name and its state in its pixels, opens its menu on a right click (xdotool),
// stops the program on the menu's Quit, and docks again in a tray that is restarted.
#include "common/wait.h"
#include "common/x11tray.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char running[] = "Zarnevo Web Server (Running)";
const char stopped[] = "Zarnevo Web Server (Stopped)";

// The tray host under test on the fixture's display.
class X11Tray : public X11TrayDisplay {
protected:
    // A copy of the host beside the fixture program, started with -hold.
    void start_host(Child* host, const std::string& folder)
    {
        fs::create_directories(folder);
        fs::copy_file(std::string(ZARNEVO_BIN_DIR) + "/ZarnevoGUI", folder + "/ZarnevoGUI");
        fs::copy_file(std::string(ZARNEVO_TEST_BIN_DIR) + "/trayprogram.so",
                      folder + "/Zarnevo.so");
        ASSERT_TRUE(child_start(host, {folder + "/ZarnevoGUI", "-hold", folder + "/release"},
                                env(), folder, folder + "/host.log"));
    }
};

TEST_F(X11Tray, IconDocksOpensItsMenuAndQuitStopsTheProgram)
{
    std::string folder = dir.file("host");
    Child host;
    start_host(&host, folder);
    Window icon = wait_docked(running);
    ASSERT_NE(icon, None) << tempdir_read_file(folder + "/host.log");
    EXPECT_TRUE(wait_until([&] { return x11tray_greenish(ring_colour(icon)); }, 5000))
        << std::hex << ring_colour(icon);

    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(icon), "8", "8", "click", "3"}));
    ASSERT_TRUE(wait_until([&] { return !find("Zarnevo menu").empty(); }, 10000));
    // The menu's mnemonic: Q for Quit.
    ASSERT_TRUE(xdotool({"key", "q"}));
    EXPECT_TRUE(wait_until(
        [&] {
            return tempdir_read_file(folder + "/zarnevogui.txt").find("stopping\n") !=
                   std::string::npos;
        },
        10000));
    EXPECT_TRUE(find("Zarnevo menu").empty());
    // The host is not pumping now; the name and the background still show the stopped state.
    Window stopped_icon = None;
    EXPECT_TRUE(wait_until([&] { return (stopped_icon = docked_icon(stopped)) != None; }, 10000));
    EXPECT_TRUE(wait_until([&] { return x11tray_reddish(ring_colour(stopped_icon)); }, 5000))
        << std::hex << ring_colour(stopped_icon);
    EXPECT_FALSE(child_wait(&host, 100));

    std::ofstream(folder + "/release").put('\n');
    ASSERT_TRUE(child_wait(&host, 15000));
    EXPECT_EQ(child_exit_code(host), 0);
    EXPECT_NE(tempdir_read_file(folder + "/zarnevogui.txt").find("key 32\nbye\n"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return find("Zarnevo Web Server").empty(); }, 5000));
}

TEST_F(X11Tray, RestartedTrayDocksTheIconAgain)
{
    std::string folder = dir.file("host");
    Child host;
    start_host(&host, folder);
    ASSERT_NE(wait_docked(running), None);
    stop_tray();
    // Without a tray the icon is nowhere on screen.
    EXPECT_TRUE(wait_until([&] { return docked_icon(running) == None; }, 5000));
    start_tray();
    EXPECT_NE(wait_docked(running), None);

    ASSERT_TRUE(child_signal(host, SIGTERM));
    std::ofstream(folder + "/release").put('\n');
    ASSERT_TRUE(child_wait(&host, 15000));
    EXPECT_EQ(child_exit_code(host), 0);
}

} // namespace
