/*
 * Keeps a record for each shell window and ties the two together by handle. A top-level window
 * heads a chain, linked through next, that holds all its descendants, while parent gives the
 * actual tree. window_create appends to the chain; lookup, focus and destruction walk it. Closing
 * ends the shell window but leaves the record linked; window_remove unlinks and frees it, after
 * window_destroy_tree has removed its children. The lists have no lock, so all this belongs to one
 * thread.
 */
#include "hosts/window/window.h"

#include "hosts/window/winlib.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The top-level windows and the window id counter; used by the thread that runs the windows.
std::vector<WindowRecord*> top_level;
// Also advanced by a creation that fails later, so ids can have gaps.
int32_t next_id = 0;

// The top-level window whose chain holds the window.
WindowRecord* chain_root(WindowRecord* w)
{
    while (w && w->parent)
        w = w->parent;
    return w;
}

} // namespace

const std::vector<WindowRecord*>& window_top_level_list()
{
    return top_level;
}

// Windows still open keep their ids, so a reset while some exist lets numbers repeat.
void window_reset_ids()
{
    next_id = 0;
}

WindowRecord* window_create(WindowRecord* parent, int32_t width, int32_t height, int32_t value1,
                            int32_t value2, uint8_t type, WindowCallback callback,
                            WindowCallback second_callback)
{
    // A child needs a parent both for its shell window and for the chain it joins.
    if (type == WINDOW_CHILD && !parent)
        return nullptr;
    auto* w = new WindowRecord;
    w->input = new WindowInputState;
    const DisplayInfo& d = display_info();
    w->id = next_id++;
    w->type = type;
    w->requested_width = width;
    w->requested_height = height;
    w->value1 = value1;
    w->value2 = value2;
    int32_t work_w = d.work_area.right - d.work_area.left;
    int32_t work_h = d.work_area.bottom - d.work_area.top;
    // An empty work area sets no limit. With one of 1920 x 1040, a 10 x 10 window keeps its size
    // and gets x = 960 - 5 = 955 and y = 520 - 5 = 515.
    w->width = work_w > 0 ? std::min(width, work_w) : width;
    w->height = work_h > 0 ? std::min(height, work_h) : height;
    w->x = (work_w / 2) - (w->width / 2);
    w->y = (work_h / 2) - (w->height / 2);
    w->input->callback = callback;
    w->input->second_callback = second_callback;
    w->input->caps_lock = d.caps_lock;
    w->input->num_lock = d.num_lock;
    w->input->scroll_lock = d.scroll_lock;

    ShellWindow parent_handle = type == WINDOW_CHILD ? parent->handle : 0;
    // A parent passed for any other type is dropped, so such a window always starts a chain of its
    // own.
    w->parent = type == WINDOW_CHILD ? parent : nullptr;
    w->handle = shell_window_create(winlib_class_name, parent_handle, w->x, w->y, w->width,
                                    w->height);
    // Nothing points at the record yet, so it can simply be deleted.
    if (w->handle == 0) {
        delete w->input;
        delete w;
        return nullptr;
    }
    if (type != WINDOW_CHILD) {
        top_level.push_back(w);
    } else {
        // Starting at the parent still reaches the end of the whole chain, so a window always
        // comes after its ancestors. Top T with children A and B, then C inside A, gives T, A, B,
        // C.
        WindowRecord* last = parent;
        while (last->next)
            last = last->next;
        last->next = w;
    }

    // Grow the window so that its client area has the size asked: half the difference on each
    // side, the odd pixel on the right or bottom.
    ShellRect outer{}, client{};
    if (shell_window_rect(w->handle, &outer) && shell_client_rect(w->handle, &client)) {
        // An outer size of 116 x 139 around a client area of 100 x 100 gives dw = 16 and dh = 39:
        // the window moves 8 left and 19 up, which leaves 20 of the added rows at the bottom. The
        // record keeps its old position and size.
        int32_t dw = (outer.right - outer.left) - (client.right - client.left);
        int32_t dh = (outer.bottom - outer.top) - (client.bottom - client.top);
        if (dw != 0 || dh != 0)
            shell_window_move(w->handle, w->x - dw / 2, w->y - dh / 2, w->width + dw,
                              w->height + dh, 0);
    }
    return w;
}

int window_pump_message(WindowRecord* window, int mode)
{
    // A result of 0 tells the caller to stop its loop: no usable window, a failed get, or WM_QUIT.
    // An empty queue in mode 1 counts as 1, go on.
    if (!window || window->type == WINDOW_CHILD)
        return 0;
    ShellMessage m{};
    if (mode == 1) {
        if (!shell_peek(&m, window->handle, 1))
            return 1;
    } else if (shell_get(&m, window->handle) < 0) {
        return 0;
    }
    if (m.message == WM_QUIT) {
        winlib_set_exit_code(int(intptr_t(m.wparam)));
        return 0;
    }
    shell_dispatch(&m);
    return 1;
}

WindowRecord* window_from_hwnd(ShellWindow handle)
{
    if (handle == 0)
        return nullptr;
    ShellWindow top = handle;
    // The limit ends the climb even if the parent links never reach a top.
    for (int depth = 0; depth < 1000; ++depth) {
        ShellWindow p = shell_window_parent(top);
        if (p == 0)
            break;
        top = p;
    }
    for (WindowRecord* t : top_level) {
        if (t->handle != top)
            continue;
        for (WindowRecord* w = t; w; w = w->next)
            if (w->handle == handle)
                return w;
        // The handle lies under one of our windows but has no record of its own.
        return nullptr;
    }
    return nullptr;
}

