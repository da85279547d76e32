// The shell's core: window records, classes, per-thread message queues, signal forwarding, and
// the choice of backend.
#include "platform/shell.h"
#include "platform/shell/backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// One thread's inbox. Posts from other threads take the lock, add an entry and bump the eventfd so
// that a pump asleep in poll wakes. Posted messages, the quit flag and pending paints are kept
// apart because shell_peek serves them in that order.
struct MessageQueue {
    std::mutex lock;
    std::deque<ShellMessage> messages;
    std::vector<ShellWindow> paints; // windows waiting for one WM_PAINT each
    // Quit is a flag and not a queued message, so it can wait until the posted messages have been
    // handed out. A second quit request before the first is taken just replaces the code.
    bool quit = false;
    int quit_code = 0;
    int wake = -1; // eventfd written by every post, read by the waiting pump

    // Non-blocking so that draining an unsignalled eventfd returns at once. If creation fails,
    // wake stays negative and signal and drain_wake do nothing.
    MessageQueue() { wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~MessageQueue()
    {
        if (wake >= 0)
            close(wake);
    }
    void signal()
    {
        if (wake >= 0) {
            uint64_t one = 1;
            ssize_t n = write(wake, &one, sizeof one);
            (void)n;
        }
    }
    // One read resets the eventfd counter to zero, so three posts followed by one drain leave
    // nothing readable. The counter therefore says "look at the queue", not how many messages
    // there are.
    void drain_wake()
    {
        if (wake >= 0) {
            uint64_t v;
            ssize_t n = read(wake, &v, sizeof v);
            (void)n;
        }
    }
};

struct WindowEntry {
    std::string class_name;
    // Copied from the class at creation, so unregistering the class leaves existing windows
    // working.
    ShellWindowProc proc = nullptr;
    ShellWindow parent = 0;
    ShellRect rect{};
    bool shown = false;
    // Queue of the thread that created the window. Shared ownership keeps it valid for posters
    // even after that thread has ended.
    std::shared_ptr<MessageQueue> queue;
};

// Process-wide tables shared by the threads that use the shell. Window procedures must be called
// with this lock released, since they may call back into shell functions that take it and
// std::mutex is not recursive.
struct Registry {
    std::mutex lock; // guards everything below; taken before a queue's lock, never inside it
    std::map<ShellWindow, WindowEntry> windows;
    std::vector<ShellWindow> z_order; // top-level windows, topmost first
    std::map<std::string, ShellWindowProc> classes;
    std::map<std::string, uint32_t> message_names;
    uint32_t next_message = SHELL_REGISTERED_FIRST;
    std::map<ShellImage, ShellImageData> images;
    ShellImage next_image = 1;
    // Zero is skipped on wrap-around because it stands for "no window" in parents, filters and
    // focus.
    ShellWindow next_window = 1;
    ShellWindow focus = 0;
    ShellWindow foreground = 0;
    int cursor_count = 0;
};

// Deliberately never destroyed: backend threads and late posts may still reach it at exit.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

thread_local std::shared_ptr<MessageQueue> thread_queue;

// Creates the calling thread's queue on first use, whether that is creating a window, posting quit
// or pumping. Windows made later on the same thread share it.
std::shared_ptr<MessageQueue> own_queue()
{
    if (!thread_queue)
        thread_queue = std::make_shared<MessageQueue>();
    return thread_queue;
}

// Shell state that opening and closing change.
std::mutex open_lock;
// Opens not yet matched by a close, guarded by open_lock. The backend and the signal handlers live
// from the first open to the last close.
int open_count = 0;
std::atomic<const ShellBackend*> backend{nullptr};
// Thread whose shell_open call brought the backend up. It is the one that runs the backend's event
// processing.
pthread_t opener{};

// Signals reach the pump through a pipe: the handler only writes one byte.
int signal_pipe[2] = {-1, -1};
constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];

