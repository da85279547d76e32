// The ODBC layer against a scripted stand-in driver manager: start-up, connect, statements,
// fetch paths, diagnostics and their exact texts.
#include "support/sql_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include "common/error_stream.h"
#include "platform/loader.h"

namespace {

// The build passes ZARNEVO_TEST_BIN_DIR in as a string literal, so the path does not depend on the
// directory the tests are run from.
const std::string kFake = std::string(ZARNEVO_TEST_BIN_DIR) + "/fixtures/libzfakeodbc.so";
// This library exists but lacks a required function, so start-up gets past opening it and must
// fail while resolving names.
const std::string kPartial =
    std::string(ZARNEVO_TEST_BIN_DIR) + "/fixtures/libzfakeodbc_partial.so";

// Line printed after the heading of a failed operation when the call returned SQL_ERROR. Nearly
// all the expected texts below build on it, which is why ReturnCodeLines leaves that code out of
// its table.
const char kErrorType[] = "Error type:  SQL_ERROR - An internal ODBC function call failed, see "
                          "the diagnosis message below for details.\n";

// The scripting side of the stand-in driver manager.
struct FakeOdbc {
    // Drops scripted results, diagnostics, columns and call counts, but leaves live handles alone:
    // ConnectFailuresFreeEverything resets while an environment is open and still counts it
    // afterwards.
    void (*reset)();
    void (*release_all)();
    // Queues one return code for the named function. A code is used up by one call, so two calls
    // to script() set the results of the next two calls, after which the function behaves normally
    // again.
    void (*script)(const char*, int);
    // Number of calls to the named function since the last reset.
    int (*calls)(const char*);
    int (*live_handles)();
    // Adds a record for a handle type: SQLSTATE, native error and message. Reading does not
    // consume records, so the same ones are printed again by a later failure until reset() clears
    // them.
    void (*diag)(int, const char*, int, const char*);
    void (*max_column_name)(int);
    long (*login_timeout)();
    long (*version)();
    // Appends a result column; the arguments used here are the SQL type, the display size (third)
    // and the name (last).
    void (*column)(int, int, long, const char*);
    // Queues one SQLGetData reply: return code, indicator, bytes and their count. There is no
    // column argument, so replies must be queued in the exact order the columns and pieces will be
    // read.
    void (*data)(int, long, const void*, long);
    // Sets what a bound column receives on fetch. Columns count from 1 here, as in ODBC, while the
    // arrays in SqlQuery count from 0.
    void (*bound_value)(int, long, const void*, long);
};

// The cast takes its type from the field passed in, and nothing checks it against the exported
// function, so a changed signature in the library must be changed in FakeOdbc too. The pointer
// comes back by reference because ASSERT_NE needs a function returning void.
template <typename F>
void bind(void* module, const char* name, F& f)
{
    f = reinterpret_cast<F>(loader_symbol(module, name));
    ASSERT_NE(f, nullptr) << name;
}

// Error text collector: a fresh stream per check.
using Errors = ErrorStream;

// The fixture opens the same library path that it hands to sql_startup_library. Both therefore
// reach one loaded copy, and what a test scripts through fake is what the ODBC layer sees.
class SqlFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        void* module = loader_open(kFake.c_str());
        ASSERT_NE(module, nullptr) << loader_last_error();
        bind(module, "fake_odbc_reset", fake.reset);
        bind(module, "fake_odbc_release_all", fake.release_all);
        bind(module, "fake_odbc_script", fake.script);
        bind(module, "fake_odbc_calls", fake.calls);
        bind(module, "fake_odbc_live_handles", fake.live_handles);
        bind(module, "fake_odbc_diag", fake.diag);
        bind(module, "fake_odbc_max_column_name", fake.max_column_name);
        bind(module, "fake_odbc_login_timeout", fake.login_timeout);
        bind(module, "fake_odbc_version", fake.version);
        bind(module, "fake_odbc_column", fake.column);
        bind(module, "fake_odbc_data", fake.data);
        bind(module, "fake_odbc_bound_value", fake.bound_value);
        fake.reset();
        // Taken after the reset and used as the zero point for leak checks, so the tests compare
        // differences instead of assuming that no handle exists.
        baseline = fake.live_handles();
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp stopped at a fatal failure, for example when
        // the library did not open. The pointer is then still null from the fake{} initialiser.
        // Otherwise this releases handles that a test left behind on purpose.
        if (fake.release_all)
            fake.release_all();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a caller gets
    // a null pointer after a failure.
    SqlEnvironment* start()
    {
        SqlEnvironment* env = sql_startup_library(err.f, kFake.c_str());
        EXPECT_NE(env, nullptr) << err.take();
        return env;
    }

