#pragma once
// The TCP layer: socket function tables, connections with a read buffer and one typed extension
// record, listeners, and the local host's name and addresses.
//
// Every socket call goes through a SocketApi table so that the SSL layer can put a second table
// with the same signatures in place of the plain one. A socket handle means something only to
// the table that made it. A table's select leaves its sets in the NetSocketSet layout (a count and
// at most 64 handles), tested with net_set_contains; a table reports its errors through
// net_set_last_error (Winsock numbers).
#include "platform/net.h"
#include "support/mem.h"
#include "support/thread.h"

#include <cstddef>
#include <cstdint>

struct SocketApi {
    uint8_t filled; // 1: the table holds its functions (both tables are fixed at build time)
    SocketHandle (*socket)(int family, int type, int protocol);
    int (*ioctlsocket)(SocketHandle s, long command, unsigned long* argument);
    int (*select)(int ignored, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
                  const timeval* limit);
    int (*send)(SocketHandle s, const char* bytes, int length, int flags);
    int (*recv)(SocketHandle s, char* buffer, int size, int flags);
    int (*bind)(SocketHandle s, const sockaddr* address, int length);
    int (*listen)(SocketHandle s, int backlog);
    SocketHandle (*accept)(SocketHandle s, sockaddr* address, int* length);
    int (*connect)(SocketHandle s, const sockaddr* address, int length);
    int (*shutdown)(SocketHandle s, int how); // nothing in the system calls it
    int (*closesocket)(SocketHandle s);
    // Sends file bytes straight from the file (net_sendfile's contract); null in a table whose
    // sockets cannot take them that way (SSL), whose callers read the bytes and send them.
    int64_t (*sendfile)(SocketHandle s, FilesHandle file, uint64_t offset, uint32_t length);
    // A wait over a kept set of this table's handles (a poller's connections), as net_poll_wait;
    // null for a table whose handles are not the plain layer's descriptors (its users wait with
    // select then).
    int (*poll)(NetPollSet* set, const timeval* limit);
    // Holds back or lets go partly filled packets (net_hold_partial's contract); null in a table
    // whose sockets send in records of their own (SSL).
    int (*hold_partial)(SocketHandle s, int on);
};

// One socket, owned by its Connection. For an accepted socket only address and handle mean
// anything.
struct SocketRecord {
    int32_t family;      // only AF_INET works
    int32_t type;        // SOCK_STREAM
    int32_t protocol;    // 0
    sockaddr_in address; // bound: the local address; connected: the server's; accepted: the peer's
    SocketHandle handle; // in the terms of the table that made it
    uint8_t nonblocking; // 1 when switched to non-blocking mode after creation
};

// Extension kinds; a connection carries at most one and its kind never changes once set.
enum : int32_t {
    CONNECTION_EXT_NONE = 0,
    CONNECTION_EXT_LISTENER = 1, // ListenerExt
    CONNECTION_EXT_CLIENT = 2,   // ClientExt
    CONNECTION_EXT_URP = 100,    // UrpSession
    CONNECTION_EXT_SSL = 500,    // SslSession
};

using ExtensionFree = void (*)(void* record);

// Size of one receive (the read buffer keeps only what arrived).
constexpr uint32_t CONNECTION_READ_SIZE = 4096;

// A socket with its table, a read buffer and one extension record. Used by one thread at a time.
struct Connection {
    uint8_t open;           // 1 while the connection has a live socket
    SocketRecord* socket;   // owned; null until opened and after connection_close_socket
    const SocketApi* api;   // not owned: the plain table after connection_new
    uint8_t* buffer;        // the read buffer, owned; null until the first fill
    uint32_t capacity;      // bytes allocated for the read buffer
    uint32_t mark;          // how many of the buffered bytes the consumer has taken
    uint32_t count;         // how many bytes at the start of the buffer are valid
    uint32_t port;          // port to bind or connect to; 0 for an accepted connection
    int32_t ext_kind;       // CONNECTION_EXT_*
    void* ext;              // the extension record, owned; zero-filled when attached
    ExtensionFree ext_free; // frees the extension record (and what it holds)
    size_t ext_size;        // bytes allocated for the extension record
};

