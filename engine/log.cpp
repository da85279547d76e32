// Database log rows as records of typed values.
#include "engine/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "support/mem.h"
#include "support/socket.h"
#include "support/thread.h"

// The name arrays take their size from the enums, so a column added to an enum alone would compile
// with a null name at the end. These fixed numbers stop the build until both are updated.
static_assert(LOG_SERVER_LOG_COLUMNS.size() == 22);
static_assert(LOG_SERVER_STATUS_COLUMNS.size() == 13);
static_assert(size_t(ServerLogColumn::completed) == 21 && size_t(ServerStatusColumn::status) == 12);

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

// Names and markers are written in enum order, so marker i belongs to values[i] of a row. The text
// depends only on the table and can be prepared once for many rows.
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

LogRow* log_row_new(LogTable table)
{
    size_t count = 0;
    log_table_columns(table, &count);
    auto* row = new (std::nothrow) LogRow{table, {}};
    if (!row)
        return nullptr;
    // Filling every column up front lets log_value index without growing the vector, and a column
    // nobody sets is still an empty text.
    row->values.resize(count, log_text(nullptr));
    return row;
}

// The enum type picks the overload, but row->table is not checked: a ServerLog column such as
// `completed` (21) would index past the 13 values of a ServerStatus row. `count` is not a valid
// index either.
LogValue& log_value(LogRow* row, ServerLogColumn column)
{
    return row->values[size_t(column)];
}

LogValue& log_value(LogRow* row, ServerStatusColumn column)
{
    return row->values[size_t(column)];
}

const LogValue& log_value(const LogRow* row, ServerLogColumn column)
{
    return row->values[size_t(column)];
}

const LogValue& log_value(const LogRow* row, ServerStatusColumn column)
{
    return row->values[size_t(column)];
}

// The value owns a copy of the text, so the caller's buffer may go away while the row waits on the
// queue.
LogValue log_text(const char* text)
{
    LogValue v{};
    v.kind = LogValueKind::text;
    // A std::string must not be assigned a null pointer, hence the substitute.
    v.text = text ? text : "";
    return v;
}

LogValue log_text_or_blank(const char* text)
{
    return log_text(text && *text ? text : " ");
}

LogValue log_number(uint64_t n)
{
    LogValue v{};
    v.kind = LogValueKind::number;
    v.number = n;
    return v;
}

