#include "engine/http.h"

#include "engine/context.h"
#include "engine/http_internal.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/ascii.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace http_internal {

// ---- Small helpers ------------------------------------------------------------------------------

int64_t now_seconds()
{
    return int64_t(time(nullptr));
}

MemFile* stream_new()
{
    return mem_open(nullptr, "r+b", 0);
}

void stream_free(MemFile*& f)
{
    if (f) {
        mem_free(f);
        f = nullptr;
    }
}

// Appends bytes at the end of the stream without moving its read position.
bool stream_append(MemFile* f, const void* bytes, size_t length)
{
    if (length == 0)
        return true;
    uint32_t position = mem_tell(f);
    mem_seek(f, 0, 2);
    bool ok = mem_write(bytes, 1, length, f) == length;
    mem_seek(f, position, 0);
    return ok;
}

// Makes the stream's content exactly `length` bytes (contents undefined), positioned at 0.
bool stream_resize(MemFile* f, uint32_t length)
{
    if (length == 0) {
        free(f->buffer);
        f->buffer = nullptr;
        f->capacity = 0;
    } else if (!f->buffer || length > std::max(f->capacity, f->size) ||
               length < std::max(f->capacity, f->size) / 2) {
        auto* grown = static_cast<uint8_t*>(realloc(f->buffer, length));
        if (!grown)
            return false;
        f->buffer = grown;
        f->capacity = length;
    }
    f->size = length;
    f->position = 0;
    f->eof = 0;
    return true;
}

void stream_clear(MemFile* f)
{
    if (!f)
        return;
    if (f->capacity < f->size)
        f->capacity = f->size;
    f->size = 0;
    f->position = 0;
    f->eof = 0;
}

void stream_release(MemFile* f)
{
    if (f)
        stream_resize(f, 0);
}

bool stream_reserve(MemFile* f, size_t more)
{
    uint64_t want = uint64_t(f->size) + more;
    uint32_t room = std::max(f->capacity, f->size);
    if (f->buffer && want <= room)
        return true;
    if (want > MEM_MAX_SIZE)
        return false;
    auto* grown = static_cast<uint8_t*>(realloc(f->buffer, want ? size_t(want) : 1));
    if (!grown)
        return false;
    f->buffer = grown;
    f->capacity = uint32_t(want);
    return true;
}

void put(MemFile* f, std::string_view text)
{
    mem_write(text.data(), 1, text.size(), f);
}

