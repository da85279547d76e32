#pragma once
// The HTTP request state machine: the connection handler that the HTTP and HTTPS server threads
// give their pollers. It reads a request (request line, headers, body), resolves it to a virtual
// host and a file, folder, link file or module, and answers from the file system: static files,
// error answers, link redirects and directory listing pages. Each call does one step without
// blocking and says, through the connection's ClientExt, when it wants to be called next.
//
// Handler states (the ClientExt's handler state):
//   0 request line, 1 header lines, 2 body, 3 resolution (never waited for), 4 keep-alive reset,
//   5 send a prepared answer, 6 finished, 7 serve the resolved file, 8 send file blocks,
//   9 and 10 the module answer (wait for its header block, relay its body).
#include "platform/files.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

struct Connection;
struct EngineContext;
struct HttpServerConfig;
struct MemFile;
struct MimeType;
struct ModuleTransaction;
struct VirtualHost;

enum class HttpState : uint32_t {
    RequestLine = 0,
    Headers = 1,
    Body = 2,
    Resolve = 3,
    KeepAlive = 4,
    SendAnswer = 5,
    Finished = 6,
    ServeFile = 7,
    SendBlocks = 8,
    ModuleHeader = 9,
    ModuleBody = 10,
};

// Bounds on what a client may send.
constexpr uint32_t HTTP_MAX_HEAD = 64 * 1024;        // request line and header lines together
constexpr uint64_t HTTP_MAX_BODY = 64ull * 1024 * 1024; // request body
// Request bodies buffered by all connections of the process together, counted by their
// Content-Length from the moment their head is read until the request is freed.
constexpr uint64_t HTTP_MAX_BODIES = 512ull * 1024 * 1024;
// The smallest block read from a file at once and the unit by which the send step moves.
constexpr uint32_t HTTP_BLOCK_STEP = 8192;
// A file answer sent in several steps has its partly filled packets held back while its steps
// are smaller than this (the largest packet loopback and segmentation offload make): the small
// steps then reach the client as a few full packets instead of one wake-up each.
constexpr uint32_t HTTP_HOLD_BELOW = 65536;

// One connection's request. Made by the server thread (request_new), reset by the handler between
// keep-alive requests, freed by the server thread with request_free when the connection comes
// back from its poller. Served by one poller thread at a time, so it needs no lock.
struct HttpRequest {
    HttpServerConfig* config;  // the generation the connection was accepted under; not owned
    const char* vhost_key;     // key of the chosen virtual host; points into the config
    VirtualHost* vhost;        // the chosen virtual host; not owned
    const char* mime_key;      // MimeTypes key that applies; points into the config
    MimeType* mime;            // that entry's value; null when none applies
    const char* base_folder;   // DocumentRoot, or the folder of the alias that matched
    MemFile* output;           // while reading: the bytes received; then the answer being sent
    char* method;              // heap strings, null until the request line has been read
    char* uri;                 // the rebuilt URI: path, and '?' with the query when there is one
    char* physical_path;       // the file (or, for a listing, the folder) the request resolved to
    const char* script_name;   // points into physical_path: the part below the base folder
    char* version;             // "HTTP/1.0" or "HTTP/1.1" (any case) once accepted
    char** header_names;       // in arrival order; a repeated name is stored twice
    char** header_values;      // parallel to the names
    uint32_t header_count;
    uint32_t header_capacity;
    MemFile* body;             // the request body; for a static file sent through a socket that
                               // takes no file bytes itself (SSL), the block buffer
    uint64_t content_length;   // the body's length from its Content-Length header (0 without)
    uint64_t body_reserved;    // the share of HTTP_MAX_BODIES this request's body holds
    uint8_t chunk_mode;        // module answers: 0 plain, 1 chunked and keep, 2 chunked and close
    uint8_t sending;           // 1 while the output stream is being sent from its position
    uint8_t logged;            // set by the log row builder once this request's row is queued
    uint64_t file_size;        // static file: its length when it was opened
    uint64_t block_start;      // file offset of the current block (read into the block buffer,
                               // or sent step by step straight from the file)
    uint64_t block_end;        // file offset after that block
    uint32_t send_step;        // bytes handed to one send of a file block
    uint32_t block_offset;     // offset in the block of the next byte to send
    uint32_t first_step;       // body bytes that go out in the output stream behind the header
    uint8_t holding;           // 1 while the socket holds back partly filled packets of the answer
    ModuleTransaction* transaction; // module request only; null once the handler is done with it
    uint32_t block_limit;      // largest block read from a file at once; kept over keep-alive
    uint64_t bytes_request;    // bytes of the answer sent so far, header included
    uint64_t bytes_connection; // bytes sent for all requests of the connection (kept over
                               // keep-alive); added to the binding's count at collection
    uint32_t status;           // the answer's status code; 0 until decided
    uint64_t start_clock;      // clock_ms() when the first bytes of the request were handled
};