// Runs in signal context, so it keeps to the async-signal-safe write call and takes no lock. If
// the pipe is full the byte is lost, which does no harm: bytes already waiting there trigger the
// same WM_CLOSE.
void on_signal(int sig)
{
    // The signal may interrupt code that is about to read errno, and write can change it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (signal_pipe[1] >= 0) {
        ssize_t n = write(signal_pipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

void signals_start()
{
    // The pipe must exist before the handlers are installed. On failure no handler is installed
    // and the signals keep their earlier behaviour.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
        return;
    }
    for (size_t i = 0; i < 3; ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(forwarded_signals[i], &sa, &saved_actions[i]);
    }
}

void signals_stop()
{
    // A missing pipe means signals_start installed nothing, so saved_actions holds nothing to
    // restore.
    if (signal_pipe[0] < 0)
        return;
    // Restore the earlier handlers before closing the pipe; otherwise a signal arriving in between
    // could write to a closed or reused descriptor.
    for (size_t i = 0; i < 3; ++i)
        sigaction(forwarded_signals[i], &saved_actions[i], nullptr);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

// Turns caught signals into WM_CLOSE for every top-level window.
void signals_forward()
{
    int fd = signal_pipe[0];
    if (fd < 0)
        return;
    unsigned char buf[64];
    bool caught = false;
    // Empties the pipe completely and ignores the byte values. Several signals caught before this
    // point lead to a single round of WM_CLOSE.
    while (read(fd, buf, sizeof buf) > 0)
        caught = true;
    if (caught)
        shell_post_top_level(WM_CLOSE, 0, 0);
}

bool is_opener()
{
    return backend.load() != nullptr && pthread_equal(opener, pthread_self());
}

// Brings in outside events before the queue is examined. Backend events are handled on the opening
// thread alone, while signals are forwarded by whichever thread pumps first. It must be called
// without the registry lock, because forwarding posts messages.
void process_events()
{
    const ShellBackend* b = backend.load();
    if (b && is_opener())
        b->process();
    signals_forward();
}

// True when `window` is `filter` or lies below it. Registry lock held.
bool in_tree(Registry& r, ShellWindow window, ShellWindow filter)
{
    // Walks up the parent links. With parents 3 -> 2 -> 1, window 3 matches filter 1 on the third
    // step. The depth limit ends the walk even if the chain is unreasonably long.
    for (int depth = 0; window != 0 && depth < 1000; ++depth) {
        if (window == filter)
            return true;
        auto it = r.windows.find(window);
        if (it == r.windows.end())
            return false;
        window = it->second.parent;
    }
    return false;
}

// The window and every window below it, children after their parent. Registry lock held.
void collect_tree(Registry& r, ShellWindow window, std::vector<ShellWindow>* out)
{
    out->push_back(window);
    // The vector doubles as a work list: it grows while being scanned, giving a breadth-first
    // order. For window 1 with children 2 and 3, and 4 under 2, the result is 1, 2, 3, 4.
    for (size_t i = out->size() - 1; i < out->size(); ++i) {
        ShellWindow w = (*out)[i];
        for (auto& [id, e] : r.windows)
            if (e.parent == w)
                out->push_back(id);
    }
}

// Returns a copy of the pointer and drops the lock on return, so the caller can run the procedure
// unlocked. Null means the window does not exist.
ShellWindowProc proc_of(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second.proc;
}

} // namespace

// --- Start and end -----------------------------------------------------------------------------

int shell_open()
{
    std::lock_guard<std::mutex> g(open_lock);
    if (open_count > 0) {
        ++open_count;
        return 1;
    }
    const ShellBackend* b = nullptr;
    const char* display = getenv("DISPLAY");
    // An unset or empty DISPLAY goes straight to the headless backend, which is also the fallback
    // when X11 does not open.
    if (display && *display)
        b = shell_x11_open();
    if (!b)
        b = shell_headless_open();
    if (!b)
        return 0;
    opener = pthread_self();
    backend.store(b);
    signals_start();
    open_count = 1;
    return 1;
}

// Extra calls with nothing open are ignored. Windows, classes and images in the registry are left
// in place.
void shell_close()
{
    std::lock_guard<std::mutex> g(open_lock);
    if (open_count == 0 || --open_count > 0)
        return;
    signals_stop();
    // Cleared before closing, so calls that load the pointer from here on find no backend.
    const ShellBackend* b = backend.exchange(nullptr);
    if (b)
        b->close();
}

const char* shell_backend()
{
    const ShellBackend* b = backend.load();
    return b ? b->name : "";
}

// --- Windows -----------------------------------------------------------------------------------

int shell_class_register(const char* name, ShellWindowProc proc)
{
    if (!name || !*name || !proc)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // emplace does not overwrite: registering a name twice returns 0 and keeps the first
    // procedure.
    return r.classes.emplace(name, proc).second ? 1 : 0;
}

int shell_class_unregister(const char* name)
{
    if (!name)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.classes.erase(name) ? 1 : 0;
}

// The window belongs to the calling thread, whose queue will receive its posted messages. An
// unknown class or a nonzero parent that does not exist gives 0.
ShellWindow shell_window_create(const char* class_name, ShellWindow parent, int32_t x, int32_t y,
                                int32_t width, int32_t height)
{
    if (!class_name)
        return 0;
    Registry& r = registry();
    ShellWindow id;
    ShellWindowProc proc;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto c = r.classes.find(class_name);
        if (c == r.classes.end())
            return 0;
        if (parent != 0 && r.windows.find(parent) == r.windows.end())
            return 0;
        id = r.next_window++;
        if (r.next_window == 0)
            r.next_window = 1;
        WindowEntry e;
        e.class_name = class_name;
        e.proc = proc = c->second;
        e.parent = parent;
        // Right and bottom are position plus size: x 10 and width 100 give left 10, right 110.
        // Negative sizes count as zero.
        e.rect = ShellRect{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        e.queue = own_queue();
        r.windows.emplace(id, std::move(e));
        // Only top-level windows enter the stacking order, and a new one starts on top.
        if (parent == 0)
            r.z_order.insert(r.z_order.begin(), id);
    }
    // Sent after the entry is stored and the lock released, so the procedure can already use its
    // own id in shell calls. Its return value does not affect creation.
    proc(id, WM_CREATE, 0, 0);
    return id;
}

int shell_window_destroy(ShellWindow window)
{
    Registry& r = registry();
    std::vector<ShellWindow> tree;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.windows.find(window) == r.windows.end())
            return 0;
        // The tree is captured first because the handlers below run unlocked. If one of them
        // destroys a child itself, the later send to that child finds no procedure and the later
        // erase does nothing.
        collect_tree(r, window, &tree);
    }
    // WM_DESTROY reaches the window before the windows below it, each while it still exists.
    for (ShellWindow w : tree)
        shell_send(w, WM_DESTROY, 0, 0);
    // Messages and paints still queued for these windows are not searched for here; shell_peek
    // discards them when it meets them.
    std::lock_guard<std::mutex> g(r.lock);
    for (ShellWindow w : tree) {
        r.windows.erase(w);
        r.z_order.erase(std::remove(r.z_order.begin(), r.z_order.end(), w), r.z_order.end());
        if (r.focus == w)
            r.focus = 0;
        if (r.foreground == w)
            r.foreground = 0;
    }
    return 1;
}

