#pragma once
// Sockets in the shape the system's socket table expects: BSD sockets behind functions with the
// Windows Sockets 1.1 signatures, Winsock error numbers on a thread-local last error, and a
// socket set of our own (a count and up to 64 handles) whose select runs on poll(), so handles
// above 1023 work.
//
// Linux behaviour under the hood: every socket is close-on-exec; a non-blocking listener hands out
// non-blocking accepted sockets; sends never raise SIGPIPE (MSG_NOSIGNAL, and SIGPIPE is ignored
// process-wide from net_startup on); net_startup raises the soft descriptor limit to the hard one.
#include "platform/files.h"

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// A socket handle. Wide enough for the SSL layer's handles (pointers); for this layer it is the
// descriptor number.
using SocketHandle = uintptr_t;
// The "-1" of the socket functions that return a handle.
constexpr SocketHandle NET_INVALID_SOCKET = ~SocketHandle(0);
// The "-1" of every other socket function.
constexpr int NET_SOCKET_ERROR = -1;

// Winsock error numbers, as the system's messages print them.
enum NetError : int {
    NET_NO_ERROR = 0,
    NET_EINTR = 10004,
    NET_EBADF = 10009,
    NET_EACCES = 10013,
    NET_EFAULT = 10014,
    NET_EINVAL = 10022,
    NET_EMFILE = 10024,
    NET_EWOULDBLOCK = 10035,
    NET_EINPROGRESS = 10036,
    NET_EALREADY = 10037,
    NET_ENOTSOCK = 10038,
    NET_EDESTADDRREQ = 10039,
    NET_EMSGSIZE = 10040,
    NET_EPROTOTYPE = 10041,
    NET_ENOPROTOOPT = 10042,
    NET_EPROTONOSUPPORT = 10043,
    NET_ESOCKTNOSUPPORT = 10044,
    NET_EOPNOTSUPP = 10045,
    NET_EPFNOSUPPORT = 10046,
    NET_EAFNOSUPPORT = 10047,
    NET_EADDRINUSE = 10048,
    NET_EADDRNOTAVAIL = 10049,
    NET_ENETDOWN = 10050,
    NET_ENETUNREACH = 10051,
    NET_ENETRESET = 10052,
    NET_ECONNABORTED = 10053,
    NET_ECONNRESET = 10054,
    NET_ENOBUFS = 10055,
    NET_EISCONN = 10056,
    NET_ENOTCONN = 10057,
    NET_ESHUTDOWN = 10058,
    NET_ETIMEDOUT = 10060,
    NET_ECONNREFUSED = 10061,
    NET_ENAMETOOLONG = 10063,
    NET_EHOSTDOWN = 10064,
    NET_EHOSTUNREACH = 10065,
    NET_VERNOTSUPPORTED = 10092,
    NET_NOTINITIALISED = 10093,
    NET_HOST_NOT_FOUND = 11001,
    NET_TRY_AGAIN = 11002,
    NET_NO_RECOVERY = 11003,
    NET_NO_DATA = 11004,
};

// The last socket error of the calling thread (a Winsock number; 0 when none was set).
int net_last_error();
void net_set_last_error(int error);
// The Winsock number for an errno value (unknown values map to their nearest Winsock number;
// 0 stays 0).
int net_error_from_errno(int error);

// Commands of net_ioctlsocket.
constexpr long NET_FIONBIO = 1;  // *argument != 0: non-blocking mode; 0: blocking mode
constexpr long NET_FIONREAD = 2; // *argument := bytes waiting to be received

// The socket set: a count followed by at most 64 handles, each at most once.
constexpr uint32_t NET_SET_SIZE = 64;
struct NetSocketSet {
    uint32_t count;
    SocketHandle handles[NET_SET_SIZE];
};

