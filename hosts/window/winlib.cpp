/*
 * Starts and stops the window library and serves the messages of its windows. winlib_init creates
 * the lock, opens the shell, copies the arguments and environment, records the display state and
 * registers the class; winlib_shutdown takes all this down again. In between, winlib_window_proc
 * runs under the lock, finds the window's record and, for a plain window, tries the first
 * callback, the built-in handling and the second callback in turn. The display functions share one
 * cached DisplayInfo, so what they return is as old as its last refresh.
 */
#include "hosts/window/winlib.h"

#include "hosts/window/window.h"
#include "support/mem.h"
#include "platform/loader.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Library-wide state, one per process; touched by the thread that runs the windows, and by other
// threads only under the library lock.
char** argv_array = nullptr;
char** envp_array = nullptr;
int exit_code = 0;
DisplayInfo display{};
std::vector<DisplayMode> modes;
DisplayMode saved_mode{};
uint8_t saved_caps = 0, saved_num = 0, saved_scroll = 0;
uint8_t saved_cursor_shown = 1;
int32_t saved_ppi = 0;
std::recursive_mutex* library_lock = nullptr;

// Frees the strings up to the null entry, then the array, and clears the caller's pointer through
// the reference, so a second call does nothing.
void free_array(char**& array)
{
    if (!array)
        return;
    for (char** p = array; *p; ++p)
        free(*p);
    free(array);
    array = nullptr;
}

// A null-ended copy of `count` strings; null when memory runs out.
char** copy_array(const char* const* strings, size_t count)
{
    // The extra zeroed slot ends the array from the start: two strings take three slots, and
    // free_array can release a copy that is only partly filled.
    char** a = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    if (!a)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        // A null string becomes an empty one, since a null entry would end the array early.
        a[i] = mem_copy_text(strings[i] ? strings[i] : "");
        if (!a[i]) {
            free_array(a);
            return nullptr;
        }
    }
    return a;
}

DisplayMode current_mode()
{
    return DisplayMode{display.width, display.height, display.bits_per_pixel};
}

bool same_mode(const DisplayMode& a, const DisplayMode& b)
{
    return a.width == b.width && a.height == b.height && a.bits_per_pixel == b.bits_per_pixel;
}

} // namespace

int winlib_init(int argc, char** argv, char** envp)
{
    // The lock is made first; the failure exits below undo what was started in reverse order and
    // drop it last.
    winlib_mutex_create();
    if (!shell_open()) {
        winlib_mutex_destroy();
        return 0;
    }
    window_reset_ids();
    exit_code = 0;

    // argv[0] is the program's absolute path; the other arguments are the caller's, as given.
    std::vector<const char*> args;
    std::string self = loader_self_path();
    if (self.empty() && argc > 0 && argv[0])
        self = argv[0];
    // args holds pointers only, so self must stay unchanged until copy_array has copied its text.
    args.push_back(self.c_str());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    argv_array = copy_array(args.data(), args.size());

    // A null envp counts as zero strings and still yields an array holding just the null entry, so
    // a null result below can only mean that memory ran out.
    size_t envc = 0;
    while (envp && envp[envc])
        ++envc;
    envp_array = copy_array(envp, envc);
    if (!argv_array || !envp_array) {
        free_array(argv_array);
        free_array(envp_array);
        shell_close();
        winlib_mutex_destroy();
        return 0;
    }

    display_info_refresh();
    // The saved values must be taken after the refresh, as they are copied from the cached display
    // data.
    saved_mode = current_mode();
    saved_caps = display.caps_lock;
    saved_num = display.num_lock;
    saved_scroll = display.scroll_lock;
    saved_cursor_shown = display.cursor_shown;
    saved_ppi = display.pixels_per_inch_y;

    shell_class_register(winlib_class_name, winlib_window_proc);
    return 1;
}

void winlib_shutdown()
{
    display_mode_restore();
    modes.clear();
    cursor_visibility_sync();
    winlib_idle();
    // Windows go before their class is unregistered and the shell closed, and the lock goes last
    // because the window procedure takes it for every message.
    window_destroy_all();
    free_array(argv_array);
    free_array(envp_array);
    shell_class_unregister(winlib_class_name);
    shell_close();
    winlib_mutex_destroy();
}

char** winlib_argv()
{
    return argv_array;
}

char** winlib_envp()
{
    return envp_array;
}

int winlib_exit_code()
{
    return exit_code;
}

void winlib_set_exit_code(int code)
{
    exit_code = code;
}

void winlib_idle() {}

void winlib_mutex_create()
{
    // An existing mutex is kept, so a second call cannot replace one that a thread is holding.
    if (!library_lock)
        library_lock = new std::recursive_mutex;
}

void winlib_mutex_lock()
{
    // Without a mutex, before start-up or after shutdown, locking does nothing.
    if (library_lock)
        library_lock->lock();
}

void winlib_mutex_unlock()
{
    if (library_lock)
        library_lock->unlock();
}

void winlib_mutex_destroy()
{
    delete library_lock;
    library_lock = nullptr;
}

namespace {

// Holds the library lock for one call of the window procedure.
struct LibraryLock {
    LibraryLock() { winlib_mutex_lock(); }
    // Releasing in the destructor covers each of the window procedure's many returns.
    ~LibraryLock() { winlib_mutex_unlock(); }
};

// Goes through int16_t to keep the sign, as mouse coordinates can be negative: 0xFFF6 gives -10,
// not 65526.
int32_t low_word(intptr_t v)
{
    return int16_t(uint16_t(uintptr_t(v) & 0xFFFF));
}

int32_t high_word(intptr_t v)
{
    return int16_t(uint16_t((uintptr_t(v) >> 16) & 0xFFFF));
}

} // namespace

