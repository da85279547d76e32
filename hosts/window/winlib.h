#pragma once
// Start-up and end of the window library shared by the desktop host programs: the program's
// argument and environment arrays, the display information, the library lock and the window
// class whose procedure serves every window of the library.
#include "platform/shell.h"

#include <cstdint>
#include <vector>

// The name of the library's window class.
constexpr const char* winlib_class_name = "TamberlynWorks";

struct DisplayMode {
    int32_t width;
    int32_t height;
    int32_t bits_per_pixel;
};

// What the library knows of the display, refreshed by display_info_refresh.
struct DisplayInfo {
    int32_t width;
    int32_t height;
    int32_t bits_per_pixel;
    int32_t pixels_per_inch_y;
    ShellRect work_area;
    uint8_t caps_lock;
    uint8_t num_lock;
    uint8_t scroll_lock;
    int32_t cursor_x;
    int32_t cursor_y;
    uint8_t cursor_shown;
};

// Starts the library from the program's arguments: opens the shell, resets the window id
// counter, builds the argument array (argv[0] the program's absolute path, the others as given)
// and a copy of the environment, reads the display and saves its mode, toggles, cursor flag and
// resolution, and registers the window class. Returns 1, or 0 when the shell cannot be opened or
// memory runs out (nothing is left started then).
int winlib_init(int argc, char** argv, char** envp);
// Restores the display mode and cursor, destroys every top-level window with everything below
// it, frees the arrays and the lock, and closes the shell.
void winlib_shutdown();

// The arrays winlib_init built, each ended by a null entry; null before winlib_init.
char** winlib_argv();
char** winlib_envp();
// The exit code kept from the last WM_QUIT the pump took (0 when none).
int winlib_exit_code();
void winlib_set_exit_code(int code);
// Does nothing: the place where a program's idle work would go.
void winlib_idle();

// The class's window procedure: takes the library lock for the whole call.
intptr_t winlib_window_proc(ShellWindow handle, uint32_t message, uintptr_t wparam,
                            intptr_t lparam);

// The library lock: recursive, so a nested message on the owning thread may enter it again.
void winlib_mutex_create();
void winlib_mutex_lock();
void winlib_mutex_unlock();
void winlib_mutex_destroy();

// Display and cursor.
const DisplayInfo& display_info();
// Reads the screen size, depth and resolution, the work area, the keyboard toggles and the cursor
// position; on its first call also lists the display modes.
void display_info_refresh();
const std::vector<DisplayMode>& display_modes();
// Switches to listed mode `index` and refreshes the display information. The modes listed are the
// display's current one, so a switch changes nothing on the screen. 1, or 0 for a bad index.
int display_mode_set(size_t index);
// Makes the current mode the saved one when they differ; the display is not switched.
void display_mode_restore();
// The mode saved at start (or by the last display_mode_restore).
DisplayMode display_saved_mode();
void cursor_pos_refresh();
// Shows or hides the cursor until its shown state is the one saved at start.
void cursor_visibility_sync();
