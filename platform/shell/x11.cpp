// The x11 backend: notification-area icons through the freedesktop system-tray protocol with
// XEmbed, over Xlib. Every icon is a small window that the tray embeds; its image is the window's
// background pixmap, so the X server repaints it even while the program is busy and not pumping
// messages, and its tip is the window's name. Popup menus are our own override-redirect windows
// with keyboard mnemonics, drawn the same way.
//
// Xlib is used only by the thread that opened the shell.
#include "platform/shell/backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// posix_spawnp receives this list, so the helper that x11_open_file starts inherits the program's
// environment.
extern char** environ;

namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
// Flag in the _XEMBED_INFO property that asks the embedder to map the window. Nothing here maps an
// icon window itself, so an icon becomes visible only once a tray has taken it.
constexpr long XEMBED_MAPPED = 1;
constexpr int default_icon_size = 22;
// Icons are blended over the usual panel colour: the tray shows the window's own pixels.
constexpr uint32_t panel_rgb = 0xdcdad5;
constexpr uint32_t menu_rgb = 0xf2f1f0;
constexpr uint32_t menu_text_rgb = 0x202020;
constexpr uint32_t menu_hover_rgb = 0x3465a4;
constexpr uint32_t menu_hover_text_rgb = 0xffffff;
constexpr uint32_t menu_border_rgb = 0x808080;
constexpr uint32_t menu_separator_rgb = 0xb0b0b0;

// The pair of owner and id is the key by which x11_tray finds an icon. There is no destructor, so
// code that drops an Icon has to destroy its window and free its pixmap first.
struct Icon {
    ShellWindow owner;
    uint32_t id;
    uint32_t callback;
    std::string tip;
    ShellImageData image;
    Window window = None;
    Pixmap pixmap = None;
    // Starts as the size the window is created with and then follows ConfigureNotify, so that
    // icon_render draws for the size the tray has given.
    int width = default_icon_size;
    int height = default_icon_size;
};

struct MenuEntry {
    bool separator;
    std::string text; // as shown
    char mnemonic;
    // Byte offset in text of the character to underline; npos stands for no underline.
    size_t mnemonic_at;
    uint32_t command;
    int top; // offset of the entry in the menu
    int height;
};

// The one popup that can be open. A window of None means that no menu is open, and menu_close puts
// the whole record back to these defaults.
struct Menu {
    Window window = None;
    Pixmap pixmap = None;
    ShellWindow owner = 0;
    std::vector<MenuEntry> entries;
    // Index into entries of the highlighted item, or -1 when nothing is highlighted.
    int hover = -1;
    int width = 0;
    int height = 0;
};

// Everything the backend keeps between calls: shell_x11_open creates it and x11_close deletes it.
// These atoms are looked up once at opening, which saves a round trip to the server on each later
// use.
struct X11 {
    Display* display = nullptr;
    int screen = 0;
    Window root = None;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    Atom tray_selection = None;
    Atom tray_opcode = None;
    Atom manager_atom = None;
    Atom xembed_info = None;
    Atom net_wm_name = None;
    Atom utf8_string = None;
    Atom net_workarea = None;
    Atom window_type = None;
    Atom window_type_popup = None;
    Window manager = None;
    // icon_by_window returns pointers into this vector, so they hold only until an icon is added
    // or removed.
    std::vector<Icon> icons;
    Menu menu;
    // Last pointer position seen, in root coordinates; x11_cursor falls back on it when the server
    // gives no answer.
    int32_t cursor_x = 0;
    int32_t cursor_y = 0;
    bool dead = false; // the connection to the display is lost
    // Helpers started by x11_open_file that reap_children has not yet collected.
    std::vector<pid_t> children;
    // Xlib keeps these handlers per process, not per display, so the previous ones are saved here
    // and put back on closing.
    XErrorHandler old_error_handler = nullptr;
    XIOErrorHandler old_io_handler = nullptr;
};

// Null while the shell is closed. x11_tray, x11_menu, x11_cursor and x11_display use it without a
// test, so they may be called only between opening and closing.
X11* x = nullptr;

// Requests on windows that the tray already destroyed fail; those errors are expected.
int ignore_error(Display*, XErrorEvent*)
{
    // Xlib ignores the value; what counts is that the handler returns, since the default one ends
    // the process.
    return 0;
}