    // For connections that must succeed without a word. A test that expects a warning calls
    // sql_connect itself, since the check for empty text here would fail.
    SqlDatabase* connect(SqlEnvironment* env)
    {
        SqlDatabase* db = sql_connect(env, err.f, "logs", "me", "secret");
        EXPECT_NE(db, nullptr);
        EXPECT_EQ(err.take(), "");
        return db;
    }

    // Releases in ODBC's order, statement before connection before environment, because a parent
    // handle cannot be freed while its children exist. Pass null for a query or database already
    // released. The last check catches a leaked handle, so tests that leave one deliberately must
    // shut down by hand.
    void finish(SqlEnvironment* env, SqlDatabase* db, SqlQuery* q)
    {
        if (q) {
            EXPECT_EQ(sql_query_free(err.f, q), 1);
        }
        if (db) {
            EXPECT_EQ(sql_disconnect(err.f, db), 1);
        }
        EXPECT_EQ(sql_shutdown(err.f, env), 1);
        EXPECT_EQ(err.take(), "");
        EXPECT_EQ(fake.live_handles(), baseline);
    }

    FakeOdbc fake{};
    // take() hands over the collected text and leaves the stream empty, so each check sees just
    // what was written since the one before.
    Errors err;
    int baseline = 0;
};

TEST_F(SqlFake, StartupLoadFailures)
{
    EXPECT_EQ(sql_startup_library(err.f, "/nonexistent/libnothing.so"), nullptr);
    // Unlike the other failure texts, this one has no line break at the end.
    EXPECT_EQ(err.take(), "Error loading /nonexistent/libnothing.so into memory.");
    // The eighteenth function is as required as the others.
    EXPECT_EQ(sql_startup_library(err.f, kPartial.c_str()), nullptr);
    EXPECT_EQ(err.take(), "Error loading " + kPartial + " into memory.");
    // Without an error stream the failure is silent.
    EXPECT_EQ(sql_startup_library(nullptr, kPartial.c_str()), nullptr);
}

TEST_F(SqlFake, StartupEnvironmentFailures)
{
    // The first allocation during start-up is the environment handle, so this fails before there
    // is anything to free.
    fake.script("SQLAllocHandle", SQL_ERROR);
    EXPECT_EQ(sql_startup_library(err.f, kFake.c_str()), nullptr);
    EXPECT_EQ(err.take(), "Error initializing SQL.\n");

    // Here the handle has already been allocated when the call fails, which makes the live count
    // below a real check of the clean-up.
    fake.script("SQLSetEnvAttr", SQL_ERROR);
    EXPECT_EQ(sql_startup_library(err.f, kFake.c_str()), nullptr);
    EXPECT_EQ(err.take(), "Error initializing SQL.\n");
    EXPECT_EQ(fake.live_handles(), baseline); // the environment handle was freed

    // No reset is needed first: the scripted failure was used up by the start-up above.
    SqlEnvironment* env = start();
    EXPECT_EQ(fake.version(), SQL_OV_ODBC3);
    finish(env, nullptr, nullptr);
}

TEST_F(SqlFake, ShutdownFailureKeepsTheEnvironment)
{
    // A null environment is refused without any text, unlike a null database or query, which print
    // an error.
    EXPECT_EQ(sql_shutdown(err.f, nullptr), 0);
    EXPECT_EQ(err.take(), "");
    SqlEnvironment* env = start();
    fake.script("SQLFreeHandle", SQL_ERROR);
    fake.diag(SQL_HANDLE_ENV, "HY010", 7, "Function sequence error");
    EXPECT_EQ(sql_shutdown(err.f, env), 0);
    EXPECT_EQ(err.take(), std::string("Error shutting down SQL.\n") + kErrorType +
                              "SQL Environment Error (Record #1)  [SQLSTATE: HY010 (7)]:\n"
                              "Function sequence error\n");
    // Clears the diagnostic record; the failed free was already used up. The same env pointer is
    // then shut down again, so a failed shutdown must leave the structure valid.
    fake.reset();
    finish(env, nullptr, nullptr);
}

TEST_F(SqlFake, ConnectSuccess)
{
    SqlEnvironment* env = start();
    EXPECT_EQ(sql_connect(nullptr, err.f, "logs", "", ""), nullptr);
    EXPECT_EQ(err.take(), "");
    // Has to be set before connecting, because sql_connect asks for the limit and stores it in the
    // database record.
    fake.max_column_name(64);
    SqlDatabase* db = connect(env);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->open, 1);
    EXPECT_STREQ(db->source, "logs");
    EXPECT_STREQ(db->user, "me");
    EXPECT_EQ(db->max_column_name, 64);
    // The time limit is the connection layer's own setting, in seconds as ODBC defines it; no test
    // passes it in.
    EXPECT_EQ(fake.login_timeout(), 5);
    finish(env, db, nullptr);
}

