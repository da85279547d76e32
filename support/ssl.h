#pragma once
// The SSL socket layer: a second SocketApi table whose functions keep the plain table's
// signatures but run the server side of TLS over OpenSSL, so listeners, pollers and handlers
// send, receive and select on HTTPS connections exactly as on plain ones.
//
// An SSL socket handle is the address of an inner Connection that carries an SslSession
// (extension kind CONNECTION_EXT_SSL) and owns the real socket, which it reaches through the
// plain table. The outer Connection (the one the program holds) keeps the SSL handle in its
// SocketRecord and points its api at the SSL table. Every table function first checks that the
// handle is one of the layer's live sessions; any other value fails with NET_ENOTSOCK.
//
// Progress happens only inside pump steps (ssl_pump), which select, send and recv take: the
// handshake, reads and writes advance only while the owner calls them. Failures are reported
// only as socket error numbers (net_set_last_error); certificate problems reach the user through
// ssl_check_files.
//
// Threads: the table is fixed at build time and only read. Each SSL socket is
// used by one thread at a time; the sessions of one listener share its server context (OpenSSL 3
// is safe for that without callbacks).
#include <cstdint>

#include "support/mem.h"
#include "support/socket.h"

struct ssl_ctx_st; // OpenSSL's SSL_CTX
struct ssl_st;     // OpenSSL's SSL

// Roles of an SSL socket.
enum : int8_t {
    SSL_ROLE_NEW = 0,      // made by the socket slot; no server context yet
    SSL_ROLE_ACCEPTED = 1, // an accepted connection; carries an SSL connection
    SSL_ROLE_LISTENER = 2, // a listening socket whose server context was built (or attempted)
};

// Steps of an accepted session.
enum : uint8_t {
    SSL_STATE_IDLE = 0,
    SSL_STATE_HANDSHAKE = 1,
    SSL_STATE_CHECK_PEER = 3,
    SSL_STATE_READ = 4,
    SSL_STATE_WRITE = 5,
};

// The session's last OpenSSL error: 0 none; 2, 3, 4 (want read, want write, want X509 lookup)
// mean the step is tried again later; SSL_SESSION_ENDED means the session is over for good.
constexpr int32_t SSL_SESSION_ENDED = 6;

// A whole TLS record's plaintext (2^14 bytes), so one read step takes a record at once.
constexpr int32_t SSL_READ_BUFFER_SIZE = 16384;

// Extension kind 500: one SSL socket. The five file names are set only on a listening socket.
struct SslSession {
    int8_t role;              // SSL_ROLE_*
    uint8_t state;            // SSL_STATE_*, the step taken next
    char* ca_path;            // heap strings or null
    char* ca_file;
    char* certificate_file;
    char* key_file;
    char* client_ca_file;
    int32_t verify_mode;      // OpenSSL verify flags; bit 0 also turns on the peer check
    int32_t last_error;       // see SSL_SESSION_ENDED
    ssl_ctx_st* context;      // listening socket only: the server context (owned)
    ssl_st* connection;       // accepted socket only (owned)
    uint8_t buffer[SSL_READ_BUFFER_SIZE]; // decrypted bytes of the last read step
    uint8_t* pending;         // heap copy of the bytes handed to send and not yet written
    int32_t buffered;         // decrypted bytes waiting in `buffer`
    int32_t pending_length;
    uint8_t failed;           // the session ended on a protocol or system failure (no
                              // close notification is sent then)
};

// Initialises OpenSSL. Call after sockets_startup, before other threads
// exist. Returns 1.
int ssl_startup();
// Nothing to do: OpenSSL is never cleaned up.
void ssl_shutdown();
// The SSL table.
const SocketApi* ssl_api();

// Points a connection that has no socket yet at the SSL table (the role is not consulted).
// 0 for null, for a connection that already has a socket, or before ssl_startup.
int ssl_attach(Connection* connection, int8_t role);
// Stores copies of the file names (null clears one) and the verify mode in an SSL socket's
// session; they are used when the listener's first accept builds its server context. 0 when the
// handle is not an SSL socket.
int ssl_set_files(SocketHandle s, const char* ca_path, const char* ca_file,
                  const char* certificate_file, const char* key_file, int32_t verify_mode,
                  const char* client_ca_file);
// Builds and frees a throw-away server context with these settings and writes every problem
// into errors (with OpenSSL's own error lines when verbose). 0 when no context can be built;
// 1 with text means warnings (the default verify locations replaced the given ones).
int ssl_check_files(MemFile* errors, uint8_t verbose, const char* ca_path, const char* ca_file,
                    const char* certificate_file, const char* key_file, int32_t verify_mode,
                    const char* client_ca_file);

// One step of an accepted session's state machine. 1 while the session goes on (also when a
// step must be retried later); 0 when it has ended or the peer check failed, or for a handle
// that is not an accepted SSL socket (NET_ENOTSOCK).
int ssl_pump(SocketHandle s);

// The table's functions.
SocketHandle ssl_api_socket(int family, int type, int protocol);
int ssl_api_ioctlsocket(SocketHandle s, long command, unsigned long* argument);
// Polls the sessions in passes: an accepted socket takes one pump step per pass and is readable
// when decrypted bytes wait (in the session, or still inside OpenSSL, which then takes the step
// that reads them at once) or its session has ended, writable when no write is pending (or its
// session has ended); a listening socket is readable when a connection waits. Between passes it
// waits (at most 50 ms at a time) for activity on the real sockets. At least one pass is made;
// the total wait never passes the limit (null: no limit), and ends after the pass in which the
// calling thread's armed wake (net_wake_arm) is found signalled. Every set null or empty: -1 with
// NET_EINVAL at once. The exception set always ends empty.
int ssl_api_select(int ignored, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
                   const timeval* limit);
// Queues the whole data as the pending write and takes a step (on a blocking socket, steps until
// it is written); returns length. -1 with NET_EWOULDBLOCK while an earlier write is pending,
// NET_ENOTCONN when the session has ended.
int ssl_api_send(SocketHandle s, const char* bytes, int length, int flags);
// The decrypted bytes of one read step (at most SSL_READ_BUFFER_SIZE); 0 once the session has ended; -1 with
// NET_EWOULDBLOCK when nothing is decrypted yet, NET_ENOTCONN when the step failed, NET_EFAULT
// for a null buffer, NET_EMSGSIZE (after a partial copy, the whole block kept) when the buffer
// is smaller than the block.
int ssl_api_recv(SocketHandle s, char* buffer, int length, int flags);
int ssl_api_bind(SocketHandle s, const sockaddr* address, int length);
int ssl_api_listen(SocketHandle s, int backlog);
// A new SSL socket for one waiting client (the handshake runs in later pump steps), or
// NET_INVALID_SOCKET. The listener's first accept builds its server context; when that fails the
// client is closed, the failure (NET_ENOTSOCK) reported, and every later accept closes its client
// the same way.
SocketHandle ssl_api_accept(SocketHandle s, sockaddr* address, int* length);
// SSL sockets never connect or shut down: -1 with NET_EOPNOTSUPP (NET_ENOTSOCK for a handle
// that is not an SSL socket).
int ssl_api_connect(SocketHandle s, const sockaddr* address, int length);
int ssl_api_shutdown(SocketHandle s, int how);
// Sends the close notification when the session is whole (handshake done, nothing pending, no
// failure), closes the real socket and frees the session. Returns the inner close's result.
int ssl_api_closesocket(SocketHandle s);

// Frees the SslSession record itself (what it holds is freed by ssl_api_closesocket).
void ssl_ext_free(void* record);
