// ctest-labels: concurrency
// The server core's request and status rows in a real database: a SQLite file through unixODBC
// and the SQLite ODBC driver, set up in the host's temporary folder (ODBCSYSINI, ODBCINI) so the
// system's ODBC files are never read. The tables are made here as the database's owner would;
// the rows are read back with the sqlite3 program once the server has flushed them at its end.
#include "core_fixture.h"

#include "common/child.h"
#include "platform/clock.h"

#include <cstdlib>
#include <unistd.h>

using namespace coretest;

namespace {

// Handed by make_database to sqlite3 as its standard input. The columns are named as the queries
// below name them, so a rename here has to be followed there.
const char* const tables_sql =
    "CREATE TABLE ServerLog (ServerLog_TS TIMESTAMP, ServerLog_HostName VARCHAR(255), "
    "ServerLog_HostIP VARCHAR(64), ServerLog_BindIP VARCHAR(64), ServerLog_BindName "
    "VARCHAR(255), ServerLog_BindPort INTEGER, ServerLog_BindProtocol INTEGER, "
    "ServerLog_RemoteIPAddr VARCHAR(64), ServerLog_RemoteUsername VARCHAR(255), ServerLog_VHost "
    "VARCHAR(255), ServerLog_HTTPRequest TEXT, ServerLog_HTTPMethod TEXT, "
    "ServerLog_HTTPParsedPage TEXT, ServerLog_HTTPParsedPath TEXT, ServerLog_HTTPParsedExt TEXT, "
    "ServerLog_HTTPVersion TEXT, ServerLog_HTTPReferer TEXT, ServerLog_HTTPUserAgent TEXT, "
    "ServerLog_Response INTEGER, ServerLog_Time INTEGER, ServerLog_Bytes INTEGER, "
    "ServerLog_Completed INTEGER);\n"
    "CREATE TABLE ServerStatus (ServerStatus_TS TIMESTAMP, ServerStatus_HostName VARCHAR(255), "
    "ServerStatus_HostIP VARCHAR(64), ServerStatus_BindIP VARCHAR(64), ServerStatus_BindName "
    "VARCHAR(255), ServerStatus_BindPort INTEGER, ServerStatus_BindProtocol INTEGER, "
    "ServerStatus_NumConfigs INTEGER, ServerStatus_NumThreads INTEGER, "
    "ServerStatus_NumConnections INTEGER, ServerStatus_Bytes INTEGER, ServerStatus_Uptime "
    "INTEGER, ServerStatus_Status INTEGER);\n";

// Returns the first path that can be read, in the order listed, or an empty string when none can.
// make_database turns the empty result into a fatal failure, so a host without the driver fails
// the test instead of skipping it.
std::string sqlite_driver()
{
    for (const char* c : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/odbc/libsqlite3odbc.so"})
        if (access(c, R_OK) == 0)
            return c;
    return {};
}

// The database file, the ini files naming it as the data source "zarnevo_log", and the
// environment that points the driver manager at them (set before the program starts).
void make_database(CoreHost& h)
{
    std::string driver = sqlite_driver();
    ASSERT_FALSE(driver.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
    // The section name written here, ZarnevoSQLite3, is the one odbc.ini gives as its Driver. The
    // two must stay equal, or the driver manager cannot get from the data source to the driver's
    // library.
    ASSERT_TRUE(corehost_write(&h, "odbc/odbcinst.ini",
                               "[ZarnevoSQLite3]\nDescription=SQLite3\nDriver=" + driver + "\n"));
    ASSERT_TRUE(corehost_write(&h, "odbc/odbc.ini", "[zarnevo_log]\nDriver=ZarnevoSQLite3\n"
                                                    "Database=" + h.folder + "/log.db\n"));
    // The tables go into the same log.db that odbc.ini names, and that query() reads later.
    ChildResult made = child_run({"sqlite3", "-batch", h.folder + "/log.db"}, tables_sql);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The last argument 1 replaces a value already set. Each test has its own folder, so a path
    // left by an earlier test in the same process must not survive.
    setenv("ODBCSYSINI", (h.folder + "/odbc").c_str(), 1);
    setenv("ODBCINI", (h.folder + "/odbc/odbc.ini").c_str(), 1);
}

// Rows of a query, each a list of its columns.
std::vector<std::vector<std::string>> query(CoreHost& h, const std::string& sql)
{
    // Columns are split by the control byte 1F and rows by 1E, so blanks, tabs, bars and line
    // feeds inside a value cannot be taken for a boundary. The output a 1F b 1E gives one row with
    // the columns a and b.
    ChildResult r = child_run({"sqlite3", "-batch", "-noheader", "-separator", "\x1f",
                               "-newline", "\x1e", h.folder + "/log.db", sql});
    // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded
    // and parsing goes on with whatever was printed. Callers check the row count before they
    // index.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\x1e', at);
        // A last row without its end mark runs to the end of the output. Then `at` becomes one
        // more than the size, which ends the loop.
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        std::vector<std::string> columns;
        size_t from = 0;
        for (size_t sep = line.find('\x1f'); sep != std::string::npos;
             sep = line.find('\x1f', from)) {
            columns.push_back(line.substr(from, sep - from));
            from = sep + 1;
        }
        // What follows the last separator is a column too, so a line with two separators gives
        // three columns, and empty ones are kept.
        columns.push_back(line.substr(from));
        rows.push_back(columns);
        at = end + 1;
    }
    return rows;
}

std::string log_base()
{
    // Each line has the two blanks config() expects of its `base` text. The escape line ends in a
    // single backslash once C++ has read the literal.
    return "  LogDatabase = zarnevo_log\n  LogUsername =\n  LogPassword =\n  LogUpdate = 1\n"
           "  LogEscape = \\\n";
}

TEST(CoreLog, OneRowPerRequestWithHostileHeadersStoredByteForByte)
{
    CoreHost h;
    ASSERT_NO_FATAL_FAILURE(make_database(h));
    write_site(h);
    // 64 MiB (67108864 bytes), far more than the socket buffers hold, so a client that reads
    // nothing leaves the transfer unfinished.
    ASSERT_TRUE(corehost_write(&h, "site/huge.bin", std::string(64 << 20, 'h')));
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h,
                   bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                                "      DefaultVirtualHost = main.test\n"),
                   log_base())));
    ASSERT_TRUE(start(h));

    // Texts a client chooses: quotes, SQL, format directives, backslashes, control bytes,
    // bytes above 127, and a long value.
    const std::string agent_by_curl = "x'); DROP TABLE ServerLog; -- \\' \"q\" %s%n ;";
    const std::string referer_by_curl = "http://evil.test/?a='1'&b=\\\\&c=%27" + std::string(3000, 'R');
    // The value ends in a quote followed by a backslash, the character log_base() sets as
    // LogEscape, so the end of the stored text is tested as well as its middle.
    const std::string agent_raw = std::string("raw\x01\x02\t\x7f\xc3\xbc\xe2\x9c\x93\xff'") + "\\";
    // The final x00 is three plain characters after two backslashes, not a zero byte.
    const std::string referer_raw = "''''\x1b[31m\\'\\\\x00";

    CurlResult a = web_curl({"-H", "Host: main.test", "-A", agent_by_curl, "-e", referer_by_curl,
                             web_url(port, "/hello.txt")});
    ASSERT_EQ(a.response.status, 200) << a.err;
    // Sent without -A or -e, so curl names itself as the agent and there is no Referer.
    ASSERT_EQ(web_curl({web_url(port, "/missing.html")}).response.status, 404);

    // Three requests on one kept connection, then an idle close: three rows, not four.
    int fd = web_connect(port);
    ASSERT_GE(fd, 0);
    std::string pending;
    for (const char* path : {"/sub/a.txt", "/sub/b.html", "/noext"}) {
        ASSERT_TRUE(web_send(fd, std::string("GET ") + path + " HTTP/1.1\r\nUser-Agent: " +
                                     agent_raw + "\r\nReferer: " + referer_raw + "\r\n\r\n"));
        ASSERT_TRUE(web_read(fd, &pending).complete) << path;
    }
    close(fd);
    // No headers at all.
    fd = web_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_send(fd, "GET /empty.txt HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(web_read(fd, &pending).complete);
    close(fd);
    // Half a request line leaves no row; a client that leaves in the middle of a file leaves a
    // row with completed 0.
    fd = web_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_send(fd, "GET /hello"));
    // Gives the server time to read the partial line before the connection closes.
    clock_sleep_ms(200);
    close(fd);
    // (it reads nothing, so the server's sends stop once the socket buffers are full).
    fd = web_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_send(fd, "GET /huge.bin HTTP/1.1\r\n\r\n"));
    clock_sleep_ms(500);
    close(fd);
    // Leaves time for the broken transfer to be noticed before the program is told to end.
    clock_sleep_ms(500);

    ASSERT_TRUE(stop(h));
    // The checks below address these 16 columns by position, 0 to 15, so a new column belongs at
    // the end. The two client-chosen headers are fetched through hex() to compare their exact
    // bytes, unaffected by how sqlite3 prints control characters.
    const std::string columns =
        "ServerLog_HTTPRequest, ServerLog_HTTPMethod, ServerLog_HTTPVersion, ServerLog_Response, "
        "ServerLog_Completed, ServerLog_BindName, ServerLog_BindPort, ServerLog_BindProtocol, "
        "ServerLog_BindIP, ServerLog_RemoteIPAddr, ServerLog_VHost, hex(ServerLog_HTTPUserAgent), "
        "hex(ServerLog_HTTPReferer), ServerLog_Bytes, ServerLog_HTTPParsedExt, ServerLog_TS";
    auto rows = query(h, "SELECT " + columns + " FROM ServerLog ORDER BY rowid");
    // Two requests by curl, three on the kept connection, one without headers and one cut short
    // make seven. The check also keeps the loop inside `expected`, which has seven entries.
    ASSERT_EQ(rows.size(), 7u) << corehost_output(&h);
    struct Expected {
        std::string request;
        std::string response;
        std::string completed;
        std::string agent;
        std::string referer;
        std::string extension;
    };
    // In the order the requests were sent, matching ORDER BY rowid. A single blank is what the row
    // holds where there is no value: a header not sent, or no extension. The missing page also has
    // a blank extension although its path ends in .html.
    const Expected expected[] = {
        {"GET /hello.txt HTTP/1.1", "200", "1", agent_by_curl, referer_by_curl, "txt"},
        {"GET /missing.html HTTP/1.1", "404", "1", "curl/", " ", " "},
        {"GET /sub/a.txt HTTP/1.1", "200", "1", agent_raw, referer_raw, "txt"},
        {"GET /sub/b.html HTTP/1.1", "200", "1", agent_raw, referer_raw, "html"},
        {"GET /noext HTTP/1.1", "200", "1", agent_raw, referer_raw, " "},
        {"GET /empty.txt HTTP/1.0", "200", "1", " ", " ", "txt"},
        {"GET /huge.bin HTTP/1.1", "200", "0", " ", " ", "bin"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].request);
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(r[0], expected[i].request);
        EXPECT_EQ(r[1], "GET");
        // The version is the last 8 characters of the request line: "GET /noext HTTP/1.1" has 19,
        // so the text from position 11 is taken.
        EXPECT_EQ(r[2], expected[i].request.substr(expected[i].request.size() - 8));
        EXPECT_EQ(r[3], expected[i].response);
        EXPECT_EQ(r[4], expected[i].completed);
        EXPECT_EQ(r[5], "Web");
        EXPECT_EQ(r[6], std::to_string(port));
        EXPECT_EQ(r[7], "1");
        EXPECT_EQ(r[8], "127.0.0.1");
        EXPECT_EQ(r[9], "127.0.0.1");
        // The raw requests carry no Host header, so their rows name the binding's default virtual
        // host.
        EXPECT_EQ(r[10], "main.test");
        // curl's agent goes on with its version, which differs between machines. Only the first
        // five bytes are compared, which are ten hexadecimal digits: 6375726C2F.
        if (expected[i].agent == "curl/")
            EXPECT_EQ(r[11].substr(0, 10), hex("curl/"));
        else
            EXPECT_EQ(r[11], hex(expected[i].agent));
        EXPECT_EQ(r[12], hex(expected[i].referer));
        EXPECT_EQ(r[14], expected[i].extension);
        EXPECT_EQ(r[15].substr(0, 2), "20") << r[15];
    }
    // hello.txt has only 26 bytes, so a count of the body alone would not match curl's whole
    // output.
    EXPECT_EQ(rows[0][13], std::to_string(a.out.size())) << "bytes of header and body";
    EXPECT_LT(std::stoull(rows[6][13]), 64ull << 20) << "the download was cut short";

    // Status rows: the controller's (no port, protocol 0, no bytes) and the binding's, each
    // with its start, running and shut-down rows.
    auto controller = query(h, "SELECT DISTINCT ServerStatus_Status FROM ServerStatus WHERE "
                               "ServerStatus_BindName = 'Config_Controller' AND "
                               "ServerStatus_BindIP = '127.0.0.1' AND ServerStatus_BindPort = 0 "
                               "AND ServerStatus_BindProtocol = 0 AND ServerStatus_Bytes = 0 "
                               "ORDER BY 1");
    ASSERT_EQ(controller.size(), 3u) << corehost_output(&h);
    EXPECT_EQ(controller[0][0] + controller[1][0] + controller[2][0], "012");
    auto server = query(h, "SELECT ServerStatus_Status, ServerStatus_NumConfigs, "
                           "ServerStatus_Bytes FROM ServerStatus WHERE ServerStatus_BindName = "
                           "'Web' AND ServerStatus_BindPort = " + std::to_string(port) +
                           " AND ServerStatus_BindProtocol = 1 ORDER BY rowid");
    // At least three, as the number of running rows depends on how long the test took. Only the
    // first two and the last are checked.
    ASSERT_GE(server.size(), 3u);
    EXPECT_EQ(server.front()[0], "0");
    EXPECT_EQ(server[1][0], "1");
    EXPECT_EQ(server[1][1], "1");
    EXPECT_EQ(server.back()[0], "2");
    EXPECT_NE(server.back()[2], "0") << "the collected connections' bytes";
}