// Each table row: which call fails, and whether freeing the connection handle fails as well.
TEST_F(SqlFake, ConnectFailuresFreeEverything)
{
    struct Case {
        const char* failing;
        bool free_fails;
    };
    // The failing calls come after the connection handle exists, so in each row there is a handle
    // to free. The last row makes that free fail too.
    const Case cases[] = {
        {"SQLSetConnectAttr", false},
        {"SQLConnect", false},
        {"SQLConnect", true},
    };
    SqlEnvironment* env = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // Without this the two records of the previous row would stay and be printed along with
        // the new ones. The environment shared by the rows survives it.
        fake.reset();
        fake.script(c.failing, SQL_ERROR);
        if (c.free_fails)
            fake.script("SQLFreeHandle", SQL_ERROR);
        fake.diag(SQL_HANDLE_DBC, "08001", 0, "Unable to reach the server");
        fake.diag(SQL_HANDLE_DBC, "01000", 42, "Second record");
        EXPECT_EQ(sql_connect(env, err.f, "logs", "me", "secret"), nullptr);
        std::string records = "SQL Database Connection Error (Record #1)  [SQLSTATE: 08001 (0)]:\n"
                              "Unable to reach the server\n"
                              "SQL Database Connection Error (Record #2)  [SQLSTATE: 01000 (42)]:\n"
                              "Second record\n";
        std::string expected = std::string("Error connecting to logs.\n") + kErrorType + records;
        // The failed free reads the diagnostics again, so both records appear a second time under
        // the disconnect heading.
        if (c.free_fails)
            expected += std::string("Error disconnecting from logs.\n") + kErrorType + records;
        EXPECT_EQ(err.take(), expected);
        if (!c.free_fails) {
            EXPECT_EQ(fake.live_handles(), baseline + 1); // only the environment remains
        }
    }
    fake.reset();
    // finish() would fail here, as the last row leaves one connection handle above the baseline;
    // TearDown releases it.
    EXPECT_EQ(sql_shutdown(err.f, env), 1);
}

TEST_F(SqlFake, ConnectionHandleNotMadeReportsTheEnvironment)
{
    SqlEnvironment* env = start();
    // Must follow start(), which allocates through the same function and would use up the failure.
    // With no connection handle to ask, the diagnostics have to come from the environment.
    fake.script("SQLAllocHandle", SQL_ERROR);
    fake.diag(SQL_HANDLE_ENV, "HY001", 0, "Memory allocation error");
    EXPECT_EQ(sql_connect(env, err.f, "logs", "me", "secret"), nullptr);
    EXPECT_EQ(err.take(), std::string("Error connecting to logs.\n") + kErrorType +
                              "SQL Environment Error (Record #1)  [SQLSTATE: HY001 (0)]:\n"
                              "Memory allocation error\n");
    fake.reset();
    finish(env, nullptr, nullptr);
}

TEST_F(SqlFake, ConnectWithoutColumnNameLengthWarns)
{
    SqlEnvironment* env = start();
    fake.script("SQLGetInfo", SQL_ERROR);
    fake.diag(SQL_HANDLE_DBC, "HY096", 0, "Information type out of range");
    // The missing limit is a warning and not a failure: the connection stays open, and 256 is used
    // in place of the driver's answer.
    SqlDatabase* db = sql_connect(env, err.f, "logs", "me", "secret");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->open, 1);
    EXPECT_EQ(db->max_column_name, 256);
    EXPECT_EQ(err.take(), std::string("Error obtaining the maximum size for column names.\n") +
                              kErrorType +
                              "SQL Database Connection Error (Record #1)  [SQLSTATE: HY096 (0)]:\n"
                              "Information type out of range\n"
                              "\n"
                              "Assuming maximum size is 256 bytes.\n");
    fake.reset();
    finish(env, db, nullptr);
}

TEST_F(SqlFake, DisconnectFailuresKeepTheRecord)
{
    SqlEnvironment* env = start();
    EXPECT_EQ(sql_disconnect(err.f, nullptr), 0);
    EXPECT_EQ(err.take(), "Error:  Invalid database structure.\n");

    SqlDatabase* db = connect(env);
    // No record is scripted in this test, so the text ends after the error type line. The database
    // stays open and can be disconnected again.
    fake.script("SQLDisconnect", SQL_ERROR);
    EXPECT_EQ(sql_disconnect(err.f, db), 0);
    EXPECT_EQ(err.take(), std::string("Error disconnecting from logs.\n") + kErrorType);
    EXPECT_EQ(db->open, 1);

    // Disconnected, but the handle stays: a second call frees the record anyway.
    fake.script("SQLFreeHandle", SQL_ERROR);
    // This time SQLDisconnect succeeds and freeing the handle fails, which leaves the record
    // allocated but marked closed. Such a record no longer accepts new queries.
    EXPECT_EQ(sql_disconnect(err.f, db), 0);
    EXPECT_EQ(err.take(), std::string("Error disconnecting from logs.\n") + kErrorType);
    EXPECT_EQ(db->open, 0);
    EXPECT_EQ(sql_query_new(err.f, db), nullptr);
    EXPECT_EQ(err.take(), "Error:  Datasource is not open.\n");
    // The record is gone after this call, so finish() gets null for the database; its handle count
    // shows that the connection handle was released as well.
    EXPECT_EQ(sql_disconnect(err.f, db), 1);
    EXPECT_EQ(err.take(), "Datasource not open.  Freeing structure anyway.\n");
    finish(env, nullptr, nullptr);
}

