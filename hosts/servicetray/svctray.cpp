/*
 * Puts an icon for one service in the notification area, with a menu to start it, stop it or open
 * its output file. The main function opens a query handle, creates a window and the icon, and then
 * alternates between pumping messages and querying the service. The window callback turns a right
 * click into the menu and a chosen entry into an action. A start or stop does not touch the icon
 * itself: the change shows when a later query finds the new state.
 */
#include "hosts/servicetray/svctray.h"

#include "hosts/window/icon.h"
#include "hosts/window/tray.h"
#include "hosts/window/winlib.h"
#include "platform/clock.h"
#include "platform/services.h"

#include <string>

#ifndef SVCTRAY_CGI
#error "SVCTRAY_CGI must be defined to 0 or 1"
#endif

namespace {

// "Status" and "Tip Of The Day" carry the same command, so both open the service's output file.
constexpr ShellMenuItem core_running_menu[] = {
    {"&Status", SVCTRAY_STATUS_COMMAND},
    {"&Tip Of The Day", SVCTRAY_STATUS_COMMAND},
    {nullptr, 0},
    {"St&op Service", SVCTRAY_STOP_COMMAND},
    {nullptr, 0},
    {"&Quit", SVCTRAY_QUIT_COMMAND},
};
constexpr ShellMenuItem core_stopped_menu[] = {
    {"&Status", SVCTRAY_STATUS_COMMAND},
    {"&Tip Of The Day", SVCTRAY_STATUS_COMMAND},
    {nullptr, 0},
    {"St&art Service", SVCTRAY_START_COMMAND},
    {nullptr, 0},
    {"&Quit", SVCTRAY_QUIT_COMMAND},
};
constexpr ShellMenuItem cgi_running_menu[] = {
    {"&Status", SVCTRAY_STATUS_COMMAND},
    {nullptr, 0},
    {"S&top Service", SVCTRAY_STOP_COMMAND},
    {"&Quit", SVCTRAY_QUIT_COMMAND},
};
constexpr ShellMenuItem cgi_stopped_menu[] = {
    {"&Status", SVCTRAY_STATUS_COMMAND},
    {nullptr, 0},
    {"S&tart Service", SVCTRAY_START_COMMAND},
    {"&Quit", SVCTRAY_QUIT_COMMAND},
};

// Takes the number of entries from the array's type, null entries included, so the build records
// below stay right when a menu changes: 6 for the core menus, 4 for the CGI ones.
template <size_t N>
constexpr size_t count(const ShellMenuItem (&)[N])
{
    return N;
}

// The service name and the output file name have to match those in hosts/service/svchost.cpp, or
// the controller looks for the wrong service or file.
constexpr SvcTrayBuild core_build = {
    "Zarnevo",
    "zarnevosvc.txt",
    "Zarnevo Web Server (Running)",
    "Zarnevo Web Server (Stopped)",
    core_running_menu,
    count(core_running_menu),
    core_stopped_menu,
    count(core_stopped_menu),
};
constexpr SvcTrayBuild cgi_build = {
    "ZarnevoCgiRunner",
    "cgirunnersvc.txt",
    "CGI Remote Module (Running)",
    "CGI Remote Module (Stopped)",
    cgi_running_menu,
    count(cgi_running_menu),
    cgi_stopped_menu,
    count(cgi_stopped_menu),
};

constexpr int32_t ICON_RUNNING = 11; // icon resources
constexpr int32_t ICON_STOPPED = 12;
constexpr uint32_t QUERY_TURNS = 5; // one query every fifth 100 ms turn

// The controller's state: used by its only thread.
ServiceManager* manager = nullptr;
Service* service = nullptr; // opened for status queries, held for the whole run
std::string output_path;    // the service's output file
bool running = true;        // the last known state was running
TrayIcon* icon = nullptr;

// Queries the service and shows what it found.
void update()
{
    ServiceStatus status{};
    bool known = services_query(service, &status) != 0;
    if (known && status.current_state == SERVICE_RUNNING) {
        // The icon is set only when the state changes, not on every query that finds the service
        // running.
        if (!running) {
            running = true;
            tray_icon_set_state(icon, 0);
        }
    } else if (!known || running) {
        // Pending and paused services count as stopped; a failed query shows stopped each time.
        running = false;
        tray_icon_set_state(icon, 1);
    }
}

// Starts or stops the service with handles of its own; failures are silent.
void command_service(uint32_t command)
{
    // The handle held for queries was opened without start or stop rights. Asking for them only
    // here lets a user who lacks them still see the status.
    ServiceManager* m = services_open_manager(SC_MANAGER_CONNECT);
    if (!m)
        return;
    bool start = command == SVCTRAY_START_COMMAND;
    if (Service* s = services_open(m, svctray_build().service, start ? SERVICE_START : SERVICE_STOP)) {
        ServiceStatus status{};
        // Neither call is followed by a wait, so the menu and icon keep the old state until
        // update() sees the new one.
        if (start)
            services_start(s);
        else
            services_control(s, SERVICE_CONTROL_STOP, &status);
        services_close(s);
    }
    services_close_manager(m);
}

void open_menu(WindowRecord* window)
{
    const SvcTrayBuild& b = svctray_build();
    int32_t x = 0, y = 0;
    shell_cursor_pos(&x, &y);
    // A popup menu opened from a notification icon does not close on a click elsewhere unless its
    // window is in the foreground; the empty message posted after the menu belongs to the same
    // well-known Win32 arrangement.
    shell_set_foreground(window->handle);
    // The choice rests on the last query, so the menu can lag behind the service by about half a
    // second.
    if (running)
        shell_menu_popup(window->handle, b.menu_running, b.menu_running_items, x, y);
    else
        shell_menu_popup(window->handle, b.menu_stopped, b.menu_stopped_items, x, y);
    shell_post(window->handle, WM_NULL, 0, 0);
}

// The output file lies in the folder of the service's program.
std::string service_output_path(Service* s)
{
    ServiceConfig config;
    // Without a usable configuration the bare file name is returned, which is then relative to the
    // current folder.
    if (!services_query_config(s, &config) || config.program.empty())
        return svctray_build().output_file;
    const std::string& program = config.program[0];
    // Keeps everything up to the last slash: "/opt/z/ZarnevoSvc" gives "/opt/z/" plus the file
    // name. Without a slash, rfind returns npos, adding 1 wraps to 0, and the folder part is
    // empty.
    return program.substr(0, program.rfind('/') + 1) + svctray_build().output_file;
}

// Works after a partial opening too, and clearing the pointers makes a second call harmless. The
// service is closed before the manager it came from.
void close_handles()
{
    if (service)
        services_close(service);
    if (manager)
        services_close_manager(manager);
    service = nullptr;
    manager = nullptr;
}

} // namespace

