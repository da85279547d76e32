// ctest-labels: concurrency
// The shell's message queues and the headless notification area, driven over its socket.
#include "platform/clock.h"
#include "platform/shell.h"
#include "common/shell_client.h"
#include "common/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<ShellMessage> seen; // messages the test class's procedure received

// Receives only what the shell delivers by calling the class procedure: WM_CREATE and WM_DESTROY
// during those calls, and whatever shell_dispatch is given. A posted message stays in the queue
// and does not show up in `seen` until it is dispatched.
intptr_t record_proc(ShellWindow w, uint32_t m, uintptr_t wp, intptr_t lp)
{
    seen.push_back(ShellMessage{w, m, wp, lp});
    // An unusual value, so that a test can tell that shell_dispatch hands back the procedure's own
    // result.
    return 7;
}

// Opens a fresh headless shell for each test, with the class "test" bound to record_proc. Tests
// look at messages from two sides: `seen` holds what reached the procedure, and drain() returns
// what was still queued. The socket commands play the part of the user and the taskbar.
class ShellTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string socket_path;

    void SetUp() override
    {
        // The environment has to be settled before shell_open. With DISPLAY removed, the backend
        // does not depend on the machine the test runs on.
        unsetenv("DISPLAY");
        socket_path = dir.path + "/shell.sock";
        setenv("ZARNEVO_SHELL_SOCKET", socket_path.c_str(), 1);
        ASSERT_EQ(shell_open(), 1);
        ASSERT_STREQ(shell_backend(), "headless");
        shell_class_register("test", record_proc);
        // The vector is a global that outlives the fixture, so records of an earlier test are
        // dropped here; the tests count its entries exactly.
        seen.clear();
    }
    void TearDown() override
    {
        shell_class_unregister("test");
        shell_close();
        unsetenv("ZARNEVO_SHELL_SOCKET");
    }

    // Takes every waiting message without dispatching it.
    std::vector<ShellMessage> drain(ShellWindow filter = 0)
    {
        std::vector<ShellMessage> out;
        ShellMessage m;
        while (shell_peek(&m, filter, 1)) {
            out.push_back(m);
            // WM_QUIT ends the batch even when other messages are still pending, and a later
            // drain() picks those up. The queue order test relies on this.
            if (m.message == WM_QUIT)
                break;
        }
        return out;
    }

    ShellReply command(const std::string& line) { return shell_client_command(socket_path, line); }
};

TEST_F(ShellTest, WindowsReceiveCreateAndDestroyChildrenWithParent)
{
    ShellWindow top = shell_window_create("test", 0, 0, 0, 10, 10);
    ASSERT_NE(top, 0u);
    ShellWindow child = shell_window_create("test", top, 0, 0, 5, 5);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(shell_window_parent(child), top);
    // An unknown class and a parent that does not exist both give 0, and neither reaches the
    // procedure: the count below stays at the two windows that were made.
    EXPECT_EQ(shell_window_create("nope", 0, 0, 0, 1, 1), 0u);
    EXPECT_EQ(shell_window_create("test", 9999, 0, 0, 1, 1), 0u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, WM_CREATE);

    seen.clear();
    EXPECT_EQ(shell_post(child, WM_USER, 1, 2), 1);
    EXPECT_EQ(shell_window_destroy(top), 1);
    // The parent hears of its end before the child does. The WM_USER posted above is not among the
    // two entries, because posting only queues it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].window, top);
    EXPECT_EQ(seen[0].message, WM_DESTROY);
    EXPECT_EQ(seen[1].window, child);
    EXPECT_FALSE(shell_window_exists(child));
    // What was posted to a destroyed window is dropped.
    EXPECT_TRUE(drain().empty());
    // Posting to a window that is gone fails with 0 instead of queueing.
    EXPECT_EQ(shell_post(child, WM_USER, 0, 0), 0);
}