TEST_F(SqlFake, DiagnosticMessagesAreCutTo511Bytes)
{
    SqlEnvironment* env = start();
    // Longer than the message limit: of 600 bytes the first 511 are kept, which with a terminator
    // makes 512, and the line break is still added after the cut. The native error is negative to
    // show that its sign is printed.
    std::string longer(600, 'm');
    fake.script("SQLConnect", SQL_ERROR);
    fake.diag(SQL_HANDLE_DBC, "HY000", -5, longer.c_str());
    EXPECT_EQ(sql_connect(env, err.f, "logs", "", ""), nullptr);
    EXPECT_EQ(err.take(), std::string("Error connecting to logs.\n") + kErrorType +
                              "SQL Database Connection Error (Record #1)  [SQLSTATE: HY000 (-5)]:\n" +
                              std::string(511, 'm') + "\n");
    fake.reset();
    finish(env, nullptr, nullptr);
}

TEST_F(SqlFake, QueryGuards)
{
    EXPECT_EQ(sql_query_new(err.f, nullptr), nullptr);
    EXPECT_EQ(err.take(), "Error:  Invalid database structure.\n");
    const char invalid[] = "Error:  Invalid SQL Query structure.\n";
    EXPECT_EQ(sql_query_set_text(err.f, nullptr, "x", 1), 0);
    EXPECT_EQ(err.take(), invalid);
    EXPECT_EQ(sql_query_run(err.f, nullptr), 0);
    EXPECT_EQ(err.take(), invalid);
    EXPECT_EQ(sql_query_clear(err.f, nullptr, 1), 0);
    EXPECT_EQ(err.take(), invalid);
    EXPECT_EQ(sql_query_free(err.f, nullptr), 0);
    EXPECT_EQ(err.take(), invalid);
    EXPECT_EQ(sql_query_set_params(err.f, nullptr, nullptr), 0);
    EXPECT_EQ(err.take(), invalid);

    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_NE(q, nullptr);
    // A new query has no text, so run refuses it and reports that without an error type line, as
    // no ODBC call failed.
    EXPECT_EQ(sql_query_run(err.f, q), 0);
    EXPECT_EQ(err.take(), "SQL query hasn't been built.\n");
    finish(env, db, q);
}

TEST_F(SqlFake, StatementHandleFailures)
{
    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "INSERT", 6), 1);

    // Scripted after connecting, so that the next allocation is the statement handle made by
    // sql_query_run.
    fake.script("SQLAllocHandle", SQL_ERROR);
    fake.diag(SQL_HANDLE_DBC, "HY013", 0, "Memory management error");
    // One failure gives two reports: creating the statement, with the connection's records, and
    // then executing, with no records because there is no statement to read them from.
    EXPECT_EQ(sql_query_run(err.f, q), 0);
    EXPECT_EQ(err.take(), std::string("Error creating statement.\n") + kErrorType +
                              "SQL Database Connection Error (Record #1)  [SQLSTATE: HY013 (0)]:\n"
                              "Memory management error\n" +
                              "Error executing SQL.\n" + kErrorType);
    EXPECT_EQ(q->statement, nullptr);
    EXPECT_EQ(q->sent, 0);

    fake.reset();
    ASSERT_EQ(sql_query_run(err.f, q), 1);
    fake.script("SQLFreeHandle", SQL_ERROR);
    fake.diag(SQL_HANDLE_STMT, "HY010", 0, "Function sequence error");
    // The query lets go of its statement even though freeing it failed. It is back to the unsent
    // state, and the later sql_query_free returns 1 without trying that handle again.
    EXPECT_EQ(sql_query_clear(err.f, q, 1), 0);
    EXPECT_EQ(err.take(), std::string("Error ending statement.\n") + kErrorType +
                              "SQL Statement Error (Record #1)  [SQLSTATE: HY010 (0)]:\n"
                              "Function sequence error\n");
    EXPECT_EQ(q->statement, nullptr);
    EXPECT_EQ(q->sent, 0);
    fake.reset();
    EXPECT_EQ(sql_query_free(err.f, q), 1);
    // Shut down by hand, because the lost statement handle keeps the count one above the baseline
    // that finish() expects.
    EXPECT_EQ(sql_disconnect(err.f, db), 1);
    EXPECT_EQ(sql_shutdown(err.f, env), 1);
    EXPECT_EQ(fake.live_handles(), baseline + 1); // the statement whose free failed
}