void put_number(MemFile* f, uint64_t n)
{
    char digits[20];
    size_t at = sizeof digits;
    do {
        digits[--at] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    mem_write(digits + at, 1, sizeof digits - at, f);
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool ends_with_separator(std::string_view s)
{
    return !s.empty() && is_separator(s.back());
}


// The version after "HTTP/" ("1.0" or "1.1" as the client wrote it).
const char* short_version(const HttpRequest* r)
{
    return (r->version && strlen(r->version) >= 5) ? r->version + 5 : "1.0";
}

bool is_http10(const HttpRequest* r)
{
    return ascii_casecmp(short_version(r), "1.0") == 0;
}

EngineContext* context_of(const HttpRequest* r)
{
    return (r->config && r->config->server) ? r->config->server->context : nullptr;
}

const char* server_name(const HttpRequest* r)
{
    return (r->config && r->config->server_name) ? r->config->server_name : "";
}

uint32_t client_address(const Connection* c)
{
    return connection_address(c);
}

// The virtual host named by the Host header (up to a ':'), else the default one; null when
// neither exists. An empty name finds nothing.
VirtualHost* find_vhost(const HttpRequest* r, const char** key)
{
    if (!r->config)
        return nullptr;
    VirtualHost* v = nullptr;
    if (const char* host = http_header_value(r, "Host")) {
        std::string name(host, strcspn(host, ":"));
        v = http_config_find_vhost(r->config, name.c_str(), key);
    }
    if (!v)
        v = http_config_find_vhost(r->config, r->config->default_virtual_host, key);
    return v;
}

// Whether the text after a name's last '.' (or '/') begins with the link extension. An empty
// extension matches nothing.
bool has_link_extension(std::string_view text, const char* ext)
{
    size_t n = ext ? strlen(ext) : 0;
    return n > 0 && text.size() >= n && ascii_ncasecmp(text.data(), ext, n) == 0;
}


// ---- Waiting and sending ------------------------------------------------------------------------

void wait_for(ClientExt* x, uint8_t mode, int64_t deadline)
{
    x->wait_mode = mode;
    x->deadline = deadline;
    x->skip = 0;
}

void set_state(ClientExt* x, HttpState s)
{
    x->handler_state = uint32_t(s);
}

// Sends the output stream from its position on, as much as the socket takes now, and counts the
// bytes taken for the request and the connection.
Sent send_output(Connection* c, HttpRequest* r)
{
    MemFile* o = r->output;
    if (!o || o->position >= o->size)
        return Sent::all;
    if (!c->socket)
        return Sent::failed;
    int64_t taken = socket_send_some(o->buffer + o->position, o->size - o->position,
                                     c->socket->handle, c->api);
    if (taken < 0)
        return Sent::failed;
    o->position += uint32_t(taken);
    r->bytes_request += uint64_t(taken);
    r->bytes_connection += uint64_t(taken);
    return o->position == o->size ? Sent::all : Sent::partly;
}

// Puts the prepared answer in place: the status is stored and state 5 sends it.
int answer_prepared(ClientExt* x, HttpRequest* r, uint32_t status)
{
    r->status = status;
    r->sending = 0;
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 5);
    set_state(x, HttpState::SendAnswer);
    return 1;
}

int answer_error(ClientExt* x, HttpRequest* r, const char* version, uint32_t status,
                 const char* reason)
{
    char code[12];
    snprintf(code, sizeof code, "%u", status);
    http_error_response(r, version, code, reason);
    return answer_prepared(x, r, status);
}

// Set once the connection's server has begun to stop: it then takes no further request.
bool server_stopping(const HttpRequest* r)
{
    return r->config && r->config->server && r->config->server->stopping.load();
}

// Whether the connection stays open after a complete answer: not when the request said
// "Connection" with another value than keep-alive, nor for HTTP/1.0 without the header, nor once
// the server stops.
bool keeps_connection(const HttpRequest* r)
{
    if (server_stopping(r))
        return false;
    const char* v = http_header_value(r, "Connection");
    if (!v)
        return !is_http10(r);
    return ascii_casecmp(v, "keep-alive") == 0;
}

// The Connection line of a static answer, saying what keeps_connection decided; the client's own
// spelling is echoed when it said exactly that.
void write_connection_line(MemFile* f, const HttpRequest* r)
{
    const char* v = http_header_value(r, "Connection");
    bool keep = keeps_connection(r);
    put(f, "Connection: ");
    if (v && ascii_casecmp(v, keep ? "keep-alive" : "close") == 0)
        put(f, v);
    else
        put(f, keep ? "keep-alive" : "close");
    put(f, "\r\n");
}

} // namespace http_internal

using namespace http_internal;

