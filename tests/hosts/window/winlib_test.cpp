// The window library: start-up arrays, window records and their callback protocol, the pump,
// destruction and tray icons (seen through the headless notification area).
#include "common/shell_client.h"
#include "common/tempdir.h"
#include "hosts/window/icon.h"
#include "hosts/window/tray.h"
#include "hosts/window/window.h"
#include "hosts/window/winlib.h"
#include "platform/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Drives the window library without a display, by sending and posting messages and comparing the
// window records with what the shell answers. SetUp starts the library anew for each test on a
// socket of its own, and TearDown shuts it down again. Both callbacks count into the shared calls,
// and calls.result decides what message_callback answers, so a test sets it before it sends. Tray
// icons are read back as text lines through the same socket.
struct Calls {
    int callback = 0;
    int second = 0;
    int result = 0; // what the message callback answers
};
Calls calls;

int message_callback(WindowRecord*, uint32_t message, uintptr_t, intptr_t)
{
    // Answered before the counter is touched, so this message never disturbs the exact counts the
    // tests expect.
    if (message == WM_USER + 50)
        return 1;
    ++calls.callback;
    return calls.result;
}

int second_callback(WindowRecord*, uint32_t, uintptr_t, intptr_t)
{
    ++calls.second;
    return 0;
}

class WinLibTest : public ::testing::Test {
protected:
    TempDir folder;
    std::string socket_path;

    void SetUp() override
    {
        socket_path = folder.file("shell.sock");
        // The environment must be settled before winlib_init: no DISPLAY, and the socket path that
        // list() uses later.
        unsetenv("DISPLAY");
        setenv("ZARNEVO_SHELL_SOCKET", socket_path.c_str(), 1);
        calls = Calls{};
        // These arrays die when SetUp returns, yet a test reads the strings afterwards, so the
        // library has to hold copies. The empty last argument checks that the count of 4 is
        // followed and not the first empty string.
        char a0[] = "ZarnevoGUI", a1[] = "-Config", a2[] = "two words", a3[] = "";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        char e0[] = "A=1", e1[] = "B=two";
        char* envp[] = {e0, e1, nullptr};
        ASSERT_EQ(winlib_init(4, argv, envp), 1);
    }
    void TearDown() override
    {
        winlib_shutdown();
        unsetenv("ZARNEVO_SHELL_SOCKET");
    }

    ShellReply list() { return shell_client_command(socket_path, "LIST"); }
};

// The program is started as "ZarnevoGUI", but entry 0 must come back as the loader's own path; the
// other entries stay as given, and both arrays end in a null pointer.
TEST_F(WinLibTest, ArraysHoldTheProgramPathArgumentsAndEnvironment)
{
    char** argv = winlib_argv();
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(std::string(argv[0]), loader_self_path());
    EXPECT_STREQ(argv[1], "-Config");
    EXPECT_STREQ(argv[2], "two words");
    EXPECT_STREQ(argv[3], "");
    EXPECT_EQ(argv[4], nullptr);
    char** envp = winlib_envp();
    EXPECT_STREQ(envp[0], "A=1");
    EXPECT_STREQ(envp[1], "B=two");
    EXPECT_EQ(envp[2], nullptr);
}

// A window that fits is centred: with a work area 1000 wide, a width of 10 gives x = 500 - 5 =
// 495. One that is too large shrinks to the work area, while requested_width keeps the 50000 asked
// for.
TEST_F(WinLibTest, WindowsAreCutToTheWorkAreaAndCentred)
{
    const DisplayInfo& d = display_info();
    int32_t work_w = d.work_area.right - d.work_area.left;
    int32_t work_h = d.work_area.bottom - d.work_area.top;
    ASSERT_GT(work_w, 100);
    WindowRecord* small = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, nullptr, nullptr);
    WindowRecord* big = window_create(nullptr, 50000, 50000, 0, 0, WINDOW_TOP, nullptr, nullptr);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(small->id, 0);
    EXPECT_EQ(big->id, 1);
    EXPECT_EQ(small->width, 10);
    EXPECT_EQ(small->x, work_w / 2 - 5);
    EXPECT_EQ(small->y, work_h / 2 - 5);
    EXPECT_EQ(big->width, work_w);
    EXPECT_EQ(big->height, work_h);
    EXPECT_EQ(big->requested_width, 50000);
    ShellRect client;
    ASSERT_EQ(shell_client_rect(small->handle, &client), 1);
    EXPECT_EQ(client.right, 10);
    EXPECT_EQ(client.bottom, 10);
    EXPECT_EQ(shell_window_show(small->handle, 0), 0); // created hidden
    EXPECT_EQ(window_top_level_list().size(), 2u);
}

