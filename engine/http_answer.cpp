#include "engine/http.h"

#include "engine/context.h"
#include "engine/http_date.h"
#include "engine/http_internal.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "platform/files.h"
#include "support/ascii.h"
#include "support/dir.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

using namespace http_internal;

namespace {

const char* map_text(StringMap* map, const char* key)
{
    MapEntry* e = map_get(map, key);
    return e ? static_cast<const char*>(e->value) : nullptr;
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

// Sends the rest of the output stream. True when it is all out (the sending is over); otherwise
// `*result` is what the handler call returns: 1 to go on when the socket takes more, 0 when the
// send failed.
bool output_sent(Connection* c, ClientExt* x, HttpRequest* r, int* result)
{
    switch (send_output_renewing(c, x, r)) {
    case Sent::failed:
        *result = 0;
        return false;
    case Sent::partly:
        *result = 1;
        return false;
    case Sent::all:
        break;
    }
    r->sending = 0;
    return true;
}

uint32_t block_limit_of(const HttpRequest* r)
{
    return std::max(r->block_limit, HTTP_BLOCK_STEP);
}

// Whether the connection's socket takes file bytes straight from the file; otherwise they are read
// into the block buffer and sent from there (SSL).
bool sends_from_file(const Connection* c)
{
    return socket_sends_files(c->api) != 0;
}

// Makes the next block of the file current: its bytes are read into the block buffer, or, where
// the socket sends them from the file, left there for each send step. False when the file holds
// fewer bytes than it should.
bool next_block(const Connection* c, HttpRequest* r, FilesHandle file)
{
    uint64_t want = std::min<uint64_t>(block_limit_of(r), r->file_size - r->block_end);
    if (!sends_from_file(c)) {
        if (!stream_resize(r->body, uint32_t(want)))
            return false;
        if (want > 0 && files_read_at(file, r->block_end, r->body->buffer, size_t(want)) !=
                            int64_t(want))
            return false;
    }
    r->block_start = r->block_end;
    r->block_end += want;
    r->block_offset = 0;
    return true;
}

// Builds the header of a static answer (304, or 200 with the file's first block made current)
// from the open file, and puts the first send step of the body behind the header, so that a small
// answer goes out in one piece. 0 when the file holds fewer bytes than its size.
int start_static_answer(const Connection* c, HttpRequest* r, FilesHandle file,
                        const FilesStamp& stamp)
{
    char date[HTTP_DATE_LENGTH + 1];
    http_date_format(stamp.modified, date);

    MemFile* f = r->output;
    const char* since = http_header_value(r, "If-Modified-Since");
    bool not_modified = since && ascii_casecmp(since, date) == 0;
    r->status = not_modified ? 304 : 200;
    r->file_size = stamp.size;
    r->block_start = r->block_end = 0;
    r->block_offset = 0;
    r->send_step = HTTP_BLOCK_STEP;
    uint32_t first = 0;
    if (!not_modified) {
        if (!next_block(c, r, file))
            return 0;
        first = std::min(uint32_t(r->block_end - r->block_start), r->send_step);
    }
    const char* type = (r->mime && r->mime->content_type && *r->mime->content_type)
                           ? r->mime->content_type
                           : "unknown/content-type";
    stream_reserve(f, 256 + strlen(type) + strlen(server_name(r)) + first);
    put(f, "HTTP/");
    put(f, short_version(r));
    put(f, not_modified ? " 304 Not Modified\r\n" : " 200 Ok\r\n");
    http_date_header(f);
    if (*server_name(r)) {
        put(f, "Server: ");
        put(f, server_name(r));
        put(f, "\r\n");
    }
    put(f, "Content-Type: ");
    put(f, type);
    put(f, "\r\n");
    write_connection_line(f, r);
    put(f, "Last-Modified: ");
    put(f, date);
    put(f, "\r\n");
    if (not_modified) {
        // A 304 answer has no body, so it carries no length either.
        put(f, "\r\n");
        return 1;
    }
    put(f, "Content-Length: ");
    put_number(f, r->file_size);
    put(f, "\r\n\r\n");
    if (first > 0) {
        if (!sends_from_file(c)) {
            mem_write(r->body->buffer, 1, first, f);
        } else {
            if (!stream_reserve(f, first))
                return 0;
            if (files_read_at(file, 0, f->buffer + f->size, first) != int64_t(first))
                return 0;
            f->size += first;
            f->position = f->size;
        }
    }
    r->first_step = first;
    return 1;
}

// Counts `taken` bytes of the current block as sent. While the block is not through, the step
// grows when the client takes data quickly (more than 5 seconds left before the deadline) and
// shrinks when it is slow (fewer than 4), and the deadline is renewed. True when the block is
// through.
bool block_step_sent(ClientExt* x, HttpRequest* r, uint32_t taken)
{
    r->block_offset += taken;
    if (r->block_offset >= uint32_t(r->block_end - r->block_start))
        return true;
    if (taken > 0) {
        int64_t left = x->deadline - now_seconds();
        uint32_t limit = block_limit_of(r);
        if (left > 5)
            r->send_step = std::min(r->send_step + HTTP_BLOCK_STEP, limit);
        else if (left < 4)
            r->send_step =
                r->send_step < 2 * HTTP_BLOCK_STEP ? HTTP_BLOCK_STEP : r->send_step - HTTP_BLOCK_STEP;
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
    }
    return false;
}

// The block is through: the next one is made current (read now, or left in the file for the
// steps that send it), or the answer is complete.
int after_block(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (r->block_end < r->file_size) {
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
        if (sends_from_file(c))
            return next_block(c, r, FILES_NO_HANDLE) ? 1 : 0;
        FilesHandle file = file_open_limited_handle(context_of(r), r->physical_path, nullptr);
        if (file == FILES_NO_HANDLE)
            return 0;
        bool ok = next_block(c, r, file);
        file_close_limited_handle(context_of(r), file);
        return ok ? 1 : 0;
    }
    http_log_request(r, client_address(c), 1);
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
    return complete_answer(c, x, r);
}

// The script name and the MIME entry of the resolved file.
void describe_file(HttpRequest* r)
{
    std::string_view base(r->base_folder ? r->base_folder : "");
    size_t from = base.size();
    if (ends_with_separator(base))
        --from;
    r->script_name = r->physical_path + std::min(from, strlen(r->physical_path));
    if (!r->mime) {
        std::string_view path(r->physical_path);
        size_t sep = path.find_last_of("/\\");
        std::string_view file = sep == std::string_view::npos ? path : path.substr(sep + 1);
        size_t dot = file.rfind('.');
        std::string ext(dot == std::string_view::npos ? std::string_view{} : file.substr(dot + 1));
        if (MapEntry* e = map_get(r->vhost->mime_types, ext.c_str())) {
            r->mime_key = e->key;
            r->mime = static_cast<MimeType*>(e->value);
        }
    }
}

bool is_module_request(const HttpRequest* r)
{
    return r->mime && r->mime->handler_kind != MIME_HANDLER_SERVER;
}

// The static answer's output stream (the header and the body's first step) is out: the answer
// goes on block by block. `length` is that stream's size.
int static_output_sent(Connection* c, ClientExt* x, HttpRequest* r, uint32_t length)
{
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + (length - r->first_step) / 1024 + 10);
    if (r->status == 304) {
        http_log_request(r, client_address(c), 1);
        return complete_answer(c, x, r);
    }
    set_state(x, HttpState::SendBlocks);
    if (!block_step_sent(x, r, r->first_step))
        return 1;
    return after_block(c, x, r);
}

// Sends the rest of the static answer's output stream (state 7 after a partial send).
int send_static_answer(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t length = r->output->size;
    int result;
    if (!output_sent(c, x, r, &result))
        return result;
    return static_output_sent(c, x, r, length);
}

// The stream this thread builds static answers in. Its buffer stays with the thread, so that an
// answer the socket takes at once needs no buffer of its connection's (nothing is allocated for
// it per request); freed when the thread ends.
MemFile*& answer_stream()
{
    thread_local MemGuard stream;
    if (!stream.f)
        stream.f = stream_new();
    return stream.f;
}

// Makes the static answer from the open file and sends it. Only an answer that the socket does
// not take at once stays with the connection: its stream and the thread's change places.
int start_and_send(Connection* c, ClientExt* x, HttpRequest* r, FilesHandle file,
                   const FilesStamp& stamp)
{
    MemFile*& built = answer_stream();
    if (!built)
        return 0;
    stream_clear(built);
    std::swap(r->output, built);
    if (!start_static_answer(c, r, file, stamp)) {
        std::swap(r->output, built);
        return 0;
    }
    r->sending = 1;
    mem_seek(r->output, 0, 0);
    set_state(x, HttpState::ServeFile);
    if (r->status == 200 && r->file_size > r->first_step && c->socket)
        r->holding = uint8_t(socket_hold_partial(c->socket->handle, 1, c->api));
    uint32_t length = r->output->size;
    int result;
    bool out = output_sent(c, x, r, &result);
    if (!out && result != 0)
        return result; // the rest goes out from the connection's new stream
    std::swap(r->output, built);
    if (!out)
        return 0;
    return static_output_sent(c, x, r, length);
}

} // namespace

