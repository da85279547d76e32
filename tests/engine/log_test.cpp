// ctest-labels: concurrency
// Log rows: escaping, and the rows the handler, the servers and the controller make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/http.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "support/mem.h"
#include "support/socket.h"
#include "support/thread.h"

namespace {

// Runs sql_escape and returns the content as a string, freeing the MemFile, so that table rows can
// be compared by value. The size counts the closing NUL, hence "size - 1". A null result gives an
// empty string, which no expected value equals, since empty input comes back as one blank.
std::string escaped(const char* text, const char* escape)
{
    MemFile* f = sql_escape(text, escape);
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    EXPECT_GT(f->size, 0u);
    EXPECT_EQ(f->buffer[f->size - 1], 0); // NUL-terminated content
    std::string s(reinterpret_cast<const char*>(f->buffer), f->size - 1);
    mem_free(f);
    return s;
}

// A single quote is doubled whatever the escape list holds; then the listed characters are doubled
// one after the other, each pass working on the result of the one before. With the quote itself
// listed, one quote becomes two and then four. An empty or null text gives a single blank, never
// an empty string.
TEST(SqlEscape, Table)
{
    struct Case {
        const char* text;
        const char* escape;
        const char* expected;
    } cases[] = {
        {"plain", "", "plain"},
        {"'", "", "''"},
        {"a'b''c", "", "a''b''''c"},
        {"", "", " "},
        {nullptr, "\\", " "},
        {"a\\'b", "\\", "a\\\\''b"},
        {"x\\y", "\\\\", "x\\\\\\\\y"}, // a character listed twice is doubled twice
        {"'", "'", "''''"},              // a listed quote doubles the doubled quote again
        {"%_", "%", "%%_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escaped(c.text, c.escape), c.expected) << (c.text ? c.text : "(null)");
}

// An engine context with a log queue and a fixed local host, and one binding.
struct LogFixture : ::testing::Test {
    uint8_t address[4] = {10, 0, 0, 7};
    uint8_t* addresses[1] = {address};
    HostInfo host{};
    EngineContext* context = nullptr;
    ServerRecord* server = nullptr;
    HttpServerConfig config{};

    // Builds one open context whose host information points into the fixture, and a controller
    // record turned into an HTTPS binding named "web". A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override
    {
        host.official_name = const_cast<char*>("host.example");
        host.addresses = addresses;
        host.address_count = 1;
        context = engine_context_new();
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(engine_context_open(context), 1);
        context->host_info = &host;
        server = server_record_controller(context);
        std::free(server->name);
        std::free(server->ip);
        server->name = strdup("web");
        server->ip = strdup("all");
        server->port = 8080;
        server->protocol = SERVER_PROTOCOL_HTTPS;
        config.server = server;
    }
    void TearDown() override
    {
        server_record_free(server);
        engine_context_close(context);
        engine_context_free(context);
    }
    // Null when the queue is empty. The caller owns the row and has to pass it to log_row_free.
    // The gate goes along because taking a row also lowers its count of queued rows.
    LogRow* pop() { return log_row_pop(context->log_queue, context->log_gate); }
};

// A template because the two tables have their own column enums, both used as positions in the
// row's values. The bounds check comes first, since log_value is asked for that position next;
// when it fails, the ASSERT leaves this helper but not the calling test.
template <typename Column>
void expect_text(const LogRow* row, Column column, const char* text)
{
    ASSERT_LT(size_t(column), row->values.size());
    EXPECT_EQ(log_value(row, column).kind, LogValueKind::text) << int(column);
    EXPECT_EQ(log_value(row, column).text, text) << int(column);
}

template <typename Column>
void expect_number(const LogRow* row, Column column, uint64_t n)
{
    ASSERT_LT(size_t(column), row->values.size());
    EXPECT_EQ(log_value(row, column).kind, LogValueKind::number) << int(column);
    EXPECT_EQ(log_value(row, column).number, n) << int(column);
}

// Checks that the row's time stamp is a UTC time of the present year, with month and hour in
// range; the month runs from 1, unlike tm_mon. Rows of both tables are checked with the server_log
// enum, so ts has to keep the same position in both.
void expect_now(const LogRow* row)
{
    ASSERT_FALSE(row->values.empty());
    ASSERT_EQ(log_value(row, ServerLogColumn::ts).kind, LogValueKind::timestamp);
    const SqlTimestamp& t = log_value(row, ServerLogColumn::ts).timestamp;
    std::time_t now = std::time(nullptr);
    std::tm u{};
    gmtime_r(&now, &u);
    EXPECT_EQ(t.year, u.tm_year + 1900);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LE(t.hour, 23);
}

using L = ServerLogColumn;
using S = ServerStatusColumn;

TEST_F(LogFixture, RequestRowHoldsEveryColumnInOrder)
{
    char method[] = "GET", uri[] = "/docs/it's.html?q=1", version[] = "HTTP/1.1";
    char path[] = "/srv/manual/it's.html";
    char n0[] = "user-agent", v0[] = "a b", n1[] = "Referer", v1[] = "";
    // Two headers share a name apart from case. The first one decides, even with an empty value,
    // so the text in v2 must not appear in the row.
    char n2[] = "REFERER", v2[] = "http://second/";
    char* names[] = {n0, n1, n2};
    char* values[] = {v0, v1, v2};
    VirtualHost vhost{};
    HttpRequest r{};
    r.config = &config;
    r.vhost_key = "site";
    r.vhost = &vhost;
    r.mime_key = "html"; // no MIME type was found for it
    r.method = method;
    r.uri = uri;
    r.version = version;
    r.physical_path = path;
    // "/srv/manual" is 11 characters long, so the script name is the tail "/it's.html" of the same
    // buffer.
    r.script_name = path + 11;
    r.header_names = names;
    r.header_values = values;
    r.header_count = 3;
    r.status = 404;
    // More than 32 bits can hold (4294967295), so a narrowed byte column would show.
    r.bytes_request = 5000000000ull;
    // Puts the start 20 ms into the past, which gives the time column a known lower limit without
    // sleeping.
    r.start_clock = clock_ms() - 20;

    uint8_t client[4] = {192, 168, 1, 20};
    uint32_t client_ip;
    // Copying the bytes keeps them in network order on any machine, so the row reads 192.168.1.20.
    std::memcpy(&client_ip, client, 4);
    http_log_request(&r, client_ip, 1);
    EXPECT_EQ(r.logged, 1);
    http_log_request(&r, client_ip, 1); // at most once per request

    LogRow* row = pop();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(pop(), nullptr);
    EXPECT_EQ(row->table, LogTable::server_log);
    ASSERT_EQ(row->values.size(), LOG_SERVER_LOG_COLUMNS.size());
    expect_now(row);
    expect_text(row, L::host_name, "host.example");
    expect_text(row, L::host_ip, "10.0.0.7");
    expect_text(row, L::bind_ip, "all");
    expect_text(row, L::bind_name, "web");
    expect_number(row, L::bind_port, 8080);
    expect_number(row, L::bind_protocol, 2);
    expect_text(row, L::remote_ip, "192.168.1.20");
    expect_text(row, L::remote_username, " ");
    expect_text(row, L::vhost, "site");
    // Bound as a parameter, not escaped.
    expect_text(row, L::http_request, "GET /docs/it's.html?q=1 HTTP/1.1");
    expect_text(row, L::http_method, "GET");
    expect_text(row, L::parsed_page, "/srv/manual/it's.html");
    expect_text(row, L::parsed_path, "/it's.html");
    expect_text(row, L::parsed_ext, " ");
    expect_text(row, L::http_version, "HTTP/1.1");
    expect_text(row, L::referer, " "); // the first Referer is empty
    expect_text(row, L::user_agent, "a b");
    expect_number(row, L::response, 404);
    ASSERT_EQ(log_value(row, L::time).kind, LogValueKind::number);
    EXPECT_GE(log_value(row, L::time).number, 20u);
    EXPECT_LT(log_value(row, L::time).number, 60000u);
    expect_number(row, L::bytes, 5000000000ull);
    expect_number(row, L::completed, 1);
    log_row_free(row);

    // A new request on the connection: no virtual host chosen, a MIME type found.
    MimeType type{};
    // Clearing the mark lets the same request object give another row. mime_key is still "html",
    // and now that a type is set the extension column shows it instead of a blank.
    r.logged = 0;
    r.vhost = nullptr;
    r.vhost_key = nullptr;
    r.mime = &type;
    r.physical_path = nullptr;
    r.script_name = nullptr;
    r.header_count = 0;
    http_log_request(&r, client_ip, 0);
    row = pop();
    ASSERT_NE(row, nullptr);
    expect_text(row, L::vhost, " ");
    expect_text(row, L::parsed_page, " ");
    expect_text(row, L::parsed_path, " ");
    expect_text(row, L::parsed_ext, "html");
    expect_text(row, L::referer, " ");
    expect_text(row, L::user_agent, " ");
    expect_number(row, L::completed, 0);
    log_row_free(row);
}

// A null request, one with no request line and one without a version are passed over. The logged
// mark stays 0, so a skipped call does not use up the request's single row.
TEST_F(LogFixture, NoRowWithoutACompleteRequestLine)
{
    char method[] = "GET", uri[] = "/";
    HttpRequest r{};
    r.config = &config;
    http_log_request(nullptr, 0, 1);
    http_log_request(&r, 0, 0);
    r.method = method;
    r.uri = uri;
    http_log_request(&r, 0, 0); // no version
    EXPECT_EQ(r.logged, 0);
    EXPECT_EQ(pop(), nullptr);
}

TEST_F(LogFixture, StatusRows)
{
    server->bytes_sent = 12345;
    server->start_time -= 30;
    server_log_status(server, 2, 3, 4, LOG_STATUS_RUNNING);
    server_log_status(nullptr, 1, 1, 1, 1);
    ServerRecord* own = server_record_controller(context);
    // Rows take their host values when they are built, so this blanks the host columns of the next
    // row and leaves the one already queued alone.
    context->host_info = nullptr;
    server_log_status(own, 7, 1, 1, LOG_STATUS_FORCED);

    LogRow* row = pop();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->table, LogTable::server_status);
    ASSERT_EQ(row->values.size(), LOG_SERVER_STATUS_COLUMNS.size());
    expect_now(row);
    expect_text(row, S::host_name, "host.example");
    expect_text(row, S::host_ip, "10.0.0.7");
    expect_text(row, S::bind_ip, "all");
    expect_text(row, S::bind_name, "web");
    expect_number(row, S::bind_port, 8080);
    expect_number(row, S::bind_protocol, 2);
    expect_number(row, S::num_configs, 2);
    expect_number(row, S::num_threads, 3);
    expect_number(row, S::num_connections, 4);
    expect_number(row, S::bytes, 12345);
    ASSERT_EQ(log_value(row, S::uptime).kind, LogValueKind::number);
    EXPECT_GE(log_value(row, S::uptime).number, 30u);
    EXPECT_LT(log_value(row, S::uptime).number, 100u);
    expect_number(row, S::status, LOG_STATUS_RUNNING);
    log_row_free(row);

    row = pop();
    ASSERT_NE(row, nullptr);
    expect_text(row, S::host_name, " "); // no local host information
    expect_text(row, S::host_ip, " ");
    expect_text(row, S::bind_ip, "127.0.0.1");
    expect_text(row, S::bind_name, "Config_Controller");
    expect_number(row, S::bind_port, 0);
    expect_number(row, S::bind_protocol, 0);
    expect_number(row, S::num_configs, 7);
    expect_number(row, S::bytes, 0);
    expect_number(row, S::status, LOG_STATUS_FORCED);
    log_row_free(row);
    EXPECT_EQ(pop(), nullptr);

    // Rows left on the queue are freed with the context (the leak checker watches).
    server_log_status(own, 0, 0, 0, LOG_STATUS_STOPPING);
    server_log_status(own, 0, 0, 0, LOG_STATUS_STOPPING);
    server_record_free(own);
}

// While no LogDatabase is set the controller wants no rows: neither a request row nor a status
// row is built or queued.
TEST_F(LogFixture, NoRowWhileRowsAreNotWanted)
{
    char method[] = "GET", uri[] = "/", version[] = "HTTP/1.1";
    HttpRequest r{};
    r.config = &config;
    r.method = method;
    r.uri = uri;
    r.version = version;
    context->log_gate->wanted = false;
    http_log_request(&r, 0, 1);
    server_log_status(server, 1, 1, 1, LOG_STATUS_RUNNING);
    EXPECT_EQ(pop(), nullptr);
    // Rows that are not wanted do not count as dropped; that counter is for a full queue.
    EXPECT_EQ(context->log_gate->dropped.load(), 0u);
    context->log_gate->wanted = true;
    // The same request can still be logged, so the call made while rows were unwanted did not set
    // its logged mark.
    http_log_request(&r, 0, 1);
    server_log_status(server, 1, 1, 1, LOG_STATUS_RUNNING);
    for (LogTable table : {LogTable::server_log, LogTable::server_status}) {
        LogRow* row = pop();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->table, table);
        log_row_free(row);
    }
}

// Resident memory of this process in KiB, from the VmRSS line of Linux's /proc/self/status. The
// prefix is 6 characters long; stoul skips the blanks after it and stops at the unit. Without such
// a line the result is 0.
size_t resident_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// Rows come faster than the controller takes them (here it takes none): the queue stops at its
// bound, what finds it full is dropped and counted, and memory stays where the full queue put it.
TEST_F(LogFixture, QueueStopsAtItsBoundWhenNobodyTakesRows)
{
    constexpr int threads = 4;
    // Returns once its 4 threads have finished, so the counters can be read without racing the
    // writers.
    auto queue_rows = [this](int each) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([this, each] {
                for (int i = 0; i < each; ++i)
                    server_log_status(server, 1, 2, 3, LOG_STATUS_RUNNING);
            });
        for (auto& w : workers)
            w.join();
    };
    // Fills the queue exactly, which needs a limit divisible by 4: a remainder would leave it
    // short of the bound.
    queue_rows(int(LOG_QUEUE_LIMIT) / threads);
    EXPECT_EQ(context->log_gate->queued.load(), LOG_QUEUE_LIMIT);
    EXPECT_EQ(context->log_gate->dropped.load(), 0u);
    size_t full = resident_kib();
    queue_rows(100000);
    EXPECT_EQ(context->log_gate->queued.load(), LOG_QUEUE_LIMIT);
    EXPECT_EQ(context->log_gate->dropped.load(), uint32_t(threads) * 100000u);
    // 400000 rows have been refused by now. Had they been kept, about 84 bytes a row would be
    // enough to exceed the allowed 32 MiB.
    EXPECT_LT(resident_kib(), full + 32 * 1024) << "resident at the bound: " << full << " KiB";
    // Taking one row makes room for one.
    log_row_free(pop());
    // One place is free, so the first of these two rows is queued and the second is dropped,
    // adding 1 to the 400000.
    server_log_status(server, 1, 2, 3, LOG_STATUS_RUNNING);
    server_log_status(server, 1, 2, 3, LOG_STATUS_RUNNING);
    EXPECT_EQ(context->log_gate->queued.load(), LOG_QUEUE_LIMIT);
    EXPECT_EQ(context->log_gate->dropped.load(), uint32_t(threads) * 100000u + 1);
    uint32_t count = 0;
    while (LogRow* row = pop()) {
        ++count;
        log_row_free(row);
    }
    EXPECT_EQ(count, LOG_QUEUE_LIMIT);
    EXPECT_EQ(context->log_gate->queued.load(), 0u);
}

// Any thread may queue rows; the rows arrive whole and none is lost.
TEST_F(LogFixture, RowsFromManyThreads)
{
    // The total has to come to 4 * 200 = 800, so the queue's limit must be no lower than that or
    // rows would be dropped.
    constexpr int threads = 4, rows = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            for (int i = 0; i < rows; ++i)
                server_log_status(server, uint32_t(t), uint32_t(i), 0, LOG_STATUS_RUNNING);
        });
    for (auto& w : workers)
        w.join();
    int count = 0;
    while (LogRow* row = pop()) {
        EXPECT_EQ(row->values.size(), LOG_SERVER_STATUS_COLUMNS.size());
        ++count;
        log_row_free(row);
    }
    EXPECT_EQ(count, threads * rows);
}

} // namespace
