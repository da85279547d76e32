#include "platform/net.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

// The signal is an eventfd, whose counter other threads raise and the owner reads back to zero.
// The flag spares the system calls while a signal is outstanding: a signaller sets it after
// writing and the owner reads only when it was set, so at worst one wait ends early for a signal
// already taken in, and none is lost.
struct NetWake {
    int fd;
    std::atomic<bool> signalled;
};

namespace {

thread_local int t_last_error = 0;
thread_local NetWake* t_armed_wake = nullptr;
std::atomic<int> g_startups{0};

// Sets the last error from errno and returns -1, for the int-returning functions.
int fail_errno()
{
    net_set_last_error(net_error_from_errno(errno));
    return NET_SOCKET_ERROR;
}

int fail(int error)
{
    net_set_last_error(error);
    return NET_SOCKET_ERROR;
}

// The descriptor behind a handle, or -1 when the handle cannot be one.
int handle_fd(SocketHandle s)
{
    return s > SocketHandle(INT_MAX) ? -1 : int(s);
}

void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

// A server holds one descriptor per connection; the default soft limit of 1024 would be reached
// long before the hard limit.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Waits until a socket whose non-blocking connect is under way has connected or failed.
int finish_interrupted_connect(int fd)
{
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return fail_errno();
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return fail_errno();
        if (error != 0)
            return fail(net_error_from_errno(error));
        return 0;
    }
}

// Calls `wait`(milliseconds) for a limit of `total_ms` (-1: none, 0: a look), resumed with what
// is left when a signal interrupts it. The wait's result; errno is set when it is -1.
template <typename Wait>
int wait_within(int64_t total_ms, Wait wait)
{
    // The limit is kept as an absolute deadline so that interrupted waits resume with what is left.
    uint64_t deadline = total_ms > 0 ? clock_ms() + uint64_t(total_ms) : 0;
    for (;;) {
        int wait_ms = -1;
        if (total_ms == 0) {
            wait_ms = 0;
        } else if (total_ms > 0) {
            uint64_t now = clock_ms();
            uint64_t left = now < deadline ? deadline - now : 0;
            wait_ms = left > uint64_t(INT_MAX) ? INT_MAX : int(left);
        }
        int r = wait(wait_ms);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// poll() over `fds` within the limit, as wait_within.
int poll_within(pollfd* fds, size_t count, int64_t total_ms)
{
    return wait_within(total_ms, [&](int ms) { return poll(fds, nfds_t(count), ms); });
}

// A limit as milliseconds, rounded up (-1: none); -2 when it is negative.
int64_t limit_ms(const timeval* limit)
{
    if (!limit)
        return -1;
    if (limit->tv_sec < 0 || limit->tv_usec < 0)
        return -2;
    return int64_t(limit->tv_sec) * 1000 + (int64_t(limit->tv_usec) + 999) / 1000;
}

} // namespace

int net_last_error()
{
    return t_last_error;
}

void net_set_last_error(int error)
{
    t_last_error = error;
}

int net_error_from_errno(int error)
{
    switch (error) {
    case 0: return 0;
    case EINTR: return NET_EINTR;
    case EBADF: return NET_ENOTSOCK;
    case ENOTSOCK: return NET_ENOTSOCK;
    case EACCES: return NET_EACCES;
    case EPERM: return NET_EACCES;
    case EFAULT: return NET_EFAULT;
    case EINVAL: return NET_EINVAL;
    case EMFILE: return NET_EMFILE;
    case ENFILE: return NET_EMFILE;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return NET_EWOULDBLOCK;
#endif
    case EAGAIN: return NET_EWOULDBLOCK;
    case EINPROGRESS: return NET_EINPROGRESS;
    case EALREADY: return NET_EALREADY;
    case EDESTADDRREQ: return NET_EDESTADDRREQ;
    case EMSGSIZE: return NET_EMSGSIZE;
    case EPROTOTYPE: return NET_EPROTOTYPE;
    case ENOPROTOOPT: return NET_ENOPROTOOPT;
    case EPROTONOSUPPORT: return NET_EPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return NET_ESOCKTNOSUPPORT;
    case EOPNOTSUPP: return NET_EOPNOTSUPP;
    case EPFNOSUPPORT: return NET_EPFNOSUPPORT;
    case EAFNOSUPPORT: return NET_EAFNOSUPPORT;
    case EADDRINUSE: return NET_EADDRINUSE;
    case EADDRNOTAVAIL: return NET_EADDRNOTAVAIL;
    case ENETDOWN: return NET_ENETDOWN;
    case ENETUNREACH: return NET_ENETUNREACH;
    case ENETRESET: return NET_ENETRESET;
    case ECONNABORTED: return NET_ECONNABORTED;
    case ECONNRESET: return NET_ECONNRESET;
    case EPIPE: return NET_ECONNRESET;
    case ENOBUFS: return NET_ENOBUFS;
    case ENOMEM: return NET_ENOBUFS;
    case EISCONN: return NET_EISCONN;
    case ENOTCONN: return NET_ENOTCONN;
    case ESHUTDOWN: return NET_ESHUTDOWN;
    case ETIMEDOUT: return NET_ETIMEDOUT;
    case ECONNREFUSED: return NET_ECONNREFUSED;
    case ENAMETOOLONG: return NET_EFAULT;
    case EHOSTDOWN: return NET_EHOSTDOWN;
    case EHOSTUNREACH: return NET_EHOSTUNREACH;
    default: return NET_EINVAL;
    }
}

void net_set_zero(NetSocketSet* set)
{
    set->count = 0;
}

void net_set_add(SocketHandle handle, NetSocketSet* set)
{
    if (net_set_contains(handle, set) || set->count >= NET_SET_SIZE)
        return;
    set->handles[set->count++] = handle;
}

void net_set_remove(SocketHandle handle, NetSocketSet* set)
{
    for (uint32_t i = 0; i < set->count; ++i) {
        if (set->handles[i] == handle) {
            std::memmove(&set->handles[i], &set->handles[i + 1],
                         (set->count - i - 1) * sizeof set->handles[0]);
            --set->count;
            return;
        }
    }
}

int net_set_contains(SocketHandle handle, const NetSocketSet* set)
{
    uint32_t n = set->count < NET_SET_SIZE ? set->count : NET_SET_SIZE;
    for (uint32_t i = 0; i < n; ++i)
        if (set->handles[i] == handle)
            return 1;
    return 0;
}

int net_startup(uint16_t requested, uint16_t* granted)
{
    uint8_t major = uint8_t(requested & 0xFF);
    uint8_t minor = uint8_t(requested >> 8);
    if (major == 0)
        return NET_VERNOTSUPPORTED;
    uint16_t version = (major > 1 || (major == 1 && minor >= 1)) ? uint16_t(0x0101) : requested;
    if (granted)
        *granted = version;
    // Both are idempotent and cheap; doing them on every start-up keeps a later change of the
    // limit or the SIGPIPE disposition from undoing them.
    ignore_sigpipe();
    raise_descriptor_limit();
    g_startups.fetch_add(1);
    return 0;
}

int net_cleanup()
{
    int n = g_startups.load();
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0)
        return fail(NET_NOTINITIALISED);
    return 0;
}

