// ctest-labels: concurrency
// The tray host on a real X display: Xvfb with the trayer system tray. The icon docks, shows its
// tip as its window name and its state in its pixels, opens its menu on a right click (xdotool),
// stops the program on the menu's Quit, and docks again in a tray that is restarted.
#include "common/child.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char running[] = "Zarnevo Web Server (Running)";
const char stopped[] = "Zarnevo Web Server (Stopped)";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool have_program(const char* name)
{
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

std::string program_path(const char* name)
{
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return std::string(dir) + name;
    return name;
}

int ignore_x_error(Display*, XErrorEvent*)
{
    return 0; // windows may vanish between a query and the next
}

// One X server with a tray, and a connection the test looks through.
class X11Tray : public ::testing::Test {
protected:
    TempDir dir;
    Child xvfb;
    Child tray;
    std::string display_name;
    Display* display = nullptr;

    void SetUp() override
    {
        if (!have_program("Xvfb") || !have_program("trayer") || !have_program("xdotool"))
            GTEST_SKIP() << "Xvfb, trayer and xdotool are needed (scripts/deps.sh installs them)";
        ASSERT_TRUE(child_start(&xvfb,
                                {program_path("Xvfb"), "-displayfd", "1", "-nolisten", "tcp",
                                 "-screen", "0", "800x600x24"},
                                child_environment({}), dir.path, dir.file("xvfb.log")));
        // Xvfb picks a free display and writes its number on a line of its own.
        ASSERT_TRUE(wait_until(
            [&] {
                std::istringstream log(read_file(dir.file("xvfb.log")));
                for (std::string line; std::getline(log, line);)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                        display_name = ":" + line;
                return !display_name.empty();
            },
            15000));
        XSetErrorHandler(ignore_x_error);
        ASSERT_TRUE(wait_until([&] { return (display = XOpenDisplay(display_name.c_str())); },
                               10000));
        start_tray();
    }

    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        for (Child* c : {&tray, &xvfb}) {
            if (child_signal(*c, SIGTERM))
                child_wait(c, 5000);
        }
    }

    std::vector<std::string> env() { return child_environment({"DISPLAY=" + display_name},
                                                               {"ZARNEVO_SHELL_SOCKET"}); }

    Window tray_owner()
    {
        Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        return XGetSelectionOwner(display, selection);
    }

    void start_tray()
    {
        Window before = tray_owner();
        ASSERT_TRUE(child_start(&tray,
                                {program_path("trayer"), "--edge", "bottom", "--align", "right",
                                 "--widthtype", "pixel", "--width", "120", "--height", "24"},
                                env(), dir.path, dir.file("trayer.log")));
        ASSERT_TRUE(wait_until(
            [&] {
                Window w = tray_owner();
                return w != None && w != before;
            },
            15000));
    }

    void stop_tray()
    {
        ASSERT_TRUE(child_signal(tray, SIGTERM));
        ASSERT_TRUE(child_wait(&tray, 10000));
    }

    // Every window whose name begins with `prefix`, anywhere in the tree.
    std::vector<Window> find(const std::string& prefix)
    {
        std::vector<Window> found, todo{DefaultRootWindow(display)};
        while (!todo.empty()) {
            Window w = todo.back();
            todo.pop_back();
            char* name = nullptr;
            if (XFetchName(display, w, &name) && name) {
                if (std::string(name).rfind(prefix, 0) == 0)
                    found.push_back(w);
                XFree(name);
            }
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree(display, w, &root, &parent, &children, &n)) {
                todo.insert(todo.end(), children, children + n);
                if (children)
                    XFree(children);
            }
        }
        return found;
    }

    // The icon window named `name` while a tray holds it on screen; None otherwise.
    Window docked_icon(const std::string& name)
    {
        for (Window w : find(name)) {
            XWindowAttributes a{};
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            if (!XGetWindowAttributes(display, w, &a) ||
                !XQueryTree(display, w, &root, &parent, &children, &n))
                continue;
            if (children)
                XFree(children);
            if (a.map_state == IsViewable && parent != root && a.width > 4 && a.height > 4)
                return w;
        }
        return None;
    }

    Window wait_docked(const std::string& name)
    {
        Window w = None;
        wait_until([&] { return (w = docked_icon(name)) != None; }, 15000);
        return w;
    }

    // The colour of the icon's filled ring, below its mark: 0xRRGGBB.
    uint32_t ring_colour(Window w)
    {
        XWindowAttributes a{};
        XGetWindowAttributes(display, w, &a);
        int side = std::min(a.width, a.height);
        XImage* img = XGetImage(display, w, a.width / 2, a.height / 2 + side * 3 / 10, 1, 1,
                                AllPlanes, ZPixmap);
        if (!img)
            return 0;
        uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
        XDestroyImage(img);
        return p;
    }

    bool xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), program_path("xdotool"));
        Child c;
        return child_start(&c, args, env(), dir.path, dir.file("xdotool.log")) &&
               child_wait(&c, 10000) && child_exit_code(c) == 0;
    }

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

bool greenish(uint32_t c)
{
    return ((c >> 8) & 0xff) > 120 && ((c >> 16) & 0xff) < 100;
}

bool reddish(uint32_t c)
{
    return ((c >> 16) & 0xff) > 150 && ((c >> 8) & 0xff) < 100;
}

TEST_F(X11Tray, IconDocksOpensItsMenuAndQuitStopsTheProgram)
{
    std::string folder = dir.file("host");
    Child host;
    start_host(&host, folder);
    Window icon = wait_docked(running);
    ASSERT_NE(icon, None) << read_file(folder + "/host.log");
    EXPECT_TRUE(wait_until([&] { return greenish(ring_colour(icon)); }, 5000))
        << std::hex << ring_colour(icon);

    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(icon), "8", "8", "click", "3"}));
    ASSERT_TRUE(wait_until([&] { return !find("Zarnevo menu").empty(); }, 10000));
    // The menu's mnemonic: Q for Quit.
    ASSERT_TRUE(xdotool({"key", "q"}));
    EXPECT_TRUE(wait_until(
        [&] { return read_file(folder + "/zarnevogui.txt").find("stopping\n") != std::string::npos; },
        10000));
    EXPECT_TRUE(find("Zarnevo menu").empty());
    // The host is not pumping now; the name and the background still show the stopped state.
    Window stopped_icon = None;
    EXPECT_TRUE(wait_until([&] { return (stopped_icon = docked_icon(stopped)) != None; }, 10000));
    EXPECT_TRUE(wait_until([&] { return reddish(ring_colour(stopped_icon)); }, 5000))
        << std::hex << ring_colour(stopped_icon);
    EXPECT_FALSE(child_wait(&host, 100));

    std::ofstream(folder + "/release").put('\n');
    ASSERT_TRUE(child_wait(&host, 15000));
    EXPECT_EQ(child_exit_code(host), 0);
    EXPECT_NE(read_file(folder + "/zarnevogui.txt").find("key 32\nbye\n"), std::string::npos);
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
