// The headless backend: a stand-in notification area without a display. Icons, the open popup
// menu and the files opened "with the shell" are kept in memory and served, when
// ZARNEVO_SHELL_SOCKET names a path, on a local stream socket with a line protocol:
//
//   LIST                       ICON <window> <id> <tip> per icon, in the order shown
//   CLICK [<window> <id>] <b>  clicks an icon (the first when none is named); b is left, right
//                              or double; the icon's owner receives its callback messages
//   MENU                       ITEM <index> <command> <text> or SEPARATOR <index> per item of
//                              the open menu
//   CHOOSE <index>|<text>      chooses an item of the open menu (text with or without its '&')
//   RESTART                    restarts the notification area: every icon is dropped and the
//                              top-level windows receive the "TaskbarCreated" message
//   FILES                      FILE <path> per file opened
//
// Every reply ends with a line "OK" or "ERR <reason>". The socket is served on a thread of its
// own, so a program that is busy and not pumping messages still answers.
#include "platform/shell/backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Two sides share one Headless record. The program's threads change it through the headless_
// functions of the backend table, and the server thread reads and changes it through run_command;
// both take the record's lock. Client bytes pass through serve_input, which cuts them into lines.
// run_command turns each line into reply text and a list of Posts, and deliver hands those to the
// window queues once the lock is free. shell_headless_open must come before any other backend
// call, because the functions use the record without checking for it, and headless_close ends the
// server thread before freeing it.
constexpr int32_t screen_width = 1024;
constexpr int32_t screen_height = 768;
constexpr int32_t taskbar_height = 32;
constexpr size_t max_clients = 16;
// Bounds the text a client may leave waiting without a newline.
constexpr size_t max_line = 1024;
// Reply bytes that may stay queued for one client; above 65536 serve_input has the client dropped,
// so a peer that does not read cannot make the buffer grow without end.
constexpr size_t max_pending_output = 1 << 16;
constexpr size_t max_files = 256;

// Window and id together are the key: headless_tray refuses to add a second icon with the same
// pair. The position in the icons vector sets the icon's place on the screen.
struct Icon {
    ShellWindow window;
    uint32_t id;
    uint32_t callback;
    std::string tip;
};

// The text keeps its '&' marks, so CHOOSE can match both the raw and the visible form. A separator
// has empty text and command 0.
struct MenuItem {
    bool separator;
    std::string text;
    uint32_t command;
};

// A message that run_command wants sent. Window 0, which is no real window, stands for every
// top-level window.
struct Post {
    ShellWindow window;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

// `in` holds received bytes that do not yet end in a newline, `out` the reply bytes the socket has
// not taken yet.
struct Client {
    int fd;
    std::string in;
    std::string out;
};

struct Headless {
    std::mutex lock; // guards the notification-area state below
    std::vector<Icon> icons;
    bool menu_open = false;
    ShellWindow menu_owner = 0;
    std::vector<MenuItem> menu;
    std::vector<std::string> files;
    int32_t cursor_x = screen_width / 2;
    int32_t cursor_y = screen_height / 2;

