// Database log rows as records of typed values.
#include "engine/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/context.h"
#include "engine/http.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "support/mem.h"
#include "support/socket.h"
#include "support/thread.h"

static_assert(LOG_SERVER_LOG_COLUMNS.size() == 22);
static_assert(LOG_SERVER_STATUS_COLUMNS.size() == 13);

const char* log_table_name(LogTable table)
{
    return table == LogTable::server_log ? "ServerLog" : "ServerStatus";
}

const char* const* log_table_columns(LogTable table, size_t* count)
{
    if (table == LogTable::server_log) {
        if (count)
            *count = LOG_SERVER_LOG_COLUMNS.size();
        return LOG_SERVER_LOG_COLUMNS.data();
    }
    if (count)
        *count = LOG_SERVER_STATUS_COLUMNS.size();
    return LOG_SERVER_STATUS_COLUMNS.data();
}

std::string log_insert_text(LogTable table)
{
    size_t count = 0;
    const char* const* columns = log_table_columns(table, &count);
    std::string text = "INSERT INTO ";
    text += log_table_name(table);
    text += " (";
    for (size_t i = 0; i < count; ++i) {
        if (i)
            text += ", ";
        text += columns[i];
    }
    text += ") VALUES (";
    for (size_t i = 0; i < count; ++i)
        text += i ? ", ?" : "?";
    text += ")";
    return text;
}

void log_row_free(LogRow* row)
{
    delete row;
}

MemFile* sql_escape(const char* text, const char* escape)
{
    std::string result;
    if (!text || !*text) {
        result = " ";
    } else {
        for (const char* p = text; *p; ++p) {
            result += *p;
            if (*p == '\'')
                result += '\'';
        }
    }
    for (const char* e = escape ? escape : ""; *e; ++e) {
        std::string doubled;
        doubled.reserve(result.size() * 2);
        for (char c : result) {
            doubled += c;
            if (c == *e)
                doubled += c;
        }
        result.swap(doubled);
    }
    MemFile* out = mem_open(nullptr, "r+b", 0);
    if (!out)
        return nullptr;
    if (mem_write(result.c_str(), 1, result.size() + 1, out) != result.size() + 1) {
        std::free(out->buffer);
        mem_close(out);
        return nullptr;
    }
    return out;
}

namespace {

LogValue text_value(const char* text)
{
    LogValue v{};
    v.kind = LogValueKind::text;
    v.text = text ? text : "";
    return v;
}

// A text from the client or the file system: an absent or empty one is written as one blank.
LogValue text_or_blank(const char* text)
{
    return text_value(text && *text ? text : " ");
}

LogValue number_value(uint64_t n)
{
    LogValue v{};
    v.kind = LogValueKind::number;
    v.number = n;
    return v;
}

LogValue now_value()
{
    LogValue v{};
    v.kind = LogValueKind::timestamp;
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    v.timestamp = {t.tm_year + 1900, uint8_t(t.tm_mon + 1), uint8_t(t.tm_mday),
                   uint8_t(t.tm_hour), uint8_t(t.tm_min), uint8_t(t.tm_sec)};
    return v;
}

// The dotted text of an IPv4 address held in network byte order.
std::string dotted(uint32_t address)
{
    uint8_t b[4];
    std::memcpy(b, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// The time stamp and the two host columns that begin every row. Without host information the
// host columns hold one blank.
void add_head(LogRow* row, const EngineContext* context)
{
    const HostInfo* host = context ? context->host_info : nullptr;
    row->values.push_back(now_value());
    row->values.push_back(text_or_blank(host ? host->official_name : nullptr));
    if (host && host->address_count > 0 && host->addresses && host->addresses[0]) {
        uint32_t first;
        std::memcpy(&first, host->addresses[0], 4);
        row->values.push_back(text_value(dotted(first).c_str()));
    } else {
        row->values.push_back(text_or_blank(nullptr));
    }
}

// The binding's IP text, Name, Port and protocol number plus 1.
void add_binding(LogRow* row, const ServerRecord* server)
{
    row->values.push_back(text_value(server->ip));
    row->values.push_back(text_value(server->name));
    row->values.push_back(number_value(server->port));
    row->values.push_back(number_value(uint64_t(int64_t(server->protocol) + 1)));
}

void push(EngineContext* context, LogRow* row)
{
    if (!context || !queue_push(context->log_queue, row))
        log_row_free(row);
}

} // namespace

void log_request(HttpRequest* request, uint32_t client_ip, uint8_t completed)
{
    if (!request || request->logged || !request->method || !request->uri || !request->version)
        return;
    const ServerRecord* server = request->config ? request->config->server : nullptr;
    if (!server)
        return;
    auto* row = new (std::nothrow) LogRow{LogTable::server_log, {}};
    if (!row)
        return;
    row->values.reserve(LOG_SERVER_LOG_COLUMNS.size());
    add_head(row, server->context);
    add_binding(row, server);
    row->values.push_back(text_value(dotted(client_ip).c_str()));
    row->values.push_back(text_or_blank(nullptr)); // no remote user name is ever known
    row->values.push_back(text_or_blank(request->vhost ? request->vhost_key : nullptr));
    std::string line = std::string(request->method) + " " + request->uri + " " + request->version;
    row->values.push_back(text_value(line.c_str()));
    row->values.push_back(text_or_blank(request->method));
    row->values.push_back(text_or_blank(request->physical_path));
    row->values.push_back(text_or_blank(request->script_name));
    row->values.push_back(text_or_blank(request->mime ? request->mime_key : nullptr));
    row->values.push_back(text_or_blank(request->version));
    row->values.push_back(text_or_blank(http_header_value(request, "Referer")));
    row->values.push_back(text_or_blank(http_header_value(request, "User-Agent")));
    row->values.push_back(number_value(request->status));
    uint64_t now = clock_ms();
    row->values.push_back(number_value(now > request->start_clock ? now - request->start_clock : 0));
    row->values.push_back(number_value(request->bytes_request));
    row->values.push_back(number_value(completed ? 1 : 0));
    push(server->context, row);
    request->logged = 1;
}

void log_server_status(ServerRecord* server, uint32_t configs, uint32_t threads,
                       uint32_t connections, uint8_t status)
{
    if (!server)
        return;
    auto* row = new (std::nothrow) LogRow{LogTable::server_status, {}};
    if (!row)
        return;
    row->values.reserve(LOG_SERVER_STATUS_COLUMNS.size());
    add_head(row, server->context);
    add_binding(row, server);
    row->values.push_back(number_value(configs));
    row->values.push_back(number_value(threads));
    row->values.push_back(number_value(connections));
    row->values.push_back(number_value(server->bytes_sent.load()));
    int64_t up = int64_t(std::time(nullptr)) - server->start_time;
    row->values.push_back(number_value(up > 0 ? uint64_t(up) : 0));
    row->values.push_back(number_value(status));
    push(server->context, row);
}