TEST_F(SqlFake, RunPreparesOnceAndTakesNoDataAsSuccess)
{
    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "DELETE FROM x WHERE 0", 21), 1);

    // SQLExecute returns SQL_NO_DATA when a searched update or delete matches no rows, which is a
    // normal outcome for the caller.
    fake.script("SQLExecute", SQL_NO_DATA);
    EXPECT_EQ(sql_query_run(err.f, q), 1);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(q->sent, 1);
    EXPECT_EQ(q->has_columns, 0);
    // Text and parameters are locked once a query has been sent.
    EXPECT_EQ(sql_query_set_text(err.f, q, "x", 1), 0);
    EXPECT_EQ(err.take(), "Error:  SQL query has already been sent.\n");
    EXPECT_EQ(sql_query_set_params(err.f, q, nullptr), 0);
    EXPECT_EQ(err.take(), "Error:  SQL query has already been sent.\n");

    // A second run without clearing executes the prepared statement again.
    EXPECT_EQ(sql_query_run(err.f, q), 1);
    EXPECT_EQ(fake.calls("SQLPrepare"), 1);
    EXPECT_EQ(fake.calls("SQLExecute"), 2);
    // Equality is allowed, since a fast run can start and end on the same clock value.
    EXPECT_GE(q->end_clock, q->start_clock);
    finish(env, db, q);
}

TEST_F(SqlFake, FailedPrepareIsPreparedAgain)
{
    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "INSERT", 6), 1);
    fake.script("SQLPrepare", SQL_ERROR);
    fake.diag(SQL_HANDLE_STMT, "42000", 1, "near \"INSERT\": syntax error");
    EXPECT_EQ(sql_query_run(err.f, q), 0);
    EXPECT_EQ(err.take(), std::string("Error executing SQL.\n") + kErrorType +
                              "SQL Statement Error (Record #1)  [SQLSTATE: 42000 (1)]:\n"
                              "near \"INSERT\": syntax error\n");
    // The query must not count as sent or prepared after this, or the next run would execute a
    // statement that has no text.
    EXPECT_EQ(q->sent, 0);
    EXPECT_EQ(sql_query_run(err.f, q), 1);
    EXPECT_EQ(fake.calls("SQLPrepare"), 2);
    // One and not two, because the first run stopped at the failed prepare.
    EXPECT_EQ(fake.calls("SQLExecute"), 1);
    finish(env, db, q);
}

TEST_F(SqlFake, ParameterBindFailure)
{
    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "INSERT ?", 8), 1);
    SqlParams* p = sql_params_new();
    ASSERT_EQ(sql_params_add_text(p, "a", 1), 1);
    ASSERT_EQ(sql_params_add_unsigned(p, 7), 1);
    ASSERT_EQ(sql_query_set_params(err.f, q, p), 1);
    // The first parameter binds and the second fails, which tests stopping halfway. The next run
    // starts again from the first parameter, so the calls add up to 2 + 2 = 4.
    fake.script("SQLBindParameter", SQL_SUCCESS);
    fake.script("SQLBindParameter", SQL_ERROR);
    EXPECT_EQ(sql_query_run(err.f, q), 0);
    EXPECT_EQ(err.take(), std::string("Error binding parameters.\n") + kErrorType);
    EXPECT_EQ(fake.calls("SQLExecute"), 0);
    EXPECT_EQ(sql_query_run(err.f, q), 1);
    EXPECT_EQ(fake.calls("SQLBindParameter"), 4);
    finish(env, db, q);
}

