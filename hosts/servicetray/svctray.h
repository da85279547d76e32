#pragma once
// The service tray controller: a notification-area icon for an installed service. It shows
// whether the service runs (queried every half second), starts and stops it from its right-button
// menu, and opens the service's output file, which lies in the service's program folder. It talks
// to the service only through the service manager, by service name.
//
// It is built once per service; the build defines SVCTRAY_CGI to 1 for the CGI module's service
// (cgirunnersvcgui) and to 0 for the core's (ZarnevoSvcGUI).
#include "hosts/window/window.h"
#include "platform/shell.h"

#include <cstddef>
#include <cstdint>

// What differs between the builds of the service tray controller.
struct SvcTrayBuild {
    const char* service;
    const char* output_file; // the service's, in the service's program folder
    const char* tip_running;
    const char* tip_stopped;
    const ShellMenuItem* menu_running; // menu resource 2
    size_t menu_running_items;
    const ShellMenuItem* menu_stopped; // menu resource 3
    size_t menu_stopped_items;
};

constexpr uint32_t SVCTRAY_STATUS_COMMAND = 101; // Status, and Tip Of The Day
constexpr uint32_t SVCTRAY_START_COMMAND = 102;
constexpr uint32_t SVCTRAY_STOP_COMMAND = 103;
constexpr uint32_t SVCTRAY_QUIT_COMMAND = 104;
constexpr uint32_t SVCTRAY_CLOSE_MESSAGE = WM_USER + 1;
constexpr uint32_t SVCTRAY_TRAY_MESSAGE = WM_USER + 2;

// The constants of this build.
const SvcTrayBuild& svctray_build();

// The program. Returns the exit code kept from WM_QUIT, or 1 at once (nothing shown) when the
// service manager or the service cannot be opened.
int svctray_main(int argc, char** argv, char** envp);

// The hidden window's message callback (1 handled, 2 default processing).
int svctray_window_callback(WindowRecord* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam);