    // The socket server; written before the thread starts and after it is joined.
    std::string path;
    int listener = -1;
    // A pipe that wakes the server thread: headless_close writes to stop[1], while serve polls
    // stop[0].
    int stop[2] = {-1, -1};
    std::thread server;
};

// The one open backend, null while closed. The lock inside the record does not guard this pointer.
Headless* state = nullptr;

// Replaces control bytes so that a newline in a tip or path cannot split a reply line: "a\nb"
// becomes "a?b". The cast matters where char is signed, since UTF-8 bytes from 128 up would
// otherwise be negative and be replaced too.
std::string printable(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return out;
}

// Only spaces separate words, and runs of them count as one: "CLICK  left " gives two words.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Accepts one to ten decimal digits without a sign. Ten digits can exceed 32 bits but not 64, so
// callers compare the full value: 4294967297 does not match id 1 by wrapping round.
bool parse_number(const std::string& s, uint64_t* out)
{
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    *out = v;
    return true;
}

// The place of icon number `index` in the stand-in taskbar, right to left.
void icon_place(size_t index, int32_t* x, int32_t* y)
{
    *x = screen_width - 16 - 24 * int32_t(index);
    *y = screen_height - taskbar_height / 2;
}

// Runs one command line; the reply goes to *reply, messages to send afterwards to *posts.
// State lock held.
void run_command(Headless& h, const std::string& line, std::string* reply, std::vector<Post>* posts)
{
    std::vector<std::string> w = split_words(line);
    if (w.empty()) {
        *reply += "ERR empty command\n";
        return;
    }
    const std::string& cmd = w[0];
    if (cmd == "LIST") {
        for (const Icon& i : h.icons)
            *reply += "ICON " + std::to_string(i.window) + " " + std::to_string(i.id) + " " +
                      printable(i.tip) + "\n";
        *reply += "OK\n";
    } else if (cmd == "CLICK") {
        if (w.size() != 2 && w.size() != 4) {
            *reply += "ERR usage: CLICK [<window> <id>] left|right|double\n";
            return;
        }
        const std::string& button = w.back();
        if (button != "left" && button != "right" && button != "double") {
            *reply += "ERR unknown button\n";
            return;
        }
        // Without a named icon, index 0 is the first one. An empty list and a search that finds
        // nothing both end with index equal to the size, so one check below covers both.
        size_t index = 0;
        if (w.size() == 4) {
            uint64_t win, id;
            if (!parse_number(w[1], &win) || !parse_number(w[2], &id)) {
                *reply += "ERR bad icon\n";
                return;
            }
            for (index = 0; index < h.icons.size(); ++index)
                if (h.icons[index].window == win && h.icons[index].id == id)
                    break;
        }
        if (index >= h.icons.size()) {
            *reply += "ERR no such icon\n";
            return;
        }
        const Icon& icon = h.icons[index];
        // Moves the pointer onto the icon, so a program that asks for the cursor position while
        // handling the click gets a matching place. Icon 0 is at 1008, 752 and icon 1 at 984, 752.
        icon_place(index, &h.cursor_x, &h.cursor_y);
        auto post = [&](uint32_t mouse) {
            posts->push_back(Post{icon.window, icon.callback, icon.id, intptr_t(mouse)});
        };
        if (button == "right") {
            post(WM_RBUTTONDOWN);
            post(WM_RBUTTONUP);
        } else {
            post(WM_LBUTTONDOWN);
            post(WM_LBUTTONUP);
            // A double click is the full single click followed by the double-click message and a
            // second release, four messages in all.
            if (button == "double") {
                post(WM_LBUTTONDBLCLK);
                post(WM_LBUTTONUP);
            }
        }
        *reply += "OK\n";
    } else if (cmd == "MENU") {
        if (!h.menu_open) {
            *reply += "ERR no menu\n";
            return;
        }
        for (size_t i = 0; i < h.menu.size(); ++i) {
            const MenuItem& m = h.menu[i];
            if (m.separator)
                *reply += "SEPARATOR " + std::to_string(i) + "\n";
            else
                *reply += "ITEM " + std::to_string(i) + " " + std::to_string(m.command) + " " +
                          printable(m.text) + "\n";
        }
        *reply += "OK\n";
    } else if (cmd == "CHOOSE") {
        if (!h.menu_open) {
            *reply += "ERR no menu\n";
            return;
        }
        // The argument is cut from the line, not from the words, so spaces inside an item's text
        // survive, as in "CHOOSE Save as".
        std::string arg = line.substr(line.find("CHOOSE") + 6);
        while (!arg.empty() && arg.front() == ' ')
            arg.erase(arg.begin());
        // The menu's size means that nothing was found.
        size_t found = h.menu.size();
        uint64_t n;
        // A number of up to ten digits is taken as an index and never compared with the texts, so
        // an item whose text is such a number can be chosen only by its index.
        if (parse_number(arg, &n)) {
            if (n < h.menu.size())
                found = size_t(n);
        } else {
            for (size_t i = 0; i < h.menu.size(); ++i) {
                const MenuItem& m = h.menu[i];
                if (!m.separator &&
                    (m.text == arg || shell_menu_text(m.text.c_str(), nullptr, nullptr) == arg)) {
                    found = i;
                    break;
                }
            }
        }
        if (found >= h.menu.size() || h.menu[found].separator) {
            *reply += "ERR no such item\n";
            return;
        }
        // The command must be read before the menu is cleared below.
        posts->push_back(Post{h.menu_owner, WM_COMMAND, h.menu[found].command, 0});
        h.menu_open = false;
        h.menu.clear();
        *reply += "OK\n";
    } else if (cmd == "RESTART") {
        h.icons.clear();
        h.menu_open = false;
        h.menu.clear();
        // The icon list is empty by now, so a program that answers this message by adding its
        // icons again is not refused for duplicates.
        posts->push_back(Post{0, shell_register_message("TaskbarCreated"), 0, 0});
        *reply += "OK\n";
    } else if (cmd == "FILES") {
        for (const std::string& f : h.files)
            *reply += "FILE " + printable(f) + "\n";
        *reply += "OK\n";
    } else {
        *reply += "ERR unknown command\n";
    }
}

void deliver(const std::vector<Post>& posts)
{
    for (const Post& p : posts) {
        if (p.window == 0)
            shell_post_top_level(p.message, p.wparam, p.lparam);
        else
            shell_post(p.window, p.message, p.wparam, p.lparam);
    }
}

// Reads what a client sent and runs its complete lines. False when the client is to be dropped.
bool serve_input(Headless& h, Client& c)
{
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // A command may arrive in pieces or several at once; bytes after the last newline wait in c.in
    // for the next call.
    c.in.append(buf, size_t(n));
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<Post> posts;
        {
            // The lock covers just the command. It is released before deliver, so no message is
            // posted while the state is locked.
            std::lock_guard<std::mutex> g(h.lock);
            run_command(h, line, &c.out, &posts);
        }
        deliver(posts);
    }
    // Complete lines are already gone, so what remains is an unfinished line. The client gets an
    // error but stays connected.
    if (c.in.size() > max_line) {
        c.out += "ERR line too long\n";
        c.in.clear();
    }
    return c.out.size() <= max_pending_output;
}

