/*
 * Keeps an icon's states in parallel vectors and passes the current one to the shell. Showing,
 * switching and hiding all go through notify, which builds the shell's record afresh from the
 * TrayIcon. tray_init must run before the first icon is created, since it restarts the ids, and
 * states must be added before the icon is shown.
 */
#include "hosts/window/tray.h"

#include "platform/clock.h"

namespace {

int32_t next_tray_id = 0;
uint32_t taskbar_message = 0;

void compute_expiry(TrayIcon* icon)
{
    // The caller makes sure that current names an existing state; there is no check here.
    int32_t d = icon->durations[size_t(icon->current)];
    // The sum is unsigned so that it wraps without signed overflow: 2147483600 + 100 is stored as
    // -2147483596.
    icon->expiry = d > 0 ? int32_t(uint32_t(clock_ms()) + uint32_t(d)) : 0;
}

int notify(TrayIcon* icon, ShellTrayOp op)
{
    ShellTrayIcon n{};
    n.window = icon->owner ? icon->owner->handle : 0;
    n.id = uint32_t(icon->id);
    n.callback_message = icon->callback_message;
    // An icon without states is sent with no image and no tip.
    if (icon->current >= 0 && icon->current < icon->state_count) {
        n.image = icon->icons[size_t(icon->current)];
        n.tip = icon->tips[size_t(icon->current)].c_str();
    }
    return shell_tray_notify(op, &n);
}

} // namespace

void tray_init()
{
    next_tray_id = 0;
    taskbar_message = shell_register_message("TaskbarCreated");
}

uint32_t tray_taskbar_message()
{
    return taskbar_message;
}

TrayIcon* tray_icon_create(WindowRecord* window, uint32_t callback_message)
{
    if (!window)
        return nullptr;
    auto* icon = new TrayIcon;
    icon->owner = window;
    icon->id = next_tray_id++;
    icon->callback_message = callback_message;
    return icon;
}

int tray_icon_add_state(TrayIcon* icon, ShellImage image, int32_t duration, const char* tip)
{
    if (!icon || icon->shown)
        return 0;
    std::string t = tip ? tip : "";
    if (t.size() > TRAY_TIP_MAX)
        t.resize(TRAY_TIP_MAX);
    // The three vectors and state_count must grow together, because one index serves them all.
    icon->icons.push_back(image);
    icon->durations.push_back(duration);
    icon->tips.push_back(std::move(t));
    ++icon->state_count;
    return 1;
}

void tray_icon_show(TrayIcon* icon)
{
    if (!icon || icon->shown || icon->state_count < 1)
        return;
    compute_expiry(icon);
    icon->shown = 1;
    notify(icon, ShellTrayOp::add);
}

void tray_icon_set_state(TrayIcon* icon, int32_t index)
{
    if (!icon || index < 0 || index >= icon->state_count)
        return;
    // Set first, because both calls below read the current state.
    icon->current = index;
    compute_expiry(icon);
    notify(icon, ShellTrayOp::modify);
}

void tray_icon_hide(TrayIcon* icon)
{
    if (!icon)
        return;
    // Sent before the resets and without a test of shown, so hiding twice sends two removals.
    notify(icon, ShellTrayOp::remove);
    icon->shown = 0;
    icon->current = 0;
    icon->expiry = 0;
}

void tray_icon_destroy(TrayIcon* icon)
{
    if (!icon)
        return;
    if (icon->shown)
        tray_icon_hide(icon);
    delete icon;
}

void tray_shutdown() {}