intptr_t winlib_window_proc(ShellWindow handle, uint32_t message, uintptr_t wparam,
                            intptr_t lparam)
{
    LibraryLock held;
    // Callbacks do not see WM_CREATE; it goes to default processing before any record is looked
    // up.
    if (message == WM_CREATE)
        return shell_default_proc(handle, message, wparam, lparam);
    WindowRecord* w = window_from_hwnd(handle);
    if (!w || w->kind != WINDOW_KIND_PLAIN)
        return shell_default_proc(handle, message, wparam, lparam);
    // The input state may be null; each use below tests for that, and the window still gets the
    // remaining handling.
    WindowInputState* in = w->input;

    if (in && in->callback) {
        int r = in->callback(w, message, wparam, lparam);
        if (r == 1)
            return 0;
        if (r == 2)
            return shell_default_proc(handle, message, wparam, lparam);
    }

    switch (message) {
    case WM_DESTROY:
    case WM_CLOSE:
        // Neither the second callback nor default processing sees these two, so WM_CLOSE alone
        // does not destroy the window.
        return 0;
    case WM_MOVE:
    case WM_SIZE:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_NCHITTEST:
    case WM_MOVING:
        return shell_default_proc(handle, message, wparam, lparam);
    case WM_ERASEBKGND:
        // Reports the background as erased, so default processing does not paint over it.
        return 1;
    case WM_SETCURSOR:
        return ShellWindow(wparam) == handle ? 1 : 0;
    case WM_ACTIVATE:
        // Activated, or deactivated in favour of a window that is not the library's.
        if ((wparam & 0xFFFF) != WA_INACTIVE || !window_from_hwnd(ShellWindow(lparam))) {
            display_mode_restore();
            cursor_visibility_sync();
            winlib_idle();
        }
        break;
    case WM_SETFOCUS:
        window_focus_changed(w);
        break;
    case WM_PAINT:
        if (in)
            ++in->paint_count;
        break;
    case WM_KEYDOWN:
        if (in) {
            // The mask keeps the index within the 256 entries, while last_key keeps the value
            // whole. Auto-repeat of a held key raises key_down_count each time.
            in->keys_down[wparam & 0xFF] = 1;
            ++in->key_down_count;
            in->last_key = int32_t(wparam);
        }
        break;
    case WM_KEYUP:
        if (in)
            in->keys_down[wparam & 0xFF] = 0;
        break;
    case WM_MOUSEMOVE:
        if (in) {
            in->mouse_x = low_word(lparam);
            in->mouse_y = high_word(lparam);
        }
        break;
    case WM_LBUTTONDOWN:
        if (in)
            in->left_down = 1;
        break;
    case WM_LBUTTONUP:
        // A click needs a press seen by this window first; a release after a press made elsewhere
        // is not counted.
        if (in && in->left_down) {
            in->left_down = 0;
            ++in->left_clicks;
        }
        break;
    case WM_RBUTTONDOWN:
        if (in)
            in->right_down = 1;
        break;
    case WM_RBUTTONUP:
        if (in && in->right_down) {
            in->right_down = 0;
            ++in->right_clicks;
        }
        break;
    default:
        break;
    }

    if (in && in->second_callback)
        return in->second_callback(w, message, wparam, lparam) ? 0
                                                                : shell_default_proc(handle, message,
                                                                                     wparam, lparam);
    return shell_default_proc(handle, message, wparam, lparam);
}

// --- Display and cursor ------------------------------------------------------------------------

const DisplayInfo& display_info()
{
    return display;
}

void display_info_refresh()
{
    ShellDisplay d{};
    // When the read fails, the values of the previous refresh stay in place.
    if (shell_display_info(&d)) {
        display.width = d.width;
        display.height = d.height;
        display.bits_per_pixel = d.bits_per_pixel;
        display.pixels_per_inch_y = d.pixels_per_inch_y;
        display.work_area = d.work_area;
        display.caps_lock = d.caps_lock;
        display.num_lock = d.num_lock;
        display.scroll_lock = d.scroll_lock;
    }
    cursor_pos_refresh();
    if (modes.empty())
        modes.push_back(current_mode());
}

const std::vector<DisplayMode>& display_modes()
{
    return modes;
}

int display_mode_set(size_t index)
{
    // The list holds at most one mode, so 0 is the only index that can pass.
    if (index >= modes.size())
        return 0;
    display_info_refresh();
    return 1;
}

void display_mode_restore()
{
    DisplayMode now = current_mode();
    if (!same_mode(now, saved_mode))
        saved_mode = now;
}

DisplayMode display_saved_mode()
{
    return saved_mode;
}

void cursor_pos_refresh()
{
    int32_t x = 0, y = 0;
    shell_cursor_pos(&x, &y);
    display.cursor_x = x;
    display.cursor_y = y;
    display.cursor_shown = shell_cursor_count() >= 0 ? 1 : 0;
}

void cursor_visibility_sync()
{
    cursor_pos_refresh();
    if (display.cursor_shown == saved_cursor_shown)
        return;
    // The display count is bounded by the program's own requests; the loop ends well before.
    for (int i = 0; i < 10000; ++i) {
        int count = shell_cursor_show(saved_cursor_shown);
        // Stops at the first count on the wanted side of zero: 0 or more for shown, -1 or less for
        // hidden.
        if ((count >= 0) == (saved_cursor_shown != 0))
            break;
    }
    cursor_pos_refresh();
}