int shell_window_exists(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.windows.count(window) ? 1 : 0;
}

ShellWindow shell_window_parent(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    return it == r.windows.end() ? 0 : it->second.parent;
}

// Stores the new rectangle under the lock, then notifies with the lock released. WM_MOVE and
// WM_SIZE are sent synchronously and just for what changed, whereas the repaint is queued.
int shell_window_move(ShellWindow window, int32_t x, int32_t y, int32_t width, int32_t height,
                      int repaint)
{
    Registry& r = registry();
    bool moved, sized;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.windows.find(window);
        if (it == r.windows.end())
            return 0;
        ShellRect old = it->second.rect;
        ShellRect now{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        moved = old.left != now.left || old.top != now.top;
        sized = (old.right - old.left) != (now.right - now.left) ||
                (old.bottom - old.top) != (now.bottom - now.top);
        it->second.rect = now;
    }
    // The position is packed as two 16-bit halves, x low and y high. For x = -1 and y = 2 the
    // value is 0x0002FFFF, so a receiver must sign-extend each half to recover negative
    // coordinates.
    if (moved)
        shell_send(window, WM_MOVE, 0,
                   intptr_t((uint32_t(uint16_t(x))) | (uint32_t(uint16_t(y)) << 16)));
    if (sized)
        shell_send(window, WM_SIZE, 0,
                   intptr_t((uint32_t(uint16_t(width))) | (uint32_t(uint16_t(height)) << 16)));
    if (repaint)
        shell_window_invalidate(window);
    return 1;
}

int shell_window_rect(ShellWindow window, ShellRect* out)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    if (it == r.windows.end() || !out)
        return 0;
    *out = it->second.rect;
    return 1;
}