namespace {

// ---- Headers ------------------------------------------------------------------------------------

bool add_header(HttpRequest* r, std::string_view name, std::string_view value)
{
    if (r->header_count == r->header_capacity) {
        uint32_t capacity = r->header_capacity ? r->header_capacity * 2 : 16;
        auto* names = static_cast<char**>(realloc(r->header_names, capacity * sizeof(char*)));
        if (!names)
            return false;
        r->header_names = names;
        auto* values = static_cast<char**>(realloc(r->header_values, capacity * sizeof(char*)));
        if (!values)
            return false;
        r->header_values = values;
        r->header_capacity = capacity;
    }
    char* n = mem_copy_text(name);
    char* v = mem_copy_text(value);
    if (!n || !v) {
        free(n);
        free(v);
        return false;
    }
    r->header_names[r->header_count] = n;
    r->header_values[r->header_count] = v;
    r->header_count++;
    return true;
}

// A header line: the name is the text before the first ':' (the whole line without one), the
// value the text after it without leading and trailing blanks and tabs.
bool parse_header_line(HttpRequest* r, std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return add_header(r, line, {});
    std::string_view value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        value = {};
    else
        value = value.substr(start, value.find_last_not_of(" \t") - start + 1);
    return add_header(r, line.substr(0, colon), value);
}

// A header line whose name another reader of the same bytes could see apart from this server's:
// a line that begins with a blank or tab (a folded continuation of the line before) or a blank
// or tab between the name and its colon. Taking either as one thing here and as another there
// lets a body pass for a request of its own, so such a head is refused.
bool header_line_is_ambiguous(std::string_view line)
{
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
        return true;
    size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           (line[colon - 1] == ' ' || line[colon - 1] == '\t');
}

// The bytes of request bodies that all connections hold or wait for (at most HTTP_MAX_BODIES).
std::atomic<uint64_t> bodies_reserved{0};

// Takes the body's length from the process-wide bound; false when it would pass the bound.
bool reserve_body(HttpRequest* r, uint64_t length)
{
    uint64_t held = bodies_reserved.load();
    do {
        if (held + length > HTTP_MAX_BODIES)
            return false;
    } while (!bodies_reserved.compare_exchange_weak(held, held + length));
    r->body_reserved = length;
    return true;
}

void release_body(HttpRequest* r)
{
    if (r->body_reserved) {
        bodies_reserved.fetch_sub(r->body_reserved);
        r->body_reserved = 0;
    }
}

// Frees the header names and values; the two arrays stay for the next request.
void free_header_texts(HttpRequest* r)
{
    for (uint32_t i = 0; i < r->header_count; ++i) {
        free(r->header_names[i]);
        free(r->header_values[i]);
    }
    r->header_count = 0;
}

void free_headers(HttpRequest* r)
{
    free_header_texts(r);
    free(r->header_names);
    free(r->header_values);
    r->header_names = nullptr;
    r->header_values = nullptr;
    r->header_count = 0;
    r->header_capacity = 0;
}

// Frees everything the request owns apart from the transaction.
void request_clear(HttpRequest* r)
{
    stream_free(r->output);
    free(r->method);
    free(r->uri);
    free(r->physical_path);
    free(r->version);
    free_headers(r);
    stream_free(r->body);
    release_body(r);
    r->method = r->uri = r->physical_path = r->version = nullptr;
    r->script_name = nullptr;
}

// ---- Waiting and sending ------------------------------------------------------------------------

ClientExt* client_of(Connection* c)
{
    return static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
}

// ---- Reading the request ------------------------------------------------------------------------

int read_request_line(Connection* c, ClientExt* x, HttpRequest* r);

bool line_complete(const MemFile* o)
{
    return o->position < o->size &&
           memchr(o->buffer + o->position, '\n', o->size - o->position) != nullptr;
}

// Whether the complete line at the stream's position holds a NUL, or a CR that is not the one
// right before its LF: a reader that ends lines or strings there sees other lines than this
// server does, so such a head is refused.
bool line_has_stray_byte(const MemFile* o)
{
    const uint8_t* start = o->buffer + o->position;
    const auto* lf =
        static_cast<const uint8_t*>(memchr(start, '\n', o->size - o->position));
    size_t n = size_t(lf - start);
    if (n > 0 && start[n - 1] == '\r')
        --n;
    return memchr(start, 0, n) != nullptr || memchr(start, '\r', n) != nullptr;
}

// Takes the complete line at the stream's position: up to its LF, without trailing CRs; the
// position moves past the LF. The view lives until the stream changes. Called only when a line
// is complete, after line_has_stray_byte, so the line holds no NUL and reads as its C string.
std::string_view take_line(MemFile* o)
{
    const char* start = reinterpret_cast<const char*>(o->buffer + o->position);
    const auto* lf = static_cast<const char*>(memchr(start, '\n', o->size - o->position));
    size_t length = size_t(lf - start);
    o->position += uint32_t(length + 1);
    while (length > 0 && start[length - 1] == '\r')
        --length;
    return {start, length};
}

// Receives into the output stream. False when nothing came (the client closed or an error).
bool receive(Connection* c, HttpRequest* r)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0)
        return false;
    return stream_append(r->output, c->buffer, n);
}

// Hands the bytes that follow the request back to the connection: they start the next request.
void give_back_rest(Connection* c, const uint8_t* rest, uint32_t length)
{
    if (length > 0)
        connection_give_back(c, rest, length);
}