// Value sizes and offsets of the row layout, one column per kind.
TEST_F(SqlFake, RowLayout)
{
    // The first two fields are what the driver reports; the rest is the layout expected from them.
    // size is the value area alone, without the 4-byte indicator behind it.
    struct Col {
        int type;
        long display;
        int16_t c_type;
        int32_t size;
        bool is_long;
    };
    // Sizes are the larger of the display size and the C type, rounded up to a multiple of 4.
    // Character types add their terminator first: 8 + 1 = 9 gives 12, and 5 wide characters take 5
    // * 2 + 2 = 12. A double of display size 24 stays at 24. Long columns take 8 bytes for a
    // MemFile pointer, whatever their display size.
    const Col cols[] = {
        {SQL_VARCHAR, 8, SQL_C_CHAR, 12, false},       // 8 characters and the terminator
        {SQL_VARCHAR, 9, SQL_C_CHAR, 12, false},
        {SQL_VARCHAR, 11, SQL_C_CHAR, 12, false},
        {SQL_INTEGER, 11, SQL_C_SLONG, 12, false},
        {SQL_DOUBLE, 24, SQL_C_DOUBLE, 24, false},
        {SQL_FLOAT, 24, SQL_C_DOUBLE, 24, false},
        {SQL_BIT, 1, SQL_C_BIT, 4, false},
        {SQL_BIGINT, 3, SQL_C_SBIGINT, 8, false},       // at least the C type's size
        {SQL_NUMERIC, 5, SQL_C_NUMERIC, 20, false},     // the 19-byte structure
        {SQL_WVARCHAR, 5, SQL_C_WCHAR, 12, false},      // 2 bytes a character and 2 more
        {SQL_TYPE_TIMESTAMP, 0, SQL_C_TYPE_TIMESTAMP, 16, false},
        {SQL_LONGVARCHAR, 0, SQL_C_CHAR, 8, true},
        {SQL_VARCHAR, 2147483647, SQL_C_CHAR, 8, true}, // too wide to bind
        {SQL_INTEGER, 10, SQL_C_SLONG, 12, false},      // after a long column: SQLGetData
    };
    const int n = int(sizeof cols / sizeof cols[0]);
    for (int i = 0; i < n; ++i)
        fake.column(cols[i].type, 0, cols[i].display, ("c" + std::to_string(i)).c_str());

    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "SELECT", 6), 1);
    ASSERT_EQ(sql_query_run(err.f, q), 1) << err.take();
    ASSERT_EQ(q->has_columns, 1);
    ASSERT_EQ(q->column_count, n);
    // Zero-based index of the SQL_LONGVARCHAR row. Columns before it are bound, hence the 11
    // SQLBindCol calls below; from it on, columns are read with SQLGetData, which many drivers
    // allow only after the last bound column.
    EXPECT_EQ(q->first_long, 11);
    int32_t offset = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q->c_types[i], cols[i].c_type);
        EXPECT_EQ(q->value_sizes[i], cols[i].size);
        EXPECT_EQ(q->offsets[i], offset);
        EXPECT_EQ(q->long_flags[i], cols[i].is_long ? 1 : 0);
        EXPECT_EQ(q->column_names[i], "c" + std::to_string(i));
        // The 4 bytes are the column's indicator. The first columns start at 0, 16, 32 and 48, and
        // the 14 columns together take 240 bytes.
        offset += cols[i].size + 4;
    }
    EXPECT_EQ(q->row_size, offset);
    EXPECT_EQ(q->row_count, 0u);
    EXPECT_EQ(fake.calls("SQLBindCol"), 11);
    finish(env, db, q);
}

// The indicator sits directly behind the value area: for a first column of size 12, at byte 12 of
// the row. It holds the value's length in bytes, or -1 for NULL.
int32_t indicator_of(const SqlQuery* q, const uint8_t* row, int column)
{
    int32_t v;
    memcpy(&v, row + q->offsets[column] + q->value_sizes[column], sizeof v);
    return v;
}

// A long column stores a pointer to its MemFile in the row, null for a NULL value. Offsets are
// multiples of 4 and not of 8 (28 for the wide column below), so the pointer is copied out instead
// of being read in place.
MemFile* memfile_of(const SqlQuery* q, const uint8_t* row, int column)
{
    MemFile* m;
    memcpy(&m, row + q->offsets[column], sizeof m);
    return m;
}

