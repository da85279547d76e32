// The ODBC layer against the real driver manager (unixODBC) and a file database through the
// SQLite ODBC driver. The ini files live in a temporary folder named by ODBCSYSINI and ODBCINI,
// so the system's own files are never read or touched.
#include "support/sql.h"

#include "common/error_stream.h"
#include "common/tempdir.h"
#include "platform/loader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

// The SQLite driver reads its settings through libodbcinst, which it loads for the purpose and
// whose ini cache is never freed. That is not ours to fix: the tests keep the library loaded
// (so leak reports can name it) and silence the reports that start in it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libodbcinst.so\n";
}

namespace {

std::string find_sqlite_driver()
{
    const char* candidates[] = {
        "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
        "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
        "/usr/lib/odbc/libsqlite3odbc.so",
        "/usr/lib64/libsqlite3odbc.so",
        "/usr/local/lib/libsqlite3odbc.so",
    };
    for (const char* c : candidates) {
        if (access(c, R_OK) == 0)
            return c;
    }
    return {};
}

using Errors = ErrorStream;

// One environment for the whole program: the driver manager reads its ini files once.
class SqlOdbc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        ASSERT_FALSE(dir->path.empty());
        const std::string& folder = dir->path;
        std::string driver = find_sqlite_driver();
        ASSERT_FALSE(driver.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
        ASSERT_TRUE(dir->write("odbcinst.ini", "[ZarnevoSQLite3]\nDescription=SQLite3 for the "
                                               "tests\nDriver=" + driver + "\n"));
        ASSERT_TRUE(dir->write("odbc.ini", "[zarnevo_test]\nDriver=ZarnevoSQLite3\nDatabase=" +
                                               folder + "/test.db\n"));
        ASSERT_NE(loader_open("libodbcinst.so.2"), nullptr) << loader_last_error();
        setenv("ODBCSYSINI", folder.c_str(), 1);
        setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
        Errors e;
        env = sql_startup(e.f);
        ASSERT_NE(env, nullptr) << e.take();
    }

    static void TearDownTestSuite()
    {
        if (env) {
            Errors e;
            EXPECT_EQ(sql_shutdown(e.f, env), 1) << e.take();
        }
        env = nullptr;
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(env, nullptr);
        db = sql_connect(env, err.f, "zarnevo_test", "", "");
        ASSERT_NE(db, nullptr) << err.take();
        ASSERT_EQ(err.take(), "");
        q = sql_query_new(err.f, db);
        ASSERT_NE(q, nullptr);
    }

    void TearDown() override
    {
        if (q) {
            EXPECT_EQ(sql_query_free(err.f, q), 1);
        }
        if (db) {
            EXPECT_EQ(sql_disconnect(err.f, db), 1);
        }
        EXPECT_EQ(err.take(), "");
    }

    // Runs one statement with optional parameters on a fresh statement handle.
    bool run(const std::string& text, SqlParams* params = nullptr)
    {
        sql_query_clear(err.f, q, 1);
        sql_query_set_text(err.f, q, text.data(), uint32_t(text.size()));
        sql_query_set_params(err.f, q, params);
        return sql_query_run(err.f, q) == 1;
    }

    std::string text_at(uint32_t row, int column)
    {
        const uint8_t* r = q->rows[row];
        int32_t length;
        memcpy(&length, r + q->offsets[column] + q->value_sizes[column], sizeof length);
        if (length < 0)
            return "<NULL>";
        if (q->long_flags[column]) {
            MemFile* m;
            memcpy(&m, r + q->offsets[column], sizeof m);
            EXPECT_EQ(uint32_t(length), m->size);
            return std::string(reinterpret_cast<char*>(m->buffer), m->size);
        }
        return std::string(reinterpret_cast<const char*>(r + q->offsets[column]), size_t(length));
    }

    static inline TempDir* dir = nullptr;
    static inline SqlEnvironment* env = nullptr;
    Errors err;
    SqlDatabase* db = nullptr;
    SqlQuery* q = nullptr;
};

const char kErrorType[] = "Error type:  SQL_ERROR - An internal ODBC function call failed, see "
                          "the diagnosis message below for details.\n";

TEST_F(SqlOdbc, UnknownDataSource)
{
    EXPECT_EQ(sql_connect(env, err.f, "no_such_source", "", ""), nullptr);
    EXPECT_EQ(err.take(), std::string("Error connecting to no_such_source.\n") + kErrorType +
                              "SQL Database Connection Error (Record #1)  [SQLSTATE: IM002 (0)]:\n"
                              "[unixODBC][Driver Manager]Data source name not found and no "
                              "default driver specified\n");
}