bool serve_output(Client& c)
{
    // send may take only part of the data, so the sent part is removed and the rest tried again. A
    // full socket counts as success, and the remainder waits for POLLOUT. MSG_NOSIGNAL keeps a
    // vanished client from raising SIGPIPE in the program.
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.erase(0, size_t(n));
    }
    return true;
}

void serve(Headless* h)
{
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{h->stop[0], POLLIN, 0});
        fds.push_back(pollfd{h->listener, POLLIN, 0});
        // POLLOUT is asked for only while output waits; an idle socket is nearly always writable
        // and would make poll return at once, over and over. Client i sits at fds[i + 2], after
        // the two fixed entries.
        for (const Client& c : clients)
            fds.push_back(pollfd{c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        std::vector<bool> keep(clients.size(), true);
        for (size_t i = 0; i < clients.size(); ++i) {
            short ev = fds[i + 2].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                keep[i] = serve_input(*h, clients[i]);
            // Tries to send the reply in the same round, without waiting for another poll.
            if (keep[i] && !clients[i].out.empty())
                keep[i] = serve_output(clients[i]);
        }
        // Runs backwards so that an erase does not shift the clients still to be checked away from
        // their entries in keep.
        for (size_t i = clients.size(); i-- > 0;) {
            if (!keep[i]) {
                close(clients[i].fd);
                clients.erase(clients.begin() + long(i));
            }
        }
        // New clients are accepted last, because clients must match fds and keep while those are
        // in use.
        if (fds[1].revents & POLLIN) {
            int fd = accept4(h->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // A client over the limit is accepted and closed; left in the queue, it would keep
                // the listener readable and poll would never wait.
                if (clients.size() >= max_clients)
                    close(fd);
                else
                    clients.push_back(Client{fd, {}, {}});
            }
        }
    }
    for (Client& c : clients)
        close(c.fd);
}

// Starts serving the socket named by ZARNEVO_SHELL_SOCKET. A stale socket file is replaced.
bool serve_start(Headless& h, const char* path)
{
    sockaddr_un addr{};
    // The path needs room for its ending null as well, which also makes the strcpy below fit.
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "ZARNEVO_SHELL_SOCKET: path too long: %s\n", path);
        return false;
    }
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    struct stat st {};
    // Only a socket is removed, and lstat does not follow links. Any other file at the path stays,
    // and bind then fails.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // The mask leaves the socket file open to its owner only. It applies to the whole process, so
    // it is put back right after bind.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "ZARNEVO_SHELL_SOCKET: cannot serve %s: %s\n", path, strerror(errno));
        close(fd);
        return false;
    }
    if (pipe2(h.stop, O_CLOEXEC) != 0) {
        close(fd);
        unlink(path);
        return false;
    }
    // The fields are set before the thread starts, since serve reads them without the lock.
    // headless_close takes a listener of 0 or more as the sign that there is a socket file to
    // remove.
    h.listener = fd;
    h.path = path;
    h.server = std::thread(serve, &h);
    return true;
}