// Extension kind 1: a listener.
struct ListenerExt {
    uint32_t address; // IPv4 address in network byte order; 0 = every local address
    Queue* finished;  // connections the listener's pollers have finished with; made by
                      // listener_open, drained by listener_take_finished
};

// Extension kind 2, attached zero-filled to every accepted connection. What the fields mean to the
// poller and to a handler is described in support/poller.h.
struct ClientExt {
    uint8_t wait_mode;      // POLLER_WAIT_*
    uint32_t handler_state; // the handler's own state number
    int64_t deadline;       // seconds as returned by time()
    uint32_t skip;          // passes to skip
    void* handler_record;   // the handler's per-connection record, not owned
};

// The local host's name and IPv4 addresses.
struct HostInfo {
    char* host_name;        // as net_gethostname returned it
    char* official_name;    // the host entry's official name
    char** aliases;         // the host entry's aliases in order; null when there are none
    int32_t alias_count;
    int32_t address_type;
    int32_t address_length;
    uint8_t** addresses;    // each a heap array of 4 bytes, network byte order
    int32_t (*dotted)[4];   // per address the four decimal parts of its dotted text
    int32_t address_count;  // elements in addresses and dotted
};

// ---- Start-up and the plain table ----

// The table over platform/net (fixed at build time); connection_new points at it.
const SocketApi* sockets_plain_api();
// 1 when sockets of version 1.1 are available; else 0 with
// "Cannot find Winsock (v1.1 or later)!\n" or "Winsock (v1.1 or later) not available!\n".
int sockets_startup(MemFile* err);
// Ends the use of sockets; also frees what sockets_startup_console kept.
void sockets_cleanup();

// The start-up of the console remote modules: like sockets_startup, but messages go to an error
// stream the library keeps (sockets_console_errors) and the local host is looked up and kept
// (sockets_console_host); a failed look-up fails the start-up. Returns 1 or 0.
int sockets_startup_console();
// The kept error stream (null before sockets_startup_console and after sockets_cleanup).
MemFile* sockets_console_errors();
// The kept local host information (null when not looked up).
const HostInfo* sockets_console_host();

// A new HostInfo of the local host, or null ("Error obtaining the local host name.\n").
// When the host name has no address entry the record holds the name and 127.0.0.1.
HostInfo* host_info_local(MemFile* err);
void host_info_free(HostInfo* info);

// ---- Sockets ----

// 1 when the table's ioctlsocket with NET_FIONBIO succeeded. on = 1: non-blocking; any other
// value: blocking.
int socket_set_nonblocking(const SocketApi* api, SocketHandle s, uint8_t on);
// A new bound socket record, or null with one message line in err. address in network byte order.
SocketRecord* socket_create_bound(const SocketApi* api, MemFile* err, int32_t family, int32_t type,
                                  int32_t protocol, uint8_t nonblocking, uint32_t address,
                                  uint32_t port);
// Sends count items of size bytes each. Partial sends continue from where they stopped; on a
// would-block it waits for writability, up to 30 seconds without progress. Returns count when
// every byte was taken, 0 on the first failure (or when the wait ran out).
size_t socket_send_all(const void* data, size_t size, size_t count, SocketHandle s,
                       const SocketApi* api);
// socket_send_all with the time allowed without progress in milliseconds.
size_t socket_send_all_within(const void* data, size_t size, size_t count, SocketHandle s,
                              const SocketApi* api, uint32_t wait_ms);
// For callers that must not block (poller handlers): sends as much as the socket takes now.
// Returns the number of bytes taken (0..length; fewer when the socket would block, and the
// caller keeps the rest), or -1 on failure.
int64_t socket_send_some(const void* data, size_t length, SocketHandle s, const SocketApi* api);

