#pragma once
// ODBC access: one environment over the driver manager (loaded at run time by name), connections
// to data sources by name, prepared statements with bound parameters, results fetched whole into
// memory, and every ODBC failure written as English lines into the caller's error MemFile (null
// means no text). Functions return 1/0 or a pointer/null.
//
// Nothing here takes a lock: an SqlDatabase and its SqlQuery objects belong to one thread. The
// function table is filled by sql_startup before anything else uses it.
#include <cstdint>

#include "support/mem.h"

// The environment made by sql_startup.
struct SqlEnvironment {
    void* handle; // ODBC environment handle
};

// One data-source connection made by sql_connect.
struct SqlDatabase {
    char* source;                 // data source name (heap copy)
    char* user;                   // user name (heap copy)
    char* password;               // password (heap copy; kept in memory only, never written out)
    uint8_t open;                 // 1 while connected
    SqlEnvironment* environment;  // not owned
    uint64_t connect_clock;       // clock_ms() when the connect began
    void* handle;                 // ODBC connection handle
    uint16_t max_column_name;     // longest column name the driver reports (256 when it does not)
    uint8_t lost;                 // 1 once a statement failed with a connection-class state
                                  // (SQLSTATE class 08): the link is gone, only closing is left
};

// Kinds of a bound statement parameter.
enum : uint8_t {
    SQL_PARAM_TEXT = 1,      // bytes, passed as a character value exactly as given
    SQL_PARAM_UNSIGNED = 2,  // a 64-bit unsigned integer
    SQL_PARAM_TIMESTAMP = 3, // a date and time of day, without time zone
};

struct SqlTimestamp {
    int16_t year;
    uint16_t month;  // 1..12
    uint16_t day;    // 1..31
    uint16_t hour;   // 0..23
    uint16_t minute; // 0..59
    uint16_t second; // 0..59 (60 for a leap second)
};

// One parameter value; owned by its SqlParams list.
struct SqlParam {
    uint8_t kind;       // SQL_PARAM_*
    char* text;         // SQL_PARAM_TEXT: heap copy of `length` bytes plus a NUL, never null
    uint32_t length;    // SQL_PARAM_TEXT: byte count
    uint64_t number;    // SQL_PARAM_UNSIGNED
    SqlTimestamp stamp; // SQL_PARAM_TIMESTAMP
};

// The values of a statement's parameter markers ("?"), in marker order. A list can be built on
// any thread (it is plain memory) and handed to the thread that owns the query.
struct SqlParams {
    SqlParam* items;
    uint32_t count;
    uint32_t capacity;
};

// Per-parameter binding storage of a statement (internal; stable addresses while the statement
// handle lives).
struct SqlParamSlot;

// One statement with its fetched result, made by sql_query_new.
//
// Row layout: every row (the row buffer and each stored copy) holds one slot per column, in
// column order: `value_sizes[i]` bytes of value area at `offsets[i]`, then a 4-byte int32
// length/indicator (-1 for NULL). A long column (a long SQL type, or a character or binary
// column too wide to bind) has an 8-byte value area holding a MemFile* with the whole value
// (null for NULL), and its indicator holds the value's byte count. The indicator of any other
// column never exceeds the bytes its area holds. Character values are
// NUL-terminated inside their area. Read slots with memcpy: areas are only 4-byte aligned.
// Fields from column_count on are valid while `sent` and `has_columns` are both 1.
struct SqlQuery {
    SqlDatabase* database;  // not owned
    uint8_t* text;          // statement text, exactly text_length bytes, not terminated
    uint32_t text_length;
    void* statement;        // ODBC statement handle, or null
    uint8_t sent;           // 1 from a successful execute until the query is cleared
    uint64_t start_clock;   // clock_ms() when the last run began
    uint64_t end_clock;     // clock_ms() after the execute, and again after the last fetch
    uint8_t has_columns;
    int16_t column_count;
    int16_t first_long;     // first column read with SQLGetData, or column_count when none
    int16_t* c_types;
    int32_t* value_sizes;
    int32_t* offsets;
    int32_t* sql_types;
    int32_t* unsigned_flags;
    uint8_t* row_buffer;
    uint8_t** rows;         // heap copies of the row buffer, one per fetched row
    int32_t row_size;
    uint32_t row_count;
    char** column_names;
    uint8_t* long_flags;    // 1 for each column whose value area holds a MemFile*
    int64_t* indicators;    // the driver's length/indicator words of the bound columns
    // Parameters bound at each run (owned), and the binding storage of the statement handle.
    SqlParams* params;
    SqlParamSlot** slots;
    uint32_t slot_count;
};

// Loads the driver manager, binds its functions and makes the environment. Null on failure,
// with text in errors.
SqlEnvironment* sql_startup(MemFile* errors);
// The same with a driver-manager library named by the caller (a path or a bare library name);
// the name appears in the load failure message.
SqlEnvironment* sql_startup_library(MemFile* errors, const char* library);
// Frees the environment handle and, when that succeeds, the record (1). A null environment gives
// 0. The driver manager stays loaded.
int sql_shutdown(MemFile* errors, SqlEnvironment* environment);

// Connects to a data source with a login time-out of 5 seconds. Returns the open database or
// null (a null environment gives null without text). Text in errors alone is no failure: a
// driver that does not report its longest column name gives an open database and a warning.
SqlDatabase* sql_connect(SqlEnvironment* environment, MemFile* errors, const char* source,
                         const char* user, const char* password);
// 1 when the connection was closed and the record freed; 0 with the record kept (try again).
int sql_disconnect(MemFile* errors, SqlDatabase* database);

// A new query on an open database, without text, not sent; null on failure.
SqlQuery* sql_query_new(MemFile* errors, SqlDatabase* database);
// Copies exactly `length` bytes as the statement text. Fails while the query is sent.
int sql_query_set_text(MemFile* errors, SqlQuery* query, const void* text, uint32_t length);
// Gives the query the values of its parameter markers; the query owns `params` from now on (it
// frees the list it held before; null removes every parameter). Fails while the query is sent,
// and then the caller keeps `params`. Parameters survive clears and runs; they are bound anew
// at each run, so a prepared statement can be executed again with new values after a clear
// with flag 0.
int sql_query_set_params(MemFile* errors, SqlQuery* query, SqlParams* params);
// Clears an earlier result (keeping the statement handle), executes and fetches every row. The
// text is prepared only when the query has no statement handle yet. A statement that touches no
// row is a success. A failure with a connection-class state sets the database's `lost`.
int sql_query_run(MemFile* errors, SqlQuery* query);
// Frees the results and marks the query not sent; free_statement 1 also frees the statement
// handle (needed before a new text can take effect).
int sql_query_clear(MemFile* errors, SqlQuery* query, int8_t free_statement);
// Frees the text, the parameters, the results, the statement and the record.
int sql_query_free(MemFile* errors, SqlQuery* query);

// A new empty parameter list, or null when memory runs out.
SqlParams* sql_params_new();
// Append one value; 1, or 0 for a null list or when memory runs out (the list is unchanged).
int sql_params_add_text(SqlParams* params, const void* bytes, uint32_t length);
int sql_params_add_unsigned(SqlParams* params, uint64_t value);
int sql_params_add_timestamp(SqlParams* params, const SqlTimestamp& stamp);
// The UTC date and time of a time() value.
SqlTimestamp sql_timestamp_utc(int64_t seconds);
// Frees the list and its values; null is ignored.
void sql_params_free(SqlParams* params);