namespace http_internal {

// ---- Prepared answers ---------------------------------------------------------------------------

// The link redirect to `target`, with `rest` the part of the request below the link.
void link_redirect(HttpRequest* r, const char* target, std::string_view rest)
{
    MemFile* f = stream_new();
    mem_printf(f, "HTTP/%s 301 Moved Permanently\r\n", short_version(r));
    http_date_header(f);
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
    mem_printf(f, "\r\n");
    if (*server_name(r))
        mem_printf(f, "Server: %s\r\n", server_name(r));
    // The body is the one LF of every answer without a page of its own.
    mem_printf(f, "Connection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n\r\n\n");
    stream_free(r->output);
    r->output = f;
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
    mem_printf(f, "HTTP/%s 200 Ok\r\n", short_version(r));
    http_date_header(f);
    if (*server_name(r))
        mem_printf(f, "Server: %s\r\n", server_name(r));
    mem_printf(f, "Connection: close\r\nContent-Type: text/html\r\nContent-Length: %u\r\n\r\n",
               page->size);
    mem_write(page->buffer, 1, page->size, f);
    stream_free(page);
    stream_free(r->output);
    r->output = f;
}

// ---- Answers from the file system ---------------------------------------------------------------

int send_prepared_answer(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!r->sending) {
        r->sending = 1;
        mem_seek(r->output, 0, 0);
    }
    uint32_t length = r->output ? r->output->size : 0;
    int result;
    if (!output_sent(c, x, r, &result))
        return result;
    http_log_request(r, client_address(c), 1);
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + length / 1024 + 5);
    set_state(x, HttpState::Finished);
    return 1;
}

