#pragma once
// Window records of the window library: one record per window with its input state, a callback
// protocol on top of the library's single window procedure, the one-message pump, and orderly
// destruction.
#include "platform/shell.h"

#include <cstdint>
#include <string>
#include <vector>

struct WindowRecord;

// A window's message callback. The message callback returns 1 when it handled the message (the
// window procedure returns 0), 2 for default processing, 0 to continue with the library's own
// handling. The second callback, called after the library's own handling, returns non-zero when
// it handled the message.
using WindowCallback = int (*)(WindowRecord* window, uint32_t message, uintptr_t wparam,
                               intptr_t lparam);

// Window types.
constexpr uint8_t WINDOW_CHILD = 0;
constexpr uint8_t WINDOW_TOP = 1;
constexpr uint8_t WINDOW_TOP_FRAME = 2; // also ends the climb of window_top
// Window kinds: a plain window; controls carry other kinds, and kinds 4 and 5 own control data.
constexpr int32_t WINDOW_KIND_PLAIN = -1;

// A named graphic object owned by a window, found by its name and two keys.
struct GdiItem {
    std::string name;
    int32_t key1;
    int32_t key2;
    ShellImage object;
};

struct WindowInputState {
    WindowCallback callback = nullptr;
    WindowCallback second_callback = nullptr;
    uint8_t keys_down[256] = {};
    uint8_t caps_lock = 0; // toggles at creation
    uint8_t num_lock = 0;
    uint8_t scroll_lock = 0;
    int32_t last_key = 0;
    int32_t key_down_count = 0;
    uint8_t cursor_flag = 1;
    int32_t mouse_x = 0; // client coordinates of the last WM_MOUSEMOVE
    int32_t mouse_y = 0;
    int32_t left_down = 0;
    int32_t left_clicks = 0;
    int32_t right_down = 0;
    int32_t right_clicks = 0;
    uint8_t custom_cursor = 0;
    uintptr_t cursor = 0;
    int32_t paint_count = 0;
    ShellImage background = 0;   // a stock background; an image when not stock
    uint8_t background_stock = 1; // 1: not deleted with the window
};

struct WindowRecord {
    int32_t id = 0;
    uint8_t type = WINDOW_TOP;
    uint8_t focused = 0;
    uint8_t focusable = 0;
    int32_t kind = WINDOW_KIND_PLAIN;
    std::string title;
    ShellImage large_icon = 0; // owned by the window
    ShellImage small_icon = 0;
    int32_t requested_width = 0;
    int32_t requested_height = 0;
    int32_t value1 = 0; // the two further values given at creation
    int32_t value2 = 0;
    int32_t width = 0; // the request, cut to the work area's size
    int32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    ShellWindow handle = 0;
    void* control = nullptr; // owned (malloc) for kinds 4 and 5
    std::vector<GdiItem> gdi_items;
    WindowInputState* input = nullptr;
    WindowRecord* parent = nullptr;
    WindowRecord* focused_child = nullptr; // the window holding the focus below a top window
    WindowRecord* next = nullptr;          // next window in the chain below the top window
};

// Creates a hidden window record: a top-level window (type 1 or 2, parent ignored) or a child of
// parent (type 0). The size is the request cut to the work area, the position centred in it; the
// window is then grown so that its client area has the size asked. Returns the record (owned by
// the library until destroyed), or null when the window cannot be made.
WindowRecord* window_create(WindowRecord* parent, int32_t width, int32_t height, int32_t value1,
                            int32_t value2, uint8_t type, WindowCallback callback,
                            WindowCallback second_callback);
// Handles at most one message for the top-level window: mode 1 peeks (no message gives 1 at
// once), any other mode waits. Returns 1, or 0 on WM_QUIT (its code is kept as the exit code), on
// an error, or for a child window.
int window_pump_message(WindowRecord* window, int mode);
// The library's record of a window handle, or null.
WindowRecord* window_from_hwnd(ShellWindow handle);
// Climbs the parents until a type-2 window or one without parent.
WindowRecord* window_top(WindowRecord* window);
// The parent of a child window, else the window itself.
WindowRecord* window_owner(WindowRecord* window);
// Destroys every window below the window, depth first, then the window itself.
void window_destroy_tree(WindowRecord* window);
// Unlinks the window from the top-level list or from its chain and frees it.
void window_remove(WindowRecord* window);
// Closes a plain window and frees its input state and record.
void window_free(WindowRecord* window);
// Closes a control and frees its record, its input state and, for kinds 4 and 5, its data.
void control_free(WindowRecord* window);
// Hides and destroys the window's shell window (a top window first raises the next window in
// z-order), frees its title and icons and removes its graphic objects. The record stays.
void window_close(WindowRecord* window);
// Removes the graphic object with that name and both keys, keeping the others in order.
// 1 when one was removed.
int window_gdi_item_remove(WindowRecord* window, const char* name, int32_t key1, int32_t key2);

// The top-level windows, in creation order (the library's list).
const std::vector<WindowRecord*>& window_top_level_list();
// Resets the window id counter (winlib_init).
void window_reset_ids();
// Destroys every top-level window with its tree and empties the list (winlib_shutdown).
void window_destroy_all();
// Focus bookkeeping for WM_SETFOCUS to the window (called by the window procedure).
void window_focus_changed(WindowRecord* window);