// Reads the Content-Length headers: false when one is not a decimal number within range or
// two differ. `present` tells whether there is one.
bool content_length(const HttpRequest* r, bool* present, uint64_t* length)
{
    *present = false;
    *length = 0;
    for (uint32_t i = 0; i < r->header_count; ++i) {
        if (ascii_casecmp(r->header_names[i], "Content-Length") != 0)
            continue;
        const char* v = r->header_values[i];
        size_t digits = strlen(v);
        if (digits == 0 || digits > 19 || strspn(v, "0123456789") != digits)
            return false;
        uint64_t value = strtoull(v, nullptr, 10);
        if (*present && value != *length)
            return false;
        *present = true;
        *length = value;
    }
    return true;
}

int end_of_headers(Connection* c, ClientExt* x, HttpRequest* r)
{
    MemFile* o = r->output;
    const uint8_t* rest = o->buffer + o->position;
    uint32_t rest_length = o->size - o->position;

    // A body framed otherwise than by its length cannot be told from a next request.
    if (http_header_value(r, "Transfer-Encoding"))
        return answer_error(x, r, "1.0", 501, "Not Implemented");
    bool present;
    uint64_t length;
    if (!content_length(r, &present, &length))
        return answer_error(x, r, "1.0", 400, "Bad Request");
    if (present && length > HTTP_MAX_BODY)
        return answer_error(x, r, "1.0", 413, "Request Entity Too Large");
    // Bodies are held in memory: beyond the process's bound a body is refused before it is read.
    if (length > 0 && !reserve_body(r, length))
        return answer_error(x, r, "1.0", 503, "Service Unavailable");
    r->content_length = length;

    if (length <= rest_length) {
        stream_append(r->body, rest, size_t(length));
        give_back_rest(c, rest + length, rest_length - uint32_t(length));
        set_state(x, HttpState::Resolve);
        return resolve(c, x, r);
    }
    stream_append(r->body, rest, rest_length);
    set_state(x, HttpState::Body);
    return 1;
}

// Takes the complete header lines received so far (states 0 and 1).
int read_header_lines(Connection* c, ClientExt* x, HttpRequest* r)
{
    MemFile* o = r->output;
    while (line_complete(o)) {
        if (line_has_stray_byte(o))
            return answer_error(x, r, "1.0", 400, "Bad Request");
        std::string_view line = take_line(o);
        if (o->position > HTTP_MAX_HEAD)
            return answer_error(x, r, "1.0", 400, "Bad Request");
        if (line.empty())
            return end_of_headers(c, x, r);
        if (header_line_is_ambiguous(line))
            return answer_error(x, r, "1.0", 400, "Bad Request");
        if (!parse_header_line(r, line))
            return 0;
    }
    if (o->size > HTTP_MAX_HEAD)
        return answer_error(x, r, "1.0", 400, "Bad Request");
    return 1;
}

int read_request_line(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!receive(c, r))
        return 0;
    if (r->start_clock == 0)
        r->start_clock = clock_ms();
    r->logged = 0;
    MemFile* o = r->output;
    if (!line_complete(o)) {
        if (o->size > HTTP_MAX_HEAD)
            return answer_error(x, r, "1.0", 400, "Bad Request");
        return 1;
    }
    if (line_has_stray_byte(o))
        return answer_error(x, r, "1.0", 400, "Bad Request");
    std::string_view rest = take_line(o);
    size_t blank = rest.find(' ');
    std::string_view method = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    blank = rest.find(' ');
    std::string uri(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    r->method = mem_copy_text(method);
    r->uri = mem_copy_text(http_rebuild_uri(uri.c_str()));
    r->version = mem_copy_text(rest);
    if (!r->method || !r->uri || !r->version)
        return 0;
    if (o->position > HTTP_MAX_HEAD)
        return answer_error(x, r, "1.0", 400, "Bad Request");
    set_state(x, HttpState::Headers);
    return read_header_lines(c, x, r);
}

int read_more_headers(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!receive(c, r))
        return 0;
    return read_header_lines(c, x, r);
}