WindowRecord* window_top(WindowRecord* window)
{
    WindowRecord* w = window;
    // Unlike chain_root, this stops at a WINDOW_TOP_FRAME even if it has a parent.
    while (w && w->type != WINDOW_TOP_FRAME && w->parent)
        w = w->parent;
    return w;
}

WindowRecord* window_owner(WindowRecord* window)
{
    if (window && window->type == WINDOW_CHILD && window->parent)
        return window->parent;
    return window;
}

void window_close(WindowRecord* window)
{
    // A zero handle marks a closed window, so window_free and control_free can call this again
    // without effect.
    if (!window || window->handle == 0)
        return;
    if (window->type != WINDOW_CHILD) {
        // Looked up now, while the handle still has a place in the stacking order.
        ShellWindow below = shell_window_next(window->handle);
        if (below)
            shell_window_raise(below);
    }
    shell_window_show(window->handle, 0);
    shell_window_destroy(window->handle);
    window->handle = 0;
    window->title.clear();
    // The record owns these images, so one from icon_load must not be stored here: its cache would
    // go on handing out a destroyed image.
    shell_image_destroy(window->large_icon);
    shell_image_destroy(window->small_icon);
    window->large_icon = window->small_icon = 0;
    for (GdiItem& g : window->gdi_items)
        shell_image_destroy(g.object);
    window->gdi_items.clear();
}

int window_gdi_item_remove(WindowRecord* window, const char* name, int32_t key1, int32_t key2)
{
    if (!window || !name)
        return 0;
    auto& items = window->gdi_items;
    for (auto it = items.begin(); it != items.end(); ++it) {
        // Name and both keys must match; of several equal items only the first is removed. The
        // return follows the erase at once, as the iterator is no longer valid.
        if (it->name == name && it->key1 == key1 && it->key2 == key2) {
            shell_image_destroy(it->object);
            items.erase(it);
            return 1;
        }
    }
    return 0;
}

// Does not unlink the record; window_remove does that first.
void window_free(WindowRecord* window)
{
    if (!window)
        return;
    window_close(window);
    // A stock background is not the window's own and must survive it.
    if (window->input && !window->input->background_stock)
        shell_image_destroy(window->input->background);
    delete window->input;
    delete window;
}

void control_free(WindowRecord* window)
{
    if (!window)
        return;
    window_close(window);
    // For these kinds the control block must come from malloc, since free releases it.
    if (window->kind == 4 || window->kind == 5)
        free(window->control);
    delete window->input;
    delete window;
}

// Takes out one record only. Children would keep a parent pointer to freed memory, so they have to
// be removed before it.
void window_remove(WindowRecord* window)
{
    if (!window)
        return;
    auto top = std::find(top_level.begin(), top_level.end(), window);
    if (top != top_level.end()) {
        top_level.erase(top);
    } else {
        // The parent pointers still lead to the root, from which the predecessor is found; the
        // chain has no backward links.
        for (WindowRecord* w = chain_root(window); w; w = w->next) {
            if (w->next == window) {
                w->next = window->next;
                break;
            }
        }
    }
    // Nothing may keep pointing at the record once it is freed.
    for (WindowRecord* w = chain_root(window); w; w = w->next)
        if (w->focused_child == window)
            w->focused_child = nullptr;
    window->next = nullptr;
    if (window->kind == WINDOW_KIND_PLAIN)
        window_free(window);
    else
        control_free(window);
}

void window_destroy_tree(WindowRecord* window)
{
    if (!window)
        return;
    // The search starts over after each child, because the recursive call may free any later
    // record of the chain. In T, A, B, C with C inside A, destroying A removes C, then A, and
    // leaves T, B.
    for (;;) {
        WindowRecord* child = nullptr;
        for (WindowRecord* w = window->next; w; w = w->next) {
            if (w->parent == window) {
                child = w;
                break;
            }
        }
        if (!child)
            break;
        window_destroy_tree(child);
    }
    window_remove(window);
}

void window_destroy_all()
{
    // window_remove erases the entry from the list, which is what ends this loop.
    while (!top_level.empty())
        window_destroy_tree(top_level.back());
    top_level.clear();
    top_level.shrink_to_fit();
}

void window_focus_changed(WindowRecord* window)
{
    // A null window gives a null top, so the return below also covers that case.
    WindowRecord* top = window_top(window);
    if (!top)
        return;
    if (window->focusable) {
        // One window per top holds the focus, so the previous one loses its flag first.
        if (top->focused_child && top->focused_child != window)
            top->focused_child->focused = 0;
        top->focused_child = window;
        window->focused = 1;
        return;
    }
    // A window that cannot take the focus leaves an existing holder alone.
    if (top->focused_child && top->focused_child != window)
        return;
    // The next focusable window: depth first in the chain after this one, else in the chain from
    // the top, else this window.
    WindowRecord* target = nullptr;
    // If only A can take the focus in T, A, B, C and B receives it, this loop tries C, and the
    // next one finds A from the top.
    for (WindowRecord* w = window->next; w && !target; w = w->next)
        if (w->focusable)
            target = w;
    for (WindowRecord* w = top; w && !target; w = w->next)
        if (w->focusable)
            target = w;
    if (!target)
        target = window;
    // No other window can take the focus, so the flag stays here and the shell is not called.
    if (target == window) {
        window->focused = 1;
        return;
    }
    shell_window_focus(target->handle);
    target->focused = 1;
}