TEST(CoreLog, GenerationIsFreedWhenItsLastConnectionIsCollected)
{
    CoreHost h;
    ASSERT_NO_FATAL_FAILURE(make_database(h));
    write_site(h);
    uint16_t port = corehost_free_port();
    // Builds two configurations that differ only in the document root. StatusUpdate = 1 replaces
    // the 60 of config(), so status rows come often enough to catch the change in NumConfigs.
    // KeepAlive = 60 is there so the idle connection outlasts the waits below.
    auto text = [&](const std::string& root) {
        return config(h,
                      bind_section("Web", port, vhost_section("main.test", h.folder + root),
                                   "      DefaultVirtualHost = main.test\n      StatusUpdate = 1\n"),
                      log_base() + "  KeepAlive = 60\n");
    };
    ASSERT_TRUE(corehost_write_config(&h, text("/site")));
    ASSERT_TRUE(start(h));
    int kept = web_connect(port);
    ASSERT_GE(kept, 0);
    std::string pending;
    // The connection is used once before the change, which ties it to the first configuration, and
    // then stays open and idle.
    ASSERT_TRUE(web_send(kept, "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(web_read(kept, &pending).complete);

    ASSERT_TRUE(corehost_write_config(&h, text("/other")));
    const uint64_t deadline = clock_ms() + 25000;
    // Polls with new connections until one is served from other/. Reaching the deadline does not
    // fail here; a change that never came shows below as a missing 2.
    while (web_curl({web_url(port, "/")}).response.body != "<p>other index</p>\n" &&
           clock_ms() < deadline)
        clock_sleep_ms(250);
    // Two generations in use while the old connection lives; one once it is collected.
    clock_sleep_ms(4500);
    close(kept);
    clock_sleep_ms(4500);
    ASSERT_TRUE(stop(h));

    auto rows = query(h, "SELECT ServerStatus_NumConfigs FROM ServerStatus WHERE "
                         "ServerStatus_BindName = 'Web' AND ServerStatus_Status = 1 ORDER BY rowid");
    // Joins the one-digit counts in time order. With "1112222111" the first 2 is at position 3, a
    // 1 follows at position 7 and the last character is 1, so all three checks pass.
    std::string counts;
    for (const auto& r : rows)
        counts += r[0];
    size_t two = counts.find('2');
    ASSERT_NE(two, std::string::npos) << counts;
    EXPECT_NE(counts.find('1', two), std::string::npos) << counts;
    EXPECT_EQ(counts.back(), '1') << counts;
}

TEST(CoreLog, UnknownDataSourceIsReportedAndTheServerServes)
{
    CoreHost h;
    // Still needed although its data source is not used: it makes the driver manager look in this
    // test's files, where no_such_source is not defined.
    ASSERT_NO_FATAL_FAILURE(make_database(h));
    write_site(h);
    uint16_t port = corehost_free_port();
    ASSERT_TRUE(corehost_write_config(
        &h, config(h,
                   bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                                "      DefaultVirtualHost = main.test\n"),
                   "  LogDatabase = no_such_source\n")));
    ASSERT_TRUE(start(h));
    // EXPECT instead of ASSERT from here on, so a failed check still lets the test reach stop()
    // and end the program.
    EXPECT_TRUE(corehost_wait_output(&h, "(ConnectSQLDB) ", 5000)) << corehost_output(&h);
    EXPECT_EQ(web_curl({web_url(port, "/hello.txt")}).response.status, 200);
    EXPECT_TRUE(stop(h));
}

} // namespace