int read_body(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0)
        return 0;
    uint64_t missing = r->content_length - r->body->size;
    if (n < missing) {
        if (!stream_append(r->body, c->buffer, n))
            return 0;
        return 1;
    }
    if (!stream_append(r->body, c->buffer, size_t(missing)))
        return 0;
    c->mark = uint32_t(missing); // what follows stays buffered for the next request
    set_state(x, HttpState::Resolve);
    return resolve(c, x, r);
}

// Makes the record ready for the connection's next request: what the last request owned is freed,
// but its two streams and the header arrays are emptied and kept; the generation, the block limit
// and the bytes on this connection stay. While the connection then waits idle it holds no buffers:
// those of the streams, the header arrays and the read buffer are freed, unless bytes of the next
// request are here already.
bool request_reset(Connection* c, HttpRequest* r)
{
    free_header_texts(r);
    free(r->method);
    free(r->uri);
    free(r->physical_path);
    free(r->version);
    release_body(r);
    HttpRequest kept = *r;
    *r = HttpRequest{};
    r->config = kept.config;
    r->block_limit = kept.block_limit;
    r->bytes_connection = kept.bytes_connection;
    r->output = kept.output ? kept.output : stream_new();
    r->body = kept.body ? kept.body : stream_new();
    r->header_names = kept.header_names;
    r->header_values = kept.header_values;
    r->header_capacity = kept.header_capacity;
    if (connection_has_buffered(c)) {
        stream_clear(r->output);
        stream_clear(r->body);
    } else {
        stream_release(r->output);
        stream_release(r->body);
        free_headers(r);
        connection_release_buffer(c);
    }
    return r->output && r->body;
}

// State 4, and the end of every complete answer that keeps the connection: the reset, then the
// wait for the next request line.
bool wait_for_next_request(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (server_stopping(r) || !request_reset(c, r))
        return false;
    wait_for(x, POLLER_WAIT_READABLE,
             now_seconds() + (r->config ? r->config->keep_alive : 0) + 10);
    set_state(x, HttpState::RequestLine);
    return true;
}

int keep_alive_reset(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!wait_for_next_request(c, x, r))
        return 0;
    // A pipelined request already received starts at once.
    if (connection_has_buffered(c))
        return read_request_line(c, x, r);
    return 1;
}

} // namespace

namespace http_internal {

int complete_answer(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!keeps_connection(r)) {
        set_state(x, HttpState::Finished);
        return 1;
    }
    // A request that is here already is taken up in a later pass, so that one client's
    // pipelined requests do not hold up the poller's other connections.
    return wait_for_next_request(c, x, r) ? 1 : 0;
}

} // namespace http_internal

// ---- Public functions ---------------------------------------------------------------------------

HttpRequest* request_new(HttpServerConfig* config, uint32_t block_limit)
{
    auto* r = static_cast<HttpRequest*>(calloc(1, sizeof(HttpRequest)));
    if (!r)
        return nullptr;
    r->config = config;
    r->block_limit = block_limit;
    r->output = stream_new();
    r->body = stream_new();
    if (!r->output || !r->body) {
        request_free(r);
        return nullptr;
    }
    return r;
}

void request_free(HttpRequest* request)
{
    if (!request)
        return;
    request_clear(request);
    module_release(request);
    free(request);
}

const char* http_header_value(const HttpRequest* request, const char* name)
{
    if (!request)
        return nullptr;
    for (uint32_t i = 0; i < request->header_count; ++i)
        if (ascii_casecmp(request->header_names[i], name) == 0)
            return request->header_values[i];
    return nullptr;
}

namespace {

// Waits without limit for a count of the open-file limit. False when the wait failed.
bool take_open_count(EngineContext* context)
{
    Semaphore* limit = context ? context->open_files : nullptr;
    return !limit || semaphore_wait(limit);
}

void give_open_count(EngineContext* context)
{
    if (context && context->open_files)
        semaphore_post(context->open_files);
}

} // namespace

FILE* file_open_limited(EngineContext* context, const char* path)
{
    if (!take_open_count(context))
        return nullptr;
    FILE* fp = files_open_regular(path, nullptr);
    if (!fp)
        give_open_count(context);
    return fp;
}