TEST_F(ShellTest, QueueOrderFilterQuitAndCoalescing)
{
    ShellWindow a = shell_window_create("test", 0, 0, 0, 10, 10);
    ShellWindow b = shell_window_create("test", 0, 0, 0, 10, 10);
    ShellWindow a_child = shell_window_create("test", a, 0, 0, 1, 1);
    ShellMessage m;
    EXPECT_EQ(shell_peek(&m, 0, 1), 0); // empty queue: nothing, at once

    shell_post(b, WM_USER + 1, 0, 0);
    shell_post(a, WM_MOUSEMOVE, 0, 1);
    shell_post(a, WM_MOUSEMOVE, 0, 2); // replaces the one before
    shell_post(a_child, WM_USER + 2, 0, 0);
    shell_window_invalidate(a);
    shell_window_invalidate(a); // one WM_PAINT
    // Posted before the last message for `a`, yet handed out after it: a quit does not overtake
    // posted messages.
    shell_post_quit(3);
    shell_post(a, WM_USER + 3, 0, 0);

    // Peeking without removing leaves the message in place.
    ASSERT_EQ(shell_peek(&m, a, 0), 1);
    EXPECT_EQ(m.message, WM_MOUSEMOVE);
    auto got = drain(a);
    // For `a` the queue gives the merged mouse move with lparam 2, the child's WM_USER + 2,
    // WM_USER + 3 and then the quit. The message for `b` is filtered out, and the pending paint
    // does not hold the quit back.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].message, WM_MOUSEMOVE);
    EXPECT_EQ(got[0].lparam, 2);
    EXPECT_EQ(got[1].message, WM_USER + 2); // a window below the filter
    EXPECT_EQ(got[2].message, WM_USER + 3);
    EXPECT_EQ(got[3].message, WM_QUIT); // once nothing else waits for the filter
    EXPECT_EQ(got[3].wparam, 3u);
    got = drain();
    // The quit was taken by the filtered drain and does not come again. The paint ranks last: it
    // was requested before WM_USER + 3 but is delivered only now, after the message for `b`.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].window, b);
    EXPECT_EQ(got[1].message, WM_PAINT);
    EXPECT_EQ(got[1].window, a);

    // Dispatching needs no queue; a message built by hand goes straight to the procedure of its
    // window.
    m = ShellMessage{a, WM_USER + 9, 4, 5};
    EXPECT_EQ(shell_dispatch(&m), 7);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, WM_USER + 9);
    EXPECT_EQ(seen.back().lparam, 5);
}

TEST_F(ShellTest, PostFromAnotherThreadWakesTheWaitingPump)
{
    ShellWindow w = shell_window_create("test", 0, 0, 0, 10, 10);
    std::thread poster([w] {
        // The delay gives the main thread time to be waiting inside shell_get already when the
        // post arrives.
        clock_sleep_ms(50);
        shell_post(w, WM_USER + 5, 11, 0);
    });
    ShellMessage m{};
    uint64_t start = clock_ms();
    EXPECT_EQ(shell_get(&m, 0), 1);
    // The thread must be joined before its object is destroyed, since destroying a joinable
    // std::thread terminates the program.
    poster.join();
    EXPECT_EQ(m.message, WM_USER + 5);
    EXPECT_EQ(m.wparam, 11u);
    EXPECT_LT(clock_ms() - start, 900u); // woken by the post, not by the wait's own bound

    shell_post_quit(9);
    // shell_get returns 0 for a quit but still fills in the message, so the exit code can be read
    // from wparam. The window filter does not keep the quit out.
    EXPECT_EQ(shell_get(&m, w), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wparam, 9u);
}

TEST_F(ShellTest, SignalsArriveAsCloseToTopLevelWindows)
{
    ShellWindow a = shell_window_create("test", 0, 0, 0, 10, 10);
    ShellWindow b = shell_window_create("test", 0, 0, 0, 10, 10);
    // This child window must get nothing: three windows exist, but each signal yields two
    // messages.
    shell_window_create("test", a, 0, 0, 1, 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // By default each of these signals would end the test process, so the shell must have
        // taken them over for the loop to go on.
        raise(sig);
        auto got = drain();
        ASSERT_EQ(got.size(), 2u) << sig;
        for (const ShellMessage& m : got) {
            EXPECT_EQ(m.message, WM_CLOSE);
            EXPECT_TRUE(m.window == a || m.window == b);
        }
    }
}