SocketHandle net_socket(int family, int type, int protocol)
{
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return NET_INVALID_SOCKET;
    }
    return SocketHandle(fd);
}

int net_ioctlsocket(SocketHandle s, long command, unsigned long* argument)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (!argument)
        return fail(NET_EFAULT);
    if (command == NET_FIONBIO) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return fail_errno();
        flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) < 0)
            return fail_errno();
        return 0;
    }
    if (command == NET_FIONREAD) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) < 0)
            return fail_errno();
        *argument = (unsigned long)(waiting);
        return 0;
    }
    return fail(NET_EINVAL);
}

int net_select(int, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
               const timeval* limit)
{
    NetSocketSet* sets[3] = {read, write, error};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    // What counts as ready per set, as BSD select reports it: a closed or failed socket is
    // readable (recv then reports it) and a failed one writable.
    const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};

    // Every handle of the three sets, and the wake: on the stack, so a wait allocates nothing.
    pollfd fds[3 * NET_SET_SIZE + 1];
    size_t used = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k])
            continue;
        if (sets[k]->count > NET_SET_SIZE)
            return fail(NET_EINVAL);
        for (uint32_t i = 0; i < sets[k]->count; ++i) {
            int fd = handle_fd(sets[k]->handles[i]);
            if (fd < 0)
                return fail(NET_ENOTSOCK);
            bool found = false;
            for (size_t j = 0; j < used; ++j) {
                if (fds[j].fd == fd) {
                    fds[j].events = short(fds[j].events | wanted[k]);
                    found = true;
                    break;
                }
            }
            if (!found)
                fds[used++] = pollfd{fd, wanted[k], 0};
        }
    }
    if (used == 0)
        return fail(NET_EINVAL);
    // The armed wake's descriptor goes last; its readiness only ends the wait.
    const size_t socket_fds = used;
    if (NetWake* wake = t_armed_wake)
        fds[used++] = pollfd{wake->fd, POLLIN, 0};

    int64_t total_ms = limit_ms(limit);
    if (total_ms == -2)
        return fail(NET_EINVAL);
    int r = poll_within(fds, used, total_ms);
    if (r < 0)
        return fail_errno();
    for (size_t j = 0; j < socket_fds; ++j)
        if (fds[j].revents & POLLNVAL)
            return fail(NET_ENOTSOCK);

    int total = 0;
    for (int k = 0; k < 3; ++k) {
        NetSocketSet* set = sets[k];
        if (!set)
            continue;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < set->count; ++i) {
            int fd = int(set->handles[i]);
            for (size_t j = 0; j < socket_fds; ++j) {
                if (fds[j].fd == fd) {
                    if (fds[j].revents & ready[k])
                        set->handles[kept++] = set->handles[i];
                    break;
                }
            }
        }
        set->count = kept;
        total += int(kept);
    }
    return total;
}