// Same size as the window rectangle but moved to the origin: (10, 20, 110, 70) becomes (0, 0, 100,
// 50).
int shell_client_rect(ShellWindow window, ShellRect* out)
{
    ShellRect w;
    if (!out || !shell_window_rect(window, &w))
        return 0;
    *out = ShellRect{0, 0, w.right - w.left, w.bottom - w.top};
    return 1;
}

// Returns the previous visibility, so 0 means either hidden before or no such window. It records
// the flag and sends no message.
int shell_window_show(ShellWindow window, int show)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    bool was = it->second.shown;
    it->second.shown = show != 0;
    return was ? 1 : 0;
}

// Gives the top-level window directly below this one. The lowest window, a child window and an
// unknown id all give 0.
ShellWindow shell_window_next(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = std::find(r.z_order.begin(), r.z_order.end(), window);
    if (it == r.z_order.end() || ++it == r.z_order.end())
        return 0;
    return *it;
}

int shell_window_raise(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = std::find(r.z_order.begin(), r.z_order.end(), window);
    if (it == r.z_order.end())
        return 0;
    r.z_order.erase(it);
    r.z_order.insert(r.z_order.begin(), window);
    return 1;
}

// Passing 0 clears the focus. A result of 0 can mean that nothing had the focus or that the window
// does not exist.
ShellWindow shell_window_focus(ShellWindow window)
{
    Registry& r = registry();
    ShellWindow old;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (window != 0 && r.windows.find(window) == r.windows.end())
            return 0;
        old = r.focus;
        // Updated before the notifications go out, so a handler that moves the focus again starts
        // from the new value.
        r.focus = window;
    }
    if (old == window)
        return old;
    // The loser is told first and receives the new window in wparam; the winner then receives the
    // old one.
    if (old != 0)
        shell_send(old, WM_KILLFOCUS, window, 0);
    if (window != 0)
        shell_send(window, WM_SETFOCUS, old, 0);
    return old;
}

// Records the choice only; the stacking order and the focus are untouched.
int shell_set_foreground(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.windows.find(window) == r.windows.end())
        return 0;
    r.foreground = window;
    return 1;
}

// Queues at most one pending paint per window, so repeated invalidations before the pump catches
// up cost a single WM_PAINT. The registry lock is held throughout so that the entry, and with it
// the queue, stays alive.
void shell_window_invalidate(ShellWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    if (it == r.windows.end())
        return;
    MessageQueue& q = *it->second.queue;
    std::lock_guard<std::mutex> qg(q.lock);
    if (std::find(q.paints.begin(), q.paints.end(), window) == q.paints.end())
        q.paints.push_back(window);
    q.signal();
}

// --- Messages ----------------------------------------------------------------------------------

intptr_t shell_default_proc(ShellWindow, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

// Runs the procedure directly on the calling thread, bypassing the queue, even when another thread
// created the window. A missing window yields 0, which looks the same as a procedure returning 0.
intptr_t shell_send(ShellWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    ShellWindowProc proc = proc_of(window);
    return proc ? proc(window, message, wparam, lparam) : 0;
}

// Adds to the queue of the window's own thread and returns without waiting for it to be handled.
// Returns 0 if the window does not exist.
int shell_post(ShellWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    MessageQueue& q = *it->second.queue;
    std::lock_guard<std::mutex> qg(q.lock);
    // Consecutive mouse moves for one window collapse into the latest. Only the last entry is
    // compared, so a click between two moves keeps both moves and their order.
    if (message == WM_MOUSEMOVE && !q.messages.empty() && q.messages.back().window == window &&
        q.messages.back().message == WM_MOUSEMOVE) {
        q.messages.back().wparam = wparam;
        q.messages.back().lparam = lparam;
    } else {
        q.messages.push_back(ShellMessage{window, message, wparam, lparam});
    }
    q.signal();
    return 1;
}

int shell_post_top_level(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    std::vector<ShellWindow> tops;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        // Copied so the lock is free again before posting, since shell_post takes it too. A window
        // destroyed in the meantime is simply not counted.
        tops = r.z_order;
    }
    int n = 0;
    for (ShellWindow w : tops)
        n += shell_post(w, message, wparam, lparam);
    return n;
}

// Ends the pump of the calling thread; other threads' queues are not affected.
void shell_post_quit(int code)
{
    auto q = own_queue();
    std::lock_guard<std::mutex> g(q->lock);
    q->quit = true;
    q->quit_code = code;
    q->signal();
}