// Long values in pieces: a character value with a known length, a wide one of unknown length,
// a binary one, and a NULL.
TEST_F(SqlFake, LongValuesArriveWhole)
{
    fake.column(SQL_VARCHAR, 0, 8, "short");
    fake.column(SQL_LONGVARCHAR, 0, 0, "text");
    fake.column(SQL_WLONGVARCHAR, 0, 0, "wide");
    fake.column(SQL_LONGVARBINARY, 0, 0, "blob");
    fake.column(SQL_LONGVARCHAR, 0, 0, "none");
    // One row; the fetch after it is unscripted and ends the result.
    fake.script("SQLFetch", SQL_SUCCESS);
    // A bound value longer than its area: the indicator is clamped to the bytes held.
    fake.bound_value(1, 20, "abcdefghijk\0", 12);

    // A repeating alphabet makes pieces that are lost, repeated or joined in the wrong order show
    // up in the comparison, which a single repeated letter would not.
    std::string text(10000, 0);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 26);
    // SQL_C_CHAR pieces of 4096 bytes and a terminator.
    fake.data(SQL_SUCCESS_WITH_INFO, 10000, (text.substr(0, 4096) + '\0').data(), 4097);
    fake.data(SQL_SUCCESS_WITH_INFO, 5904, (text.substr(4096, 4096) + '\0').data(), 4097);
    fake.data(SQL_SUCCESS, 1808, (text.substr(8192) + '\0').data(), 1809);
    // Answers the read after the last piece, which is how the end of the value is seen. Leaving it
    // out would hand the next column's first reply to this one.
    fake.data(SQL_NO_DATA, 0, "", 0);
    // SQL_C_WCHAR of unknown total: 4094 bytes fill a piece, then 6 bytes end it.
    std::string wide(4100, 'w');
    // With SQL_NO_TOTAL the indicator says nothing about length, so the piece's size must come
    // from the buffer: 4096 bytes less a 2-byte terminator is 4094.
    fake.data(SQL_SUCCESS_WITH_INFO, SQL_NO_TOTAL, (wide.substr(0, 4094) + '\0' + '\0').data(),
              4096);
    fake.data(SQL_SUCCESS, 6, (wide.substr(4094) + '\0' + '\0').data(), 8);
    fake.data(SQL_NO_DATA, 0, "", 0);
    // SQL_C_BINARY: 4096 bytes a piece, no terminator.
    std::string blob(5000, '\x80');
    // Offers the whole value, but 4096 bytes go into the first piece, leaving 5000 - 4096 = 904
    // for the second.
    fake.data(SQL_SUCCESS_WITH_INFO, 5000, blob.data(), 5000);
    fake.data(SQL_SUCCESS, 904, blob.data(), 904);
    fake.data(SQL_NO_DATA, 0, "", 0);
    // A NULL is complete after one reply, so no SQL_NO_DATA follows.
    fake.data(SQL_SUCCESS, SQL_NULL_DATA, "", 0);

    SqlEnvironment* env = start();
    SqlDatabase* db = connect(env);
    SqlQuery* q = sql_query_new(err.f, db);
    ASSERT_EQ(sql_query_set_text(err.f, q, "SELECT", 6), 1);
    ASSERT_EQ(sql_query_run(err.f, q), 1) << err.take();
    ASSERT_EQ(q->row_count, 1u);
    const uint8_t* row = q->rows[0];
    // The driver claims 20 bytes, but the 12-byte area holds 11 characters and a terminator. A
    // reader trusting 20 would run past the value.
    EXPECT_EQ(indicator_of(q, row, 0), 11);

    MemFile* m = memfile_of(q, row, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->buffer), m->size), text);
    EXPECT_EQ(indicator_of(q, row, 1), 10000);

    m = memfile_of(q, row, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->buffer), m->size), wide);

    m = memfile_of(q, row, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 5000u);
    EXPECT_EQ(indicator_of(q, row, 3), 5000);

    EXPECT_EQ(memfile_of(q, row, 4), nullptr);
    EXPECT_EQ(indicator_of(q, row, 4), -1);
    // The cursor is closed by the run itself once the rows have been read, before the query is
    // cleared.
    EXPECT_EQ(fake.calls("SQLCloseCursor"), 1);
    finish(env, db, q);
}