int quiet_io_error(Display*)
{
    // Xlib calls this first when the connection breaks and then the exit handler set in
    // shell_x11_open, which does the real work.
    return 0;
}

// The display went away (server ended, session logged out): the program is told to close.
void display_lost(Display*, void*)
{
    // The flag keeps the other functions off the broken connection. Xlib's default exit handler
    // would end the process at this point; this one returns, so the program lives on to handle
    // WM_CLOSE.
    if (x)
        x->dead = true;
    shell_post_top_level(WM_CLOSE, 0, 0);
}

unsigned long pixel_of(uint32_t rgb)
{
    Visual* v = x->visual;
    // Without TrueColor masks a colour turns black or white by the sum of its channels: menu_rgb
    // gives 242 + 241 + 240 = 723, above 384, so white, while menu_hover_rgb gives 52 + 101 + 164
    // = 317, so black.
    if (!v || v->c_class != TrueColor)
        return ((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff) > 384
                   ? WhitePixel(x->display, x->screen)
                   : BlackPixel(x->display, x->screen);
    auto channel = [](uint32_t value, unsigned long mask) {
        if (mask == 0)
            return 0ul;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        int bits = 0;
        while ((mask >> (shift + bits)) & 1)
            ++bits;
        // Fits the 8-bit value to the width of the mask. With a red mask of 0xf800, shift is 11
        // and bits is 5, so 0xdc becomes 220 >> 3 = 27 and ends up as 27 << 11 = 0xd800.
        unsigned long scaled = bits >= 8 ? (unsigned long)value << (bits - 8) : value >> (8 - bits);
        return (scaled << shift) & mask;
    };
    return channel((rgb >> 16) & 0xff, v->red_mask) | channel((rgb >> 8) & 0xff, v->green_mask) |
           channel(rgb & 0xff, v->blue_mask);
}

// Expects colour channels that are not premultiplied by alpha. Alpha 255 gives the icon's colour
// exactly and alpha 0 the one below; black at alpha 128 over a channel of 220 gives 220 * 127 /
// 255 = 109. The result has a zero top byte.
uint32_t blend(uint32_t argb, uint32_t under)
{
    uint32_t a = argb >> 24;
    auto mix = [&](int shift) {
        uint32_t f = (argb >> shift) & 0xff, b = (under >> shift) & 0xff;
        return ((f * a + b * (255 - a)) / 255) << shift;
    };
    return mix(16) | mix(8) | mix(0);
}

// The icon's pixmap at the window's size: the image scaled to fit, centred, over the panel colour.
void icon_render(Icon& icon)
{
    int w = std::max(icon.width, 1), h = std::max(icon.height, 1);
    Pixmap pm = XCreatePixmap(x->display, icon.window, unsigned(w), unsigned(h), unsigned(x->depth));
    // The image starts without data because its size depends on bytes_per_line, which Xlib works
    // out here from the depth and the 32-bit padding. The buffer must come from the malloc family,
    // as XDestroyImage releases it with free.
    XImage* img = XCreateImage(x->display, x->visual, unsigned(x->depth), ZPixmap, 0, nullptr,
                               unsigned(w), unsigned(h), 32, 0);
    if (img) {
        img->data = static_cast<char*>(calloc(size_t(img->bytes_per_line), size_t(h)));
        // The image fills the largest centred square. In a 30x22 window side is 22 and ox is 4, so
        // columns 0-3 and 26-29 keep the panel colour.
        int side = std::min(w, h);
        int ox = (w - side) / 2, oy = (h - side) / 2;
        const ShellImageData& src = icon.image;
        for (int py = 0; py < h; ++py) {
            for (int px = 0; px < w; ++px) {
                uint32_t rgb = panel_rgb;
                int ix = px - ox, iy = py - oy;
                if (src.width > 0 && ix >= 0 && iy >= 0 && ix < side && iy < side) {
                    // Picks the nearest source pixel by integer division. For a 16-pixel image on
                    // a side of 22, the last column 21 maps to 21 * 16 / 22 = 15; since ix stays
                    // below side, sx stays below the width.
                    int sx = ix * src.width / side, sy = iy * src.height / side;
                    rgb = blend(src.argb[size_t(sy * src.width + sx)], panel_rgb);
                }
                XPutPixel(img, px, py, pixel_of(rgb));
            }
        }
        XPutImage(x->display, pm, x->gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XDestroyImage(img); // frees the data too
    }
    // The new background is in place before the old pixmap is released, so the window goes
    // straight from one image to the other.
    XSetWindowBackgroundPixmap(x->display, icon.window, pm);
    if (icon.pixmap != None)
        XFreePixmap(x->display, icon.pixmap);
    icon.pixmap = pm;
    // Changing the background does not repaint what is already on the screen; clearing the window
    // does.
    XClearWindow(x->display, icon.window);
}

// Sets both the classic WM_NAME and the UTF-8 _NET_WM_NAME, since a reader may look at either. The
// second is sent with its length and without a terminating zero.
void set_name(Window w, const std::string& name)
{
    XStoreName(x->display, w, name.c_str());
    XChangeProperty(x->display, w, x->net_wm_name, x->utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
}

void watch_manager()
{
    // Whoever owns the tray selection is the tray. Listening to its structure events brings the
    // DestroyNotify by which handle_event notices that it has gone.
    x->manager = XGetSelectionOwner(x->display, x->tray_selection);
    if (x->manager != None)
        XSelectInput(x->display, x->manager, StructureNotifyMask);
}

// Asks the tray to embed the icon's window. The request has no reply here; success shows only in
// the events that follow on the icon's window.
void dock(Icon& icon)
{
    if (x->manager == None)
        return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = x->manager;
    ev.xclient.message_type = x->tray_opcode;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    ev.xclient.data.l[2] = long(icon.window);
    // With an empty event mask the server delivers the message to the client that created the
    // manager window, which is the tray.
    XSendEvent(x->display, x->manager, False, NoEventMask, &ev);
}

Icon* icon_by_window(Window w)
{
    for (Icon& i : x->icons)
        if (i.window == w)
            return &i;
    return nullptr;
}

// --- Menus -------------------------------------------------------------------------------------

int text_width(const std::string& s)
{
    // If no font could be loaded, widths, line height and ascent use fixed figures (7, 13 and 10),
    // so the menu layout still gets usable sizes.
    return x->font ? XTextWidth(x->font, s.data(), int(s.size())) : int(s.size()) * 7;
}

int line_height()
{
    return x->font ? x->font->ascent + x->font->descent : 13;
}

// Draws the whole menu into a fresh pixmap and makes that the window's background. The graphics
// context is shared and keeps its last colour, so each drawing step sets its own foreground first.
void menu_render()
{
    Menu& m = x->menu;
    Pixmap pm = XCreatePixmap(x->display, m.window, unsigned(m.width), unsigned(m.height),
                              unsigned(x->depth));
    XSetForeground(x->display, x->gc, pixel_of(menu_rgb));
    XFillRectangle(x->display, pm, x->gc, 0, 0, unsigned(m.width), unsigned(m.height));
    int ascent = x->font ? x->font->ascent : 10;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const MenuEntry& e = m.entries[i];
        if (e.separator) {
            XSetForeground(x->display, x->gc, pixel_of(menu_separator_rgb));
            XDrawLine(x->display, pm, x->gc, 4, e.top + e.height / 2, m.width - 5,
                      e.top + e.height / 2);
            continue;
        }
        bool hover = int(i) == m.hover;
        if (hover) {
            XSetForeground(x->display, x->gc, pixel_of(menu_hover_rgb));
            XFillRectangle(x->display, pm, x->gc, 2, e.top, unsigned(m.width - 4),
                           unsigned(e.height));
        }
        XSetForeground(x->display, x->gc, pixel_of(hover ? menu_hover_text_rgb : menu_text_rgb));
        int baseline = e.top + (e.height - line_height()) / 2 + ascent;
        XDrawString(x->display, pm, x->gc, 16, baseline, e.text.data(), int(e.text.size()));
        if (e.mnemonic_at != std::string::npos && e.mnemonic_at < e.text.size()) {
            // The underline starts after the measured width of the text before the mnemonic, which
            // also works for proportional fonts.
            int ux = 16 + text_width(e.text.substr(0, e.mnemonic_at));
            int uw = text_width(e.text.substr(e.mnemonic_at, 1));
            XDrawLine(x->display, pm, x->gc, ux, baseline + 2, ux + uw - 1, baseline + 2);
        }
    }
    XSetForeground(x->display, x->gc, pixel_of(menu_border_rgb));
    // XDrawRectangle covers one pixel more than the width and height it is given, hence the -1
    // that keeps the right and bottom edges inside.
    XDrawRectangle(x->display, pm, x->gc, 0, 0, unsigned(m.width - 1), unsigned(m.height - 1));
    XSetWindowBackgroundPixmap(x->display, m.window, pm);
    if (m.pixmap != None)
        XFreePixmap(x->display, m.pixmap);
    m.pixmap = pm;
    XClearWindow(x->display, m.window);
}

void menu_close()
{
    Menu& m = x->menu;
    // Makes the call harmless when no menu is open; x11_menu and x11_close rely on this.
    if (m.window == None)
        return;
    XUngrabPointer(x->display, CurrentTime);
    XUngrabKeyboard(x->display, CurrentTime);
    XDestroyWindow(x->display, m.window);
    if (m.pixmap != None)
        XFreePixmap(x->display, m.pixmap);
    m = Menu{};
    XFlush(x->display);
}

void menu_choose(int index)
{
    Menu& m = x->menu;
    // Index -1 arrives here for a click on no item or for Return without a highlight; the menu
    // then stays open.
    if (index < 0 || size_t(index) >= m.entries.size() || m.entries[size_t(index)].separator)
        return;
    // Owner and command are copied out first because menu_close empties the record they live in.
    ShellWindow owner = m.owner;
    uint32_t command = m.entries[size_t(index)].command;
    menu_close();
    shell_post(owner, WM_COMMAND, command, 0);
}

// Looks at the vertical position only, so callers check the horizontal one. Separators and the
// margins above and below the entries give -1.
int menu_entry_at(int py)
{
    const Menu& m = x->menu;
    for (size_t i = 0; i < m.entries.size(); ++i)
        if (py >= m.entries[i].top && py < m.entries[i].top + m.entries[i].height)
            return m.entries[i].separator ? -1 : int(i);
    return -1;
}

void menu_hover(int index)
{
    // Pointer motion arrives far more often than the highlighted item changes, so the menu is
    // redrawn only on a real change.
    if (index != x->menu.hover) {
        x->menu.hover = index;
        menu_render();
    }
}

// Moves the highlight to the next item in `step` direction, skipping separators.
void menu_step(int step)
{
    const Menu& m = x->menu;
    int n = int(m.entries.size());
    int i = m.hover;
    // At most one full round, so a menu with nothing but separators ends the loop without a
    // highlight.
    for (int tries = 0; tries < n; ++tries) {
        // With no highlight, stepping down starts at the first entry and stepping up at the last.
        // Adding n keeps the remainder from going negative: from 0 with step -1 and n = 5 it gives
        // 4.
        i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
        if (!m.entries[size_t(i)].separator) {
            menu_hover(i);
            return;
        }
    }
}

void menu_key(XKeyEvent& ev)
{
    char buf[8] = {};
    KeySym sym = NoSymbol;
    int n = XLookupString(&ev, buf, sizeof buf - 1, &sym, nullptr);
    switch (sym) {
    case XK_Escape:
        menu_close();
        return;
    case XK_Up:
    case XK_KP_Up:
        menu_step(-1);
        return;
    case XK_Down:
    case XK_KP_Down:
        menu_step(1);
        return;
    case XK_Return:
    case XK_KP_Enter:
        menu_choose(x->menu.hover);
        return;
    default:
        break;
    }
    if (n == 1) {
        char c = buf[0];
        // Letters are folded to lower case before the comparison, so Shift and Caps Lock make no
        // difference to a mnemonic.
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
        // When two items share a mnemonic, the first one is chosen at once.
        for (size_t i = 0; i < x->menu.entries.size(); ++i) {
            if (!x->menu.entries[i].separator && x->menu.entries[i].mnemonic == c) {
                menu_choose(int(i));
                return;
            }
        }
    }
}

// --- Events ------------------------------------------------------------------------------------

void post_mouse(const Icon& icon, uint32_t mouse)
{
    // Same layout as the classic tray callback: the icon's id travels in the first parameter and
    // the mouse message in the second.
    shell_post(icon.owner, icon.callback, icon.id, intptr_t(mouse));
}

void handle_event(XEvent& ev)
{
    Menu& m = x->menu;
    // Menu events are handled apart and end here, so they cannot reach the icon code below.
    if (m.window != None && ev.xany.window == m.window) {
        switch (ev.type) {
        case MotionNotify:
            menu_hover(ev.xmotion.x >= 0 && ev.xmotion.x < m.width ? menu_entry_at(ev.xmotion.y)
                                                                  : -1);
            break;
        case ButtonPress:
            // Under the pointer grab, positions are given relative to the menu window wherever the
            // pointer is, so a click elsewhere shows as a negative or too large coordinate.
            if (ev.xbutton.x < 0 || ev.xbutton.y < 0 || ev.xbutton.x >= m.width ||
                ev.xbutton.y >= m.height)
                menu_close(); // a click outside dismisses the menu
            break;
        case ButtonRelease:
            // Choosing happens on release, which lets the user press, drag to an item and let go.
            // The vertical position needs no test, as menu_entry_at returns -1 outside the
            // entries.
            if (ev.xbutton.x >= 0 && ev.xbutton.x < m.width)
                menu_choose(menu_entry_at(ev.xbutton.y));
            break;
        case KeyPress:
            menu_key(ev.xkey);
            break;
        default:
            break;
        }
        return;
    }
    switch (ev.type) {
    case ClientMessage:
        // A tray took the selection: it announces itself to every client watching the root.
        if (ev.xclient.message_type == x->manager_atom &&
            Atom(ev.xclient.data.l[1]) == x->tray_selection) {
            // The new tray is recorded and watched before the program is told, so an icon added in
            // response can be docked.
            watch_manager();
            shell_post_top_level(shell_register_message("TaskbarCreated"), 0, 0);
        }
        break;
    case DestroyNotify:
        // Without this reset, dock would go on sending requests to a window that no longer exists.
        if (ev.xdestroywindow.window == x->manager)
            x->manager = None;
        break;
    case ReparentNotify:
        // The tray that held the icon went away and the server gave the icon back to the root:
        // it stays out of sight until a tray embeds it again.
        if (Icon* i = icon_by_window(ev.xreparent.window))
            if (ev.xreparent.parent == x->root)
                XUnmapWindow(x->display, i->window);
        break;
    case ConfigureNotify:
        if (Icon* i = icon_by_window(ev.xconfigure.window)) {
            // The event also comes for mere moves; only a new size needs a new pixmap.
            if (ev.xconfigure.width != i->width || ev.xconfigure.height != i->height) {
                i->width = ev.xconfigure.width;
                i->height = ev.xconfigure.height;
                icon_render(*i);
            }
        }
        break;
    case ButtonPress:
    case ButtonRelease:
        if (Icon* i = icon_by_window(ev.xbutton.window)) {
            // Stored before the message is posted, and for other buttons too, though only buttons
            // 1 and 3 are reported.
            x->cursor_x = ev.xbutton.x_root;
            x->cursor_y = ev.xbutton.y_root;
            bool press = ev.type == ButtonPress;
            if (ev.xbutton.button == Button1)
                post_mouse(*i, press ? WM_LBUTTONDOWN : WM_LBUTTONUP);
            else if (ev.xbutton.button == Button3)
                post_mouse(*i, press ? WM_RBUTTONDOWN : WM_RBUTTONUP);
        }
        break;
    case MotionNotify:
        if (Icon* i = icon_by_window(ev.xmotion.window)) {
            x->cursor_x = ev.xmotion.x_root;
            x->cursor_y = ev.xmotion.y_root;
            post_mouse(*i, WM_MOUSEMOVE);
        }
        break;
    default:
        break;
    }
}

void reap_children()
{
    auto& c = x->children;
    // Collects finished helpers without waiting, so they do not stay behind as zombies. Each pid
    // is asked for by itself: waiting for any child would also swallow the exit status of
    // processes started elsewhere in the program.
    c.erase(std::remove_if(c.begin(), c.end(),
                           [](pid_t pid) {
                               int st;
                               return pid <= 0 || waitpid(pid, &st, WNOHANG) == pid;
                           }),
            c.end());
}

// --- The backend's functions -------------------------------------------------------------------

void x11_close()
{
    X11* s = x;
    if (!s)
        return;
    // After a loss no request may go out on the connection, so the X resources and the Display are
    // then left alone. menu_close works through the global x, which is why x is cleared only
    // further down.
    if (!s->dead) {
        menu_close();
        for (Icon& i : s->icons) {
            XDestroyWindow(s->display, i.window);
            if (i.pixmap != None)
                XFreePixmap(s->display, i.pixmap);
        }
        if (s->font)
            XFreeFont(s->display, s->font);
        XFreeGC(s->display, s->gc);
        XCloseDisplay(s->display);
    }
    reap_children();
    // Put back after XCloseDisplay, because closing still synchronises with the server and can
    // bring in late errors that the quiet handler should take.
    XSetErrorHandler(s->old_error_handler);
    XSetIOErrorHandler(s->old_io_handler);
    x = nullptr;
    delete s;
}

int x11_descriptor()
{
    // -1 tells the caller that there is nothing to wait on, either because the shell is closed or
    // because the display is gone.
    return x && !x->dead ? ConnectionNumber(x->display) : -1;
}

void x11_process()
{
    if (!x)
        return;
    reap_children();
    // The flag is tested again on each turn, since XPending or a request made by a handler can
    // discover the loss. XNextEvent does not block here because an event is known to be queued.
    while (!x->dead && XPending(x->display) > 0) {
        XEvent ev;
        XNextEvent(x->display, &ev);
        handle_event(ev);
    }
    if (!x->dead)
        XFlush(x->display);
}

int x11_tray(ShellTrayOp op, const ShellTrayIcon* icon, const ShellImageData* image)
{
    if (x->dead)
        return 0;
    auto it = std::find_if(x->icons.begin(), x->icons.end(), [&](const Icon& i) {
        return i.owner == icon->window && i.id == icon->id;
    });
    // A null tip counts as an empty one, and a longer tip is cut to 127 bytes.
    std::string tip = icon->tip ? std::string(icon->tip).substr(0, 127) : std::string();
    switch (op) {
    case ShellTrayOp::add: {
        if (it != x->icons.end())
            return 0;
        Icon n;
        n.owner = icon->window;
        n.id = icon->id;
        n.callback = icon->callback_message;
        n.tip = tip;
        if (image)
            n.image = *image;
        XSetWindowAttributes a{};
        a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
        a.background_pixel = pixel_of(panel_rgb);
        // Depth and visual are copied from the root window. icon_render creates its pixmap with
        // the screen's default depth, and a background pixmap must match its window's depth.
        n.window = XCreateWindow(x->display, x->root, 0, 0, default_icon_size, default_icon_size,
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWEventMask | CWBackPixel, &a);
        if (n.window == None)
            return 0;
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits. The
        // first value is the protocol version, the second the flags.
        long info[2] = {0, XEMBED_MAPPED};
        XChangeProperty(x->display, n.window, x->xembed_info, x->xembed_info, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(info), 2);
        // Trays size an embedded icon from its minimum size.
        XSizeHints size{};
        size.flags = PMinSize | PBaseSize;
        size.min_width = size.base_width = default_icon_size;
        size.min_height = size.base_height = default_icon_size;
        XSetWMNormalHints(x->display, n.window, &size);
        XClassHint hint{const_cast<char*>("zarnevo-tray"), const_cast<char*>("Zarnevo")};
        XSetClassHint(x->display, n.window, &hint);
        set_name(n.window, n.tip);
        icon_render(n);
        x->icons.push_back(std::move(n));
        // Name, hints and image are all set by now, so a tray that accepts the request finds a
        // finished window. If no tray was known, the selection is checked once more first.
        if (x->manager == None)
            watch_manager();
        dock(x->icons.back());
        XFlush(x->display);
        return 1;
    }
    case ShellTrayOp::modify:
        if (it == x->icons.end())
            return 0;
        it->callback = icon->callback_message;
        if (it->tip != tip) {
            it->tip = tip;
            set_name(it->window, tip);
        }
        // A modify replaces the whole state: without an image the icon turns into plain panel
        // colour, and without a tip its name becomes empty.
        it->image = image ? *image : ShellImageData{};
        icon_render(*it);
        XFlush(x->display);
        return 1;
    case ShellTrayOp::remove:
        if (it == x->icons.end())
            return 0;
        XDestroyWindow(x->display, it->window);
        if (it->pixmap != None)
            XFreePixmap(x->display, it->pixmap);
        x->icons.erase(it);
        XFlush(x->display);
        return 1;
    }
    return 0;
}

// Returns as soon as the menu is on the screen. The choice arrives later as WM_COMMAND to the
// owner; a dismissed menu posts nothing.
int x11_menu(ShellWindow owner, const ShellMenuItem* items, size_t count, int32_t px, int32_t py)
{
    if (x->dead)
        return 0;
    menu_close();
    Menu& m = x->menu;
    m.owner = owner;
    // Example with a line height of 13: an item is 21 high and a separator 7, so item, separator,
    // item get the tops 3, 24 and 31, and the menu is 52 + 3 = 55 high.
    int item_h = line_height() + 8;
    int top = 3, width = 0;
    for (size_t i = 0; i < count; ++i) {
        MenuEntry e{};
        e.separator = items[i].text == nullptr;
        e.command = items[i].command;
        e.mnemonic_at = std::string::npos;
        if (!e.separator)
            e.text = shell_menu_text(items[i].text, &e.mnemonic, &e.mnemonic_at);
        e.top = top;
        e.height = e.separator ? 7 : item_h;
        top += e.height;
        width = std::max(width, text_width(e.text));
        m.entries.push_back(std::move(e));
    }
    m.width = width + 48;
    m.height = top + 3;
    int sw = DisplayWidth(x->display, x->screen), sh = DisplayHeight(x->display, x->screen);
    // Shifts the menu left if it would cross the right edge: 118 wide at px 1900 on a 1920 screen,
    // it starts at 1802. At the bottom it flips above the point instead: 55 high at py 1070 of
    // 1080, it starts at 1015.
    int left = std::max(0, std::min(int(px), sw - m.width));
    int upper = int(py) + m.height > sh ? std::max(0, int(py) - m.height) : int(py);

    XSetWindowAttributes a{};
    // Keeps the window manager from placing or decorating the menu, so it appears exactly at the
    // computed spot.
    a.override_redirect = True;
    a.save_under = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    a.background_pixel = pixel_of(menu_rgb);
    m.window = XCreateWindow(x->display, x->root, left, upper, unsigned(m.width),
                             unsigned(m.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBackPixel, &a);
    if (m.window == None) {
        m = Menu{};
        return 0;
    }
    XChangeProperty(x->display, m.window, x->window_type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&x->window_type_popup), 1);
    set_name(m.window, "Zarnevo menu");
    menu_render();
    // Must come before the grabs, as the server refuses to grab for a window that is not viewable.
    XMapRaised(x->display, m.window);
    // The grabs bring every click and key to the menu, so a click elsewhere dismisses it.
    XGrabPointer(x->display, m.window, False,
                 ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, CurrentTime);
    XGrabKeyboard(x->display, m.window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(x->display);
    return 1;
}

int x11_cursor(int32_t* px, int32_t* py)
{
    if (x->dead) {
        *px = x->cursor_x;
        *py = x->cursor_y;
        return 0;
    }
    Window root_ret, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    // The call returns False when the pointer is on another screen; the last known position is
    // then reported.
    if (XQueryPointer(x->display, x->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
        x->cursor_x = rx;
        x->cursor_y = ry;
    }
    *px = x->cursor_x;
    *py = x->cursor_y;
    return 1;
}

void x11_display(ShellDisplay* out)
{
    // After a loss the caller's structure is left as it was.
    if (x->dead)
        return;
    Display* d = x->display;
    out->width = DisplayWidth(d, x->screen);
    out->height = DisplayHeight(d, x->screen);
    out->bits_per_pixel = DefaultDepth(d, x->screen);
    int mm = DisplayHeightMM(d, x->screen);
    // An inch is 25.4 mm, so the fraction is scaled by ten, and mm * 5, half the divisor, rounds
    // to nearest: 1080 pixels on 286 mm give 275750 / 2860 = 96. Some servers report a height of 0
    // mm, which yields 96 as well.
    out->pixels_per_inch_y = mm > 0 ? int32_t((out->height * 254 + mm * 5) / (mm * 10)) : 96;
    out->work_area = ShellRect{0, 0, out->width, out->height};
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    // Reads four values, the work area of the first desktop. If the property is absent or has
    // another form, the whole screen set above remains.
    if (XGetWindowProperty(d, x->root, x->net_workarea, 0, 4, False, XA_CARDINAL, &type, &format,
                           &n, &left, &data) == Success &&
        data && format == 32 && n >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        // The property holds position and size, the rectangle holds edges: 0, 27, 1920, 1053
        // becomes 0, 27, 1920, 1080.
        out->work_area = ShellRect{int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]),
                                   int32_t(v[1] + v[3])};
    }
    if (data)
        XFree(data);
    auto indicator = [&](const char* name) {
        Bool on = False;
        // Looks the name up without creating it; a name the server does not know counts as a light
        // that is off.
        Atom a = XInternAtom(d, name, True);
        if (a != None)
            XkbGetNamedIndicator(d, a, nullptr, &on, nullptr, nullptr);
        return uint8_t(on ? 1 : 0);
    };
    out->caps_lock = indicator("Caps Lock");
    out->num_lock = indicator("Num Lock");
    out->scroll_lock = indicator("Scroll Lock");
}

// The result 1 means that the helper was started, not that the file was opened.
int x11_open_file(const char* path)
{
    if (!x)
        return 0;
    reap_children();
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    // The path goes over as one argument with no shell in between, so blanks and quotes in it need
    // no escaping.
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0 || pid <= 0)
        return 0;
    x->children.push_back(pid);
    return 1;
}

constexpr ShellBackend x11_backend = {
    "x11",    x11_close,  x11_descriptor, x11_process,   x11_tray,
    x11_menu, x11_cursor, x11_display,    x11_open_file,
};

} // namespace