const SvcTrayBuild& svctray_build()
{
    return SVCTRAY_CGI ? cgi_build : core_build;
}

// Returns 1 for messages dealt with here and 2 for all others.
int svctray_window_callback(WindowRecord* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam)
{
    if (message == WM_CLOSE || message == SVCTRAY_CLOSE_MESSAGE) {
        shell_post_quit(0);
        return 1;
    }
    if (message == WM_COMMAND) {
        // The command number is in the low 16 bits of wparam; the high bits carry other data and
        // must not take part in the comparison.
        uint32_t command = uint32_t(wparam & 0xFFFF);
        switch (command) {
        case SVCTRAY_STATUS_COMMAND:
            shell_open_file(output_path.c_str());
            return 1;
        case SVCTRAY_START_COMMAND:
        case SVCTRAY_STOP_COMMAND:
            command_service(command);
            return 1;
        case SVCTRAY_QUIT_COMMAND:
            shell_post_quit(0);
            return 1;
        default:
            return 2;
        }
    }
    if (message == SVCTRAY_TRAY_MESSAGE) {
        // For messages from the icon, lparam holds the mouse event. Only the release of the right
        // button opens the menu.
        if (uint32_t(lparam) != WM_RBUTTONUP)
            return 2;
        open_menu(window);
        return 1;
    }
    if (message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
        message == WM_RBUTTONDOWN || message == WM_RBUTTONUP)
        return 1;
    // This number is known only at run time, so it is compared here. The check for 0 keeps the
    // WM_NULL that open_menu posts, which is message 0, from matching when no number is available.
    if (message != 0 && message == tray_taskbar_message()) {
        // The notification area was restarted: show the icon again in the state last known.
        tray_icon_hide(icon);
        tray_icon_show(icon);
        tray_icon_set_state(icon, running ? 0 : 1);
        return 1;
    }
    return 2;
}

int svctray_main(int argc, char** argv, char** envp)
{
    const SvcTrayBuild& b = svctray_build();
    if (!winlib_init(argc, argv, envp))
        return 1;
    manager = services_open_manager(SC_MANAGER_CONNECT);
    if (manager)
        service = services_open(manager, b.service, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    // Also true when the manager could not be opened, as `service` is then still null.
    if (!service) {
        close_handles();
        winlib_shutdown();
        return 1;
    }
    output_path = service_output_path(service);

    // update() leaves the icon alone when it finds the service running, so this starting value has
    // to agree with an icon that begins in state 0.
    running = true;
    // The window has no size; it serves to receive the icon's and the menu's messages.
    WindowRecord* window =
        window_create(nullptr, 10, 10, 0, 0, WINDOW_TOP, svctray_window_callback, nullptr);
    tray_init();
    icon = tray_icon_create(window, SVCTRAY_TRAY_MESSAGE);
    if (!icon) {
        close_handles();
        winlib_shutdown();
        return 1;
    }
    // The order of these two calls matters: update() and the callback use 0 for running and 1 for
    // stopped.
    tray_icon_add_state(icon, icon_load(ICON_RUNNING), 0, b.tip_running);
    tray_icon_add_state(icon, icon_load(ICON_STOPPED), 0, b.tip_stopped);
    tray_icon_show(icon);
    // Corrects the icon at once instead of after the first five turns, about 500 ms later.
    update();

    // One message per turn, a turn every 100 ms, a query every fifth turn.
    for (uint32_t turn = 1; window_pump_message(window, 1); ++turn) {
        clock_sleep_ms(100);
        if (turn % QUERY_TURNS == 0)
            update();
    }

    // The icon is removed before the tray support and the window it was created with.
    tray_icon_hide(icon);
    tray_icon_destroy(icon);
    icon = nullptr;
    tray_shutdown();
    window_destroy_tree(window);
    // The exit code is fetched while the window library is still up, before winlib_shutdown.
    int code = winlib_exit_code();
    winlib_shutdown();
    close_handles();
    return code;
}
