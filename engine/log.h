#pragma once
// Database log rows: one ServerLog row per HTTP request read, ServerStatus rows for every server
// and for the configuration controller. A row is a record of typed values in the column order of
// its table; the thread that notices the event makes it and pushes it on the EngineContext's log
// queue, and the controller writes it with a prepared INSERT whose parameters are bound to the
// values (log_insert_text), so no value is ever spliced into SQL text.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct HttpRequest;
struct ServerRecord;
struct MemFile;

enum class LogTable : uint8_t {
    server_log = 0,
    server_status = 1,
};

inline constexpr std::array<const char*, 22> LOG_SERVER_LOG_COLUMNS = {
    "ServerLog_TS", "ServerLog_HostName", "ServerLog_HostIP", "ServerLog_BindIP",
    "ServerLog_BindName", "ServerLog_BindPort", "ServerLog_BindProtocol",
    "ServerLog_RemoteIPAddr", "ServerLog_RemoteUsername", "ServerLog_VHost",
    "ServerLog_HTTPRequest", "ServerLog_HTTPMethod", "ServerLog_HTTPParsedPage",
    "ServerLog_HTTPParsedPath", "ServerLog_HTTPParsedExt", "ServerLog_HTTPVersion",
    "ServerLog_HTTPReferer", "ServerLog_HTTPUserAgent", "ServerLog_Response", "ServerLog_Time",
    "ServerLog_Bytes", "ServerLog_Completed",
};

inline constexpr std::array<const char*, 13> LOG_SERVER_STATUS_COLUMNS = {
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

struct LogTimestamp {
    int32_t year;
    uint8_t month;  // 1 to 12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

struct LogValue {
    LogValueKind kind;
    std::string text;     // client and file-system texts that would be empty are one blank
    uint64_t number;
    LogTimestamp timestamp;
};

// One row: the values of every column of its table, in column order.
struct LogRow {
    LogTable table;
    std::vector<LogValue> values;
};

// The table's name ("ServerLog" or "ServerStatus").
const char* log_table_name(LogTable table);
// The columns of the table, in order.
const char* const* log_table_columns(LogTable table, size_t* count);
// "INSERT INTO <table> (<columns>) VALUES (?, ..., ?)" with one marker per column.
std::string log_insert_text(LogTable table);

// Frees a row popped from the log queue. Null is ignored.
void log_row_free(LogRow* row);

// Makes the ServerLog row of a request and queues it on the engine's log queue, at most once per
// request (it sets the request's logged flag). Nothing is made for a null request, a request
// already logged, or one without its method, URI or version. `client_ip` is the client's IPv4
// address as the socket record holds it (network byte order); `completed` is 1 when the
// response was sent completely, 0 when the row is made as the connection is collected.
void log_request(HttpRequest* request, uint32_t client_ip, uint8_t completed);

// Makes a ServerStatus row for the record and queues it; a null record does nothing.
void log_server_status(ServerRecord* server, uint32_t configs, uint32_t threads,
                       uint32_t connections, uint8_t status);

// The text with every single quote doubled, then every occurrence of each character of `escape`
// doubled in turn; an empty (or null) text gives one blank. Returns a stream whose content is
// the escaped text followed by a NUL; the caller frees the content and the stream. Null when
// memory runs out.
MemFile* sql_escape(const char* text, const char* escape);