void headless_close()
{
    Headless* h = state;
    state = nullptr;
    if (!h)
        return;
    // The thread must have ended before the descriptors it polls are closed and the record it uses
    // is deleted. The byte is never read; its arrival alone ends the loop.
    if (h->server.joinable()) {
        char b = 1;
        ssize_t n = write(h->stop[1], &b, 1);
        (void)n;
        h->server.join();
    }
    if (h->listener >= 0) {
        close(h->listener);
        unlink(h->path.c_str());
    }
    if (h->stop[0] >= 0) {
        close(h->stop[0]);
        close(h->stop[1]);
    }
    delete h;
}

int headless_descriptor()
{
    // There is nothing for the pump to watch, because the server thread posts straight to the
    // window queues.
    return -1;
}

void headless_process() {}

// The search runs once for all three operations: add needs it to find nothing, the other two need
// a match. The image is ignored.
int headless_tray(ShellTrayOp op, const ShellTrayIcon* icon, const ShellImageData*)
{
    Headless& h = *state;
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.icons.begin();
    for (; it != h.icons.end(); ++it)
        if (it->window == icon->window && it->id == icon->id)
            break;
    std::string tip = icon->tip ? std::string(icon->tip).substr(0, 127) : std::string();
    switch (op) {
    case ShellTrayOp::add:
        if (it != h.icons.end())
            return 0;
        h.icons.push_back(Icon{icon->window, icon->id, icon->callback_message, tip});
        return 1;
    case ShellTrayOp::modify:
        if (it == h.icons.end())
            return 0;
        // Both fields are replaced, so a change with a null tip clears the old tip.
        it->callback = icon->callback_message;
        it->tip = tip;
        return 1;
    case ShellTrayOp::remove:
        if (it == h.icons.end())
            return 0;
        h.icons.erase(it);
        return 1;
    }
    return 0;
}

// Copies the items, so the caller's array need not outlive the call. A menu still open is replaced
// without a message to its owner, and the position is ignored.
int headless_menu(ShellWindow owner, const ShellMenuItem* items, size_t count, int32_t, int32_t)
{
    Headless& h = *state;
    std::lock_guard<std::mutex> g(h.lock);
    h.menu.clear();
    for (size_t i = 0; i < count; ++i) {
        if (items[i].text)
            h.menu.push_back(MenuItem{false, items[i].text, items[i].command});
        else
            h.menu.push_back(MenuItem{true, {}, 0});
    }
    h.menu_owner = owner;
    h.menu_open = true;
    return 1;
}

int headless_cursor(int32_t* x, int32_t* y)
{
    Headless& h = *state;
    std::lock_guard<std::mutex> g(h.lock);
    *x = h.cursor_x;
    *y = h.cursor_y;
    return 1;
}

void headless_display(ShellDisplay* out)
{
    out->width = screen_width;
    out->height = screen_height;
    out->bits_per_pixel = 24;
    out->pixels_per_inch_y = 96;
    out->work_area = ShellRect{0, 0, screen_width, screen_height - taskbar_height};
}

int headless_open_file(const char* path)
{
    Headless& h = *state;
    std::lock_guard<std::mutex> g(h.lock);
    // Drops the oldest path when 256 are held, so FILES lists the most recent ones in the order
    // opened.
    if (h.files.size() >= max_files)
        h.files.erase(h.files.begin());
    h.files.push_back(path);
    return 1;
}

// The entries are matched by position and must follow the member order of ShellBackend.
constexpr ShellBackend headless_backend = {
    "headless",      headless_close,  headless_descriptor, headless_process,   headless_tray,
    headless_menu,   headless_cursor, headless_display,    headless_open_file,
};

} // namespace

const ShellBackend* shell_headless_open()
{
    // A second open is refused until headless_close has reset the pointer.
    if (state)
        return nullptr;
    state = new Headless;
    const char* path = getenv("ZARNEVO_SHELL_SOCKET");
    // Without a socket the icons live in memory only; a socket that cannot be served is said on
    // stderr and the program runs on without it.
    if (path && *path)
        serve_start(*state, path);
    return &headless_backend;
}