TEST_F(ShellTest, RegisteredMessagesAreStableByName)
{
    uint32_t t = shell_register_message("TaskbarCreated");
    EXPECT_GE(t, SHELL_REGISTERED_FIRST);
    EXPECT_EQ(shell_register_message("TaskbarCreated"), t);
    EXPECT_NE(shell_register_message("Other"), t);
    // An empty name is refused with 0, which lies outside the range of registered messages.
    EXPECT_EQ(shell_register_message(""), 0u);
}

TEST_F(ShellTest, SocketListsAndClicksIcons)
{
    ShellWindow w = shell_window_create("test", 0, 0, 0, 10, 10);
    // Window and id together name the icon, here `w` and 4; 0x402 is the message its owner gets
    // for mouse events.
    ShellTrayIcon icon{w, 4, 0x402, 0, "Zarnevo Web Server (Running)"};
    ASSERT_EQ(shell_tray_notify(ShellTrayOp::add, &icon), 1);
    EXPECT_EQ(shell_tray_notify(ShellTrayOp::add, &icon), 0); // already there

    ShellReply r = command("LIST");
    EXPECT_EQ(r.status, "OK");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "ICON " + std::to_string(w) + " 4 Zarnevo Web Server (Running)");

    icon.tip = "Zarnevo Web Server (Stopped)";
    ASSERT_EQ(shell_tray_notify(ShellTrayOp::modify, &icon), 1);
    r = command("LIST");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("(Stopped)"), std::string::npos);

    // The short form needs no window or id, as only one icon exists; the next line names the same
    // icon in full.
    EXPECT_EQ(command("CLICK right").status, "OK");
    EXPECT_EQ(command("CLICK " + std::to_string(w) + " 4 left").status, "OK");
    auto got = drain();
    // Each click posts a press and a release, so two clicks make four messages. The message is the
    // icon's own 0x402, wparam its id and lparam the mouse event.
    ASSERT_EQ(got.size(), 4u);
    const uint32_t expected[] = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].window, w);
        EXPECT_EQ(got[i].message, 0x402u);
        EXPECT_EQ(got[i].wparam, 4u);
        EXPECT_EQ(uint32_t(got[i].lparam), expected[i]);
    }
    int32_t x, y;
    EXPECT_EQ(shell_cursor_pos(&x, &y), 1);
    ShellDisplay d;
    ASSERT_EQ(shell_display_info(&d), 1);
    EXPECT_GT(y, d.work_area.bottom); // the click put the cursor on the taskbar

    EXPECT_EQ(shell_tray_notify(ShellTrayOp::remove, &icon), 1);
    EXPECT_EQ(shell_tray_notify(ShellTrayOp::remove, &icon), 0);
    r = command("LIST");
    EXPECT_EQ(r.status, "OK");
    EXPECT_TRUE(r.lines.empty());
}

TEST_F(ShellTest, SocketListsAndChoosesMenuItems)
{
    ShellWindow w = shell_window_create("test", 0, 0, 0, 10, 10);
    EXPECT_EQ(command("MENU").status, "ERR no menu");
    // The entry with a null text is a separator. It still takes up an index, which makes Quit item
    // 3. Two items share the id 101, so WM_COMMAND alone cannot tell them apart.
    const ShellMenuItem items[] = {{"&Status", 101}, {"&Tip Of The Day", 101}, {nullptr, 0},
                                   {"&Quit", 102}};
    // The call returns while the menu is still open; the choice comes later as a WM_COMMAND in the
    // queue.
    ASSERT_EQ(shell_menu_popup(w, items, 4, 10, 20), 1);
    ShellReply r = command("MENU");
    EXPECT_EQ(r.status, "OK");
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0], "ITEM 0 101 &Status");
    EXPECT_EQ(r.lines[2], "SEPARATOR 2");
    EXPECT_EQ(r.lines[3], "ITEM 3 102 &Quit");

    // Index 2 exists but is the separator, which cannot be chosen.
    EXPECT_EQ(command("CHOOSE 2").status, "ERR no such item");
    EXPECT_EQ(command("CHOOSE Nothing").status, "ERR no such item");
    // An item can be named without its ampersand, as here, by index, or by its exact text, as
    // further down.
    EXPECT_EQ(command("CHOOSE Quit").status, "OK");
    EXPECT_EQ(command("MENU").status, "ERR no menu"); // choosing closes the menu
    shell_menu_popup(w, items, 4, 10, 20);
    EXPECT_EQ(command("CHOOSE 1").status, "OK");
    shell_menu_popup(w, items, 4, 10, 20);
    EXPECT_EQ(command("CHOOSE &Status").status, "OK");
    auto got = drain();
    // Only the three accepted choices post a command; the two refused ones leave no trace in the
    // queue.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, WM_COMMAND);
    EXPECT_EQ(got[0].wparam, 102u);
    EXPECT_EQ(got[1].wparam, 101u);
    EXPECT_EQ(got[2].wparam, 101u);
}