// A new zero-filled request of `config` with empty output and body streams and the block limit.
// Null when memory runs out.
HttpRequest* request_new(HttpServerConfig* config, uint32_t block_limit);
// Frees the request and everything it owns (null is ignored). A module transaction still attached
// is told that the HTTP side is done with it. The configuration is not freed.
void request_free(HttpRequest* request);

// The connection handler of HTTP and HTTPS connections (the ClientExt's handler record is the
// HttpRequest). Returns non-zero to keep the connection, having set the wait mode, deadline and
// passes to skip for the next call; 0 to have it finished.
int http_connection_handler(Connection* connection);

// Opens `path` for reading ("rb": serving only ever reads) through the engine's open-file limit,
// waiting without limit for a free count. Only regular files open (a folder or FIFO gives null).
// On failure the count is given back and the result is null.
FILE* file_open_limited(EngineContext* context, const char* path);
// Closes a stream opened by file_open_limited and gives its count back; null does nothing.
void file_close_limited(EngineContext* context, FILE* stream);
// file_open_limited for the handler's reads and sends by offset: a platform file handle without
// a stdio stream, or FILES_NO_HANDLE; closed with file_close_limited_handle.
FilesHandle file_open_limited_handle(EngineContext* context, const char* path, FilesStamp* stamp);
void file_close_limited_handle(EngineContext* context, FilesHandle file);

// Makes a complete error answer ("HTTP/<version> <status> <reason>", the virtual host's
// ErrorPages as its body) in place of the request's output stream. Does not set the status code
// or the state. Returns 1.
int http_error_response(HttpRequest* request, const char* version, const char* status,
                        const char* reason);

// Makes the ServerLog row of a request and queues it on its server's log queue, at most once per
// request (it sets the request's logged flag). Nothing is made for a null request, a request
// already logged, or one without its method, URI or version. `client_ip` is the client's IPv4
// address in network byte order; `completed` is 1 when the response was sent completely, 0 when
// the row is made as the connection is collected.
void http_log_request(HttpRequest* request, uint32_t client_ip, uint8_t completed);

// The value of the first request header whose name equals `name` without case; null when none.
const char* http_header_value(const HttpRequest* request, const char* name);

// --- Pure pieces, also used by the tests ---------------------------------------------------------

// Rebuilds a received URI: the decoded path with runs of '/' and '\' made one '/', every byte but
// blank, '.', digits, letters, '_' and '~' dropped and device names (con, com<n>, lpt<n>) removed;
// then the raw query with every byte outside % & * + - . = 0-9 A-Z _ a-z percent-encoded.
std::string http_rebuild_uri(const char* received);
// Resolves the path of a rebuilt URI by segments: '.' and empty segments are dropped and '..'
// removes the segment before it; a trailing '/' is kept. The query is left alone. Returns false
// (leaving `uri` as it was) when a '..' would climb above '/'.
bool http_canonical_uri(std::string& uri);
// Writes `t` (UTC) as "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (at least 30 bytes).
void http_format_date(const struct tm& t, char* out);
