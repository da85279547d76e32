// The module branch of the HTTP handler: a request whose MIME type names a module becomes a
// transaction for that module; the module's output is turned into the HTTP answer (its header
// block into the answer header, the rest relayed plain or chunked) as it arrives.
#include "engine/http_internal.h"

#include "engine/context.h"
#include "engine/http_date.h"
#include "engine/log.h"
#include "engine/module_server.h"
#include "engine/server_config.h"
#include "support/ascii.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"
#include "support/url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace http_internal {

namespace {

// How long the HTTP side waits in one go for the module (renewed in every call).
constexpr int64_t MODULE_WAIT_SECONDS = 30;

// ---- The request text ---------------------------------------------------------------------------

// Bytes a body keeps as they are; every other byte becomes %XX.
bool body_byte_kept(uint8_t b)
{
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           std::strchr("%&*+-.=_", b) != nullptr;
}

std::string escape_body(const MemFile* body)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (!body)
        return out;
    out.reserve(body->size);
    for (uint32_t i = 0; i < body->size; ++i) {
        uint8_t b = body->buffer[i];
        if (body_byte_kept(b)) {
            out += char(b);
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

void append_encoded(std::string& out, std::string_view text)
{
    char* e = url_encode(text.data(), text.size());
    if (e) {
        out += e;
        free(e);
    }
}

std::string forward_slashes(std::string_view text)
{
    std::string s(text);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The variable name of a request header: letters in upper case, digits kept, others '_'.
std::string header_variable(const char* name)
{
    std::string v;
    for (const char* p = name; *p; ++p) {
        char ch = *p;
        if (ch >= 'a' && ch <= 'z')
            v += char(ch - 'a' + 'A');
        else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            v += ch;
        else
            v += '_';
    }
    return v;
}

// The three lines a module receives for a request: its MIME key, its CGI-style variables and its
// escaped body.
std::string request_text(const Connection* c, const HttpRequest* r, const std::string& body)
{
    std::string t;
    t += r->mime_key ? r->mime_key : "";
    t += "\r\n";

    std::string root = forward_slashes(r->base_folder ? r->base_folder : "");
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    t += "DOCUMENT_ROOT=";
    append_encoded(t, root);
    t += "&PATH_INFO=&PATH_TRANSLATED=";
    append_encoded(t, forward_slashes(r->physical_path ? r->physical_path : ""));
    std::string address = log_dotted(client_address(c));
    t += "&REMOTE_ADDR=";
    append_encoded(t, address);
    t += "&REMOTE_HOST=";
    append_encoded(t, address);
    t += "&CONTENT_TYPE=";
    if (const char* type = http_header_value(r, "Content-Type"))
        append_encoded(t, type);
    t += "&CONTENT_LENGTH=" + std::to_string(body.size());
    t += "&QUERY_STRING=";
    if (const char* q = r->uri ? std::strchr(r->uri, '?') : nullptr)
        append_encoded(t, q + 1);
    t += "&SCRIPT_NAME=" + forward_slashes(r->script_name ? r->script_name : "") + "&SCRIPT_PATH=";
    // The method is one the reader accepted; encoding it changes none of those.
    t += "&REQUEST_METHOD=";
    append_encoded(t, r->method ? r->method : "");
    t += "&GATEWAY_INTERFACE=CGI/1.1";
    const ServerRecord* server = r->config ? r->config->server : nullptr;
    uint32_t port = server ? server->port : 0;
    bool https = server && server->protocol == SERVER_PROTOCOL_HTTPS;
    t += std::string("&SERVER_PROTOCOL=HTTP/") + short_version(r);
    t += "&SERVER_PORT=" + std::to_string(port);
    std::string key = r->vhost_key ? r->vhost_key : "";
    t += std::string("&SERVER_URL=") + (https ? "https://" : "http://") + key;
    if (port != (https ? 443u : 80u))
        t += ":" + std::to_string(port);
    t += "/&SERVER_NAME=" + key;
    t += std::string("&SERVER_VERSION=&SERVER_SOFTWARE=") + server_name(r);
    for (uint32_t i = 0; i < r->header_count; ++i) {
        t += "&HTTP_" + header_variable(r->header_names[i]) + "=";
        append_encoded(t, r->header_values[i]);
    }
    t += "\r\n";

    append_encoded(t, body);
    t += "\r\n";
    return t;
}

// ---- The answer header --------------------------------------------------------------------------

bool starts_with(std::string_view line, std::string_view prefix)
{
    return line.size() >= prefix.size() &&
           ascii_ncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view after_blanks(std::string_view text)
{
    size_t start = text.find_first_not_of(' ');
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// The lines of the module's header block, without their line ends.
std::vector<std::string_view> header_lines(const MemFile* o, uint32_t end)
{
    std::vector<std::string_view> lines;
    std::string_view block(reinterpret_cast<const char*>(o->buffer), end);
    size_t at = 0;
    while (at < block.size()) {
        size_t lf = block.find('\n', at);
        if (lf == std::string_view::npos)
            break;
        std::string_view line = block.substr(at, lf - at);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        lines.push_back(line);
        at = lf + 1;
    }
    return lines;
}

// The Location line of a redirect: a relative target resolved against the script's folder and
// made absolute with the binding's scheme, the virtual host and the port.
void write_location(MemFile* f, const HttpRequest* r, std::string_view value)
{
    std::string v(value);
    std::string script = forward_slashes(r->script_name ? r->script_name : "");
    char* script_folder = path_directory(script.c_str());
    char* target_folder = path_directory(v.c_str());
    char* resolved = script_folder && target_folder ? path_resolve(script_folder, target_folder)
                                                    : nullptr;
    if (!resolved) {
        mem_printf(f, "Location: %s\r\n", v.c_str());
    } else {
        const ServerRecord* server = r->config ? r->config->server : nullptr;
        bool https = server && server->protocol == SERVER_PROTOCOL_HTTPS;
        char* file = path_file_name(v.c_str());
        mem_printf(f, "Location: %s://%s:%u%s%s\r\n", https ? "https" : "http",
                   r->vhost_key ? r->vhost_key : "", server ? server->port : 0, resolved,
                   file ? file : "");
        free(file);
    }
    free(resolved);
    free(target_folder);
    free(script_folder);
}

// Lines of the module's header block that the answer does not copy: the server writes these
// itself (a Date of its own, so that there is exactly one) or leaves them out.
bool dropped_line(std::string_view line)
{
    for (std::string_view name :
         {"Location:", "Content-Type:", "Content-Length:", "Transfer-Encoding:", "Connection:",
          "Date:"})
        if (starts_with(line, name))
            return true;
    return false;
}

// The HTTP answer header made from the module's header block (the first `end` bytes of the output
// stream); every line ends with CR LF. Sets the status and the chunk mode.
MemFile* answer_header(HttpRequest* r, uint32_t end)
{
    MemFile* f = stream_new();
    if (!f)
        return nullptr;
    std::vector<std::string_view> lines = header_lines(r->output, end);
    const std::string_view* location = nullptr;
    const std::string_view* content_type = nullptr;
    for (const std::string_view& line : lines) {
        if (!location && starts_with(line, "Location:"))
            location = &line;
        if (!content_type && starts_with(line, "Content-Type:"))
            content_type = &line;
    }
    r->status = location ? 301 : 200;
    mem_printf(f, "HTTP/%s %s\r\n", short_version(r), location ? "301 Moved Permanently" : "200 Ok");
    http_date_header(f);
    if (location)
        write_location(f, r, after_blanks(location->substr(9)));
    if (*server_name(r))
        mem_printf(f, "Server: %s\r\n", server_name(r));
    if (r->mime && r->mime->content_type && *r->mime->content_type) {
        mem_printf(f, "Content-Type: %s\r\n", r->mime->content_type);
    } else if (content_type) {
        std::string type(after_blanks(content_type->substr(13)));
        mem_printf(f, "Content-Type: %s\r\n", type.c_str());
    } else {
        mem_printf(f, "Content-Type: unknown/content-type\r\n");
    }
    for (const std::string_view& line : lines) {
        if (dropped_line(line))
            continue;
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string value(colon == std::string_view::npos ? std::string_view{}
                                                          : after_blanks(line.substr(colon + 1)));
        mem_printf(f, "%s: %s\r\n", name.c_str(), value.c_str());
    }
    if (is_http10(r)) {
        r->chunk_mode = 0;
        mem_printf(f, "Connection: close\r\n");
    } else {
        r->chunk_mode = 1;
        mem_printf(f, "Transfer-Encoding: chunked\r\n");
        const char* connection = http_header_value(r, "Connection");
        if (connection && ascii_casecmp(connection, "close") == 0) {
            r->chunk_mode = 2;
            mem_printf(f, "Connection: close\r\n");
        } else {
            mem_printf(f, "Connection: keep-alive\r\n");
        }
    }
    mem_printf(f, "\r\n");
    mem_seek(f, 0, 0);
    return f;
}

// Where the module's header block ends: the offset after its empty line, found by looking at the
// complete lines from the output stream's read position on (which is moved past them). 0 while
// the empty line has not arrived.
uint32_t header_block_end(MemFile* o)
{
    while (o->position < o->size) {
        const uint8_t* start = o->buffer + o->position;
        const auto* lf =
            static_cast<const uint8_t*>(std::memchr(start, '\n', o->size - o->position));
        if (!lf)
            return 0;
        uint32_t length = uint32_t(lf - start);
        o->position += length + 1;
        while (length && start[length - 1] == '\r')
            --length;
        if (length == 0)
            return o->position;
    }
    return 0;
}

// ---- Sending ------------------------------------------------------------------------------------

// Continues the output stream; false when the send failed. While bytes remain the connection
// waits until it is writable.
enum class Flush { failed, pending, done };

Flush flush_output(Connection* c, ClientExt* x, HttpRequest* r)
{
    uint32_t rest = r->output ? r->output->size - r->output->position : 0;
    Sent sent = send_output(c, r);
    if (sent == Sent::failed)
        return Flush::failed;
    int64_t wait = std::max<int64_t>(MODULE_WAIT_SECONDS, int64_t(rest / 1024) + 5);
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + wait);
    return sent == Sent::all ? Flush::done : Flush::pending;
}

// Makes `f` the output stream and sends what the socket takes now.
int send_new_output(Connection* c, ClientExt* x, HttpRequest* r, MemFile* f)
{
    stream_free(r->output);
    r->output = f;
    return flush_output(c, x, r) == Flush::failed ? 0 : 1;
}

TransactionMessage* pop_reply(HttpRequest* r)
{
    return static_cast<TransactionMessage*>(queue_pop(r->transaction->replies));
}

void wait_for_module(ClientExt* x)
{
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + MODULE_WAIT_SECONDS);
    x->skip = 2;
}

// The body has been relayed: log the request, let the transaction go and end or keep the
// connection.
int body_complete(Connection* c, ClientExt* x, HttpRequest* r)
{
    http_log_request(r, client_address(c), 1);
    module_release(r);
    if (r->chunk_mode == 1) {
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
        set_state(x, HttpState::KeepAlive);
        return 1;
    }
    if (r->chunk_mode == 2) {
        set_state(x, HttpState::Finished);
        return 1;
    }
    return 0; // a plain body ends with the connection
}

} // namespace

int module_handover(Connection* c, ClientExt* x, HttpRequest* r)
{
    // Everything the module needs is made before the registry lock is taken.
    std::string body = escape_body(r->body);
    std::string text = request_text(c, r, body);
    char* heap_text = mem_copy_text(text);
    EngineContext* context = context_of(r);
    const char* module = r->mime && r->mime->handler_name ? r->mime->handler_name : "";
    ModuleTransaction* t = heap_text ? module_transaction_make(context, module, heap_text)
                                     : nullptr;
    if (!t)
        return answer_error(x, r, short_version(r), 503, "Service Unavailable");
    r->transaction = t;
    // The body now lives on as the request text; the output stream collects the module's output.
    stream_free(r->body);
    r->body = stream_new();
    stream_free(r->output);
    r->output = stream_new();
    if (!r->output)
        return 0;
    r->sending = 0;
    wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 5);
    set_state(x, HttpState::ModuleHeader);
    return 1;
}

void module_release(HttpRequest* r)
{
    ModuleTransaction* t = r->transaction;
    r->transaction = nullptr;
    module_transaction_release(t);
}

int module_header_step(Connection* c, ClientExt* x, HttpRequest* r)
{
    if (!r->transaction)
        return 0;
    TransactionMessage* m = pop_reply(r);
    if (!m) {
        wait_for_module(x);
        return 1;
    }
    int result = 1;
    switch (m->kind) {
    case TRANSACTION_REQUEST:
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + MODULE_WAIT_SECONDS);
        break;
    case TRANSACTION_DATA: {
        auto* piece = static_cast<MemFile*>(m->payload);
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + MODULE_WAIT_SECONDS);
        if (piece && piece->size > piece->position &&
            !stream_append(r->output, piece->buffer + piece->position,
                           piece->size - piece->position)) {
            result = 0;
            break;
        }
        uint32_t end = header_block_end(r->output);
        if (end == 0)
            break;
        MemFile* header = answer_header(r, end);
        if (!header) {
            result = 0;
            break;
        }
        // Output that came with the header block is relayed first.
        MemFile* rest = r->output;
        r->output = nullptr;
        rest->position = end;
        if (rest->position < rest->size) {
            if (!transaction_message_push(r->transaction->replies, TRANSACTION_DATA, rest, true)) {
                stream_free(rest);
                result = 0;
            }
        } else {
            stream_free(rest);
        }
        set_state(x, HttpState::ModuleBody);
        if (result)
            result = send_new_output(c, x, r, header);
        else
            stream_free(header);
        break;
    }
    default:
        // The output ended, or the module went, before its header block was complete.
        module_release(r);
        result = answer_error(x, r, short_version(r), 500, "Internal Server Error");
        break;
    }
    transaction_message_free(m);
    return result;
}

