#pragma once
// The HTTP handler's own shared pieces, seen only by its sources: engine/http.cpp (the state
// switch, reading the request, waiting and sending), engine/http_resolve.cpp (from the request to
// a file, folder, link file or module), engine/http_answer.cpp (error pages, redirects, listings,
// static file blocks) and engine/http_uri.cpp (the pure URI functions). Nothing outside the
// handler includes this header.
#include "engine/http.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

struct ClientExt;
struct Connection;
struct DirListing;
struct EngineContext;
struct MemFile;
struct VirtualHost;

namespace http_internal {

// ---- Small helpers (engine/http.cpp) -----------------------------------------------------------

int64_t now_seconds();
// An empty read-write memory stream; null when memory runs out.
MemFile* stream_new();
// Frees the stream and its buffer and sets `f` to null (null is ignored).
void stream_free(MemFile*& f);
// Appends bytes at the end of the stream without moving its read position.
bool stream_append(MemFile* f, const void* bytes, size_t length);
// Makes the stream's content exactly `length` bytes (contents undefined), positioned at 0.
bool stream_resize(MemFile* f, uint32_t length);
// Empties the stream and keeps its buffer for the next content.
void stream_clear(MemFile* f);
// Empties the stream and frees its buffer (the record stays).
void stream_release(MemFile* f);
// Makes room for `more` bytes behind the stream's content, so that they are written without the
// buffer moving. False when memory runs out (nothing changes then).
bool stream_reserve(MemFile* f, size_t more);
// Writes a text, or a number in decimal, at the stream's position (header lines are made of
// these pieces, without the formatting machinery).
void put(MemFile* f, std::string_view text);
void put_number(MemFile* f, uint64_t n);
bool is_separator(char c);
bool ends_with_separator(std::string_view s);
// The version after "HTTP/" ("1.0" or "1.1" as the client wrote it).
const char* short_version(const HttpRequest* r);
bool is_http10(const HttpRequest* r);
EngineContext* context_of(const HttpRequest* r);
const char* server_name(const HttpRequest* r);
uint32_t client_address(const Connection* c);
// The virtual host named by the Host header (up to a ':'), else the default one; null when
// neither exists. An empty name finds nothing.
VirtualHost* find_vhost(const HttpRequest* r, const char** key);
// Whether the text after a name's last '.' (or '/') begins with the link extension. An empty
// extension matches nothing.
bool has_link_extension(std::string_view text, const char* ext);

// ---- Waiting and sending (engine/http.cpp) -----------------------------------------------------

void wait_for(ClientExt* x, uint8_t mode, int64_t deadline);
void set_state(ClientExt* x, HttpState s);
// `partly` with no byte taken means the socket is still full.
enum class Sent { failed, partly, all };
// Sends the output stream from its position on, as much as the socket takes now, and counts the
// bytes taken for the request and the connection.
Sent send_output(Connection* c, HttpRequest* r);
// Puts the prepared answer in place: the status is stored and state 5 sends it. Returns 1.
int answer_prepared(ClientExt* x, HttpRequest* r, uint32_t status);
// An error answer (http_error_response) put in place as the prepared answer. Returns 1.
int answer_error(ClientExt* x, HttpRequest* r, const char* version, uint32_t status,
                 const char* reason);
// Whether the connection's server has begun to stop (it then takes no further request).
bool server_stopping(const HttpRequest* r);
// Whether the connection stays open after a complete answer; never once the server stops.
bool keeps_connection(const HttpRequest* r);
// The Connection line of a static answer, saying what keeps_connection decided.
void write_connection_line(MemFile* f, const HttpRequest* r);
// After a complete answer: the connection is finished (state 6), or it is made ready for its
// next request at once (the keep-alive reset of state 4, in this call). Returns 1, or 0 when the
// connection is to be finished now.
int complete_answer(Connection* c, ClientExt* x, HttpRequest* r);

// ---- Module branch (engine/http_module.cpp) -----------------------------------------------------------

// Hands a request whose MIME type is not a Server entry to its module.
int module_handover(Connection* c, ClientExt* x, HttpRequest* r);
// Tells the module side, once, that the HTTP side is done with the request's transaction, and
// forgets the transaction. Nothing happens without one.
void module_release(HttpRequest* r);
// States 9 and 10: the module's header block becomes the answer header, then its output is
// relayed plain or chunked until it ends (engine/http_module.cpp).
int module_answer(Connection* c, ClientExt* x, HttpRequest* r);
// One step of state 9 and of state 10.
int module_header_step(Connection* c, ClientExt* x, HttpRequest* r);
int module_body_step(Connection* c, ClientExt* x, HttpRequest* r);

// ---- Resolution (engine/http_resolve.cpp) ------------------------------------------------------

// State 3: from the read request to a file, folder, link file or module, or an error answer.
int resolve(Connection* c, ClientExt* x, HttpRequest* r);

// ---- Answers (engine/http_answer.cpp) ----------------------------------------------------------

// The link redirect to `target` in place of the output stream, with `rest` the part of the
// request below the link.
void link_redirect(HttpRequest* r, const char* target, std::string_view rest);
// The listing page of a folder, and the answer that carries it, in place of the output stream.
void listing_answer(HttpRequest* r, const DirListing* d);
// State 5: sends the prepared answer.
int send_prepared_answer(Connection* c, ClientExt* x, HttpRequest* r);
// State 7: serves the resolved file (or hands it to its module).
int serve_file(Connection* c, ClientExt* x, HttpRequest* r);
// The resolution has found the file and holds it open (`stamp` from that open): a static answer
// is made from the same descriptor and sent in this call; a module request closes it and waits
// for state 7. The file is closed either way.
int serve_found_file(Connection* c, ClientExt* x, HttpRequest* r, FilesHandle file,
                     const FilesStamp& stamp);
// State 8: one send step of the current file block.
int send_blocks(Connection* c, ClientExt* x, HttpRequest* r);

} // namespace http_internal