int net_send(SocketHandle s, const char* bytes, int length, int flags)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (length < 0)
        return fail(NET_EINVAL);
    for (;;) {
        ssize_t n = ::send(fd, bytes, size_t(length), flags | MSG_NOSIGNAL);
        if (n >= 0)
            return int(n);
        if (errno != EINTR)
            return fail_errno();
    }
}

int64_t net_sendfile(SocketHandle s, FilesHandle in, uint64_t offset, uint32_t length)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (in < 0 || offset > uint64_t(INT64_MAX))
        return fail(NET_EINVAL);
    for (;;) {
        off_t at = off_t(offset);
        ssize_t n = ::sendfile(fd, in, &at, size_t(length));
        if (n >= 0)
            return int64_t(n);
        if (errno != EINTR)
            return fail_errno();
    }
}

int net_hold_partial(SocketHandle s, int on)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) != 0)
        return fail_errno();
    return 0;
}

int net_recv(SocketHandle s, char* buffer, int size, int flags)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (size < 0)
        return fail(NET_EINVAL);
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size_t(size), flags);
        if (n >= 0)
            return int(n);
        if (errno != EINTR)
            return fail_errno();
    }
}

int net_bind(SocketHandle s, const sockaddr* address, int length)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (!address || length < 0)
        return fail(NET_EFAULT);
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0)
        return fail_errno();
    bool stream = type == SOCK_STREAM;
    if (stream) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            return fail_errno();
    }
    if (::bind(fd, address, socklen_t(length)) != 0)
        return fail_errno();
    // With SO_REUSEADDR Linux lets a second socket bind a port that is bound but not yet
    // listening; listening now claims the port the way an exclusive bind would.
    if (stream && ::listen(fd, SOMAXCONN) != 0)
        return fail_errno();
    return 0;
}

int net_listen(SocketHandle s, int backlog)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (::listen(fd, backlog) != 0)
        return fail_errno();
    return 0;
}

SocketHandle net_accept(SocketHandle s, sockaddr* address, int* length)
{
    int fd = handle_fd(s);
    if (fd < 0) {
        fail(NET_ENOTSOCK);
        return NET_INVALID_SOCKET;
    }
    if (address && (!length || *length < 0)) {
        fail(NET_EFAULT);
        return NET_INVALID_SOCKET;
    }
    int status = fcntl(fd, F_GETFL);
    if (status < 0) {
        fail_errno();
        return NET_INVALID_SOCKET;
    }
    int flags = SOCK_CLOEXEC | ((status & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    for (;;) {
        socklen_t address_length = length ? socklen_t(*length) : 0;
        int client = accept4(fd, address, address ? &address_length : nullptr, flags);
        if (client >= 0) {
            if (address && length)
                *length = int(address_length);
            // Answers go out as a header send followed by body sends; with Nagle's algorithm the
            // second small send would wait for the peer's delayed acknowledgement (about 40 ms
            // per keep-alive request), so accepted stream sockets send at once.
            int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return SocketHandle(client);
        }
        if (errno != EINTR) {
            fail_errno();
            return NET_INVALID_SOCKET;
        }
    }
}

int net_connect(SocketHandle s, const sockaddr* address, int length)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (!address || length < 0)
        return fail(NET_EFAULT);
    if (::connect(fd, address, socklen_t(length)) == 0)
        return 0;
    if (errno == EINPROGRESS)
        return fail(NET_EWOULDBLOCK);
    // An interrupted blocking connect goes on in the background; wait for its outcome.
    if (errno == EINTR)
        return finish_interrupted_connect(fd);
    return fail_errno();
}

int net_connect_outcome(SocketHandle s)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return NET_ENOTSOCK;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return net_error_from_errno(errno);
    return net_error_from_errno(error);
}