void file_close_limited(EngineContext* context, FILE* stream)
{
    if (!stream)
        return;
    fclose(stream);
    give_open_count(context);
}

FilesHandle file_open_limited_handle(EngineContext* context, const char* path, FilesStamp* stamp)
{
    if (!take_open_count(context))
        return FILES_NO_HANDLE;
    FilesHandle file = files_open_regular_handle(path, stamp);
    if (file == FILES_NO_HANDLE)
        give_open_count(context);
    return file;
}

void file_close_limited_handle(EngineContext* context, FilesHandle file)
{
    if (file == FILES_NO_HANDLE)
        return;
    files_close_handle(file);
    give_open_count(context);
}

void http_log_request(HttpRequest* request, uint32_t client_ip, uint8_t completed)
{
    HttpRequest* r = request;
    if (!r || r->logged || !r->method || !r->uri || !r->version)
        return;
    const ServerRecord* server = r->config ? r->config->server : nullptr;
    if (!server)
        return;
    LogSource source = server_log_source(server);
    if (!log_row_may_build(source))
        return;
    using C = ServerLogColumn;
    LogRow* row = log_row_new(LogTable::server_log);
    if (!row)
        return;
    log_value(row, C::remote_ip) = log_text(log_dotted(client_ip).c_str());
    log_value(row, C::remote_username) = log_text_or_blank(nullptr); // never known
    log_value(row, C::vhost) = log_text_or_blank(r->vhost ? r->vhost_key : nullptr);
    std::string line = std::string(r->method) + " " + r->uri + " " + r->version;
    log_value(row, C::http_request) = log_text(line.c_str());
    log_value(row, C::http_method) = log_text_or_blank(r->method);
    log_value(row, C::parsed_page) = log_text_or_blank(r->physical_path);
    log_value(row, C::parsed_path) = log_text_or_blank(r->script_name);
    log_value(row, C::parsed_ext) = log_text_or_blank(r->mime ? r->mime_key : nullptr);
    log_value(row, C::http_version) = log_text_or_blank(r->version);
    log_value(row, C::referer) = log_text_or_blank(http_header_value(r, "Referer"));
    log_value(row, C::user_agent) = log_text_or_blank(http_header_value(r, "User-Agent"));
    log_value(row, C::response) = log_number(r->status);
    uint64_t now = clock_ms();
    log_value(row, C::time) = log_number(now > r->start_clock ? now - r->start_clock : 0);
    log_value(row, C::bytes) = log_number(r->bytes_request);
    log_value(row, C::completed) = log_number(completed ? 1 : 0);
    log_row_queue(row, source);
    r->logged = 1;
}

int http_connection_handler(Connection* connection)
{
    ClientExt* x = client_of(connection);
    if (!x || !x->handler_record)
        return 0;
    auto* r = static_cast<HttpRequest*>(x->handler_record);
    HttpState state = HttpState(x->handler_state);
    // While the server stops, its pollers call every reader, also one with nothing to read: a
    // connection waiting for its next request is closed, one whose request is arriving waits on.
    if ((state == HttpState::RequestLine || state == HttpState::Headers ||
         state == HttpState::Body) &&
        server_stopping(r) && !connection_wait_readable(connection, 0, 0))
        return state == HttpState::RequestLine && r->output && r->output->size == 0 ? 0 : 1;
    switch (state) {
    case HttpState::RequestLine:
        return read_request_line(connection, x, r);
    case HttpState::Headers:
        return read_more_headers(connection, x, r);
    case HttpState::Body:
        return read_body(connection, x, r);
    case HttpState::Resolve:
        return resolve(connection, x, r);
    case HttpState::KeepAlive:
        return keep_alive_reset(connection, x, r);
    case HttpState::SendAnswer:
        return send_prepared_answer(connection, x, r);
    case HttpState::Finished:
        return 0;
    case HttpState::ServeFile:
        return serve_file(connection, x, r);
    case HttpState::SendBlocks:
        return send_blocks(connection, x, r);
    case HttpState::ModuleHeader:
    case HttpState::ModuleBody:
        return module_answer(connection, x, r);
    }
    return 0;
}