int module_body_step(Connection* c, ClientExt* x, HttpRequest* r)
{
    // What was handed to the socket in part goes on first; the last chunk ends the body.
    if (r->output && r->output->position < r->output->size) {
        switch (flush_output(c, x, r)) {
        case Flush::failed:
            return 0;
        case Flush::pending:
            return 1;
        case Flush::done:
            break;
        }
    }
    if (r->sending == 2)
        return body_complete(c, x, r);
    if (!r->transaction)
        return 0;
    TransactionMessage* m = pop_reply(r);
    if (!m) {
        wait_for_module(x);
        return 1;
    }
    int result = 1;
    if (m->kind == TRANSACTION_REQUEST) {
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + MODULE_WAIT_SECONDS);
    } else if (m->kind == TRANSACTION_DATA) {
        auto* piece = static_cast<MemFile*>(m->payload);
        uint32_t size = piece ? piece->size - piece->position : 0;
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + MODULE_WAIT_SECONDS);
        if (size == 0) {
            // Nothing to send.
        } else if (r->chunk_mode == 0) {
            m->payload = nullptr;
            result = send_new_output(c, x, r, piece);
        } else {
            MemFile* chunk = stream_new();
            bool ok = chunk && mem_printf(chunk, "%X\r\n", size) > 0 &&
                      mem_write(piece->buffer + piece->position, 1, size, chunk) == size &&
                      mem_printf(chunk, "\r\n") > 0;
            if (ok) {
                mem_seek(chunk, 0, 0);
                result = send_new_output(c, x, r, chunk);
            } else {
                stream_free(chunk);
                result = 0;
            }
        }
    } else {
        // The output has ended, or the module has gone: the body ends.
        if (r->chunk_mode == 0) {
            result = body_complete(c, x, r);
        } else {
            MemFile* last = stream_new();
            if (!last || mem_printf(last, "0\r\n\r\n") <= 0) {
                stream_free(last);
                result = 0;
            } else {
                mem_seek(last, 0, 0);
                r->sending = 2;
                result = send_new_output(c, x, r, last);
                if (result && r->output->position == r->output->size)
                    result = body_complete(c, x, r);
            }
        }
    }
    transaction_message_free(m);
    return result;
}

int module_answer(Connection* c, ClientExt* x, HttpRequest* r)
{
    // Messages that are already waiting are taken in the same call, so a module's answer does
    // not wait a poller pass per piece; the call still never blocks.
    for (int n = 0; n < 64; ++n) {
        bool header = HttpState(x->handler_state) == HttpState::ModuleHeader;
        if (!(header ? module_header_step(c, x, r) : module_body_step(c, x, r)))
            return 0;
        HttpState s = HttpState(x->handler_state);
        if (s != HttpState::ModuleHeader && s != HttpState::ModuleBody)
            return 1;
        bool unsent = r->output && r->output->position < r->output->size;
        if (unsent || r->sending == 2 || !r->transaction ||
            r->transaction->replies->count.load() == 0)
            return 1;
    }
    return 1;
}

} // namespace http_internal