// Whether the table sends file bytes straight from the file (socket_send_file_some works).
int socket_sends_files(const SocketApi* api);
// socket_send_some for `length` bytes of an open file from `offset` on, through the table's
// sendfile. Returns the bytes taken (fewer when the socket would block), or -1 on failure, when
// the table has no sendfile, or when the file ends before any byte was taken.
int64_t socket_send_file_some(FilesHandle file, uint64_t offset, uint32_t length, SocketHandle s,
                              const SocketApi* api);

// Holds back (on 1) or lets go (on 0) the socket's partly filled packets through the table.
// 1 when done, 0 when the table cannot or the call failed (the bytes then go out as sent).
int socket_hold_partial(SocketHandle s, int on, const SocketApi* api);

// ---- Connections ----

// A new closed connection with the plain table; null when memory runs out.
Connection* connection_new();
// Closes the socket when open, frees the read buffer, the extension (through its free function)
// and the connection. Null is ignored.
void connection_free(Connection* c);
// 1 when the connection was open with a socket: marked closed, the socket closed through the
// table, the record freed; 0 otherwise.
int connection_close_socket(Connection* c);
// 1 when the connection now carries a zero-filled extension of that kind (port reset to 0);
// 0 for null, another kind already attached, or no memory. A reused record keeps its free
// function.
int connection_attach_ext(Connection* c, int32_t kind, size_t size, ExtensionFree free_fn);
// The extension record when its kind matches, else null.
void* connection_get_ext(const Connection* c, int32_t kind);
// The number of bytes now at the start of the read buffer: given-back bytes first, otherwise one
// receive (mark = count = the number). 0 when nothing came (peer closed, error, nothing waiting,
// no memory).
uint32_t connection_fill_buffer(Connection* c);
// Puts length bytes back at the start of the read buffer (count = length, mark = 0) for the next
// connection_fill_buffer; the bytes may lie in the buffer itself. Grows the buffer as needed.
// 1, or 0 for null or no memory (nothing changes then).
int connection_give_back(Connection* c, const void* bytes, uint32_t length);
// Frees the read buffer unless it holds unread bytes, so that a connection waiting idle keeps
// none; the next connection_fill_buffer makes it again. 1 when the connection now has no read
// buffer, 0 when unread bytes keep it (or for null).
int connection_release_buffer(Connection* c);
// 1 when unread bytes are buffered (count > mark).
int connection_has_buffered(const Connection* c);
// The IPv4 address (network byte order) in the connection's socket record: for an accepted
// connection its peer's. 0 for null or a connection without a socket.
uint32_t connection_address(const Connection* c);
// 1 when the connection has unread buffered bytes or its table's select reports the socket
// readable within the time; else 0 (also for null).
int connection_wait_readable(Connection* c, long seconds, long microseconds);

// ---- Listeners ----

// 1/0: attaches a zero-filled ListenerExt.
int listener_init(Connection* c);
// 1, or 0 without ListenerExt: zero-fills it (the queue itself is not freed).
int listener_reset(Connection* c);
// 1, or 0 without ListenerExt: stores the address (network byte order) and the port.
int listener_set_address(Connection* c, uint32_t address, uint32_t port);
// 1 when the listening socket is bound (non-blocking), the connection open and its finished queue
// made; 0 with a message otherwise.
int listener_open(MemFile* err, Connection* c);
// listener_open with messages into the console error stream (sockets_startup_console).
int listener_open_console(Connection* c);
// A new open connection for one waiting client (with a zero-filled ClientExt, port 0), or null
// when none arrived within the wait or on failure (with a message then).
Connection* listener_accept(MemFile* err, Connection* listener, long wait_microseconds);
// The oldest finished connection, now the caller's, or null.
Connection* listener_take_finished(Connection* listener);
// 1, or 0 without ListenerExt: frees the finished queue (not the connections in it) and closes
// the socket.
int listener_close(Connection* listener);
// Frees a ListenerExt with what it holds: its finished queue and any connection still on it.
void listener_ext_free(void* record);
// Frees a ClientExt; its handler record belongs to the handler's owner and is left alone.
void client_ext_free(void* record);