std::string log_dotted(uint32_t address)
{
    uint8_t b[4];
    std::memcpy(b, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

void log_row_free(LogRow* row)
{
    delete row;
}

// With `escape` "%", the text a'b% becomes a''b%%. Each character of `escape` makes its own pass
// over the previous result, so one listed twice is doubled twice, and a quote listed there is
// doubled again after the first pass.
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
    // The element size is 1, so the return value counts bytes and a short write shows up as a
    // smaller number.
    if (mem_write(result.c_str(), 1, result.size() + 1, out) != result.size() + 1) {
        mem_free(out);
        return nullptr;
    }
    return out;
}

namespace {

LogValue now_value()
{
    LogValue v{};
    v.kind = LogValueKind::timestamp;
    v.timestamp = sql_timestamp_utc(int64_t(std::time(nullptr)));
    return v;
}

// The columns that begin every row of both tables, in the same order.
static_assert(size_t(ServerLogColumn::ts) == size_t(ServerStatusColumn::ts) &&
              size_t(ServerLogColumn::host_name) == size_t(ServerStatusColumn::host_name) &&
              size_t(ServerLogColumn::host_ip) == size_t(ServerStatusColumn::host_ip) &&
              size_t(ServerLogColumn::bind_ip) == size_t(ServerStatusColumn::bind_ip) &&
              size_t(ServerLogColumn::bind_name) == size_t(ServerStatusColumn::bind_name) &&
              size_t(ServerLogColumn::bind_port) == size_t(ServerStatusColumn::bind_port) &&
              size_t(ServerLogColumn::bind_protocol) == size_t(ServerStatusColumn::bind_protocol));

// The time stamp, the two host columns and the four binding columns. Without host information
// the host columns hold one blank.
void set_head(LogRow* row, const LogSource& source)
{
    using C = ServerLogColumn;
    // ServerLogColumn serves rows of both tables here; the assertion above guarantees that these
    // seven positions agree.
    const HostInfo* host = source.host;
    log_value(row, C::ts) = now_value();
    log_value(row, C::host_name) = log_text_or_blank(host ? host->official_name : nullptr);
    if (host && host->address_count > 0 && host->addresses && host->addresses[0]) {
        uint32_t first;
        // memcpy reads the four address bytes without requiring the pointer to be aligned for a
        // uint32_t.
        std::memcpy(&first, host->addresses[0], 4);
        log_value(row, C::host_ip) = log_text(log_dotted(first).c_str());
    } else {
        log_value(row, C::host_ip) = log_text_or_blank(nullptr);
    }
    log_value(row, C::bind_ip) = log_text(source.bind_ip);
    log_value(row, C::bind_name) = log_text(source.bind_name);
    log_value(row, C::bind_port) = log_number(source.bind_port);
    // Widening to 64 bits before adding keeps the largest int32_t from overflowing; -1 is stored
    // as 0.
    log_value(row, C::bind_protocol) = log_number(uint64_t(int64_t(source.bind_protocol) + 1));
}

} // namespace

namespace {

// Without a gate the queue alone decides.
bool log_rows_wanted(const LogSource& source)
{
    return source.queue && (!source.gate || source.gate->wanted.load());
}

} // namespace

// This only looks at the count and reserves nothing. Other threads may fill the queue before the
// row is ready, so log_row_queue checks again.
bool log_row_may_build(const LogSource& source)
{
    if (!log_rows_wanted(source))
        return false;
    LogGate* gate = source.gate;
    if (gate && gate->queued.load() >= LOG_QUEUE_LIMIT) {
        gate->dropped.fetch_add(1);
        return false;
    }
    return true;
}

// Takes over the row on every path, so the caller must not touch or free it afterwards.
void log_row_queue(LogRow* row, const LogSource& source)
{
    if (!row)
        return;
    if (!log_rows_wanted(source)) {
        log_row_free(row);
        return;
    }
    LogGate* gate = source.gate;
    // The place is reserved before the push. Counting afterwards would let a consumer pop the row
    // and subtract first, wrapping the unsigned count. fetch_add returns the earlier value: 99999
    // takes the last place, while 100000 is refused and the reservation is given back.
    if (gate && gate->queued.fetch_add(1) >= LOG_QUEUE_LIMIT) {
        gate->queued.fetch_sub(1);
        gate->dropped.fetch_add(1);
        log_row_free(row);
        return;
    }
    // The head is set before the push, because a pushed row may at once be popped and freed by
    // another thread. The time stamp is therefore the time of queuing.
    set_head(row, source);
    if (!queue_push(source.queue, row)) {
        // A failed push gives back the reserved place but does not add to `dropped`.
        if (gate)
            gate->queued.fetch_sub(1);
        log_row_free(row);
    }
}

// The caller owns the returned row and releases it with log_row_free. The gate must be the one the
// row was queued with, or its count no longer matches the queue.
LogRow* log_row_pop(Queue* queue, LogGate* gate)
{
    auto* row = static_cast<LogRow*>(queue ? queue_pop(queue) : nullptr);
    if (row && gate)
        gate->queued.fetch_sub(1);
    return row;
}

void log_server_status(const LogSource& source, uint32_t configs, uint32_t threads,
                       uint32_t connections, uint64_t bytes, uint64_t uptime, uint8_t status)
{
    using C = ServerStatusColumn;
    if (!log_row_may_build(source))
        return;
    LogRow* row = log_row_new(LogTable::server_status);
    if (!row)
        return;
    // Only the table's own columns are set here; log_row_queue fills the seven leading ones.
    log_value(row, C::num_configs) = log_number(configs);
    log_value(row, C::num_threads) = log_number(threads);
    log_value(row, C::num_connections) = log_number(connections);
    log_value(row, C::bytes) = log_number(bytes);
    log_value(row, C::uptime) = log_number(uptime);
    log_value(row, C::status) = log_number(status);
    log_row_queue(row, source);
}
