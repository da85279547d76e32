#pragma once
// Windows, message queues, popup menus and notification-area icons for the desktop host programs.
//
// Windows are in-process records named by opaque ids; every window belongs to the thread that
// created it, and that thread's message queue receives what is posted to it. Messages are
// dispatched to the window procedure of the window's class. Two backends stand behind this
// interface: "x11" (freedesktop system tray with XEmbed over Xlib) when DISPLAY is set and opens,
// "headless" otherwise (a stand-in notification area served on the local socket named by
// ZARNEVO_SHELL_SOCKET, so scripts and tests can drive a tray program).
//
// SIGINT, SIGTERM and SIGHUP are caught while the shell is open and posted as WM_CLOSE to every
// top-level window.
#include <cstddef>
#include <cstdint>

using ShellWindow = uint32_t; // a window id; 0 is no window
using ShellImage = uint32_t;  // an image id; 0 is no image

// Message numbers, with the values the host code is written for.
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_MOVE = 0x0003;
constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_ACTIVATE = 0x0006;
constexpr uint32_t WM_SETFOCUS = 0x0007;
constexpr uint32_t WM_KILLFOCUS = 0x0008;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ERASEBKGND = 0x0014;
constexpr uint32_t WM_SETCURSOR = 0x0020;
constexpr uint32_t WM_WINDOWPOSCHANGING = 0x0046;
constexpr uint32_t WM_WINDOWPOSCHANGED = 0x0047;
constexpr uint32_t WM_NCHITTEST = 0x0084;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_KEYUP = 0x0101;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t WM_RBUTTONUP = 0x0205;
constexpr uint32_t WM_MOVING = 0x0216;
constexpr uint32_t WM_USER = 0x0400;
// Numbers handed out by shell_register_message start here.
constexpr uint32_t SHELL_REGISTERED_FIRST = 0xC000;

// WM_ACTIVATE's low word of wparam.
constexpr uint32_t WA_INACTIVE = 0;
constexpr uint32_t WA_ACTIVE = 1;