TEST_F(WinLibTest, CallbackResultsSteerTheLibrarysOwnHandling)
{
    WindowRecord* w =
        window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, message_callback, second_callback);
    ASSERT_NE(w, nullptr);
    struct Case {
        int result;
        int clicks_after; // left clicks counted by the library's own handling
        int second_calls;
    };
    // A callback answer of 1 or 2 stops both the library's own handling and the second callback.
    // Only 0 lets the message through: the press and release then make one click and two calls of
    // the second callback.
    const Case cases[] = {{1, 0, 0}, {2, 0, 0}, {0, 1, 2}};
    for (const Case& c : cases) {
        calls = Calls{};
        calls.result = c.result;
        // The click count lives in the window record, so resetting calls does not clear it.
        w->input->left_clicks = 0;
        EXPECT_EQ(shell_send(w->handle, WM_LBUTTONDOWN, 0, 0), 0);
        EXPECT_EQ(shell_send(w->handle, WM_LBUTTONUP, 0, 0), 0);
        EXPECT_EQ(calls.callback, 2);
        EXPECT_EQ(w->input->left_clicks, c.clicks_after) << c.result;
        EXPECT_EQ(calls.second, c.second_calls) << c.result;
    }
    calls.result = 0;
    EXPECT_EQ(shell_send(w->handle, WM_ERASEBKGND, 0, 0), 1);
    // The cursor message is handled only when it names this window; another handle gives 0.
    EXPECT_EQ(shell_send(w->handle, WM_SETCURSOR, w->handle, 0), 1);
    EXPECT_EQ(shell_send(w->handle, WM_SETCURSOR, w->handle + 100, 0), 0);
    // The low half of the last argument is x and the high half is y: 0x0007 is 7 and 0x0014 is 20.
    shell_send(w->handle, WM_MOUSEMOVE, 0, intptr_t(0x00140007));
    EXPECT_EQ(w->input->mouse_x, 7);
    EXPECT_EQ(w->input->mouse_y, 20);
    shell_send(w->handle, WM_KEYDOWN, 65, 0);
    EXPECT_EQ(w->input->keys_down[65], 1);
    EXPECT_EQ(w->input->last_key, 65);
    shell_send(w->handle, WM_KEYUP, 65, 0);
    EXPECT_EQ(w->input->keys_down[65], 0);
    // Counts presses, so releasing the key clears keys_down but leaves this at 1.
    EXPECT_EQ(w->input->key_down_count, 1);
}

TEST_F(WinLibTest, PumpHandlesOneMessageAndKeepsTheQuitCode)
{
    WindowRecord* w = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, message_callback, nullptr);
    WindowRecord* child = window_create(w, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    // Nothing resets calls after window_create, so the exact counts below also need creation and
    // this empty pump to leave the callback counter alone.
    EXPECT_EQ(window_pump_message(w, 1), 1); // empty queue: at once
    EXPECT_EQ(window_pump_message(child, 1), 0);

    shell_post(w->handle, WM_USER + 1, 0, 0);
    shell_post(w->handle, WM_USER + 2, 0, 0);
    EXPECT_EQ(window_pump_message(w, 1), 1);
    EXPECT_EQ(calls.callback, 1); // one message per call
    // A second argument of 0 is used only here, where a message is already queued.
    EXPECT_EQ(window_pump_message(w, 0), 1);
    EXPECT_EQ(calls.callback, 2);

    shell_post_quit(5);
    // Taking the quit message turns the result to 0, and its code stays readable afterwards.
    EXPECT_EQ(window_pump_message(w, 1), 0);
    EXPECT_EQ(winlib_exit_code(), 5);
}