void net_set_zero(NetSocketSet* set);
// Adds the handle unless it is already in the set or the set is full.
void net_set_add(SocketHandle handle, NetSocketSet* set);
void net_set_remove(SocketHandle handle, NetSocketSet* set);
// 1 when the handle is in the set (the membership test callers make after select).
int net_set_contains(SocketHandle handle, const NetSocketSet* set);

// Start-up and clean-up. net_startup grants min(requested, 1.1) (low byte major, high byte minor)
// and returns 0, or NET_VERNOTSUPPORTED for a request below 1.0. Counted: every successful
// start-up is matched by one clean-up. net_cleanup returns 0, or -1 with NET_NOTINITIALISED.
int net_startup(uint16_t requested, uint16_t* granted);
int net_cleanup();

// The socket functions. Each sets the last error on failure.
SocketHandle net_socket(int family, int type, int protocol);
int net_ioctlsocket(SocketHandle s, long command, unsigned long* argument);
// Waits until a socket of the sets is ready or the limit passes (null: no limit). `ignored` is
// not used. Afterwards each set holds only its ready handles. Returns the number of ready
// memberships, 0 on time-out, or -1: with NET_EINVAL when every set is null or empty (at once),
// with NET_ENOTSOCK when a handle is not an open descriptor.
int net_select(int ignored, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
               const timeval* limit);

// A kept set of waits, for a thread that waits on the same sockets again and again (a poller):
// each numbered entry holds one handle of the plain table and what it waits for. An entry is
// changed only when its wait changes; a wait goes over the entries as they stand, without
// building anything, and leaves each entry's readiness beside it.
constexpr uint32_t NET_POLL_READ = 1;  // readable, closed or failed (recv then tells which)
constexpr uint32_t NET_POLL_WRITE = 2; // writable or failed
// The two kinds of set. A scanned set hands every waiting entry to the system at each wait: a
// change of an entry costs nothing, a wait costs every entry. A kept set registers its entries
// with the system and keeps them there between waits: a change costs a system call, a wait
// costs only the entries found ready. Both report the same.
constexpr uint32_t NET_POLL_SCAN = 0;
constexpr uint32_t NET_POLL_KEPT = 1;
struct NetPollSet;
// A set of `size` entries of that kind, none waiting; null when memory or the system's
// resources run out.
NetPollSet* net_poll_new(uint32_t size, uint32_t kind);
// Null is ignored.
void net_poll_free(NetPollSet* set);
// Entry `index` waits for `events` (NET_POLL_* bits) on the handle; 0 leaves the entry out of
// the waits. Its readiness is cleared. Costs nothing beyond a compare when nothing changes.
// In a kept set an entry must be left out (or changed) before its descriptor is closed.
void net_poll_watch(NetPollSet* set, uint32_t index, SocketHandle s, uint32_t events);
// Waits until an entry is ready or the limit passes (null: no limit); the armed wake of the
// calling thread (net_wake_arm) ends the wait too. Returns the number of ready entries, 0 on
// time-out, or -1 with NET_EINVAL, at once, when no entry waits. A handle that is not an open
// descriptor counts as ready for what it waits for, so that its owner meets the failure.
int net_poll_wait(NetPollSet* set, const timeval* limit);
// What entry `index` was found ready for in the last wait (NET_POLL_* bits; 0 for an entry
// that waits for nothing).
uint32_t net_poll_ready(const NetPollSet* set, uint32_t index);