// Looks for posted messages first, then quit, then paints, so painting waits until the matching
// messages are used up. A filter limits results to that window and its descendants. With remove at
// 0 the result stays queued and the next call can return it again.
int shell_peek(ShellMessage* out, ShellWindow filter, int remove)
{
    // Must come before the locks below: forwarding a signal goes through shell_post_top_level,
    // which takes both the registry lock and queue locks.
    process_events();
    auto q = own_queue();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::lock_guard<std::mutex> qg(q->lock);
    for (auto it = q->messages.begin(); it != q->messages.end();) {
        // Entries for destroyed windows are dropped even when the caller is only looking. Those
        // that merely fail the filter are kept in order.
        if (r.windows.find(it->window) == r.windows.end()) {
            it = q->messages.erase(it); // its window is gone
            continue;
        }
        if (filter == 0 || in_tree(r, it->window, filter)) {
            if (out)
                *out = *it;
            if (remove)
                q->messages.erase(it);
            return 1;
        }
        ++it;
    }
    // Quit ignores the filter, so a loop pumping for a single window still learns that it must
    // end.
    if (q->quit) {
        // The code is sign-extended into wparam: an exit code of -1 sets all its bits and converts
        // back to -1 as an int.
        if (out)
            *out = ShellMessage{0, WM_QUIT, uintptr_t(intptr_t(q->quit_code)), 0};
        if (remove)
            q->quit = false;
        return 1;
    }
    for (auto it = q->paints.begin(); it != q->paints.end();) {
        if (r.windows.find(*it) == r.windows.end()) {
            it = q->paints.erase(it);
            continue;
        }
        if (filter == 0 || in_tree(r, *it, filter)) {
            if (out)
                *out = ShellMessage{*it, WM_PAINT, 0, 0};
            if (remove)
                q->paints.erase(it);
            return 1;
        }
        ++it;
    }
    return 0;
}

// Blocks until a message is available. Returns 1 for an ordinary message, 0 for WM_QUIT and -1 if
// waiting is impossible or poll fails. SA_RESTART does not restart poll, so an interruption by a
// signal is accepted and the loop goes round to forward it.
int shell_get(ShellMessage* out, ShellWindow filter)
{
    auto q = own_queue();
    ShellMessage m{};
    for (;;) {
        // Drain before looking, not after. A post that lands after the drain leaves the eventfd
        // readable, so poll returns at once; draining after an empty peek could swallow that
        // wake-up and leave the message waiting for the timeout.
        q->drain_wake();
        if (shell_peek(&m, filter, 1)) {
            if (out)
                *out = m;
            return m.message == WM_QUIT ? 0 : 1;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (q->wake >= 0)
            fds[n++] = pollfd{q->wake, POLLIN, 0};
        const ShellBackend* b = backend.load();
        // Other threads must not watch this descriptor: they do not run the backend's processing,
        // so it would stay readable and their loop would spin.
        if (b && is_opener() && b->descriptor() >= 0)
            fds[n++] = pollfd{b->descriptor(), POLLIN, 0};
        if (signal_pipe[0] >= 0)
            fds[n++] = pollfd{signal_pipe[0], POLLIN, 0};
        if (n == 0)
            return -1;
        // A bounded wait keeps the pump responsive to a shell that closes under it.
        if (poll(fds, n, 1000) < 0 && errno != EINTR)
            return -1;
    }
}

// WM_QUIT and messages without a window have no procedure to go to and give 0.
intptr_t shell_dispatch(const ShellMessage* message)
{
    if (!message || message->window == 0 || message->message == WM_QUIT)
        return 0;
    return shell_send(message->window, message->message, message->wparam, message->lparam);
}

// The same name gives the same id for the life of the process, which lets separate components
// agree on a message by name. New names take consecutive ids from SHELL_REGISTERED_FIRST.
uint32_t shell_register_message(const char* name)
{
    if (!name || !*name)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.message_names.find(name);
    if (it != r.message_names.end())
        return it->second;
    uint32_t id = r.next_message++;
    r.message_names.emplace(name, id);
    return id;
}

// --- Images, icons and menus -------------------------------------------------------------------

ShellImage shell_image_create(int32_t width, int32_t height, const uint32_t* argb)
{
    // The limits cap an image at 1024 x 1024, or 1,048,576 pixels. The caller must supply width
    // times height values in argb.
    if (width <= 0 || height <= 0 || width > 1024 || height > 1024 || !argb)
        return 0;
    ShellImageData d;
    d.width = width;
    d.height = height;
    // The pixels are copied, so the caller may free its buffer afterwards. This happens before
    // locking to keep the lock short.
    d.argb.assign(argb, argb + size_t(width) * size_t(height));
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    ShellImage id = r.next_image++;
    // Zero is kept free because callers use it for "no image".
    if (r.next_image == 0)
        r.next_image = 1;
    r.images.emplace(id, std::move(d));
    return id;
}

void shell_image_destroy(ShellImage image)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.images.erase(image);
}