int net_shutdown(SocketHandle s, int how)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    if (::shutdown(fd, how) != 0)
        return fail_errno();
    return 0;
}

int net_closesocket(SocketHandle s)
{
    int fd = handle_fd(s);
    if (fd < 0)
        return fail(NET_ENOTSOCK);
    // close() releases the descriptor even when it reports EINTR; never retry it.
    if (::close(fd) != 0 && errno != EINTR)
        return fail_errno();
    return 0;
}

int net_gethostname(char* name, int length)
{
    if (!name || length <= 0)
        return fail(NET_EFAULT);
    if (::gethostname(name, size_t(length)) != 0)
        return fail(errno == ENAMETOOLONG || errno == EINVAL ? NET_EFAULT
                                                              : net_error_from_errno(errno));
    // POSIX leaves the text unterminated when it was cut; treat that as too small a buffer.
    if (std::memchr(name, '\0', size_t(length)) == nullptr)
        return fail(NET_EFAULT);
    return 0;
}

const hostent* net_gethostbyname(const char* name)
{
    thread_local hostent entry;
    thread_local std::vector<char> storage(1024);
    if (!name) {
        fail(NET_EFAULT);
        return nullptr;
    }
    for (;;) {
        hostent* result = nullptr;
        int h_error = 0;
        int r = gethostbyname_r(name, &entry, storage.data(), storage.size(), &result, &h_error);
        if (r == ERANGE && storage.size() < (1u << 20)) {
            storage.resize(storage.size() * 2);
            continue;
        }
        if (r == 0 && result && result->h_addrtype == AF_INET)
            return result;
        switch (h_error) {
        case TRY_AGAIN: fail(NET_TRY_AGAIN); break;
        case NO_RECOVERY: fail(NET_NO_RECOVERY); break;
        case NO_DATA: fail(NET_NO_DATA); break;
        default: fail(NET_HOST_NOT_FOUND); break;
        }
        return nullptr;
    }
}

const char* net_inet_ntoa(in_addr address)
{
    thread_local char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        text[0] = '\0';
    return text;
}

uint32_t net_inet_addr(const char* text)
{
    in_addr address{};
    if (!text || inet_aton(text, &address) == 0)
        return INADDR_NONE;
    return address.s_addr;
}

uint32_t net_inet_dotted(const char* text)
{
    in_addr address{};
    if (!text || inet_pton(AF_INET, text, &address) != 1)
        return INADDR_NONE;
    return address.s_addr;
}

uint16_t net_htons(uint16_t value)
{
    return htons(value);
}

// Entry i of the set is fds[i + 1]; fds[0] is left for the armed wake, so a scan passes one
// contiguous array to poll(). An entry that waits for nothing has a negative descriptor, which
// poll() passes over; `top` bounds the entries that wait. A kept set (NET_POLL_KEPT) holds the
// same entries as its record of what is registered with its epoll instance (each under its
// index); there an entry's revents is 1 when the registration failed (the handle is no open
// descriptor), and the entry is then reported ready for what it waits for.
struct NetPollSet {
    uint32_t size;
    uint32_t top;       // 1 + the highest index that waits; 0 when none does
    pollfd* fds;        // size + 1
    uint8_t* ready;     // size; NET_POLL_* bits of the last wait
    int epoll;          // the epoll instance of a kept set; -1 for a scanned one
    int wake_fd;        // the wake registered with the epoll instance; -1 when none
    uint32_t broken;    // kept set: entries whose registration failed
    epoll_event* events; // kept set: size + 1, what one wait brings back
};