TEST_F(ShellTest, RestartDropsIconsAndAnnouncesTheNewTaskbar)
{
    ShellWindow a = shell_window_create("test", 0, 0, 0, 10, 10);
    ShellWindow child = shell_window_create("test", a, 0, 0, 1, 1);
    // The icon belongs to the child, yet the announcement below goes to the top-level window `a`.
    ShellTrayIcon icon{child, 0, 0x402, 0, "tip"};
    ASSERT_EQ(shell_tray_notify(ShellTrayOp::add, &icon), 1);
    EXPECT_EQ(command("RESTART").status, "OK");
    // The shell does not restore icons itself; an owner has to add its icon again when the
    // announcement arrives.
    EXPECT_TRUE(command("LIST").lines.empty());
    auto got = drain();
    ASSERT_EQ(got.size(), 1u); // top-level windows only
    EXPECT_EQ(got[0].window, a);
    EXPECT_EQ(got[0].message, shell_register_message("TaskbarCreated"));
}

TEST_F(ShellTest, SocketReportsFilesAndBadCommands)
{
    EXPECT_EQ(shell_open_file("/tmp/zarnevogui.txt"), 1);
    ShellReply r = command("FILES");
    EXPECT_EQ(r.status, "OK");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FILE /tmp/zarnevogui.txt");

    // Some replies depend on the state here: no icon and no menu exist. "CLICK middle" still
    // complains about the button, so the button is checked before any icon is looked up.
    const std::pair<const char*, const char*> cases[] = {
        {"HELLO", "ERR unknown command"},
        {"", "ERR empty command"},
        {"CLICK", "ERR usage: CLICK [<window> <id>] left|right|double"},
        {"CLICK middle", "ERR unknown button"},
        {"CLICK right", "ERR no such icon"},
        {"CLICK x 1 right", "ERR bad icon"},
        {"CHOOSE 0", "ERR no menu"},
    };
    for (const auto& [line, status] : cases)
        EXPECT_EQ(command(line).status, status) << line;
    EXPECT_EQ(command(std::string(5000, 'A')).status, "ERR line too long");
    // The server still answers after all of that.
    EXPECT_EQ(command("LIST").status, "OK");
}

TEST(ShellClose, RemovesTheSocketAndFallsBackWithoutOne)
{
    unsetenv("DISPLAY");
    TempDir dir;
    std::string path = dir.path + "/s.sock";
    setenv("ZARNEVO_SHELL_SOCKET", path.c_str(), 1);
    ASSERT_EQ(shell_open(), 1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(shell_open(), 1); // counted
    shell_close();
    // Two opens need two closes: the first only lowers the count, and the socket file goes with
    // the second.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    shell_close();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_STREQ(shell_backend(), "");

    // A display that does not open leaves the headless backend in charge.
    setenv("DISPLAY", ":199", 1);
    ASSERT_EQ(shell_open(), 1);
    EXPECT_STREQ(shell_backend(), "headless");
    shell_close();
    unsetenv("DISPLAY");

    // A socket path that cannot be served leaves the shell working without it.
    setenv("ZARNEVO_SHELL_SOCKET", (dir.path + "/missing/dir/s.sock").c_str(), 1);
    ASSERT_EQ(shell_open(), 1);
    EXPECT_STREQ(shell_backend(), "headless");
    shell_close();
    unsetenv("ZARNEVO_SHELL_SOCKET");
}

} // namespace
