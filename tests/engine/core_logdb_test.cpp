// The log database as an administrator sets it up: scripts/logdb.sh makes the tables from the
// shipped schema and the ODBC data source in a user data source file (ODBCINI, here in the
// test's folder; ODBCSYSINI points at an empty folder so the system's files are never read),
// and the server core, given the three lines the script prints, writes its rows there: into a
// SQLite file through the SQLite ODBC driver, and into a real PostgreSQL server that the test
// starts itself, through psqlODBC.
#include "core_fixture.h"

#include "common/child.h"
#include "common/pgserver.h"
#include "common/tempdir.h"
#include "platform/clock.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace coretest;

namespace {

const std::string logdb_script = ZARNEVO_SOURCE_DIR "/scripts/logdb.sh";

// Runs scripts/logdb.sh with the data source file in the host's folder and `settings` added to
// the environment (PGPASSWORD is taken away unless given there).
ChildResult run_logdb(CoreHost& h, const std::vector<std::string>& args,
                      const std::vector<std::string>& settings = {})
{
    std::vector<std::string> argv = {"env", "-u", "PGPASSWORD", "ODBCINI=" + h.folder + "/odbc/odbc.ini",
                                     "ODBCSYSINI=" + h.folder + "/odbc"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back("bash");
    argv.push_back(logdb_script);
    argv.insert(argv.end(), args.begin(), args.end());
    return child_run(argv, {}, 120000);
}

// The "  LogDatabase = ..." lines the script printed, by key (values without the blank after
// " = "); a key printed twice counts as missing.
std::map<std::string, std::string> printed_settings(const std::string& out)
{
    std::map<std::string, std::string> found;
    std::map<std::string, int> count;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        for (const char* key : {"LogDatabase", "LogUsername", "LogPassword"}) {
            std::string head = std::string("  ") + key + " =";
            if (line.rfind(head, 0) != 0)
                continue;
            std::string value = line.substr(head.size());
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            found[key] = value;
            ++count[key];
        }
    }
    for (const auto& [key, n] : count)
        if (n != 1)
            found.erase(key);
    return found;
}

// Points the driver manager of this process at the host's data source file, before the core
// starts; the empty odbcinst.ini keeps the system's driver list out.
void use_data_sources(CoreHost& h)
{
    ASSERT_TRUE(corehost_write(&h, "odbc/odbcinst.ini", ""));
    setenv("ODBCSYSINI", (h.folder + "/odbc").c_str(), 1);
    setenv("ODBCINI", (h.folder + "/odbc/odbc.ini").c_str(), 1);
}

// Starts the core with the sample site on one binding "Web" and the printed settings, flushing
// every second.
void start_logging(CoreHost& h, const std::map<std::string, std::string>& s, uint16_t* port)
{
    write_site(h);
    *port = corehost_free_port();
    std::string log = "  LogDatabase = " + s.at("LogDatabase") + "\n  LogUsername = " +
                      s.at("LogUsername") + "\n  LogPassword = " + s.at("LogPassword") +
                      "\n  LogUpdate = 1\n";
    ASSERT_TRUE(corehost_write_config(
        &h, config(h,
                   bind_section("Web", *port, vhost_section("main.test", h.folder + "/site"),
                                "      DefaultVirtualHost = main.test\n"),
                   log)));
    ASSERT_TRUE(start(h));
}

// Texts a client chooses, sent raw on a socket: quotes, SQL, format directives, ODBC escapes,
// parameter markers, backslashes, control bytes, UTF-8 and bytes that are no UTF-8 at all.
const std::string hostile_agent =
    std::string("x'); DROP TABLE ServerLog; -- \\' \"q\" %s%n {ts '2001-01-01 00:00:00'} ? $1 "
                "\x01\x02\t\x7f\xc3\xbc\xe2\x9c\x93\xff\xfe'") + "\\";
const std::string hostile_referer = "''''\x1b[31m\\'\\\\x00 E'\\x41' $$ $q$ ;--" +
                                    std::string(3000, 'R');
// Longer than the User-Agent column of the shipped schema (2048).
const std::string overlong_agent = "long-" + std::string(3000, 'L');

struct Sent {
    std::string path;
    std::string agent;   // as sent; empty: no User-Agent header
    std::string referer; // as sent; empty: no Referer header
    int status;
    size_t bytes; // bytes of the answer, header included
};

// Sends the requests of the scenario, each on its own connection, and returns what was sent, in
// order.
std::vector<Sent> send_requests(uint16_t port, const std::string& marker)
{
    std::vector<Sent> sent = {
        {"/hello.txt", hostile_agent, hostile_referer, 200, 0},
        {"/missing.html", "plain agent", "", 404, 0},
        {"/sub/a.txt", overlong_agent, "", 200, 0},
        {"/sub/b.html", marker, "", 200, 0},
    };
    for (Sent& s : sent) {
        int fd = web_connect(port);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return {};
        std::string head = "GET " + s.path + " HTTP/1.1\r\nHost: main.test\r\n";
        if (!s.agent.empty())
            head += "User-Agent: " + s.agent + "\r\n";
        if (!s.referer.empty())
            head += "Referer: " + s.referer + "\r\n";
        EXPECT_TRUE(web_send(fd, head + "\r\n"));
        std::string pending;
        WebResponse r = web_read(fd, &pending);
        close(fd);
        EXPECT_TRUE(r.complete) << s.path;
        EXPECT_EQ(r.status, s.status) << s.path;
        // The bytes of the answer as sent: the header block with its empty line, then the body.
        s.bytes = r.head.size() + r.body.size();
    }
    return sent;
}

void expect_row(const std::vector<std::string>& row, const Sent& s, uint16_t port)
{
    SCOPED_TRACE(s.path);
    ASSERT_EQ(row.size(), 11u);
    EXPECT_EQ(row[0], "GET " + s.path + " HTTP/1.1");
    EXPECT_EQ(row[1], std::to_string(s.status));
    EXPECT_EQ(row[2], "1");
    EXPECT_EQ(row[3], "Web");
    EXPECT_EQ(row[4], std::to_string(port));
    EXPECT_EQ(row[5], "1");
    EXPECT_EQ(row[6], "127.0.0.1");
    EXPECT_EQ(row[7], "main.test");
    EXPECT_EQ(row[8], hex(s.agent.empty() ? " " : s.agent));
    EXPECT_EQ(row[9], hex(s.referer.empty() ? " " : s.referer));
    EXPECT_EQ(row[10], std::to_string(s.bytes));
}

// ---- logdb.sh ---------------------------------------------------------------------------

TEST(CoreLogDb, ScriptRefusesBadArgumentsAndPrintsNoPasswordItWasNotGiven)
{
    CoreHost h;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> settings;
        int exit_code;
        std::string says; // in the error output
    };
    const Case cases[] = {
        {{}, {}, 2, "scripts/logdb.sh sqlite"},
        {{"mysql"}, {}, 2, "scripts/logdb.sh postgres"},
        {{"sqlite", "--file"}, {}, 2, "scripts/logdb.sh sqlite"},
        {{"postgres", "--host", "127.0.0.1"}, {}, 2, "--database"},
        {{"sqlite", "--dsn", "bad]name", "--file", h.folder + "/x.db"}, {}, 1, "brackets"},
        {{"sqlite", "--dsn", "two words", "--file", h.folder + "/x.db"}, {}, 1, "letters"},
        {{"postgres", "--host", "127.0.0.1", "--port", "1x", "--database", "d", "--user", "u"},
         {}, 1, "number"},
        // Nothing listens on port 1: the error names the server and never the password.
        {{"postgres", "--host", "127.0.0.1", "--port", "1", "--database", "d", "--user", "u"},
         {"PGPASSWORD=never-shown"}, 1, "cannot connect to d on 127.0.0.1:1 as u"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        ChildResult r = run_logdb(h, c.args, c.settings);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("never-shown"), std::string::npos);
        EXPECT_EQ(tempdir_read_file(h.folder + "/odbc/odbc.ini"), "")
            << "no data source is written";
    }