// A wake-up signal that lets other threads cut a thread's wait short (a poller's wait for its
// sockets and its sleeps, when a new connection is handed to it). Signalled, it stays so until
// its owner clears it, so a signal that arrives before a wait is not lost.
struct NetWake;
// A new wake, not signalled; null when no descriptor or memory is left.
NetWake* net_wake_new();
// Null is ignored.
void net_wake_free(NetWake* wake);
// Any thread. Null is ignored.
void net_wake_signal(NetWake* wake);
// 1 when the wake was signalled (and is now cleared), else 0.
int net_wake_clear(NetWake* wake);
// 1 while signalled.
int net_wake_signalled(const NetWake* wake);
// Sleeps `ms` milliseconds, or less when the wake is or becomes signalled (the signal stays).
// 0 ms yields; a null wake sleeps the whole time.
void net_wake_sleep(NetWake* wake, uint32_t ms);
// Arms the wake for the calling thread (null disarms): while armed, every net_select of this
// thread also ends, with what is ready so far, once the wake is signalled. Socket tables that
// wait in steps over net_select look at net_wake_armed() between their steps.
void net_wake_arm(NetWake* wake);
NetWake* net_wake_armed();
// Bytes taken (possibly fewer than length), or -1 (NET_EWOULDBLOCK when a non-blocking socket
// takes nothing). Never raises SIGPIPE.
int net_send(SocketHandle s, const char* bytes, int length, int flags);
// Sends up to `length` bytes of the open file `file` from its byte `offset` on, straight from the
// file to the socket (the file's own position is not used or moved). Bytes taken
// (possibly fewer than length), 0 when the file ends at `offset`, or -1 (NET_EWOULDBLOCK when a
// non-blocking socket takes nothing). Raises no SIGPIPE once net_startup has run.
int64_t net_sendfile(SocketHandle s, FilesHandle file, uint64_t offset, uint32_t length);
// Holds back (on 1) or lets go (on 0) the partly filled packets of a stream socket: while held,
// only full packets leave, so several small sends of one answer reach the peer together; letting
// go sends what is held at once. 0, or -1 with the error.
int net_hold_partial(SocketHandle s, int on);
// Bytes received, 0 when the peer closed, -1 on error (NET_EWOULDBLOCK when nothing waits on a
// non-blocking socket).
int net_recv(SocketHandle s, char* buffer, int size, int flags);
// Binding a stream socket makes it a listener at once: SO_REUSEADDR (never SO_REUSEPORT) lets a
// restarted server take its port while old connections linger, and the socket starts listening
// in the same call so that a second bind of the same port fails with NET_EADDRINUSE, as it does
// with Windows Sockets. net_listen then only sets the backlog.
int net_bind(SocketHandle s, const sockaddr* address, int length);
int net_listen(SocketHandle s, int backlog);
// The accepted socket is close-on-exec and non-blocking when the listener is.
SocketHandle net_accept(SocketHandle s, sockaddr* address, int* length);
// A non-blocking socket whose connection is under way fails with NET_EWOULDBLOCK.
int net_connect(SocketHandle s, const sockaddr* address, int length);
// The outcome of a connection that was under way once the socket is writable: 0 when it is
// connected, else the Winsock number of why it failed (the pending error is consumed).
int net_connect_outcome(SocketHandle s);
int net_shutdown(SocketHandle s, int how);
int net_closesocket(SocketHandle s);

// The local host's name. -1 with NET_EFAULT when the buffer is too small or null.
int net_gethostname(char* name, int length);
// The IPv4 host entry of a name or dotted address, in storage of the calling thread that the next
// call overwrites; null with NET_HOST_NOT_FOUND, NET_TRY_AGAIN, NET_NO_RECOVERY or NET_NO_DATA.
const hostent* net_gethostbyname(const char* name);
// The dotted text of an address, in storage of the calling thread that the next call overwrites.
const char* net_inet_ntoa(in_addr address);
// The address (network byte order) of a dotted text; INADDR_NONE when it is not one.
uint32_t net_inet_addr(const char* text);
// The address (network byte order) of a text that is exactly four dotted decimal parts
// ("a.b.c.d", each 0 to 255); INADDR_NONE when it is not one (shorter forms are refused).
uint32_t net_inet_dotted(const char* text);
uint16_t net_htons(uint16_t value);
// The local port (host byte order) a socket is bound to; 0 when it cannot be looked up.
uint16_t net_local_port(SocketHandle s);
