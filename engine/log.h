#pragma once
// Database log rows: one ServerLog row per HTTP request read, ServerStatus rows for every server
// and for the configuration controller. A row is a record of typed values in the column order of
// its table; the thread that notices the event makes it (the HTTP handler its request rows, the
// servers and the controller their status rows) and pushes it on the log queue it is given (the
// EngineContext's), and the controller writes it with a prepared INSERT whose parameters are bound to the
// values (log_insert_text), so no value is ever spliced into SQL text.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/sql.h"

struct HostInfo;
struct MemFile;
struct Queue;

enum class LogTable : uint8_t {
    server_log = 0,
    server_status = 1,
};

// The columns of ServerLog, in their order in the table and in a row.
enum class ServerLogColumn : uint8_t {
    ts, host_name, host_ip, bind_ip, bind_name, bind_port, bind_protocol,
    remote_ip, remote_username, vhost, http_request, http_method, parsed_page, parsed_path,
    parsed_ext, http_version, referer, user_agent, response, time, bytes, completed,
    count, // the number of columns
};

// The columns of ServerStatus, in their order in the table and in a row.
enum class ServerStatusColumn : uint8_t {
    ts, host_name, host_ip, bind_ip, bind_name, bind_port, bind_protocol,
    num_configs, num_threads, num_connections, bytes, uptime, status,
    count, // the number of columns
};

// The column names, indexed by ServerLogColumn and ServerStatusColumn.
inline constexpr std::array<const char*, size_t(ServerLogColumn::count)> LOG_SERVER_LOG_COLUMNS = {
    "ServerLog_TS", "ServerLog_HostName", "ServerLog_HostIP", "ServerLog_BindIP",
    "ServerLog_BindName", "ServerLog_BindPort", "ServerLog_BindProtocol",
    "ServerLog_RemoteIPAddr", "ServerLog_RemoteUsername", "ServerLog_VHost",
    "ServerLog_HTTPRequest", "ServerLog_HTTPMethod", "ServerLog_HTTPParsedPage",
    "ServerLog_HTTPParsedPath", "ServerLog_HTTPParsedExt", "ServerLog_HTTPVersion",
    "ServerLog_HTTPReferer", "ServerLog_HTTPUserAgent", "ServerLog_Response", "ServerLog_Time",
    "ServerLog_Bytes", "ServerLog_Completed",
};

inline constexpr std::array<const char*, size_t(ServerStatusColumn::count)>
    LOG_SERVER_STATUS_COLUMNS = {
        "ServerStatus_TS", "ServerStatus_HostName", "ServerStatus_HostIP", "ServerStatus_BindIP",
        "ServerStatus_BindName", "ServerStatus_BindPort", "ServerStatus_BindProtocol",
        "ServerStatus_NumConfigs", "ServerStatus_NumThreads", "ServerStatus_NumConnections",
        "ServerStatus_Bytes", "ServerStatus_Uptime", "ServerStatus_Status",
};

// Status codes of ServerStatus rows.
enum : uint8_t {
    LOG_STATUS_STARTED = 0,
    LOG_STATUS_RUNNING = 1,
    LOG_STATUS_STOPPING = 2,
    LOG_STATUS_FORCED = 3,
};

enum class LogValueKind : uint8_t {
    text = 0,      // `text`
    number = 1,    // `number`, unsigned
    timestamp = 2, // `timestamp`, UTC
};

struct LogValue {
    LogValueKind kind;
    std::string text;     // client and file-system texts that would be empty are one blank
    uint64_t number;
    SqlTimestamp timestamp; // the ODBC layer's date and time type, bound as it stands
};

// One row: the values of every column of its table, in column order.
struct LogRow {
    LogTable table;
    std::vector<LogValue> values;
};

// Most rows the log queue holds; a row that finds it full is dropped and counted.
inline constexpr uint32_t LOG_QUEUE_LIMIT = 100000;

// What the builders of rows and the controller share about the log queue: whether rows are
// wanted at all (the controller clears it while no LogDatabase is set, so no row is even built),
// how many wait on the queue, and how many were dropped since the controller last took the count.
struct LogGate {
    std::atomic<bool> wanted{true};
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> dropped{0};
};

// Where a row comes from and where it goes: the columns that begin every row (the local host and
// the binding) and the queue the row is pushed on.
struct LogSource {
    Queue* queue;           // the engine's log queue; null drops the row
    const HostInfo* host;   // the local host's name and addresses; null: those columns are blank
    const char* bind_ip;    // the binding's IP as written
    const char* bind_name;  // the binding's Name
    uint32_t bind_port;
    int32_t bind_protocol;  // the binding's protocol number; the row holds it plus 1
    LogGate* gate = nullptr; // the queue's gate; null: rows are always wanted, the queue unbounded
};

// The table's name ("ServerLog" or "ServerStatus").
const char* log_table_name(LogTable table);
// The columns of the table, in order.
const char* const* log_table_columns(LogTable table, size_t* count);
// "INSERT INTO <table> (<columns>) VALUES (?, ..., ?)" with one marker per column.
std::string log_insert_text(LogTable table);

// A new row of the table with one (empty text) value per column; null when memory runs out.
// The caller sets the columns with log_value and hands the row to log_row_queue.
LogRow* log_row_new(LogTable table);
// The value of a column of a row of the matching table.
LogValue& log_value(LogRow* row, ServerLogColumn column);
LogValue& log_value(LogRow* row, ServerStatusColumn column);
const LogValue& log_value(const LogRow* row, ServerLogColumn column);
const LogValue& log_value(const LogRow* row, ServerStatusColumn column);
// A text value as it stands (null is empty).
LogValue log_text(const char* text);
// A text from the client or the file system: an absent or empty one is written as one blank.
LogValue log_text_or_blank(const char* text);
LogValue log_number(uint64_t n);
// The dotted text of an IPv4 address held in network byte order.
std::string log_dotted(uint32_t address);

// Whether a row for `source` would be queued now: it has a queue, its gate wants rows and the
// queue is not full. Builders ask first, so that no row is made for nothing; a row the full
// queue turns away is counted as dropped here.
bool log_row_may_build(const LogSource& source);

// Sets the columns that begin every row (the time stamp now, the local host, the binding) from
// `source` and pushes the row on its queue. The row is freed when there is no queue, the gate
// wants no rows, the queue already holds LOG_QUEUE_LIMIT rows (it is then counted as dropped) or
// the push fails; null is ignored.
void log_row_queue(LogRow* row, const LogSource& source);

// Pops the next row of the queue (null when it is empty), counting it off the gate (null: none).
LogRow* log_row_pop(Queue* queue, LogGate* gate);

// Frees a row popped from the log queue. Null is ignored.
void log_row_free(LogRow* row);

// Makes a ServerStatus row and queues it through log_row_queue.
void log_server_status(const LogSource& source, uint32_t configs, uint32_t threads,
                       uint32_t connections, uint64_t bytes, uint64_t uptime, uint8_t status);

// The text with every single quote doubled, then every occurrence of each character of `escape`
// doubled in turn; an empty (or null) text gives one blank. Returns a stream whose content is
// the escaped text followed by a NUL; the caller frees the content and the stream. Null when
// memory runs out.
MemFile* sql_escape(const char* text, const char* escape);