namespace {

constexpr uint32_t WAKE_INDEX = UINT32_MAX;

// What an entry that waits for `wanted` (POLL* bits) is ready for, given what the system
// reported, as select reports it: a closed or failed socket is readable, a failed one writable.
uint8_t ready_bits(short wanted, uint32_t reported)
{
    uint8_t bits = 0;
    if ((wanted & POLLIN) && (reported & (POLLIN | POLLHUP | POLLERR)))
        bits |= NET_POLL_READ;
    if ((wanted & POLLOUT) && (reported & (POLLOUT | POLLERR)))
        bits |= NET_POLL_WRITE;
    return bits;
}

uint8_t wanted_bits(short wanted)
{
    return uint8_t(((wanted & POLLIN) ? NET_POLL_READ : 0) | ((wanted & POLLOUT) ? NET_POLL_WRITE : 0));
}

// Keeps the epoll registration of a kept set's entry in step with what it now waits for.
void kept_register(NetPollSet* set, uint32_t index, pollfd& entry, int fd, short wanted)
{
    bool registered = entry.fd >= 0 && entry.revents == 0;
    if (entry.fd >= 0 && entry.revents != 0)
        --set->broken;
    if (registered && entry.fd == fd) {
        epoll_event change{};
        change.events = uint32_t(wanted);
        change.data.u32 = index;
        if (epoll_ctl(set->epoll, EPOLL_CTL_MOD, fd, &change) == 0) {
            entry.events = wanted;
            return;
        }
    }
    // A descriptor already closed was taken out by the system; the removal then fails harmlessly.
    if (registered)
        epoll_ctl(set->epoll, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry = pollfd{fd, wanted, 0};
    if (fd < 0)
        return;
    epoll_event add{};
    add.events = uint32_t(wanted);
    add.data.u32 = index;
    if (epoll_ctl(set->epoll, EPOLL_CTL_ADD, fd, &add) != 0) {
        entry.revents = 1;
        ++set->broken;
    }
}

// A kept set's wait: the armed wake is registered beside the entries (and taken out again when
// none is armed), and only the entries the system reports are looked at.
int kept_wait(NetPollSet* set, int64_t total_ms)
{
    NetWake* wake = t_armed_wake;
    int wake_fd = wake ? wake->fd : -1;
    if (wake_fd != set->wake_fd) {
        if (set->wake_fd >= 0)
            epoll_ctl(set->epoll, EPOLL_CTL_DEL, set->wake_fd, nullptr);
        set->wake_fd = -1;
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.u32 = WAKE_INDEX;
        if (wake_fd >= 0 && epoll_ctl(set->epoll, EPOLL_CTL_ADD, wake_fd, &add) == 0)
            set->wake_fd = wake_fd;
    }
    if (set->broken)
        total_ms = 0;
    int n = wait_within(total_ms, [&](int ms) {
        return epoll_wait(set->epoll, set->events, int(set->size + 1), ms);
    });
    if (n < 0)
        return fail_errno();
    std::memset(set->ready, 0, set->size ? set->size : 1);
    int total = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t index = set->events[k].data.u32;
        if (index >= set->size)
            continue; // the wake: it only ends the wait
        uint8_t bits = ready_bits(set->fds[index + 1].events, set->events[k].events);
        if (bits && !set->ready[index])
            ++total;
        set->ready[index] |= bits;
    }
    for (uint32_t i = 0; set->broken && i < set->top; ++i) {
        const pollfd& entry = set->fds[i + 1];
        if (entry.fd >= 0 && entry.revents != 0) {
            if (!set->ready[i])
                ++total;
            set->ready[i] = wanted_bits(entry.events);
        }
    }
    return total;
}

int scan_wait(NetPollSet* set, int64_t total_ms)
{
    pollfd* first = set->fds + 1;
    size_t count = set->top;
    if (NetWake* wake = t_armed_wake) {
        set->fds[0] = pollfd{wake->fd, POLLIN, 0};
        first = set->fds;
        ++count;
    }
    int r = poll_within(first, count, total_ms);
    if (r < 0)
        return fail_errno();
    int total = 0;
    for (uint32_t i = 0; i < set->top; ++i) {
        const pollfd& entry = set->fds[i + 1];
        uint8_t bits = 0;
        if (entry.fd >= 0 && entry.revents)
            bits = (entry.revents & POLLNVAL) ? wanted_bits(entry.events)
                                              : ready_bits(entry.events, uint32_t(entry.revents));
        set->ready[i] = bits;
        if (bits)
            ++total;
    }
    return total;
}

} // namespace

