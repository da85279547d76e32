#include "engine/http.h"

#include "engine/context.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "support/ascii.h"
#include "support/dir.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/regex.h"
#include "support/socket.h"
#include "support/thread.h"
#include "support/url.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Small helpers ------------------------------------------------------------------------------

int64_t now_seconds()
{
    return int64_t(time(nullptr));
}

char* heap_copy(std::string_view text)
{
    auto* s = static_cast<char*>(malloc(text.size() + 1));
    if (s) {
        if (!text.empty())
            memcpy(s, text.data(), text.size());
        s[text.size()] = 0;
    }
    return s;
}

MemFile* stream_new()
{
    return mem_open(nullptr, "r+b", 0);
}

void stream_free(MemFile*& f)
{
    if (f) {
        free(f->buffer);
        mem_close(f);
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
    } else {
        auto* grown = static_cast<uint8_t*>(realloc(f->buffer, length));
        if (!grown)
            return false;
        f->buffer = grown;
    }
    f->size = length;
    f->position = 0;
    f->eof = 0;
    return true;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool ends_with_separator(std::string_view s)
{
    return !s.empty() && is_separator(s.back());
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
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
    return c->socket ? c->socket->address.sin_addr.s_addr : 0;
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

const char* map_text(StringMap* map, const char* key)
{
    MapEntry* e = map_get(map, key);
    return e ? static_cast<const char*>(e->value) : nullptr;
}

// Whether the text after a name's last '.' (or '/') begins with the link extension. An empty
// extension matches nothing.
bool has_link_extension(std::string_view text, const char* ext)
{
    size_t n = ext ? strlen(ext) : 0;
    return n > 0 && text.size() >= n && ascii_ncasecmp(text.data(), ext, n) == 0;
}

// HTML text of raw bytes: the five characters that mean something in markup are escaped.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text)
{
    char* e = url_encode(text.data(), text.size());
    std::string out = e ? e : "";
    free(e);
    return out;
}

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
    char* n = heap_copy(name);
    char* v = heap_copy(value);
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

void free_headers(HttpRequest* r)
{
    for (uint32_t i = 0; i < r->header_count; ++i) {
        free(r->header_names[i]);
        free(r->header_values[i]);
    }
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
    r->method = r->uri = r->physical_path = r->version = nullptr;
    r->script_name = nullptr;
}

// ---- Waiting and sending ------------------------------------------------------------------------

ClientExt* client_of(Connection* c)
{
    return static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
}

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

// `partly` with no byte taken means the socket is still full.
enum class Sent { failed, partly, all };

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

// Whether the connection stays open after a complete answer: not when the request said
// "Connection" with another value than keep-alive, nor for HTTP/1.0 without the header.
bool keeps_connection(const HttpRequest* r)
{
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
    if (v && ascii_casecmp(v, keep ? "keep-alive" : "close") == 0)
        mem_printf(f, "Connection: %s\n", v);
    else
        mem_printf(f, "Connection: %s\n", keep ? "keep-alive" : "close");
}

void after_complete_answer(ClientExt* x, const HttpRequest* r)
{
    set_state(x, keeps_connection(r) ? HttpState::KeepAlive : HttpState::Finished);
}

// ---- Reading the request ------------------------------------------------------------------------

int resolve(Connection* c, ClientExt* x, HttpRequest* r);
int read_request_line(Connection* c, ClientExt* x, HttpRequest* r);

bool line_complete(const MemFile* o)
{
    return o->position < o->size &&
           memchr(o->buffer + o->position, '\n', o->size - o->position) != nullptr;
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
        char* line = mem_getline(o);
        if (!line)
            return 0;
        if (o->position > HTTP_MAX_HEAD) {
            free(line);
            return answer_error(x, r, "1.0", 400, "Bad Request");
        }
        if (line[0] == 0) {
            free(line);
            return end_of_headers(c, x, r);
        }
        bool ok = parse_header_line(r, line);
        free(line);
        if (!ok)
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
    char* line = mem_getline(o);
    if (!line)
        return 0;
    std::string_view rest(line);
    size_t blank = rest.find(' ');
    std::string_view method = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    blank = rest.find(' ');
    std::string uri(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    r->method = heap_copy(method);
    r->uri = heap_copy(http_rebuild_uri(uri.c_str()));
    r->version = heap_copy(rest);
    free(line);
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

// ---- Prepared answers ---------------------------------------------------------------------------

// The link redirect to `target`, with `rest` the part of the request below the link.
void link_redirect(HttpRequest* r, const char* target, std::string_view rest)
{
    MemFile* f = stream_new();
    mem_printf(f, "HTTP/%s 301 Moved Permanently\n", short_version(r));
    char* folder = path_resolve("/", target);
    if (!folder) {
        mem_printf(f, "Location: %s", target);
    } else {
        char* file = path_file_name(target);
        const ServerRecord* s = r->config->server;
        mem_printf(f, "Location: %s://%s:%u%s%s",
                   s->protocol == SERVER_PROTOCOL_HTTPS ? "https" : "http", r->vhost_key,
                   s->port, folder, file ? file : "");
        free(file);
        free(folder);
    }
    if (!rest.empty() && rest[0] == '/') {
        size_t t = strlen(target);
        if (!(t > 0 && target[t - 1] == '/'))
            mem_printf(f, "/");
        rest.remove_prefix(1);
    }
    mem_write(rest.data(), 1, rest.size(), f);
    mem_printf(f, "\n");
    if (*server_name(r))
        mem_printf(f, "Server: %s\n", server_name(r));
    mem_printf(f, "Connection: close\nContent-Type: text/html\nContent-Length: 1\n\n\n");
    stream_free(r->output);
    r->output = f;
}

// The name a listing shows for an entry: a link file without its extension.
std::string_view shown_name(std::string_view name, const char* ext)
{
    size_t dot = name.rfind('.');
    std::string_view after = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (!has_link_extension(after, ext))
        return name;
    return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

void write_listing_time(MemFile* f, uint8_t valid, const DirTime& d)
{
    if (valid) {
        struct tm t{};
        t.tm_sec = d.sec;
        t.tm_min = d.min;
        t.tm_hour = d.hour;
        t.tm_mday = d.mday;
        t.tm_mon = d.mon;
        t.tm_year = d.year;
        t.tm_wday = d.wday;
        char date[32];
        http_format_date(t, date);
        mem_printf(f, "%s", date);
    } else {
        mem_printf(f, "%29s", "");
    }
}

// The listing page of a folder, and the answer that carries it.
void listing_answer(HttpRequest* r, const DirListing* d)
{
    const char* ext = r->vhost ? r->vhost->symlink_ext : "";
    std::string_view uri(r->uri);
    std::string_view path = uri.substr(0, uri.find('?'));

    std::string prefix;
    if (path.empty()) {
        prefix.push_back('/');
    } else if (!is_separator(path.back())) {
        size_t slash = path.find_last_of("/\\");
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        prefix = percent_encode(last) + "/";
    }

    std::vector<std::string_view> names;
    size_t width = 4;
    for (uint32_t i = 0; i < d->entry_count; ++i) {
        names.push_back(shown_name(d->entries[i].name, ext));
        width = std::max(width, names.back().size());
    }

    MemFile* page = stream_new();
    mem_printf(page, "<html>\r\n<head><title>Directory Listing</title></head>\r\n<body>\r\n"
                     "Directory Listing of %s\r\n<pre><b>\r\n",
               html_escape(path).c_str());
    mem_printf(page,
               "File%*s      Attributes   Created                          Last Modified"
               "                    Size (in bytes)\r\n<hr>",
               int(width - 4), "");
    for (uint32_t i = 0; i < d->entry_count; ++i) {
        const DirEntry& e = d->entries[i];
        std::string_view name = names[i];
        mem_printf(page, "<a href=\"%s%s\">%s</a>%*s      ", prefix.c_str(),
                   percent_encode(name).c_str(), html_escape(name).c_str(),
                   int(width - name.size()), "");
        mem_printf(page, "%c%c%c%c%c        ", (e.attributes & DIR_DIRECTORY) ? 'd' : '-',
                   (e.attributes & DIR_READABLE) ? 'r' : '-',
                   (e.attributes & DIR_WRITABLE) ? 'w' : '-', (e.attributes & DIR_HIDDEN) ? 'h' : '-',
                   (e.attributes & DIR_SYSTEM) ? 's' : '-');
        write_listing_time(page, e.created_valid, e.created);
        mem_printf(page, "    ");
        write_listing_time(page, e.modified_valid, e.modified);
        mem_printf(page, "    %llu\r\n", (unsigned long long)e.size);
    }
    mem_printf(page, "</pre>\r\n<hr>\r\n");
    if (*server_name(r))
        mem_printf(page, "<b><i>%s</i></b><br><br>\r\n", server_name(r));
    mem_printf(page, "</body>\r\n</html>\r\n");

    MemFile* f = stream_new();
    mem_printf(f, "HTTP/%s 200 Ok\n", short_version(r));
    if (*server_name(r))
        mem_printf(f, "Server: %s\n", server_name(r));
    mem_printf(f, "Connection: close\nContent-Type: text/html\nContent-Length: %u\n\n", page->size);
    mem_write(page->buffer, 1, page->size, f);
    stream_free(page);
    stream_free(r->output);
    r->output = f;
}

// ---- Resolution ---------------------------------------------------------------------------------

bool regular_file_opens(HttpRequest* r, const std::string& path)
{
    FILE* fp = file_open_limited(context_of(r), path.c_str(), "rb");
    if (!fp)
        return false;
    file_close_limited(context_of(r), fp);
    return true;
}

void set_uri(HttpRequest* r, const std::string& uri)
{
    free(r->uri);
    r->uri = heap_copy(uri);
}

void set_physical_path(HttpRequest* r, const std::string& path)
{
    free(r->physical_path);
    r->physical_path = heap_copy(path);
    r->script_name = nullptr;
}

std::string native_path(std::string path)
{
    path_to_backslashes(path.data());
    return path;
}

bool method_in(const char* method, std::initializer_list<const char*> list)
{
    for (const char* m : list)
        if (ascii_casecmp(method, m) == 0)
            return true;
    return false;
}

// The Referer rule: a path below the top folder needs a Referer whose host is the virtual host.
bool referer_allows(const HttpRequest* r)
{
    std::string_view uri(r->uri);
    if (!uri.empty() && uri[0] == '/')
        uri.remove_prefix(1);
    size_t stop = uri.find_first_of("/?");
    if (stop == std::string_view::npos || uri[stop] != '/')
        return true;
    const char* referer = http_header_value(r, "Referer");
    if (!referer)
        return false;
    UrlParts* parts = url_parse(referer);
    bool same = parts && ascii_casecmp(parts->host, r->vhost_key) == 0;
    url_parts_free(parts);
    return same;
}

// A link file has opened: a virtual link hands the request to a MimeTypes entry, any other first
// line is the target of a redirect.
int follow_link(ClientExt* x, HttpRequest* r, FILE* fp, const std::string& link_path,
                const std::string& folder_path, const std::string& requested,
                std::string_view rest)
{
    EngineContext* context = context_of(r);
    char* first = file_getline(fp);
    if (first && ascii_ncasecmp(first, "<virtual link>", 14) == 0) {
        char* key = file_getline(fp);
        file_close_limited(context, fp);
        set_uri(r, requested);
        MapEntry* e = key ? map_get(r->vhost->mime_types, key) : nullptr;
        free(key);
        free(first);
        auto* mime = e ? static_cast<MimeType*>(e->value) : nullptr;
        if (!mime || mime->handler_kind == MIME_HANDLER_SERVER)
            return answer_error(x, r, short_version(r), 419, "Symbolic Link Error");
        set_physical_path(r, folder_path);
        r->mime_key = e->key;
        r->mime = mime;
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
        set_state(x, HttpState::ServeFile);
        return 1;
    }
    file_close_limited(context, fp);
    std::string target = first ? first : "";
    free(first);
    set_uri(r, requested);
    set_physical_path(r, link_path);
    link_redirect(r, target.c_str(), rest);
    return answer_prepared(x, r, 301);
}

int resolve(Connection* c, ClientExt* x, HttpRequest* r)
{
    (void)c;
    stream_free(r->output);

    if (!method_in(r->method, {"GET", "POST"})) {
        if (method_in(r->method, {"HEAD", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT"}))
            return answer_error(x, r, "1.0", 501, "Not Implemented");
        return answer_error(x, r, "1.0", 400, "Bad Request");
    }
    if (ascii_casecmp(r->version, "HTTP/1.0") != 0 && ascii_casecmp(r->version, "HTTP/1.1") != 0)
        return answer_error(x, r, "1.0", 505, "HTTP Version Not Supported");
    const char* version = short_version(r);

    // Every later step sees the canonical path, so no request leaves its folder.
    std::string uri = r->uri;
    if (!http_canonical_uri(uri))
        return answer_error(x, r, version, 400, "Bad Request");
    set_uri(r, uri);

    r->vhost = find_vhost(r, &r->vhost_key);
    if (!r->vhost)
        return answer_error(x, r, version, 404, "Not Found");
    VirtualHost* v = r->vhost;

    if ((v->constrain_rule & CONSTRAIN_REFERER) && !referer_allows(r))
        return answer_error(x, r, version, 403, "Forbidden");

    // Alias: the first entry (in map order) that the path begins with, as a whole segment.
    const std::string requested = uri;
    bool aliased = false;
    r->base_folder = v->document_root;
    size_t skip = uri[0] == '/' ? 1 : 0;
    for (uint32_t i = 0; v->aliases && i < v->aliases->count; ++i) {
        const MapEntry* e = v->aliases->entries[i];
        size_t n = strlen(e->key);
        if (uri.size() - skip < n || ascii_ncasecmp(uri.c_str() + skip, e->key, n) != 0)
            continue;
        char after = uri.c_str()[skip + n];
        if (after != '/' && after != '?' && after != 0)
            continue;
        uri.erase(0, skip + n);
        r->base_folder = static_cast<const char*>(e->value);
        aliased = true;
        break;
    }
    set_uri(r, uri);

    size_t path_length = uri.find('?');
    if (path_length == std::string::npos)
        path_length = uri.size();

    // A path naming a link file by its extension is taken without it.
    const bool links = !(v->constrain_rule & CONSTRAIN_NO_LINKS);
    if (links && path_length > 0) {
        size_t cut = uri.find_last_of("./", path_length - 1);
        size_t from = cut == std::string::npos ? 0 : cut + 1;
        if (has_link_extension(std::string_view(uri).substr(from, path_length - from),
                               v->symlink_ext))
            path_length = cut == std::string::npos ? 0 : cut;
    }

    std::string base = r->base_folder;
    std::string physical = base;
    if (!ends_with_separator(physical))
        physical += '/';
    size_t start = (!uri.empty() && uri[0] == '/') ? 1 : 0;
    if (path_length > start)
        physical.append(uri, start, path_length - start);
    physical = native_path(physical);

    auto found = [&](const std::string& path) {
        if (aliased)
            set_uri(r, requested);
        set_physical_path(r, path);
        wait_for(x, POLLER_WAIT_WRITABLE, x->deadline);
        set_state(x, HttpState::ServeFile);
        return 1;
    };

    if (regular_file_opens(r, physical))
        return found(physical);

    std::string folder = physical;
    if (!ends_with_separator(folder))
        folder += '/';
    for (uint32_t i = 0; v->auto_search && i < v->auto_search->count; ++i) {
        std::string candidate =
            native_path(folder + static_cast<const char*>(v->auto_search->entries[i]->value));
        if (regular_file_opens(r, candidate))
            return found(candidate);
    }

    if (links) {
        size_t b = base.size();
        if (b > 0 && is_separator(base[b - 1]))
            --b;
        const char* ext = v->symlink_ext;
        std::string p = folder.substr(0, folder.size() - 1);
        while (p.size() > b) {
            std::string tried;
            FILE* fp = nullptr;
            if (ext && *ext) {
                tried = p + "." + ext;
                fp = file_open_limited(context_of(r), tried.c_str(), "rb");
            }
            if (!fp) {
                tried = p;
                fp = file_open_limited(context_of(r), tried.c_str(), "rb");
            }
            if (fp) {
                // The part of the request below the link, for the redirect.
                size_t below = p.size() - b;
                if (!uri.empty() && uri[0] != '/')
                    below = below > 0 ? below - 1 : 0;
                std::string_view rest =
                    below <= uri.size() ? std::string_view(uri).substr(below) : std::string_view{};
                return follow_link(x, r, fp, tried, folder, requested, rest);
            }
            size_t sep = p.find_last_of("/\\");
            p.resize(sep == std::string::npos || sep < b ? b : sep);
        }
    }

    if (aliased)
        set_uri(r, requested);
    DirListing* d = dir_new();
    bool listed = d && dir_set_path(d, folder.c_str()) &&
                  !(v->constrain_rule & CONSTRAIN_NO_LISTING) && dir_read(d);
    int result;
    if (listed) {
        set_physical_path(r, d->path);
        listing_answer(r, d);
        result = answer_prepared(x, r, 200);
    } else {
        result = answer_error(x, r, version, 404, "Not Found");
    }
    dir_free(d);
    return result;
}

// ---- Answers from the file system ---------------------------------------------------------------

int module_handover(Connection* c, ClientExt* x, HttpRequest* r);

// Sends the rest of the output stream; on a partial send the deadline is renewed only when bytes
// went out, so a client that takes nothing still runs out of time.
Sent send_output_renewing(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t before = r->output ? r->output->position : 0;
    Sent sent = send_output(c, r);
    if (sent == Sent::partly && r->output->position != before)
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
    return sent;
}

int send_prepared_answer(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!r->sending) {
        r->sending = 1;
        mem_seek(r->output, 0, 0);
    }
    uint32_t length = r->output ? r->output->size : 0;
    switch (send_output_renewing(c, x, r)) {
    case Sent::failed:
        return 0;
    case Sent::partly:
        return 1;
    case Sent::all:
        break;
    }
    r->sending = 0;
    log_request(r, client_address(c), 1);
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + length / 1024 + 5);
    set_state(x, HttpState::Finished);
    return 1;
}

uint32_t block_limit_of(const HttpRequest* r)
{
    return std::max(r->block_limit, HTTP_BLOCK_STEP);
}

// Reads the next block of the open file into the block buffer. False when the file holds fewer
// bytes than it should.
bool read_block(HttpRequest* r, FILE* fp)
{
    uint64_t want = std::min<uint64_t>(block_limit_of(r), r->file_size - r->block_end);
    if (fseeko(fp, off_t(r->block_end), SEEK_SET) != 0)
        return false;
    if (!stream_resize(r->body, uint32_t(want)))
        return false;
    if (want > 0 && fread(r->body->buffer, 1, size_t(want), fp) != want)
        return false;
    r->block_start = r->block_end;
    r->block_end += want;
    r->block_offset = 0;
    return true;
}

// Builds the header of a static answer (304 or 200) and reads the first block.
int start_static_answer(HttpRequest* r)
{
    EngineContext* context = context_of(r);
    FILE* fp = file_open_limited(context, r->physical_path, "rb");
    if (!fp)
        return 0;
    struct stat st{};
    fstat(fileno(fp), &st);
    struct tm t{};
    time_t mtime = st.st_mtime;
    gmtime_r(&mtime, &t);
    char date[32];
    http_format_date(t, date);

    MemFile* f = r->output;
    const char* since = http_header_value(r, "If-Modified-Since");
    bool not_modified = since && ascii_casecmp(since, date) == 0;
    if (not_modified) {
        mem_printf(f, "HTTP/%s 304 Not Modified\n", short_version(r));
        r->status = 304;
    } else {
        mem_printf(f, "HTTP/%s 200 Ok\n", short_version(r));
        r->status = 200;
    }
    if (*server_name(r))
        mem_printf(f, "Server: %s\n", server_name(r));
    const char* type = (r->mime && r->mime->content_type && *r->mime->content_type)
                           ? r->mime->content_type
                           : "unknown/content-type";
    mem_printf(f, "Content-Type: %s\n", type);
    write_connection_line(f, r);
    mem_printf(f, "Last-Modified: %s\n", date);
    if (not_modified) {
        // A 304 answer has no body, so it carries no length either.
        mem_printf(f, "\n");
        file_close_limited(context, fp);
        return 1;
    }
    r->file_size = uint64_t(st.st_size);
    r->block_end = 0;
    bool ok = read_block(r, fp);
    file_close_limited(context, fp);
    if (!ok)
        return 0;
    mem_printf(f, "Content-Length: %llu\n\n", (unsigned long long)r->file_size);
    r->send_step = HTTP_BLOCK_STEP;
    return 1;
}

int serve_file(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!r->sending) {
        std::string_view base(r->base_folder ? r->base_folder : "");
        size_t from = base.size();
        if (ends_with_separator(base))
            --from;
        r->script_name = r->physical_path + std::min(from, strlen(r->physical_path));
        stream_free(r->output);
        r->output = stream_new();
        if (!r->output)
            return 0;
        if (!r->mime) {
            std::string_view path(r->physical_path);
            size_t sep = path.find_last_of("/\\");
            std::string_view file = sep == std::string_view::npos ? path : path.substr(sep + 1);
            size_t dot = file.rfind('.');
            std::string ext(dot == std::string_view::npos ? std::string_view{}
                                                          : file.substr(dot + 1));
            if (MapEntry* e = map_get(r->vhost->mime_types, ext.c_str())) {
                r->mime_key = e->key;
                r->mime = static_cast<MimeType*>(e->value);
            }
        }
        if (r->mime && r->mime->handler_kind != MIME_HANDLER_SERVER)
            return module_handover(c, x, r);
        if (!start_static_answer(r))
            return 0;
        r->sending = 1;
        mem_seek(r->output, 0, 0);
    }
    uint32_t length = r->output->size;
    switch (send_output_renewing(c, x, r)) {
    case Sent::failed:
        return 0;
    case Sent::partly:
        return 1;
    case Sent::all:
        break;
    }
    r->sending = 0;
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + length / 1024 + 10);
    if (r->status == 304) {
        log_request(r, client_address(c), 1);
        after_complete_answer(x, r);
        return 1;
    }
    set_state(x, HttpState::SendBlocks);
    return 1;
}

// One send step of the current block; the step grows while the client takes data quickly and
// shrinks when it is slow.
int send_blocks(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t block = uint32_t(r->block_end - r->block_start);
    uint32_t remaining = block - r->block_offset;
    if (remaining > 0) {
        uint32_t want = std::min(remaining, r->send_step);
        int64_t taken = socket_send_some(r->body->buffer + r->block_offset, want,
                                         c->socket ? c->socket->handle : NET_INVALID_SOCKET,
                                         c->api);
        if (taken < 0 || !c->socket)
            return 0;
        r->block_offset += uint32_t(taken);
        r->bytes_request += uint64_t(taken);
        r->bytes_connection += uint64_t(taken);
        if (r->block_offset < block) {
            if (taken > 0) {
                int64_t left = x->deadline - now_seconds();
                uint32_t limit = block_limit_of(r);
                if (left > 5)
                    r->send_step = std::min(r->send_step + HTTP_BLOCK_STEP, limit);
                else if (left < 4)
                    r->send_step = r->send_step < 2 * HTTP_BLOCK_STEP
                                       ? HTTP_BLOCK_STEP
                                       : r->send_step - HTTP_BLOCK_STEP;
                wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
            }
            return 1;
        }
    }
    if (r->block_end < r->file_size) {
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
        FILE* fp = file_open_limited(context_of(r), r->physical_path, "rb");
        if (!fp)
            return 0;
        bool ok = read_block(r, fp);
        file_close_limited(context_of(r), fp);
        return ok ? 1 : 0;
    }
    log_request(r, client_address(c), 1);
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
    after_complete_answer(x, r);
    return 1;
}

int keep_alive_reset(Connection* c, ClientExt* x, HttpRequest* r)
{
    HttpServerConfig* config = r->config;
    uint32_t block_limit = r->block_limit;
    uint64_t bytes_connection = r->bytes_connection;
    request_clear(r);
    *r = HttpRequest{};
    r->config = config;
    r->block_limit = block_limit;
    r->bytes_connection = bytes_connection;
    r->output = stream_new();
    r->body = stream_new();
    if (!r->output || !r->body)
        return 0;
    wait_for(x, POLLER_WAIT_READABLE, now_seconds() + (config ? config->keep_alive : 0) + 10);
    set_state(x, HttpState::RequestLine);
    // A pipelined request already received starts at once.
    if (connection_has_buffered(c))
        return read_request_line(c, x, r);
    return 1;
}

// ---- Module branch ------------------------------------------------------------------------------
// A request whose MIME type is not a Server entry is handed to a remote module through the
// module registry (states 9 and 10 then collect the module's output). Until a module can connect
// to this server, no module of any name is registered, so the hand-over answers the way it does
// for a module with no connection.

int module_handover(Connection* c, ClientExt* x, HttpRequest* r)
{
    (void)c;
    return answer_error(x, r, short_version(r), 503, "Service Unavailable");
}

// Tells the module side that the HTTP side is done with the request's transaction.
void module_release(HttpRequest* r)
{
    r->transaction = nullptr;
}

} // namespace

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
    if (request->transaction)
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

FILE* file_open_limited(EngineContext* context, const char* path, const char* mode)
{
    (void)mode; // serving only ever reads
    Semaphore* limit = context ? context->open_files : nullptr;
    if (limit && !semaphore_wait(limit))
        return nullptr;
    FILE* fp = nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st{};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            fp = fdopen(fd, "rb");
        if (!fp)
            close(fd);
    }
    if (!fp && limit)
        semaphore_post(limit);
    return fp;
}

void file_close_limited(EngineContext* context, FILE* stream)
{
    if (!stream)
        return;
    fclose(stream);
    if (context && context->open_files)
        semaphore_post(context->open_files);
}

int http_error_response(HttpRequest* request, const char* version, const char* status,
                        const char* reason)
{
    HttpRequest* r = request;
    MemFile* f = stream_new();
    mem_printf(f, "HTTP/%s %s %s\nContent-Type: text/html\n", version, status, reason);
    if (*server_name(r))
        mem_printf(f, "Server: %s\n", server_name(r));
    // Every error answer ends the connection.
    mem_printf(f, "Connection: close\n");
    VirtualHost* v = find_vhost(r, nullptr);
    MemFile* body = stream_new();
    if (v) {
        EngineContext* context = context_of(r);
        for (const char* key : {"header", status, "footer"}) {
            const char* path = map_text(v->error_pages, key);
            if (!path || access(path, R_OK) != 0)
                continue;
            FILE* fp = file_open_limited(context, path, "rb");
            if (!fp)
                continue;
            char chunk[8192];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0)
                mem_write(chunk, 1, n, body);
            file_close_limited(context, fp);
        }
    }
    if (body->size > 0) {
        mem_printf(f, "Content-Length: %u\n\n", body->size);
        mem_write(body->buffer, 1, body->size, f);
    } else {
        mem_printf(f, "Content-Length: 1\n\n\n");
    }
    stream_free(body);
    stream_free(r->output);
    r->output = f;
    return 1;
}

int http_connection_handler(Connection* connection)
{
    ClientExt* x = client_of(connection);
    if (!x || !x->handler_record)
        return 0;
    auto* r = static_cast<HttpRequest*>(x->handler_record);
    switch (HttpState(x->handler_state)) {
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
        // The module branch never leaves a request in these states yet (see module_handover).
        return 0;
    }
    return 0;
}

// ---- Pure pieces --------------------------------------------------------------------------------

namespace {

bool path_byte_kept(unsigned char c)
{
    return c == ' ' || c == '.' || is_digit(c) || is_letter(c) || c == '_' || c == '~';
}

bool query_byte_kept(unsigned char c)
{
    return c == '%' || c == '&' || c == '*' || c == '+' || c == '-' || c == '.' || is_digit(c) ||
           c == '=' || is_letter(c) || c == '_';
}

// Drops the device names (con, com<x>, lpt<x>) at position i of the path, each with the
// separators that follow it, for as long as one is found there.
void skip_device_names(std::string_view path, size_t& i)
{
    for (;;) {
        if (path.size() - i < 3)
            return;
        std::string_view three = path.substr(i, 3);
        bool at_end = path.size() - i == 3;
        unsigned char next = at_end ? 0 : path[i + 3];
        size_t drop = 0;
        if (ascii_ncasecmp(three.data(), "con", 3) == 0) {
            if (at_end || !(next == '_' || next == '~' || is_digit(next) || is_letter(next)))
                drop = 3;
        } else if (ascii_ncasecmp(three.data(), "com", 3) == 0 ||
                   ascii_ncasecmp(three.data(), "lpt", 3) == 0) {
            if (at_end)
                drop = 3;
            else if (!(next == '_' || next == '~' || next == '.' || is_letter(next)))
                drop = 4;
        }
        if (drop == 0)
            return;
        i += drop;
        while (i < path.size() && is_separator(path[i]))
            ++i;
    }
}

} // namespace

std::string http_rebuild_uri(const char* received)
{
    std::string out = "/";
    MemFile* decoded = url_decode(received ? received : "");
    std::string_view d;
    if (decoded && decoded->buffer)
        d = std::string_view(reinterpret_cast<const char*>(decoded->buffer), decoded->size);
    std::string_view path = d.substr(0, d.find('?'));

    size_t i = 0;
    if (path.empty() || !is_separator(path[0]))
        skip_device_names(path, i);
    else
        out.clear();
    while (i < path.size()) {
        unsigned char c = path[i];
        if (is_separator(char(c))) {
            while (i < path.size() && is_separator(path[i]))
                ++i;
            out += '/';
            skip_device_names(path, i);
            continue;
        }
        if (path_byte_kept(c))
            out += char(c);
        ++i;
    }
    stream_free(decoded);

    if (const char* q = received ? strchr(received, '?') : nullptr) {
        out += '?';
        for (const char* p = q + 1; *p; ++p) {
            unsigned char c = *p;
            if (query_byte_kept(c)) {
                out += char(c);
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
    }
    return out;
}

bool http_canonical_uri(std::string& uri)
{
    size_t q = uri.find('?');
    std::string_view path = std::string_view(uri).substr(0, q);
    std::vector<std::string_view> kept;
    bool folder = false; // the path names a folder: it ends in '/', '.' or '..'
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(i, end - i);
        i = end + 1;
        if (segment.empty() || segment == ".") {
            folder = true;
        } else if (segment == "..") {
            if (kept.empty())
                return false;
            kept.pop_back();
            folder = true;
        } else {
            kept.push_back(segment);
            folder = false;
        }
    }
    std::string out = "/";
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0)
            out += '/';
        out += kept[k];
    }
    if (folder && !kept.empty())
        out += '/';
    if (q != std::string::npos)
        out.append(uri, q, std::string::npos);
    uri = std::move(out);
    return true;
}

void http_format_date(const struct tm& t, char* out)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Fields out of their ranges would make the text longer; it is cut at 29 characters.
    char text[96];
    snprintf(text, sizeof text, "%s, %02i %s %04i %02i:%02i:%02i GMT",
             days[((t.tm_wday % 7) + 7) % 7], t.tm_mday, months[((t.tm_mon % 12) + 12) % 12],
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    memcpy(out, text, 29);
    out[29] = 0;
}
