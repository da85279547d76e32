/*
 * Runs a private X server with a system tray for each test and inspects it over a second, direct
 * Xlib connection. SetUp starts Xvfb, learns its display number from the log, connects, and only
 * then starts the tray, because start_tray watches the tray selection through that connection. The
 * window look-ups build on one another: wait_docked polls docked_icon, which filters what find
 * collects. Clicks and keys go through a separate xdotool process, and TearDown also copes with a
 * SetUp that stopped early.
 */
#include "common/x11tray.h"

#include "common/wait.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <unistd.h>

namespace {

bool have_program(const char* name)
{
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Searches the same folders in the same order as have_program, so a program that passed that check
// gets its full path; otherwise the bare name comes back.
std::string program_path(const char* name)
{
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return std::string(dir) + name;
    return name;
}

// Xlib's default handler ends the process on a protocol error. With this one the failed call just
// reports failure, which the look-ups below test for.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0; // windows may vanish between a query and the next
}

} // namespace

void X11TrayDisplay::SetUp()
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
            std::istringstream log(tempdir_read_file(dir.file("xvfb.log")));
            // Only lines made wholly of digits count, so other log output is passed over: "7"
            // gives ":7".
            for (std::string line; std::getline(log, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    display_name = ":" + line;
            return !display_name.empty();
        },
        15000));
    XSetErrorHandler(ignore_x_error);
    ASSERT_TRUE(
        wait_until([&] { return (display = XOpenDisplay(display_name.c_str())); }, 10000));
    start_tray();
}

void X11TrayDisplay::TearDown()
{
    if (display)
        XCloseDisplay(display);
    // The tray goes first, while the display it is connected to still runs.
    for (Child* c : {&tray, &xvfb}) {
        if (child_signal(*c, SIGTERM))
            child_wait(c, 5000);
    }
}

std::vector<std::string> X11TrayDisplay::env()
{
    return child_environment({"DISPLAY=" + display_name}, {"ZARNEVO_SHELL_SOCKET"});
}

Window X11TrayDisplay::tray_owner()
{
    Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(display, selection);
}

void X11TrayDisplay::start_tray()
{
    // On a restart the selection may still name the previous owner, so the wait below asks for an
    // owner that differs from this one.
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

void X11TrayDisplay::stop_tray()
{
    ASSERT_TRUE(child_signal(tray, SIGTERM));
    ASSERT_TRUE(child_wait(&tray, 10000));
}

std::vector<Window> X11TrayDisplay::find(const std::string& prefix)
{
    // Walks the tree with an explicit stack. A window that vanishes meanwhile fails its queries
    // and adds nothing.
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

Window X11TrayDisplay::docked_icon(const std::string& name)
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
        // A tray reparents the icon into its own window, so an icon still directly under the root
        // is not docked. IsViewable also requires every ancestor to be mapped.
        if (a.map_state == IsViewable && parent != root && a.width > 4 && a.height > 4)
            return w;
    }
    return None;
}

Window X11TrayDisplay::wait_docked(const std::string& name)
{
    Window w = None;
    // After a time-out w holds the last look-up's result, None.
    wait_until([&] { return (w = docked_icon(name)) != None; }, 15000);
    return w;
}

uint32_t X11TrayDisplay::ring_colour(Window w)
{
    XWindowAttributes a{};
    XGetWindowAttributes(display, w, &a);
    int side = std::min(a.width, a.height);
    // Reads one pixel, three tenths of the shorter side below the centre: in a 24x24 window that
    // is x 12, y 12 + 7 = 19.
    XImage* img = XGetImage(display, w, a.width / 2, a.height / 2 + side * 3 / 10, 1, 1,
                            AllPlanes, ZPixmap);
    if (!img)
        return 0;
    uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    return p;
}

bool X11TrayDisplay::xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), program_path("xdotool"));
    Child c;
    return child_start(&c, args, env(), dir.path, dir.file("xdotool.log")) &&
           child_wait(&c, 10000) && child_exit_code(c) == 0;
}

// Blue is ignored: 0x20c040 passes with green 192 and red 32. No colour passes both this and
// x11tray_reddish, which needs green below 100.
bool x11tray_greenish(uint32_t c)
{
    return ((c >> 8) & 0xff) > 120 && ((c >> 16) & 0xff) < 100;
}

bool x11tray_reddish(uint32_t c)
{
    return ((c >> 16) & 0xff) > 150 && ((c >> 8) & 0xff) < 100;
}