NetPollSet* net_poll_new(uint32_t size, uint32_t kind)
{
    auto* set = new (std::nothrow) NetPollSet{size, 0, new (std::nothrow) pollfd[size + 1],
                                              new (std::nothrow) uint8_t[size ? size : 1],
                                              -1, -1, 0, nullptr};
    if (!set)
        return nullptr;
    bool kept = kind == NET_POLL_KEPT;
    if (kept) {
        set->events = new (std::nothrow) epoll_event[size + 1];
        set->epoll = epoll_create1(EPOLL_CLOEXEC);
    }
    if (!set->fds || !set->ready || (kept && (!set->events || set->epoll < 0))) {
        net_poll_free(set);
        return nullptr;
    }
    for (uint32_t i = 0; i <= size; ++i)
        set->fds[i] = pollfd{-1, 0, 0};
    std::memset(set->ready, 0, size ? size : 1);
    return set;
}

void net_poll_free(NetPollSet* set)
{
    if (!set)
        return;
    if (set->epoll >= 0)
        close(set->epoll);
    delete[] set->fds;
    delete[] set->ready;
    delete[] set->events;
    delete set;
}

void net_poll_watch(NetPollSet* set, uint32_t index, SocketHandle s, uint32_t events)
{
    if (!set || index >= set->size)
        return;
    int fd = events ? handle_fd(s) : -1;
    short wanted = short(((events & NET_POLL_READ) ? POLLIN : 0) |
                         ((events & NET_POLL_WRITE) ? POLLOUT : 0));
    if (fd < 0)
        wanted = 0;
    pollfd& entry = set->fds[index + 1];
    set->ready[index] = 0;
    if (entry.fd == fd && entry.events == wanted)
        return;
    if (set->epoll >= 0) {
        kept_register(set, index, entry, fd, wanted);
    } else {
        entry.fd = fd;
        entry.events = wanted;
        entry.revents = 0;
    }
    if (fd >= 0) {
        if (index + 1 > set->top)
            set->top = index + 1;
    } else {
        while (set->top > 0 && set->fds[set->top].fd < 0)
            --set->top;
    }
}

int net_poll_wait(NetPollSet* set, const timeval* limit)
{
    if (!set || set->top == 0)
        return fail(NET_EINVAL);
    int64_t total_ms = limit_ms(limit);
    if (total_ms == -2)
        return fail(NET_EINVAL);
    return set->epoll >= 0 ? kept_wait(set, total_ms) : scan_wait(set, total_ms);
}

uint32_t net_poll_ready(const NetPollSet* set, uint32_t index)
{
    if (!set || index >= set->size)
        return 0;
    return set->ready[index];
}

NetWake* net_wake_new()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    auto* wake = new (std::nothrow) NetWake{fd, {false}};
    if (!wake)
        close(fd);
    return wake;
}

void net_wake_free(NetWake* wake)
{
    if (!wake)
        return;
    close(wake->fd);
    delete wake;
}

void net_wake_signal(NetWake* wake)
{
    if (!wake || wake->signalled.load())
        return;
    uint64_t one = 1;
    while (write(wake->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    wake->signalled.store(true);
}

int net_wake_clear(NetWake* wake)
{
    if (!wake || !wake->signalled.exchange(false))
        return 0;
    uint64_t count = 0;
    while (read(wake->fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return 1;
}

int net_wake_signalled(const NetWake* wake)
{
    return wake && wake->signalled.load() ? 1 : 0;
}

void net_wake_sleep(NetWake* wake, uint32_t ms)
{
    if (!wake || ms == 0) {
        clock_sleep_ms(ms);
        return;
    }
    uint64_t deadline = clock_ms() + ms;
    for (;;) {
        uint64_t now = clock_ms();
        if (now >= deadline || wake->signalled.load())
            return;
        pollfd p{wake->fd, POLLIN, 0};
        // poll is a cancellation point, as the sleep it stands for.
        if (poll(&p, 1, int(deadline - now)) > 0)
            return;
    }
}

void net_wake_arm(NetWake* wake)
{
    t_armed_wake = wake;
}

NetWake* net_wake_armed()
{
    return t_armed_wake;
}

uint16_t net_local_port(SocketHandle s)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(int(s), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}
