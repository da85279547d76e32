/*
 * Runs a library program beside a hidden window and a tray icon until the program ends or a quit
 * is asked for. guihost_main polls: each turn sleeps, copies output to the status file, asks for
 * the program's status and pumps at most one window message. The callback never touches the
 * program; to close, it posts a quit, which makes the pump return 0 and so starts the stop phase.
 * The callback and the main loop share the file-level icon.
 */
#include "hosts/tray/guihost.h"

#include "hosts/binding/execdll_host.h"
#include "hosts/window/icon.h"
#include "hosts/window/tray.h"
#include "hosts/window/winlib.h"
#include "platform/clock.h"

#include <cstdio>
#include <string>

#ifndef GUIHOST_CGI
#error "GUIHOST_CGI must be defined to 0 or 1"
#endif

namespace {

constexpr ShellMenuItem core_menu[] = {
    {"&Status", GUIHOST_STATUS_COMMAND},
    {"&Tip Of The Day", GUIHOST_STATUS_COMMAND},
    {nullptr, 0},
    {"&Quit", 102},
};

constexpr ShellMenuItem cgi_menu[] = {
    {"&Status", GUIHOST_STATUS_COMMAND},
    {nullptr, 0},
    {"&Quit", 104},
};

// The fields are positional. The quit command, 102 here, must equal the number of Quit in
// core_menu, or the callback would leave that choice to default processing.
constexpr GuiHostBuild core_build = {
    "Zarnevo.so", "zarnevogui.txt", "Zarnevo Web Server (Running)", "Zarnevo Web Server (Stopped)",
    3,            4,                102,                            core_menu,
    sizeof core_menu / sizeof core_menu[0],
};

constexpr GuiHostBuild cgi_build = {
    "cgirunner.so", "cgirunnergui.txt", "CGI Remote Module (Running)", "CGI Remote Module (Stopped)",
    11,             12,                 104,                           cgi_menu,
    sizeof cgi_menu / sizeof cgi_menu[0],
};

// The host's state: one program, one window, one icon; used by the host's only thread.
FILE* status = nullptr;
// At file level because guihost_window_callback needs it to restore the icon; null until
// guihost_main creates it.
TrayIcon* icon = nullptr;

void open_menu(WindowRecord* window)
{
    const GuiHostBuild& b = guihost_build();
    int32_t x = 0, y = 0;
    shell_cursor_pos(&x, &y);
    // On Windows a tray menu closes on a click elsewhere only if its window was brought to the
    // foreground first; the WM_NULL posted afterwards completes that switch.
    shell_set_foreground(window->handle);
    shell_menu_popup(window->handle, b.menu, b.menu_items, x, y);
    shell_post(window->handle, WM_NULL, 0, 0);
}

} // namespace

const GuiHostBuild& guihost_build()
{
    return GUIHOST_CGI ? cgi_build : core_build;
}

int guihost_window_callback(WindowRecord* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam)
{
    const GuiHostBuild& b = guihost_build();
    if (message == WM_COMMAND) {
        // The command number is the low word: 0x00010065 gives 0x65, which is 101, Status.
        uint32_t command = uint32_t(wparam & 0xFFFF);
        if (command == GUIHOST_STATUS_COMMAND) {
            shell_open_file(b.status_file);
            return 1;
        }
        if (command == b.quit_command) {
            shell_post_quit(0);
            return 1;
        }
        return 2;
    }
    if (message == WM_CLOSE || message == GUIHOST_CLOSE_MESSAGE) {
        shell_post_quit(0);
        return 1;
    }
    if (message == GUIHOST_TRAY_MESSAGE) {
        // For the icon's own message, lparam carries the mouse message.
        if (uint32_t(lparam) != WM_RBUTTONUP)
            return 2;
        open_menu(window);
        return 1;
    }
    if (message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
        message == WM_RBUTTONDOWN || message == WM_RBUTTONUP)
        return 1;
    // The number is 0 until tray_init, which runs after the window is created, so without the test
    // for 0 an early WM_NULL would pass for a restart.
    if (message != 0 && message == tray_taskbar_message()) {
        // The notification area was restarted: show the icon again.
        tray_icon_hide(icon);
        // tray_icon_show ignores an icon marked as shown, so the hide must come first; it also
        // puts the icon back in state 0, running.
        tray_icon_show(icon);
        return 1;
    }
    return 2;
}

int guihost_main(int argc, char** argv, char** envp)
{
    const GuiHostBuild& b = guihost_build();
    status = fopen(b.status_file, "w");
    if (!status)
        return 1;
    ExecDLLTable* table = execdll_host_load(b.library);
    if (!table) {
        fprintf(status, "Error loading '%s' or one of its functions.\n", b.library);
        fflush(status);
        fclose(status);
        return 1;
    }
    if (!winlib_init(argc, argv, envp)) {
        execdll_host_unload(table);
        fclose(status);
        return 1;
    }
    ExecDLLStruct* run = execdll_host_start(table, winlib_argv(), winlib_envp());
    if (!run) {
        execdll_host_unload(table);
        winlib_shutdown();
        fclose(status);
        return 1;
    }

    WindowRecord* window =
        window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, guihost_window_callback, nullptr);
    tray_init();
    // A null window gives a null icon, which the tray calls ignore; the loop below then runs until
    // the program ends by itself.
    icon = tray_icon_create(window, GUIHOST_TRAY_MESSAGE);
    // The order of these two calls fixes the state numbers: 0 is running, 1 is stopped.
    tray_icon_add_state(icon, icon_load(b.icon_running), 0, b.tip_running);
    tray_icon_add_state(icon, icon_load(b.icon_stopped), 0, b.tip_stopped);
    tray_icon_show(icon);

    // Running: output reaches the status file within about 100 ms; one message per turn.
    do {
        clock_sleep_ms(100);
        execdll_host_drain_file(table, run, status);
    } while (table->retrieve_status(run) != 0 && (!window || window_pump_message(window, 1)));

    // Stopping: two keys back to back (harmless to a program that has ended), then wait for the
    // program's end without pumping messages.
    execdll_host_push_stop(table, run);
    tray_icon_set_state(icon, 1);
    do {
        clock_sleep_ms(250);
        execdll_host_drain_file(table, run, status);
    } while (table->retrieve_status(run) != 0);
    // The loop drains before it asks for the status, so output printed between its last drain and
    // the program's end is fetched here.
    execdll_host_drain_file(table, run, status);

    // Must precede the unload, because the function is reached through the library's table.
    table->destroy_struct(run);
    execdll_host_unload(table);
    // The icon goes before its window, because the removal reads the window's handle.
    tray_icon_hide(icon);
    tray_icon_destroy(icon);
    icon = nullptr;
    tray_shutdown();
    window_destroy_tree(window);
    int code = winlib_exit_code();
    winlib_shutdown();
    fclose(status);
    status = nullptr;
    return code;
}