// Hands out a full copy, which stays usable after the image is destroyed.
int shell_image_copy(ShellImage image, ShellImageData* out)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.images.find(image);
    if (it == r.images.end() || !out)
        return 0;
    *out = it->second;
    return 1;
}

int shell_tray_notify(ShellTrayOp op, const ShellTrayIcon* icon)
{
    const ShellBackend* b = backend.load();
    if (!b || !icon)
        return 0;
    // An icon may be removed after its window is gone; it is only added or changed for a window.
    if (op != ShellTrayOp::remove && !shell_window_exists(icon->window))
        return 0;
    ShellImageData image;
    // The backend gets a local copy that lasts only for this call. An image id of 0 or one no
    // longer registered is passed on as null instead of failing the request.
    bool has_image = icon->image != 0 && shell_image_copy(icon->image, &image);
    return b->tray(op, icon, has_image ? &image : nullptr);
}

int shell_menu_popup(ShellWindow owner, const ShellMenuItem* items, size_t count, int32_t x,
                     int32_t y)
{
    const ShellBackend* b = backend.load();
    if (!b || !items || count == 0 || !shell_window_exists(owner))
        return 0;
    return b->menu(owner, items, count, x, y);
}

// Strips menu markup: "&&" becomes a literal ampersand and a single "&" marks the next character
// as the mnemonic. "Save && E&xit" gives "Save & Exit" with mnemonic 'x' at offset 8. Null text is
// treated as empty.
std::string shell_menu_text(const char* text, char* mnemonic, size_t* mnemonic_at)
{
    std::string out;
    char m = 0;
    size_t at = std::string::npos;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '&' && p[1] == '&') {
            out += '&';
            // Skips the second ampersand so that it is not read as a marker for the character
            // after it.
            ++p;
        } else if (*p == '&' && p[1] != 0) {
            // The first marker wins; later ones are still removed from the text. An ampersand at
            // the very end marks nothing and is kept as text by the last branch.
            if (m == 0) {
                char c = p[1];
                // Only ASCII capitals are lowered: 'X' (88) becomes 'x' (120). The offset is the
                // length of the output so far, so it counts bytes of the stripped text.
                m = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
                at = out.size();
            }
        } else {
            out += *p;
        }
    }
    if (mnemonic)
        *mnemonic = m;
    // With no mnemonic the offset is npos and the character is 0.
    if (mnemonic_at)
        *mnemonic_at = at;
    return out;
}

// --- Cursor, display and files -----------------------------------------------------------------

int shell_cursor_pos(int32_t* x, int32_t* y)
{
    // Zeroed so that the outputs hold defined values even when there is no backend and the result
    // is 0.
    int32_t ax = 0, ay = 0;
    const ShellBackend* b = backend.load();
    int ok = b ? b->cursor(&ax, &ay) : 0;
    if (x)
        *x = ax;
    if (y)
        *y = ay;
    return ok;
}

// Keeps a running balance: two hides from the start give -2, and two shows are then needed to
// return to 0. It changes the count and makes no backend call.
int shell_cursor_show(int show)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.cursor_count += show ? 1 : -1;
    return r.cursor_count;
}

int shell_cursor_count()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.cursor_count;
}

// The structure is reset before the backend fills it, so old values from the caller do not
// survive. Without a backend it is left untouched.
int shell_display_info(ShellDisplay* out)
{
    if (!out)
        return 0;
    const ShellBackend* b = backend.load();
    if (!b)
        return 0;
    *out = ShellDisplay{};
    b->display(out);
    return 1;
}

int shell_open_file(const char* path)
{
    const ShellBackend* b = backend.load();
    if (!b || !path || !*path)
        return 0;
    return b->open_file(path);
}