const ShellBackend* shell_x11_open()
{
    // The state is a single global, so a second opening is refused until x11_close has run.
    if (x)
        return nullptr;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return nullptr;
    x = new X11;
    // Filled in before the handlers are installed, since display_lost works through x.
    x->display = d;
    x->old_error_handler = XSetErrorHandler(ignore_error);
    x->old_io_handler = XSetIOErrorHandler(quiet_io_error);
    XSetIOErrorExitHandler(d, display_lost, nullptr);
    x->screen = DefaultScreen(d);
    x->root = RootWindow(d, x->screen);
    x->visual = DefaultVisual(d, x->screen);
    x->depth = DefaultDepth(d, x->screen);
    x->gc = XCreateGC(d, x->root, 0, nullptr);
    x->font = XLoadQueryFont(d, "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso8859-1");
    if (!x->font)
        x->font = XLoadQueryFont(d, "fixed");
    // With neither font available the context keeps the server's default font, and the layout uses
    // the fixed figures of text_width and line_height.
    if (x->font)
        XSetFont(d, x->gc, x->font->fid);
    char name[64];
    // Each screen has a tray selection of its own; screen 0 uses _NET_SYSTEM_TRAY_S0.
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", x->screen);
    x->tray_selection = XInternAtom(d, name, False);
    x->tray_opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    x->manager_atom = XInternAtom(d, "MANAGER", False);
    x->xembed_info = XInternAtom(d, "_XEMBED_INFO", False);
    x->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    x->utf8_string = XInternAtom(d, "UTF8_STRING", False);
    x->net_workarea = XInternAtom(d, "_NET_WORKAREA", False);
    x->window_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    x->window_type_popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    // A tray that starts later announces itself to the root window's structure watchers.
    XSelectInput(d, x->root, StructureNotifyMask);
    // Asked only after the root is being watched: a tray that starts in between is then either
    // found here or announced by its message.
    watch_manager();
    XFlush(d);
    return &x11_backend;
}