int serve_file(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (r->sending)
        return send_static_answer(c, x, r);
    describe_file(r);
    if (is_module_request(r)) {
        stream_free(r->output);
        r->output = stream_new();
        if (!r->output)
            return 0;
        return module_handover(c, x, r);
    }
    FilesStamp stamp;
    FilesHandle file = file_open_limited_handle(context_of(r), r->physical_path, &stamp);
    if (file == FILES_NO_HANDLE)
        return 0;
    return serve_found_file(c, x, r, file, stamp);
}

int serve_found_file(Connection* c, ClientExt* x, HttpRequest* r, FilesHandle file,
                     const FilesStamp& stamp)
{
    describe_file(r);
    if (is_module_request(r)) {
        file_close_limited_handle(context_of(r), file);
        return 1; // handed over in the next call, in this state
    }
    int result = start_and_send(c, x, r, file, stamp);
    file_close_limited_handle(context_of(r), file);
    return result;
}

// One send step of the current block, taken from the file or from the block buffer.
int send_blocks(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t block = uint32_t(r->block_end - r->block_start);
    uint32_t remaining = block - r->block_offset;
    if (remaining > 0) {
        if (!c->socket)
            return 0;
        uint32_t want = std::min(remaining, r->send_step);
        int64_t taken;
        if (sends_from_file(c)) {
            FilesHandle file = file_open_limited_handle(context_of(r), r->physical_path, nullptr);
            if (file == FILES_NO_HANDLE)
                return 0;
            taken = socket_send_file_some(file, r->block_start + r->block_offset, want,
                                          c->socket->handle, c->api);
            file_close_limited_handle(context_of(r), file);
        } else {
            taken = socket_send_some(r->body->buffer + r->block_offset, want, c->socket->handle,
                                     c->api);
        }
        if (taken < 0)
            return 0;
        r->bytes_request += uint64_t(taken);
        r->bytes_connection += uint64_t(taken);
        // What is held goes out with the answer's last bytes, once the steps are full packets, or
        // once the socket takes less than a step: the client is then the bound, and the bytes
        // wait in the socket's queue whether they are held or not.
        bool last = uint32_t(taken) == remaining && r->block_end >= r->file_size;
        if (r->holding && (last || want >= HTTP_HOLD_BELOW || uint32_t(taken) < want)) {
            socket_hold_partial(c->socket->handle, 0, c->api);
            r->holding = 0;
        }
        if (!block_step_sent(x, r, uint32_t(taken)))
            return 1;
    }
    return after_block(c, x, r);
}

} // namespace http_internal

int http_error_response(HttpRequest* request, const char* version, const char* status,
                        const char* reason)
{
    HttpRequest* r = request;
    MemFile* f = stream_new();
    mem_printf(f, "HTTP/%s %s %s\r\n", version, status, reason);
    http_date_header(f);
    mem_printf(f, "Content-Type: text/html\r\n");
    if (*server_name(r))
        mem_printf(f, "Server: %s\r\n", server_name(r));
    // Every error answer ends the connection.
    mem_printf(f, "Connection: close\r\n");
    VirtualHost* v = find_vhost(r, nullptr);
    MemFile* body = stream_new();
    if (v) {
        EngineContext* context = context_of(r);
        for (const char* key : {"header", status, "footer"}) {
            const char* path = map_text(v->error_pages, key);
            if (!path)
                continue;
            FILE* fp = file_open_limited(context, path);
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
        mem_printf(f, "Content-Length: %u\r\n\r\n", body->size);
        mem_write(body->buffer, 1, body->size, f);
    } else {
        mem_printf(f, "Content-Length: 1\r\n\r\n\n");
    }
    stream_free(body);
    stream_free(r->output);
    r->output = f;
    return 1;
}