// A fetch that fails closes the cursor, keeps the rows read before and frees the partial row.
TEST_F(SqlFake, FetchFailuresCloseTheCursor)
{
    struct Case {
        const char* name;
        bool fetch_fails; // else the long column's second piece fails
    };
    const Case cases[] = {{"fetch", true}, {"piece", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        fake.column(SQL_INTEGER, 0, 11, "n");
        fake.column(SQL_LONGVARCHAR, 0, 0, "text");
        // Lets the first row arrive complete, with "one" as its long value, so there is a good row
        // to keep when the second fails.
        fake.script("SQLFetch", SQL_SUCCESS);
        fake.data(SQL_SUCCESS, 3, "one", 4);
        fake.data(SQL_NO_DATA, 0, "", 0);
        // In the "fetch" case the second row never starts and the two replies below go unused. In
        // the "piece" case the row is fetched, the first piece of 9000 bytes arrives and the next
        // read fails, with a partly filled MemFile to free.
        fake.script("SQLFetch", c.fetch_fails ? SQL_ERROR : SQL_SUCCESS);
        fake.data(SQL_SUCCESS_WITH_INFO, 9000, std::string(4097, 'x').data(), 4097);
        fake.data(SQL_ERROR, 0, "", 0);
        fake.diag(SQL_HANDLE_STMT, "HY000", 3, "disk I/O error");

        SqlEnvironment* env = start();
        SqlDatabase* db = connect(env);
        SqlQuery* q = sql_query_new(err.f, db);
        ASSERT_EQ(sql_query_set_text(err.f, q, "SELECT", 6), 1);
        EXPECT_EQ(sql_query_run(err.f, q), 0);
        EXPECT_EQ(err.take(), std::string("Error fetching data.\n") + kErrorType +
                                  "SQL Statement Error (Record #1)  [SQLSTATE: HY000 (3)]:\n"
                                  "disk I/O error\n");
        // The same in both cases: the first row is kept and the unfinished one is not counted.
        EXPECT_EQ(q->row_count, 1u);
        EXPECT_EQ(fake.calls("SQLCloseCursor"), 1);
        EXPECT_EQ(sql_query_clear(err.f, q, 0), 1);
        finish(env, db, q);
    }
}

// The text functions need no driver manager, so these tests do without the fixture.
TEST(SqlText, ReturnCodeLines)
{
    struct Case {
        int code;
        const char* text;
    };
    // The last row is a code with no description: the prefix and line break are still printed.
    const Case cases[] = {
        {SQL_NO_DATA, "Error type:  SQL_NO_DATA - Either no data was found or no more data was "
                      "found.  There may or may not be a diagnosis message below.\n"},
        {SQL_NEED_DATA, "Error type:  SQL_NEED_DATA - The database is expecting to receive more "
                        "data and didn't get it.\n"},
        {SQL_INVALID_HANDLE, "Error type:  SQL_INVALID_HANDLE - An internal error occurred.  "
                             "Most likely cause is low memory.\n"},
        {SQL_SUCCESS, "Error type:  SQL_SUCCESS - The function call succeeded, an internal logic "
                      "error exists.\n"},
        {SQL_SUCCESS_WITH_INFO, "Error type:  SQL_SUCCESS_WITH_INFO - The function call "
                                "succeeded with additional information (generally a warning)\n"},
        {SQL_STILL_EXECUTING, "Error type:  SQL_STILL_EXECUTING - The function call is still "
                              "executing and has no return value at this point.\n"},
        {7, "Error type:  \n"},
    };
    for (const Case& c : cases) {
        Errors e;
        sql_print_return_code(e.f, c.code);
        EXPECT_EQ(e.take(), c.text);
    }
    // A null stream must be accepted; the check is that the call returns.
    sql_print_return_code(nullptr, SQL_ERROR);
}

TEST(SqlText, CTypes)
{
    struct Case {
        int32_t sql_type;
        int32_t is_unsigned;
        int16_t c_type;
    };
    // The unsigned flag matters just for the integer types. SQL_DECIMAL is read as text while
    // SQL_NUMERIC uses the numeric structure, and SQL_FLOAT maps to a C double, with SQL_REAL as
    // the single-precision type. A code with no mapping gives -1.
    const Case cases[] = {
        {SQL_WLONGVARCHAR, 0, SQL_C_WCHAR},  {SQL_WVARCHAR, 0, SQL_C_WCHAR},
        {SQL_WCHAR, 0, SQL_C_WCHAR},         {SQL_BIT, 0, SQL_C_BIT},
        {SQL_TINYINT, 1, SQL_C_UTINYINT},    {SQL_TINYINT, 0, SQL_C_STINYINT},
        {SQL_BIGINT, 1, SQL_C_UBIGINT},      {SQL_BIGINT, 0, SQL_C_SBIGINT},
        {SQL_LONGVARBINARY, 0, SQL_C_BINARY}, {SQL_VARBINARY, 0, SQL_C_BINARY},
        {SQL_BINARY, 0, SQL_C_BINARY},       {SQL_LONGVARCHAR, 0, SQL_C_CHAR},
        {SQL_CHAR, 0, SQL_C_CHAR},           {SQL_DECIMAL, 0, SQL_C_CHAR},
        {SQL_VARCHAR, 0, SQL_C_CHAR},        {SQL_NUMERIC, 0, SQL_C_NUMERIC},
        {SQL_INTEGER, 1, SQL_C_ULONG},       {SQL_INTEGER, 0, SQL_C_SLONG},
        {SQL_SMALLINT, 1, SQL_C_USHORT},     {SQL_SMALLINT, 0, SQL_C_SSHORT},
        {SQL_FLOAT, 0, SQL_C_DOUBLE},        {SQL_REAL, 0, SQL_C_FLOAT},
        {SQL_DOUBLE, 0, SQL_C_DOUBLE},       {SQL_TYPE_DATE, 0, SQL_C_TYPE_DATE},
        {SQL_TYPE_TIME, 0, SQL_C_TYPE_TIME}, {SQL_TYPE_TIMESTAMP, 0, SQL_C_TYPE_TIMESTAMP},
        {9, 0, -1}, {10, 0, -1}, {11, 0, -1}, {-11, 0, -1},
        {SQL_INTEGER, 2, SQL_C_SLONG}, // only SQL_TRUE (1) chooses the unsigned type
    };
    for (const Case& c : cases)
        EXPECT_EQ(sql_c_type(c.sql_type, c.is_unsigned), c.c_type)
            << c.sql_type << " unsigned " << c.is_unsigned;
}

TEST(SqlText, TimestampUtc)
{
    // 951782400 is 11016 * 86400, midnight UTC on the leap day, and the added 11045 seconds are
    // 03:04:05. The year 2000 is a leap year by the 400-year rule, and the result counts months
    // from 1 and gives the full year.
    SqlTimestamp t = sql_timestamp_utc(951782400 + 3 * 3600 + 4 * 60 + 5); // 2000-02-29
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.hour, 3);
    EXPECT_EQ(t.minute, 4);
    EXPECT_EQ(t.second, 5);
}

} // namespace
