#pragma once
// The local LRWP server of the LRWP bridge: a thread that listens on 127.0.0.1 and spreads the
// worker connections over pollers, and the connection handler that takes each worker through
// registration, request hand-out and reply relay. Also the wire format between a worker and the
// bridge, and the records that carry one request between the bridge's controller and a worker
// connection.
//
// Wire format (TCP, one connection per worker; the separator is the byte 0xFF):
// - registration, plain: name (not empty) 0xFF vhost 0xFF unused 0xFF;
//   versioned: 0xFF "2.0" 0xFF name 0xFF vhost 0xFF. Answered with 'O' 'K' 0xFF, or refused by
//   closing the connection.
// - request frame: "%09u" environment length, environment (name=value NUL ...), "%09u" body
//   length, body.
// - reply frame: nine bytes of output length (leading blanks, one sign, digits), then the output.
//
// Threads: the controller's thread makes the server and routes requests; the server thread
// accepts and releases connections; up to LRWP_MAX_POLLERS poller threads run the handler.
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t LRWP_MAX_POLLERS = 30;
// A registration that has not completed within this many bytes is refused.
constexpr uint32_t LRWP_REGISTRATION_LIMIT = 64 * 1024;
// The largest length a nine-digit field holds.
constexpr uint32_t LRWP_FIELD_MAX = 999999999u;

// The kinds of the messages on an exchange's request queue (controller to worker connection).
enum LrwpRequestKind : uint32_t {
    LRWP_REQUEST_NEW = 0, // payload: LrwpRequest; pushed once, before the exchange is queued
    LRWP_REQUEST_END = 1, // no payload: the controller is done with the exchange for good
};
// The kinds of the messages on an exchange's reply queue (worker connection to controller).
enum LrwpReplyKind : uint32_t {
    LRWP_REPLY_TAKEN = 0, // the request frame went to a worker
    LRWP_REPLY_GONE = 1,  // the worker ended before its reply was complete (or never took it)
    LRWP_REPLY_DATA = 2,  // payload: MemFile, a piece of the worker's output
    LRWP_REPLY_END = 3,   // the worker's reply is complete
};

// One message on an exchange's queues; the pusher allocates it, the popper frees it.
struct LrwpMessage {
    uint32_t kind;
    void* payload;
};

// A request for a worker, made by the controller.
struct LrwpRequest {
    MemFile* environment; // name '=' value NUL, for every variable
    MemFile* body;
};

// One request forwarded to an application. Made by the controller; freed by the worker side
// (handler or server thread) only after it has popped the controller's end message.
struct LrwpExchange {
    Queue* request; // LrwpMessage, controller to worker connection
    Queue* reply;   // LrwpMessage, worker connection to controller
};

// The workers registered under one application key.
struct LrwpApplication {
    uint32_t workers; // registered connections; the application exists while it is above 0
    Queue* pending;   // LrwpExchange routed here and not yet taken by a worker
};

// The server. The applications map (keys without case) and every application's workers count
// are guarded by applications_lock.
struct LrwpServer {
    Connection* listener;          // 127.0.0.1 and the LRWP port
    std::atomic<Thread*> thread;   // written by the controller once the thread exists
    StringMap* applications;       // application key -> LrwpApplication
    Mutex* applications_lock;
    // Server thread only:
    std::vector<Poller*> pollers;        // in the order they were made
    std::vector<LrwpExchange*> parked;   // given up by the worker side, waiting for the end
    void (*write)(void* context, const void* bytes, size_t length); // the server's messages
    void* write_context;
};

// The handler record of one worker connection.
struct LrwpConnectionState {
    LrwpServer* server;
    char* key;                    // the application key; null until registered
    LrwpApplication* application; // null until registered
    LrwpExchange* exchange;       // the request being served; null between requests
    MemFile* buffer;              // registration bytes, the frame being sent, or reply bytes
    uint32_t sent;                // bytes of the frame in buffer already sent
    uint32_t remaining;           // reply bytes still expected
};

// The handler's states (the handler state word of the connection's ClientExt).
enum class LrwpState : uint32_t {
    Registration = 0,
    Idle = 1,
    RequestSent = 2,
    ReplyLength = 3,
    ReplyData = 4,
    ReplyComplete = 5,
    Discard = 6, // the controller ended the exchange first: the rest of the reply is dropped
};

// ---- Wire format ----

enum class LrwpParse { Incomplete, Complete, Refused };

// Where the fields of a complete registration lie in its bytes.
struct LrwpRegistration {
    size_t name_start, name_length;
    size_t host_start, host_length;
};

// Looks at the registration bytes so far. Incomplete while the message can still complete
// (a versioned one while the bytes are a prefix of 0xFF "2.0" 0xFF); Refused for a versioned
// opening with another version, an empty plain name, or a message over LRWP_REGISTRATION_LIMIT.
LrwpParse lrwp_registration_parse(const uint8_t* bytes, size_t length, LrwpRegistration* out);

// The application key of a virtual host and an application name: host, '/' unless the name
// begins with '/' or '\', name; every '\' becomes '/'; a '/' is appended unless it ends in one.
std::string lrwp_application_key(std::string_view host, std::string_view name);

// A new stream holding the request frame of the environment and body (null streams count as
// empty), or null when either is over LRWP_FIELD_MAX bytes or memory runs out.
MemFile* lrwp_frame_build(const MemFile* environment, const MemFile* body);

// Reads a reply's length field from exactly nine bytes: leading blanks, an optional sign, then
// digits up to the first other byte. 1 with the value; 0 when there is no digit, the value is
// negative or it is over LRWP_FIELD_MAX.
int lrwp_length_parse(const uint8_t* nine, uint32_t* value);

// Formats the text and hands it to the table's send in one call. 1 when sent; 0 when memory runs
// out or the send fails.
int socket_printf(const SocketApi* api, SocketHandle s, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Records ----

// A new exchange with two empty queues, or null.
LrwpExchange* lrwp_exchange_new();
// Frees the exchange, both queues and every message left on them with its payload.
void lrwp_exchange_free(LrwpExchange* exchange);
// Pushes a message of the kind; 1, or 0 when memory runs out.
int lrwp_push(Queue* queue, uint32_t kind, void* payload);
// Frees a request with its two streams.
void lrwp_request_free(LrwpRequest* request);

// ---- Server ----

enum class LrwpStart { Running, ListenFailed, ThreadFailed };

// Makes the applications map and lock, the listener on 127.0.0.1:port (port 0: one the system
// chooses; the chosen one is then in *bound_port) and the server thread, and walks the thread to
// its run stage. The server's messages go to `write`. Null on failure, with *why telling which
// step failed (nothing is left behind).
LrwpServer* lrwp_server_start(uint32_t port, void (*write)(void*, const void*, size_t),
                              void* write_context, LrwpStart* why, uint32_t* bound_port);
// Stops the thread (which releases every connection), closes the listener and frees the server
// with its map and lock. Every forwarded exchange must have had its end message before.
void lrwp_server_stop(LrwpServer* server);

// The server thread; argument: the LrwpServer.
void lrwp_server_thread(void* server);
// The connection handler of the worker connections.
int lrwp_connection_handler(Connection* c);
// Ends what the connection still held (an exchange it served gets a worker-gone message; its
// registration is undone, and the pending requests of an application it was the last worker of
// get one too) and frees the state. Null is ignored. Server thread only.
void lrwp_connection_free(LrwpConnectionState* state);

// The application registered under the key, or null. The caller holds applications_lock.
LrwpApplication* lrwp_application_find(LrwpServer* server, const std::string& key);