TEST_F(WinLibTest, RecordsAreFoundByHandleAndDestroyedWithTheirTree)
{
    WindowRecord* top = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, nullptr, nullptr);
    WindowRecord* a = window_create(top, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    WindowRecord* b = window_create(top, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    WindowRecord* aa = window_create(a, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    ASSERT_NE(aa, nullptr);
    // The list runs in creation order, not tree order: aa is a child of a but comes after b.
    EXPECT_EQ(top->next, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, aa);
    EXPECT_EQ(window_from_hwnd(aa->handle), aa);
    EXPECT_EQ(window_from_hwnd(top->handle), top);
    EXPECT_EQ(window_from_hwnd(0), nullptr);
    EXPECT_EQ(window_top(aa), top);
    EXPECT_EQ(window_owner(aa), a);
    EXPECT_EQ(window_owner(top), top);

    // The handles are copied first, because the records of a and aa must not be read once the tree
    // is destroyed.
    ShellWindow a_handle = a->handle, aa_handle = aa->handle;
    window_destroy_tree(a);
    // Destroying a takes its child aa along, so two links leave the list and b becomes the last.
    EXPECT_EQ(top->next, b);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_FALSE(shell_window_exists(a_handle));
    EXPECT_FALSE(shell_window_exists(aa_handle));
    EXPECT_EQ(window_from_hwnd(aa_handle), nullptr);
    window_destroy_tree(top);
    EXPECT_TRUE(window_top_level_list().empty());
}

TEST_F(WinLibTest, FocusMovesToTheFirstFocusableWindow)
{
    WindowRecord* top = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, nullptr, nullptr);
    WindowRecord* plain = window_create(top, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    WindowRecord* field = window_create(top, 5, 5, 0, 0, WINDOW_CHILD, nullptr, nullptr);
    field->focusable = 1;
    // Focus is given to a window that is not focusable and must land on its focusable sibling,
    // recorded both in the top window and in the field itself.
    shell_window_focus(plain->handle);
    EXPECT_EQ(top->focused_child, field);
    EXPECT_EQ(field->focused, 1);
    EXPECT_EQ(plain->focused, 0);
    window_destroy_tree(field);
    // The top window must not keep a pointer to a destroyed record.
    EXPECT_EQ(top->focused_child, nullptr);
}

TEST_F(WinLibTest, GdiItemsAreRemovedByNameAndBothKeys)
{
    WindowRecord* w = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, nullptr, nullptr);
    uint32_t px = 0xff000000;
    for (int i = 0; i < 3; ++i)
        w->gdi_items.push_back(GdiItem{"font", i, 1, shell_image_create(1, 1, &px)});
    // The items have the key pairs (0,1), (1,1) and (2,1). A match on the name and first key alone
    // removes nothing; the full match takes out the middle one and keeps the order of the rest.
    EXPECT_EQ(window_gdi_item_remove(w, "font", 1, 2), 0);
    EXPECT_EQ(window_gdi_item_remove(w, "font", 1, 1), 1);
    ASSERT_EQ(w->gdi_items.size(), 2u);
    EXPECT_EQ(w->gdi_items[0].key1, 0);
    EXPECT_EQ(w->gdi_items[1].key1, 2);
}

TEST_F(WinLibTest, TrayIconStatesTipsAndRestart)
{
    WindowRecord* w = window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, nullptr, nullptr);
    tray_init();
    EXPECT_EQ(tray_taskbar_message(), shell_register_message("TaskbarCreated"));
    TrayIcon* icon = tray_icon_create(w, 0x402);
    ASSERT_NE(icon, nullptr);
    tray_icon_show(icon); // no state yet: stays hidden
    EXPECT_EQ(icon->shown, 0);
    std::string long_tip(70, 'x');
    EXPECT_EQ(tray_icon_add_state(icon, icon_load(3), 0, long_tip.c_str()), 1);
    EXPECT_EQ(tray_icon_add_state(icon, icon_load(4), 0, "Stopped"), 1);
    tray_icon_show(icon);
    EXPECT_EQ(icon->shown, 1);
    EXPECT_EQ(tray_icon_add_state(icon, 0, 0, "late"), 0); // only while hidden

    ShellReply r = list();
    ASSERT_EQ(r.lines.size(), 1u);
    // The tip of 70 characters is cut to 63, and the first state added is the one shown.
    EXPECT_EQ(r.lines[0], "ICON " + std::to_string(w->handle) + " 0 " + std::string(63, 'x'));

    tray_icon_set_state(icon, 2); // equal to the state count: nothing changes
    EXPECT_EQ(icon->current, 0);
    tray_icon_set_state(icon, 1);
    EXPECT_EQ(icon->current, 1);
    r = list();
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find(" Stopped"), std::string::npos);

    tray_icon_hide(icon);
    // Hiding goes back to state 0 but keeps the states, so the icon can be shown again without
    // adding them anew.
    EXPECT_EQ(icon->current, 0);
    EXPECT_TRUE(list().lines.empty());
    tray_icon_show(icon);
    EXPECT_EQ(list().lines.size(), 1u);
    tray_icon_destroy(icon); // hides a shown icon
    EXPECT_TRUE(list().lines.empty());
    tray_shutdown();
}

TEST_F(WinLibTest, IconResourcesAreSharedImages)
{
    for (int r : {2, 3, 4, 10, 11, 12}) {
        // A second load must return the same handle, not a new image; an unknown number gives 0.
        ShellImage a = icon_load(r);
        EXPECT_NE(a, 0u) << r;
        EXPECT_EQ(icon_load(r), a) << r;
    }
    EXPECT_EQ(icon_load(5), 0u);
}

} // namespace
