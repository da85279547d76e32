#pragma once
// Notification-area icons with numbered states, each state with its own image, tip and duration.
#include "hosts/window/window.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t TRAY_TIP_MAX = 63; // longer tips are cut to their first 63 characters

struct TrayIcon {
    WindowRecord* owner = nullptr;
    int32_t id = 0;
    uint32_t callback_message = 0;
    std::vector<ShellImage> icons;  // one per state; not owned
    int32_t state_count = 0;
    int32_t current = 0;
    std::vector<int32_t> durations; // milliseconds per state, 0 none
    int32_t expiry = 0;             // clock milliseconds at which the state's duration ends
    std::vector<std::string> tips;  // one per state
    uint8_t shown = 0;
};

// Resets the icon id counter and registers the "TaskbarCreated" message.
void tray_init();
// The number of the "TaskbarCreated" message (0 before tray_init).
uint32_t tray_taskbar_message();
// A hidden icon without states for the window; its messages come as callback_message.
// Null for a null window or no memory.
TrayIcon* tray_icon_create(WindowRecord* window, uint32_t callback_message);
// Appends a state while the icon is hidden. 1, or 0 when shown or null.
int tray_icon_add_state(TrayIcon* icon, ShellImage image, int32_t duration, const char* tip);
// Shows a hidden icon that has states, in its current state.
void tray_icon_show(TrayIcon* icon);
// Makes state `index` current; an index beyond the states is ignored.
void tray_icon_set_state(TrayIcon* icon, int32_t index);
// Removes the icon from the notification area; its current state becomes 0.
void tray_icon_hide(TrayIcon* icon);
// Hides a shown icon and frees it.
void tray_icon_destroy(TrayIcon* icon);
// Does nothing.
void tray_shutdown();