TEST_F(SqlOdbc, SyntaxErrorIsReported)
{
    EXPECT_FALSE(run("SELEC nothing"));
    std::string text = err.take();
    std::string head = std::string("Error executing SQL.\n") + kErrorType +
                       "SQL Statement Error (Record #1)  [SQLSTATE: ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
}

// Hostile texts go in as bound parameters through one prepared statement and come back byte
// for byte; the table they try to drop is still there.
TEST_F(SqlOdbc, BoundParametersRoundTrip)
{
    ASSERT_TRUE(run("CREATE TABLE hostile (id INTEGER, v VARCHAR(200), n INTEGER, ts TIMESTAMP)"))
        << err.take();
    const std::vector<std::string> texts = {
        "it's",
        "''",
        "back\\slash\\",
        "'); DROP TABLE hostile;--",
        "\"double\" and `back` quotes",
        "\x80\xff\xc3\xa9\xe2\x82\xac high bytes",
        "%s%n%x",
        "",
    };
    const std::string insert = "INSERT INTO hostile (id, v, n, ts) VALUES (?, ?, ?, ?)";
    sql_query_clear(err.f, q, 1);
    ASSERT_EQ(sql_query_set_text(err.f, q, insert.data(), uint32_t(insert.size())), 1);
    const uint64_t big = 4000000000u; // past the signed 32-bit range
    for (size_t i = 0; i < texts.size(); ++i) {
        SqlParams* p = sql_params_new();
        ASSERT_EQ(sql_params_add_unsigned(p, i), 1);
        ASSERT_EQ(sql_params_add_text(p, texts[i].data(), uint32_t(texts[i].size())), 1);
        ASSERT_EQ(sql_params_add_unsigned(p, big + i), 1);
        ASSERT_EQ(sql_params_add_timestamp(p, sql_timestamp_utc(951782400 + 3600 * int64_t(i))),
                  1);
        // The same prepared statement runs again with the new values.
        ASSERT_EQ(sql_query_clear(err.f, q, 0), 1);
        ASSERT_EQ(sql_query_set_params(err.f, q, p), 1);
        ASSERT_EQ(sql_query_run(err.f, q), 1) << err.take();
        EXPECT_EQ(q->has_columns, 0);
    }
    ASSERT_TRUE(run("SELECT id, v, CAST(n AS VARCHAR(20)), ts FROM hostile ORDER BY id"))
        << err.take();
    ASSERT_EQ(q->row_count, texts.size());
    for (uint32_t i = 0; i < q->row_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_at(i, 1), texts[i]);
        EXPECT_EQ(text_at(i, 2), std::to_string(big + i));
        SQL_TIMESTAMP_STRUCT ts;
        ASSERT_EQ(q->c_types[3], SQL_C_TYPE_TIMESTAMP);
        memcpy(&ts, q->rows[i] + q->offsets[3], sizeof ts);
        EXPECT_EQ(ts.year, 2000);
        EXPECT_EQ(ts.month, 2);
        EXPECT_EQ(ts.day, 29);
        EXPECT_EQ(ts.hour, i);
        EXPECT_EQ(ts.minute, 0);
        EXPECT_EQ(ts.second, 0);
    }
}

TEST_F(SqlOdbc, LongValueAndNullArriveWhole)
{
    ASSERT_TRUE(run("CREATE TABLE longs (id INTEGER, body TEXT)")) << err.take();
    std::string body(10000, 0);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('A' + i % 26);
    SqlParams* p = sql_params_new();
    sql_params_add_text(p, body.data(), uint32_t(body.size()));
    ASSERT_TRUE(run("INSERT INTO longs VALUES (1, ?)", p)) << err.take();
    ASSERT_TRUE(run("INSERT INTO longs VALUES (2, NULL)")) << err.take();
    ASSERT_TRUE(run("SELECT id, body FROM longs ORDER BY id")) << err.take();
    ASSERT_EQ(q->row_count, 2u);
    ASSERT_EQ(q->long_flags[1], 1);
    EXPECT_EQ(text_at(0, 1), body);
    MemFile* none;
    memcpy(&none, q->rows[1] + q->offsets[1], sizeof none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(text_at(1, 1), "<NULL>");
    // A statement that touches no row succeeds.
    ASSERT_TRUE(run("DELETE FROM longs WHERE id < 0")) << err.take();
    EXPECT_EQ(q->has_columns, 0);
}

} // namespace
