#pragma once
// The tray host: runs a library program in a thread of its own process, copies what the program
// prints into a status file in the current directory, shows a notification-area icon with a
// right-button menu, and stops the program when the user chooses Quit (or the host is told to
// close: WM_CLOSE, message 0x401, SIGINT, SIGTERM, SIGHUP).
//
// It is built once per library program; the build defines GUIHOST_CGI to 1 for the CGI module's
// host (cgirunnergui) and to 0 for the core's (ZarnevoGUI).
#include "hosts/window/window.h"
#include "platform/shell.h"

#include <cstddef>
#include <cstdint>

// What differs between the builds of the tray host.
struct GuiHostBuild {
    const char* library;     // the library program, in the host's own folder
    const char* status_file; // in the current directory
    const char* tip_running;
    const char* tip_stopped;
    int32_t icon_running; // icon resources
    int32_t icon_stopped;
    uint32_t quit_command;
    const ShellMenuItem* menu; // menu resource 1
    size_t menu_items;
};

constexpr uint32_t GUIHOST_STATUS_COMMAND = 101; // Status, and Tip Of The Day
constexpr uint32_t GUIHOST_CLOSE_MESSAGE = WM_USER + 1;
constexpr uint32_t GUIHOST_TRAY_MESSAGE = WM_USER + 2;

// The constants of this build.
const GuiHostBuild& guihost_build();

// The program. Returns the exit code kept from WM_QUIT (0 when the program ended by itself),
// or 1 when the status file cannot be opened or the library cannot be bound.
int guihost_main(int argc, char** argv, char** envp);

// The hidden window's message callback (1 handled, 2 default processing).
int guihost_window_callback(WindowRecord* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam);