struct ShellMessage {
    ShellWindow window; // 0 for WM_QUIT
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

// The window procedure of a class: called for every message dispatched or sent to a window of
// that class, on the window's thread.
using ShellWindowProc = intptr_t (*)(ShellWindow window, uint32_t message, uintptr_t wparam,
                                     intptr_t lparam);

struct ShellRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// --- Start and end -----------------------------------------------------------------------------

// Opens the shell: picks the backend (x11 when DISPLAY is set and the display opens, headless
// otherwise) and starts forwarding SIGINT, SIGTERM and SIGHUP. Opening an open shell only counts
// the extra opening. Returns 1, or 0 when the backend cannot start.
int shell_open();
// Undoes one shell_open; the last one closes the backend and restores the signal handlers.
// Windows stay as records; icons and menus the backend shows are removed.
void shell_close();
// "x11", "headless", or "" while the shell is closed.
const char* shell_backend();

// --- Windows -----------------------------------------------------------------------------------

// Registers a window class. 1, or 0 when the name is taken, empty or the procedure null.
int shell_class_register(const char* name, ShellWindowProc proc);
// 1 when the class was removed.
int shell_class_unregister(const char* name);

// Creates a hidden window of a registered class for the calling thread: a top-level window when
// parent is 0, else a child of parent. WM_CREATE is sent before the function returns. The
// rectangle is in screen coordinates for top-level windows and parent coordinates for children.
// Returns the id, or 0 for an unknown class or parent.
ShellWindow shell_window_create(const char* class_name, ShellWindow parent, int32_t x, int32_t y,
                                int32_t width, int32_t height);
// Destroys the window and, first, every window below it: each receives WM_DESTROY, and posted
// messages to it are dropped. 1, or 0 for an unknown window.
int shell_window_destroy(ShellWindow window);
// 1 while the window exists.
int shell_window_exists(ShellWindow window);
// The parent of a child window; 0 for a top-level or unknown window.
ShellWindow shell_window_parent(ShellWindow window);
// Moves and sizes the window; sends WM_MOVE and WM_SIZE when they change. repaint asks for a
// WM_PAINT. 1, or 0 for an unknown window.
int shell_window_move(ShellWindow window, int32_t x, int32_t y, int32_t width, int32_t height,
                      int repaint);
// The window's rectangle, and its client rectangle (origin 0,0; the records have no frame).
int shell_window_rect(ShellWindow window, ShellRect* out);
int shell_client_rect(ShellWindow window, ShellRect* out);
// Marks the window shown (1) or hidden (0); returns whether it was shown before.
int shell_window_show(ShellWindow window, int show);
// The next top-level window below this one in z-order, 0 when none.
ShellWindow shell_window_next(ShellWindow window);
// Puts a top-level window at the top of the z-order. 1, or 0 for an unknown or child window.
int shell_window_raise(ShellWindow window);
// Gives the keyboard focus to the window: the old focus receives WM_KILLFOCUS, the new one
// WM_SETFOCUS. Returns the window that had the focus (0 when none).
ShellWindow shell_window_focus(ShellWindow window);
// Makes the window the foreground window of the program. 1, or 0 for an unknown window.
int shell_set_foreground(ShellWindow window);
// Asks for a WM_PAINT to the window; several requests give one message.
void shell_window_invalidate(ShellWindow window);

// --- Messages ----------------------------------------------------------------------------------

// What a window procedure returns for messages it leaves alone (0 for every message).
intptr_t shell_default_proc(ShellWindow window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam);
// Calls the window's procedure now, on the calling thread; 0 for an unknown window.
intptr_t shell_send(ShellWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Appends a message to the queue of the window's thread; safe from any thread. A WM_MOUSEMOVE
// replaces one for the same window still waiting at the queue's end. 1, or 0 for an unknown
// window.
int shell_post(ShellWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Sets the calling thread's quit flag: once the queue holds nothing else for the filter, the next
// get or peek returns WM_QUIT with this code in wparam.
void shell_post_quit(int code);
// Takes the calling thread's next message for the filter window (and the windows below it; 0 for
// any window), without waiting. Backend events and caught signals are processed first. Returns 1
// with the message in *out (removed from the queue when remove is 1), or 0 when none is waiting.
int shell_peek(ShellMessage* out, ShellWindow filter, int remove);
// Like shell_peek but waits, in poll() on the backend's descriptors, until a message comes.
// Returns 1 for a message, 0 for WM_QUIT (also stored in *out), -1 on error.
int shell_get(ShellMessage* out, ShellWindow filter);
// Hands the message to its window's procedure and returns the procedure's result.
intptr_t shell_dispatch(const ShellMessage* message);
// The number of a message known by its name; the same name always gives the same number.
// 0 for an empty name.
uint32_t shell_register_message(const char* name);

// --- Images, icons and menus -------------------------------------------------------------------

// An image from width x height pixels 0xAARRGGBB, copied. 0 for bad sizes or no memory.
ShellImage shell_image_create(int32_t width, int32_t height, const uint32_t* argb);
// Frees an image; icons still showing it keep their own copy. 0 is ignored.
void shell_image_destroy(ShellImage image);

// One notification-area icon, named by its owner window and id.
struct ShellTrayIcon {
    ShellWindow window;        // owner: receives the callback message
    uint32_t id;               // the icon's id among the owner's icons
    uint32_t callback_message; // posted with wparam = id and lparam = the mouse message
    ShellImage image;
    const char* tip; // the icon's tip; at most 127 bytes are shown
};

enum class ShellTrayOp { add, modify, remove };

// Adds, changes or removes a notification-area icon. Adding an icon that exists, or changing or
// removing one that does not, fails. 1, or 0 on failure.
int shell_tray_notify(ShellTrayOp op, const ShellTrayIcon* icon);

// One menu item: text with '&' before the mnemonic letter ("&&" is a plain '&'), or null for a
// separator.
struct ShellMenuItem {
    const char* text;
    uint32_t command;
};

// Shows a popup menu for the owner at screen position x, y and returns at once: when the user
// chooses an item, WM_COMMAND with the item's command in wparam is posted to the owner; a menu
// that is dismissed posts nothing. A new popup replaces one still open. 1, or 0 on failure.
int shell_menu_popup(ShellWindow owner, const ShellMenuItem* items, size_t count, int32_t x,
                     int32_t y);

// --- Cursor, display and files -----------------------------------------------------------------

// The pointer's screen position. 1, or 0 when unknown (then 0, 0).
int shell_cursor_pos(int32_t* x, int32_t* y);
// Counts a request to show (1) or hide (0) the program's cursor and returns the new display
// count: the cursor is shown while the count is 0 or more.
int shell_cursor_show(int show);
// The display count without changing it.
int shell_cursor_count();

struct ShellDisplay {
    int32_t width;
    int32_t height;
    int32_t bits_per_pixel;
    int32_t pixels_per_inch_y;
    ShellRect work_area;
    uint8_t caps_lock;
    uint8_t num_lock;
    uint8_t scroll_lock;
};
// The screen's size, depth, vertical resolution, work area and keyboard toggles.
int shell_display_info(ShellDisplay* out);

// Opens a file with the desktop's associated program (xdg-open, started without a shell); the
// headless backend records the path for its "FILES" command instead. 1 when started.
int shell_open_file(const char* path);