    // The SQLite road is given no password: one in the environment is not printed.
    ChildResult r = run_logdb(h, {"sqlite", "--file", h.folder + "/x.db"},
                              {"PGPASSWORD=never-shown"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto s = printed_settings(r.out);
    EXPECT_EQ(s["LogDatabase"], "zarnevo_log");
    EXPECT_EQ(s["LogUsername"], "");
    EXPECT_EQ(s["LogPassword"], "");
    EXPECT_EQ(r.out.find("never-shown"), std::string::npos);
}

TEST(CoreLogDb, SqliteRoadMakesTablesAndDataSourceAndTakesEveryRow)
{
    CoreHost h;
    ASSERT_NO_FATAL_FAILURE(use_data_sources(h));
    // A data source file that holds other sources and an old one of the same name.
    ASSERT_TRUE(corehost_write(&h, "odbc/odbc.ini",
                               "[first]\nDriver = x\n\n[Zarnevo_Log]\nDriver = old\nDatabase = old\n"
                               "[last]\nDriver = y\n"));
    const std::string file = h.folder + "/db/log.db";
    for (int run = 0; run < 2; ++run) {
        ChildResult r = run_logdb(h, {"sqlite", "--file", file});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // The rows name clients: the new database file and the data source file are the user's alone.
    for (const std::string& made : {file, h.folder + "/odbc/odbc.ini"})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << made;
    std::string ini = tempdir_read_file(h.folder + "/odbc/odbc.ini");
    EXPECT_EQ(count_of(ini, "[zarnevo_log]"), 1u) << ini;
    EXPECT_EQ(ini.find("[Zarnevo_Log]"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("Driver = old"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[first]\nDriver = x\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[last]\nDriver = y\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Database = " + file + "\n"), std::string::npos) << ini;

    ChildResult r = run_logdb(h, {"sqlite", "--file", file});
    auto settings = printed_settings(r.out);
    ASSERT_EQ(settings.size(), 3u) << r.out;

    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(start_logging(h, settings, &port));
    std::vector<Sent> sent = send_requests(port, "sqlite-marker");
    ASSERT_EQ(sent.size(), 4u);
    ASSERT_TRUE(stop(h));

    ChildResult rows = child_run(
        {"sqlite3", "-batch", "-noheader", "-separator", "\x1f", "-newline", "\x1e", file,
         "SELECT ServerLog_HTTPRequest, ServerLog_Response, ServerLog_Completed, "
         "ServerLog_BindName, ServerLog_BindPort, ServerLog_BindProtocol, ServerLog_RemoteIPAddr, "
         "ServerLog_VHost, hex(ServerLog_HTTPUserAgent), hex(ServerLog_HTTPReferer), "
         "ServerLog_Bytes FROM ServerLog ORDER BY rowid"});
    ASSERT_EQ(rows.exit_code, 0) << rows.err;
    std::vector<std::vector<std::string>> table = sql_output_rows(rows.out);
    // SQLite does not check text sizes: the over-long User-Agent is kept whole.
    ASSERT_EQ(table.size(), sent.size()) << corehost_output(&h);
    for (size_t i = 0; i < sent.size(); ++i)
        expect_row(table[i], sent[i], port);
    EXPECT_EQ(corehost_output(&h).find("(SendSQLStatement)"), std::string::npos)
        << corehost_output(&h);
}

// ---- PostgreSQL -------------------------------------------------------------------------

// The data source "zarnevo_pg" for the database zarnevo_log on the test's server, made by the
// script with the password given and used by this process; the printed settings.
void make_postgres_source(CoreHost& h, PgServer& pg, std::map<std::string, std::string>* settings)
{
    ASSERT_NO_FATAL_FAILURE(use_data_sources(h));
    ChildResult r = run_logdb(h,
                              {"postgres", "--host", "127.0.0.1", "--port", std::to_string(pg.port),
                               "--database", "zarnevo_log", "--user", pg.user, "--dsn",
                               "zarnevo_pg"},
                              {pg_password_setting(&pg)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    *settings = printed_settings(r.out);
    ASSERT_EQ(settings->size(), 3u) << r.out;
}

// A PostgreSQL server of the test's own and the data source the script made on it, used by this
// process; the test is skipped where PostgreSQL is not installed. The core (in the host) ends
// before the server does.
class CoreLogDbPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pg_init(&pg)) {
            if (!pg.skip.empty())
                GTEST_SKIP() << pg.skip;
            FAIL() << pg.error;
        }
        ASSERT_TRUE(pg_start(&pg)) << pg.error;
        ASSERT_NO_FATAL_FAILURE(make_postgres_source(h, pg, &settings));
    }
    PgServer pg;
    CoreHost h;
    std::map<std::string, std::string> settings;
};

TEST_F(CoreLogDbPostgres, TakesRequestAndStatusRowsByteForByte)
{
    EXPECT_EQ(settings["LogDatabase"], "zarnevo_pg");
    EXPECT_EQ(settings["LogUsername"], pg.user);
    EXPECT_EQ(settings["LogPassword"], pg.password);
    std::string ini = tempdir_read_file(h.folder + "/odbc/odbc.ini");
    EXPECT_EQ(ini.find(pg.password), std::string::npos) << "the data source holds no password";
    EXPECT_NE(ini.find("Port = " + std::to_string(pg.port) + "\n"), std::string::npos) << ini;

    // The script made the database to keep every byte, and the shipped tables and indexes.
    EXPECT_EQ(pg_value(&pg, "zarnevo_log",
                            "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE "
                            "datname = 'zarnevo_log'"),
              "SQL_ASCII");
    EXPECT_EQ(pg_value(&pg, "zarnevo_log",
                           "SELECT count(*) FROM pg_indexes WHERE tablename IN ('serverlog', "
                           "'serverstatus')"),
              "9");
    // Applying it again changes nothing and keeps the rows.
    ASSERT_TRUE(pg_sql(&pg, "zarnevo_log",
                       "INSERT INTO ServerStatus VALUES (now(), 'h', 'i', 'b', 'n', 0, 0, 0, 0, 0, "
                       "0, 0, 9)").exit_code == 0);
    std::map<std::string, std::string> again;
    ASSERT_NO_FATAL_FAILURE(make_postgres_source(h, pg, &again));
    EXPECT_EQ(pg_value(&pg, "zarnevo_log", "SELECT count(*) FROM ServerStatus"), "1");
    ASSERT_EQ(pg_sql(&pg, "zarnevo_log", "DELETE FROM ServerStatus").exit_code, 0);

    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(start_logging(h, settings, &port));
    std::vector<Sent> sent = send_requests(port, "pg-marker");
    ASSERT_EQ(sent.size(), 4u);

    // The rows arrive while the server runs, within a few flushes.
    std::string select =
        "SELECT ServerLog_HTTPRequest, ServerLog_Response, ServerLog_Completed, "
        "ServerLog_BindName, ServerLog_BindPort, ServerLog_BindProtocol, ServerLog_RemoteIPAddr, "
        "ServerLog_VHost, upper(encode(convert_to(ServerLog_HTTPUserAgent, 'SQL_ASCII'), 'hex')), "
        "upper(encode(convert_to(ServerLog_HTTPReferer, 'SQL_ASCII'), 'hex')), ServerLog_Bytes FROM "
        "ServerLog ORDER BY ctid";
    std::vector<std::vector<std::string>> rows;
    const uint64_t deadline = clock_ms() + 30000;
    while ((rows = pg_rows(&pg, "zarnevo_log", select)).size() < 3 && clock_ms() < deadline)
        clock_sleep_ms(200);
    // The over-long User-Agent is refused by the database: that row is reported and dropped,
    // the rows around it arrive.
    ASSERT_EQ(rows.size(), 3u) << corehost_output(&h);
    expect_row(rows[0], sent[0], port);
    expect_row(rows[1], sent[1], port);
    expect_row(rows[2], sent[3], port);
    EXPECT_TRUE(corehost_wait_output(&h, "22001", 10000)) << corehost_output(&h);
    std::string out = corehost_output(&h);
    EXPECT_EQ(count_of(out, "(SendSQLStatement) "), 1u) << out;
    EXPECT_EQ(out.find("(ConnectSQLDB)"), std::string::npos) << out;

    // Time stamps are UTC.
    EXPECT_EQ(pg_value(&pg, "zarnevo_log",
                        "SELECT count(*) FROM ServerLog WHERE abs(extract(epoch FROM "
                        "ServerLog_TS - (now() AT TIME ZONE 'UTC'))) < 300"),
              "3");

    ASSERT_TRUE(stop(h));
    // Status rows: the controller's (no port, protocol 0, no bytes) and the binding's, each with
    // its start, running and shut-down rows.
    EXPECT_EQ(pg_value(&pg, "zarnevo_log",
                              "SELECT string_agg(DISTINCT ServerStatus_Status::text, '' ORDER BY "
                              "ServerStatus_Status::text) FROM ServerStatus WHERE "
                              "ServerStatus_BindName = 'Config_Controller' AND ServerStatus_BindIP "
                              "= '127.0.0.1' AND ServerStatus_BindPort = 0 AND "
                              "ServerStatus_BindProtocol = 0 AND ServerStatus_Bytes = 0"),
              "012");
    auto server = pg_rows(&pg, "zarnevo_log",
                          "SELECT ServerStatus_Status, ServerStatus_Bytes FROM ServerStatus WHERE "
                          "ServerStatus_BindName = 'Web' AND ServerStatus_BindPort = " +
                              std::to_string(port) + " AND ServerStatus_BindProtocol = 1 ORDER BY "
                              "ctid");
    ASSERT_GE(server.size(), 2u);
    EXPECT_EQ(server.front()[0], "0");
    EXPECT_EQ(server.back()[0], "2");
    size_t total = 0;
    for (const Sent& s : sent)
        total += s.bytes;
    EXPECT_EQ(server.back()[1], std::to_string(total)) << "the collected connection's bytes";
}

} // namespace

namespace {

// One request with a User-Agent of its own; true when it was answered 200.
bool request_with_agent(uint16_t port, const std::string& agent)
{
    return web_curl({"-A", agent, web_url(port, "/hello.txt")}).response.status == 200;
}

std::string count_agent(const PgServer& pg, const std::string& like)
{
    return pg_value(&pg, "zarnevo_log",
                    "SELECT count(*) FROM ServerLog WHERE ServerLog_HTTPUserAgent LIKE '" + like +
                        "'");
}

// Waits until the rows whose User-Agent is like `like` number `count`.
bool wait_agent_rows(const PgServer& pg, const std::string& like, const std::string& count)
{
    const uint64_t deadline = clock_ms() + 30000;
    while (count_agent(pg, like) != count) {
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(200);
    }
    return true;
}

TEST_F(CoreLogDbPostgres, DatabaseThatGoesAwayAndComesBackGetsRowsAgainWithoutARestart)
{
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(start_logging(h, settings, &port));

    ASSERT_TRUE(request_with_agent(port, "before-1"));
    ASSERT_TRUE(wait_agent_rows(pg, "before-%", "1")) << corehost_output(&h);

    // The database goes away: the server keeps serving, the rows that fail are reported, the
    // lost connection is dropped and a failed connect is reported once however many flushes
    // find the database still away.
    size_t mark = corehost_output(&h).size();
    ASSERT_TRUE(pg_stop(&pg));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(request_with_agent(port, "away-" + std::to_string(i))) << corehost_output(&h);
        clock_sleep_ms(700);
    }
    ASSERT_TRUE(corehost_wait_output(&h, "(ConnectSQLDB) ", 20000, mark)) << corehost_output(&h);
    ASSERT_TRUE(corehost_wait_output(&h, " log rows dropped: the log database zarnevo_pg is not "
                                         "connected.\n",
                                     20000, mark))
        << corehost_output(&h);
    clock_sleep_ms(3000); // three more flushes with the database away
    std::string away = corehost_output(&h).substr(mark);
    EXPECT_GE(count_of(away, "(SendSQLStatement) "), 1u) << away;
    EXPECT_EQ(count_of(away, "(ConnectSQLDB) "), 1u) << away;
    EXPECT_NE(away.find("Lost the connection to the log database zarnevo_pg"), std::string::npos)
        << away;

    // Back again on the same port: rows reach it at the next flushes, without a restart.
    mark = corehost_output(&h).size();
    ASSERT_TRUE(pg_start(&pg)) << pg.error;
    ASSERT_TRUE(request_with_agent(port, "after-1"));
    ASSERT_TRUE(wait_agent_rows(pg, "after-%", "1")) << corehost_output(&h);
    EXPECT_TRUE(corehost_wait_output(&h, "Connected to the log database zarnevo_pg.\n",
                                     10000, mark))
        << corehost_output(&h);
    ASSERT_TRUE(request_with_agent(port, "after-2"));
    ASSERT_TRUE(wait_agent_rows(pg, "after-%", "2")) << corehost_output(&h);
    EXPECT_EQ(count_agent(pg, "before-%"), "1");

    ASSERT_TRUE(stop(h));
    EXPECT_EQ(pg_value(&pg, "zarnevo_log",
                       "SELECT count(*) FROM ServerStatus WHERE ServerStatus_BindName = "
                       "'Config_Controller' AND ServerStatus_Status = 2"),
              "1");
}

TEST_F(CoreLogDbPostgres, DatabaseThatIsNotUpWhenTheServerStartsIsConnectedAtALaterFlush)
{
    ASSERT_TRUE(pg_stop(&pg));
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(start_logging(h, settings, &port));
    ASSERT_TRUE(corehost_wait_output(&h, "(ConnectSQLDB) ", 10000)) << corehost_output(&h);
    ASSERT_TRUE(request_with_agent(port, "early"));
    clock_sleep_ms(3000); // flushes that find the database away
    EXPECT_EQ(count_of(corehost_output(&h), "(ConnectSQLDB) "), 1u) << corehost_output(&h);

    ASSERT_TRUE(pg_start(&pg)) << pg.error;
    ASSERT_TRUE(corehost_wait_output(&h, "Connected to the log database zarnevo_pg.\n", 20000))
        << corehost_output(&h);
    ASSERT_TRUE(request_with_agent(port, "late"));
    ASSERT_TRUE(wait_agent_rows(pg, "late", "1")) << corehost_output(&h);
    ASSERT_TRUE(stop(h));
}

} // namespace
