/*
 * Loads the ODBC driver manager at run time, binds its functions into one table for the whole
 * process and runs SQL through it, keeping complete results in memory. Control goes from start-up
 * to connect, then a query gets its text and parameters, runs, is cleared or freed, and disconnect
 * and shutdown come last. A run prepares the statement if there is none, binds the parameters,
 * executes, describes the columns and copies each fetched row to the heap. In a row each value is
 * followed by a 4-byte indicator, and a long value is a MemFile pointer owned by that row.
 * Failures are written as text into the caller's error stream.
 */
#include "support/sql_internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <sql.h>
#include <sqlext.h>

#include "platform/clock.h"
#include "platform/loader.h"
#include "platform/odbc.h"

// bind_columns passes the address of an indicators element straight to SQLBindCol as SQLLEN*, so
// the two types have to be identical, not merely of the same size.
static_assert(std::is_same_v<SQLLEN, int64_t>, "indicator arrays are declared as int64_t");
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) <= 16, "date and time slots are 16 bytes");

// Binding storage of one parameter marker. Slots are allocated one by one and live as long as
// the statement handle, so every address handed to the driver stays valid until the handle is
// freed, even for markers a later run does not rebind.
struct SqlParamSlot {
    // The driver reads this through its address at SQLExecute: the byte length for text, 0 for the
    // fixed-size kinds.
    SQLLEN indicator;
    SQL_TIMESTAMP_STRUCT stamp;
    SQLUBIGINT number;
    // Owned, terminated copy of a text parameter. It is resized when the marker is bound again and
    // freed by free_slots.
    char* text;
};

namespace {

// The driver-manager functions, bound by name in this order.
struct OdbcFunctions {
    // Becomes 1 only after odbc_bind_all has bound every pointer below; sql_startup_library drops
    // it to 0 before it binds again.
    uint8_t loaded;
    void* module;
    decltype(&::SQLAllocHandle) SQLAllocHandle;
    decltype(&::SQLSetConnectAttr) SQLSetConnectAttr;
    decltype(&::SQLConnect) SQLConnect;
    decltype(&::SQLGetInfo) SQLGetInfo;
    decltype(&::SQLFreeHandle) SQLFreeHandle;
    decltype(&::SQLPrepare) SQLPrepare;
    decltype(&::SQLExecute) SQLExecute;
    decltype(&::SQLNumResultCols) SQLNumResultCols;
    decltype(&::SQLColAttribute) SQLColAttribute;
    decltype(&::SQLBindCol) SQLBindCol;
    decltype(&::SQLFetch) SQLFetch;
    decltype(&::SQLGetData) SQLGetData;
    decltype(&::SQLCloseCursor) SQLCloseCursor;
    decltype(&::SQLDisconnect) SQLDisconnect;
    decltype(&::SQLDataSources) SQLDataSources;
    decltype(&::SQLSetEnvAttr) SQLSetEnvAttr;
    decltype(&::SQLGetDiagRec) SQLGetDiagRec;
    decltype(&::SQLBindParameter) SQLBindParameter;
};

// The one table, filled by sql_startup and read by every other function here.
OdbcFunctions odbc_functions;

OdbcFunctions& odbc()
{
    return odbc_functions;
}

// Binds one function pointer by name; false when the library lacks it.
template <typename F>
bool odbc_bind(void* module, const char* name, F& slot)
{
    // A missing name leaves the slot as it was, so a failed bind never puts a null over an earlier
    // pointer.
    void* p = loader_symbol(module, name);
    if (!p)
        return false;
    slot = reinterpret_cast<F>(p);
    return true;
}

// The chain stops at the first missing name. The slots bound before it then point into a module
// the caller closes, which is why loaded may be set only when this returns true.
bool odbc_bind_all(void* module)
{
    OdbcFunctions& t = odbc();
    return odbc_bind(module, "SQLAllocHandle", t.SQLAllocHandle) &&
           odbc_bind(module, "SQLSetConnectAttr", t.SQLSetConnectAttr) &&
           odbc_bind(module, "SQLConnect", t.SQLConnect) &&
           odbc_bind(module, "SQLGetInfo", t.SQLGetInfo) &&
           odbc_bind(module, "SQLFreeHandle", t.SQLFreeHandle) &&
           odbc_bind(module, "SQLPrepare", t.SQLPrepare) &&
           odbc_bind(module, "SQLExecute", t.SQLExecute) &&
           odbc_bind(module, "SQLNumResultCols", t.SQLNumResultCols) &&
           odbc_bind(module, "SQLColAttribute", t.SQLColAttribute) &&
           odbc_bind(module, "SQLBindCol", t.SQLBindCol) &&
           odbc_bind(module, "SQLFetch", t.SQLFetch) &&
           odbc_bind(module, "SQLGetData", t.SQLGetData) &&
           odbc_bind(module, "SQLCloseCursor", t.SQLCloseCursor) &&
           odbc_bind(module, "SQLDisconnect", t.SQLDisconnect) &&
           odbc_bind(module, "SQLDataSources", t.SQLDataSources) &&
           odbc_bind(module, "SQLSetEnvAttr", t.SQLSetEnvAttr) &&
           odbc_bind(module, "SQLGetDiagRec", t.SQLGetDiagRec) &&
           odbc_bind(module, "SQLBindParameter", t.SQLBindParameter);
}

// SQL_NO_DATA does not count as success here. Fetch and read loops end on it, and their callers
// compare with it separately to tell a normal end from a failure.
bool ok(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Overwrites a secret before its memory goes back to the allocator.
void free_secret(char* s)
{
    if (!s)
        return;
    // The volatile access keeps the compiler from dropping these stores as dead writes to memory
    // that is about to be freed. The loop stops at the terminator, so the text must be
    // zero-terminated.
    volatile char* p = s;
    while (*p)
        *p++ = 0;
    free(s);
}

// Releases memory only. The connection handle in the record must already be freed or given up by
// the caller, because its value is lost here.
void database_free_record(SqlDatabase* db)
{
    free(db->source);
    free(db->user);
    free_secret(db->password);
    free(db);
}

// A code without a case gives an empty text, so sql_print_return_code still writes its label and
// line end.
const char* return_code_text(int rc)
{
    switch (rc) {
    case SQL_ERROR:
        return "SQL_ERROR - An internal ODBC function call failed, see the diagnosis message "
               "below for details.";
    case SQL_NO_DATA:
        return "SQL_NO_DATA - Either no data was found or no more data was found.  There may "
               "or may not be a diagnosis message below.";
    case SQL_NEED_DATA:
        return "SQL_NEED_DATA - The database is expecting to receive more data and didn't get "
               "it.";
    case SQL_INVALID_HANDLE:
        return "SQL_INVALID_HANDLE - An internal error occurred.  Most likely cause is low "
               "memory.";
    case SQL_SUCCESS:
        return "SQL_SUCCESS - The function call succeeded, an internal logic error exists.";
    case SQL_SUCCESS_WITH_INFO:
        return "SQL_SUCCESS_WITH_INFO - The function call succeeded with additional "
               "information (generally a warning)";
    case SQL_STILL_EXECUTING:
        return "SQL_STILL_EXECUTING - The function call is still executing and has no return "
               "value at this point.";
    default:
        return "";
    }
}

// The return-code line, then every diagnostic record of the handle. `header` is the record's
// header format with the record number, the SQLSTATE and the native error.
void print_diag(MemFile* errors, SQLSMALLINT type, SQLHANDLE handle, int rc, const char* header)
{
    if (!errors)
        return;
    sql_print_return_code(errors, rc);
    if (!odbc().loaded || !handle)
        return;
    // ODBC numbers diagnostic records from 1 and answers SQL_NO_DATA past the last one, which ends
    // the loop. The test on record stops it should the 16-bit number wrap to a negative value.
    for (SQLSMALLINT record = 1; record > 0; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        SQLRETURN r = odbc().SQLGetDiagRec(type, handle, record, state, &native, message,
                                           SQLSMALLINT(sizeof message), &length);
        if (!ok(r))
            break;
        state[5] = 0;
        if (length < 0)
            length = 0;
        // The driver reports the full message length even when it had to cut the text to the
        // buffer. A 700-byte message gives length 700, which becomes 511, so the terminator lands
        // on the last byte of the array.
        if (length > 511)
            length = 511;
        message[length] = 0;
        // The header is used as a format string and must take an int, a string and an int, in that
        // order.
        mem_printf(errors, header, int(record), reinterpret_cast<char*>(state), int(native));
        mem_printf(errors, "%s\n", reinterpret_cast<char*>(message));
    }
}

// True when a diagnostic record of the handle has a connection-class state (SQLSTATE class 08,
// "connection exception"): the driver has lost its link to the data source.
bool diag_connection_lost(SQLSMALLINT type, SQLHANDLE handle)
{
    if (!odbc().loaded || !handle)
        return false;
    // Only the state is wanted, so no message buffer is passed. The driver may answer that with
    // SQL_SUCCESS_WITH_INFO, which ok() accepts.
    for (SQLSMALLINT record = 1; record > 0; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!ok(odbc().SQLGetDiagRec(type, handle, record, state, &native, nullptr, 0, &length)))
            return false;
        if (state[0] == '0' && state[1] == '8')
            return true;
    }
    return false;
}

// Diagnostics of a failed handle allocation live on the handle it was allocated from when the
// new handle was never made.
void print_connection_or_environment_diag(MemFile* errors, const SqlDatabase* db, int rc)
{
    // sql_connect leaves the handle null when its allocation failed, and that selects the
    // environment's records.
    if (db->handle)
        sql_print_connection_diag(errors, db, rc);
    else
        sql_print_environment_diag(errors, db->environment, rc);
}

// describe_columns does not ask for the display size of these types; they are read in pieces
// whatever their size.
bool is_long_type(int32_t sql_type)
{
    return sql_type == SQL_LONGVARCHAR || sql_type == SQL_WLONGVARCHAR ||
           sql_type == SQL_LONGVARBINARY;
}

// These values take a fixed 16-byte slot, so describe_columns needs no display size for them
// either.
bool is_date_time_type(int32_t sql_type)
{
    return sql_type == SQL_TYPE_DATE || sql_type == SQL_TYPE_TIME ||
           sql_type == SQL_TYPE_TIMESTAMP;
}

// The size of these values depends on the data, so their slots are computed from the display size.
// For other C types fixed_c_size gives the minimum.
bool is_variable_c_type(int16_t c_type)
{
    return c_type == SQL_C_CHAR || c_type == SQL_C_WCHAR || c_type == SQL_C_BINARY;
}

// Byte size of a fixed-size C type (0 for the variable-length ones and unknown types).
int32_t fixed_c_size(int16_t c_type)
{
    switch (c_type) {
    case SQL_C_BIT:
    case SQL_C_UTINYINT:
    case SQL_C_STINYINT:
        return 1;
    case SQL_C_USHORT:
    case SQL_C_SSHORT:
        return 2;
    case SQL_C_ULONG:
    case SQL_C_SLONG:
    case SQL_C_FLOAT:
        return 4;
    case SQL_C_UBIGINT:
    case SQL_C_SBIGINT:
    case SQL_C_DOUBLE:
        return 8;
    case SQL_C_NUMERIC:
        // The structure is 19 bytes long, so its slot becomes at least 20 after round_up4.
        return int32_t(sizeof(SQL_NUMERIC_STRUCT));
    case SQL_C_TYPE_DATE:
    case SQL_C_TYPE_TIME:
    case SQL_C_TYPE_TIMESTAMP:
        // This is the size of the slot, not of the structure: a date or a time fills only part of
        // it.
        return 16;
    default:
        return 0;
    }
}

// Display sizes above this are not bound: such a column is read in pieces into a MemFile.
constexpr SQLLEN SQL_MAX_BOUND_DISPLAY = 8000;
// Data bytes taken by one full read of character or binary data. The work buffer in fetch_rows is
// one byte larger, for the terminator that character data brings along.
constexpr int32_t SQL_LONG_PIECE = 4096;

// The buffer length handed to SQLGetData for a long value, and the bytes one full piece holds.
void long_piece_sizes(int16_t c_type, SQLLEN& buffer_length, SQLLEN& full_piece)
{
    if (c_type == SQL_C_WCHAR) {
        // Two bytes a character and a two-byte terminator.
        buffer_length = SQL_LONG_PIECE;
        // Of the 4096 bytes offered, the driver uses two for the terminator, so a full piece
        // carries 4094 bytes of text. Counting 4096 would write the terminator into the value.
        full_piece = SQL_LONG_PIECE - 2;
    } else if (c_type == SQL_C_BINARY) {
        // Binary data has no terminator, so the whole buffer is data.
        buffer_length = SQL_LONG_PIECE;
        full_piece = SQL_LONG_PIECE;
    } else {
        // The terminator gets a byte of its own: 4097 bytes are offered and 4096 of them are text.
        buffer_length = SQL_LONG_PIECE + 1;
        full_piece = SQL_LONG_PIECE;
    }
}

// Gives 4 for 1, 8 for 5 and 8 for 8. Slots are multiples of four, so every offset and every
// indicator in the row buffer stays 4-byte aligned.
int32_t round_up4(SQLLEN n)
{
    return int32_t((n + 3) / 4 * 4);
}

// The indicator sits directly behind the value area. With offset 16 and value size 12 it occupies
// bytes 28 to 31 of the row.
void store_indicator(SqlQuery* q, int column, int32_t value)
{
    memcpy(q->row_buffer + q->offsets[column] + q->value_sizes[column], &value, sizeof value);
}

// The stored indicator of a value: NULL stays -1; a length is clamped to the bytes the value
// area holds, so a reader never runs past the slot.
int32_t slot_indicator(const SqlQuery* q, int column, SQLLEN reported)
{
    if (reported == SQL_NULL_DATA)
        return -1;
    int32_t area = q->value_sizes[column];
    // The usable length is smaller than the area where a terminator or padding is included. A
    // character column of display size 10 needs 11 bytes and gets 12, so 11 are usable; a wide one
    // needs 22, gets 24, and 22 are usable. Fixed-size values count their own size, not the
    // rounded slot.
    int32_t held = area;
    if (q->c_types[column] == SQL_C_CHAR)
        held = area - 1;
    else if (q->c_types[column] == SQL_C_WCHAR)
        held = (area - 2) & ~1;
    else if (!is_variable_c_type(q->c_types[column]))
        held = fixed_c_size(q->c_types[column]);
    // A negative value other than NULL means the driver did not know the length, and a value above
    // held means it cut the data. Both are stored as a full slot.
    if (reported < 0 || reported > held)
        return held;
    return int32_t(reported);
}

// The pointer is copied out because its slot is aligned to 4 bytes only, which is not enough to
// read it in place as an 8-byte pointer.
MemFile* long_value(const uint8_t* row, const SqlQuery* q, int column)
{
    MemFile* m = nullptr;
    memcpy(&m, row + q->offsets[column], sizeof m);
    return m;
}

// Works on the row buffer and on stored rows alike, since both have the same layout. It needs
// offsets and long_flags, so these arrays have to outlive the rows.
void free_long_values(uint8_t* row, const SqlQuery* q)
{
    for (int i = 0; i < q->column_count; ++i) {
        if (!q->long_flags[i])
            continue;
        MemFile* m = long_value(row, q, i);
        mem_free(m);
        // Writing null back lets the same row be passed again: after a failed fetch the row buffer
        // is emptied here, and free_results later goes over it a second time.
        m = nullptr;
        memcpy(row + q->offsets[i], &m, sizeof m);
    }
}

// The driver holds addresses inside these slots, so the statement handle has to go first. Pointer
// and count are reset, which makes a second call do nothing.
void free_slots(SqlQuery* q)
{
    for (uint32_t i = 0; i < q->slot_count; ++i) {
        if (q->slots[i])
            free(q->slots[i]->text);
        free(q->slots[i]);
    }
    free(q->slots);
    q->slots = nullptr;
    q->slot_count = 0;
}

// Binds the query's parameters to its statement (storage copied into the slots).
bool bind_params(MemFile* errors, SqlQuery* q)
{
    // A query without a parameter list is run with no markers bound.
    uint32_t n = q->params ? q->params->count : 0;
    // ODBC passes the marker number as a 16-bit unsigned value, so number 65536 would wrap to 0.
    if (n > 0xFFFF) {
        mem_printf(errors, "Error binding parameters.\n");
        return false;
    }
    if (n > q->slot_count) {
        // Only the array of pointers may move here. The slots themselves stay where they are, and
        // with them the addresses already given to the driver.
        auto* grown = static_cast<SqlParamSlot**>(realloc(q->slots, n * sizeof(SqlParamSlot*)));
        if (!grown)
            return false;
        q->slots = grown;
        for (uint32_t i = q->slot_count; i < n; ++i)
            q->slots[i] = nullptr;
        for (uint32_t i = q->slot_count; i < n; ++i) {
            q->slots[i] = static_cast<SqlParamSlot*>(calloc(1, sizeof(SqlParamSlot)));
            if (!q->slots[i]) {
                // Counts just the slots that were made, so that free_slots frees exactly those and
                // a later run continues the growth from here.
                q->slot_count = i;
                return false;
            }
        }
        q->slot_count = n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const SqlParam& p = q->params->items[i];
        SqlParamSlot* s = q->slots[i];
        SQLSMALLINT c_type, sql_type;
        SQLULEN column_size;
        SQLPOINTER value;
        SQLLEN buffer_length = 0;
        switch (p.kind) {
        case SQL_PARAM_TEXT: {
            // Reuses the text of an earlier run and may move it; the SQLBindParameter call below
            // then hands the new address to the driver. If this fails, the slot still owns the old
            // text.
            auto* copy = static_cast<char*>(realloc(s->text, size_t(p.length) + 1));
            if (!copy)
                return false;
            s->text = copy;
            if (p.length)
                memcpy(copy, p.text, p.length);
            copy[p.length] = 0;
            // An explicit length instead of SQL_NTS keeps zero bytes inside the text from ending
            // it early.
            s->indicator = SQLLEN(p.length);
            c_type = SQL_C_CHAR;
            // A text of 8000 bytes is still sent as SQL_VARCHAR; one of 8001 goes as
            // SQL_LONGVARCHAR.
            sql_type = p.length > SQL_MAX_BOUND_DISPLAY ? SQL_LONGVARCHAR : SQL_VARCHAR;
            // An empty text still declares a size of 1, because ODBC drivers may refuse a
            // character parameter with a size of 0.
            column_size = p.length ? p.length : 1;
            value = copy;
            buffer_length = SQLLEN(p.length) + 1;
            break;
        }
        case SQL_PARAM_UNSIGNED:
            s->number = p.number;
            // For a fixed-size C type the driver ignores the length; the indicator only has to
            // differ from the special values such as SQL_NULL_DATA.
            s->indicator = 0;
            c_type = SQL_C_UBIGINT;
            sql_type = SQL_BIGINT;
            // Enough digits for the largest 64-bit unsigned value, 18446744073709551615.
            column_size = 20;
            value = &s->number;
            break;
        case SQL_PARAM_TIMESTAMP:
            // The assignments below do not set the fraction, so clearing the structure is what
            // makes it zero.
            s->stamp = {};
            s->stamp.year = p.stamp.year;
            s->stamp.month = p.stamp.month;
            s->stamp.day = p.stamp.day;
            s->stamp.hour = p.stamp.hour;
            s->stamp.minute = p.stamp.minute;
            s->stamp.second = p.stamp.second;
            s->indicator = 0;
            c_type = SQL_C_TYPE_TIMESTAMP;
            sql_type = SQL_TYPE_TIMESTAMP;
            // The length of a timestamp written as yyyy-mm-dd hh:mm:ss, in keeping with the 0
            // decimal digits passed below.
            column_size = 19;
            value = &s->stamp;
            break;
        default:
            mem_printf(errors, "Error binding parameters.\n");
            return false;
        }
        // Markers are numbered from 1, the slots from 0. This call records addresses only; the
        // driver reads the values and the indicator during SQLExecute, so the slots must not
        // change until then.
        SQLRETURN rc = odbc().SQLBindParameter(q->statement, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT,
                                               c_type, sql_type, column_size, 0, value,
                                               buffer_length, &s->indicator);
        if (!ok(rc)) {
            mem_printf(errors, "Error binding parameters.\n");
            sql_print_statement_diag(errors, q, rc);
            return false;
        }
    }
    return true;
}

// Allocates the column arrays of a query that returned `count` columns.
bool alloc_columns(SqlQuery* q, int16_t count)
{
    // The caller passes a count above 0. If one allocation fails, the arrays already made stay in
    // the query, and free_results frees them when the query is next cleared or freed.
    size_t n = size_t(count);
    q->column_count = count;
    q->c_types = static_cast<int16_t*>(calloc(n, sizeof(int16_t)));
    q->value_sizes = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    q->offsets = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    q->sql_types = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    q->unsigned_flags = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    q->column_names = static_cast<char**>(calloc(n, sizeof(char*)));
    q->long_flags = static_cast<uint8_t*>(calloc(n, 1));
    q->indicators = static_cast<int64_t*>(calloc(n, sizeof(int64_t)));
    return q->c_types && q->value_sizes && q->offsets && q->sql_types && q->unsigned_flags &&
           q->column_names && q->long_flags && q->indicators;
}

// Describes every column and lays out the row. False after writing the failure.
bool describe_columns(MemFile* errors, SqlQuery* q)
{
    // One byte is added for the terminator, so a limit of 128 gives 129. A driver that reports 0,
    // meaning no known limit, gets the 256-byte default.
    size_t name_size = size_t(q->database->max_column_name ? q->database->max_column_name : 256) + 1;
    // Equal to column_count as long as no long column has been found, so without long columns
    // every column is bound.
    q->first_long = q->column_count;
    int32_t offset = 0;
    for (int i = 0; i < q->column_count; ++i) {
        SQLUSMALLINT column = SQLUSMALLINT(i + 1);
        SQLLEN type = 0, is_unsigned = 0, display = 0;
        // The concise type tells dates, times and timestamps apart, which the general type code
        // does not.
        SQLRETURN rc = odbc().SQLColAttribute(q->statement, column, SQL_DESC_CONCISE_TYPE,
                                              nullptr, 0, nullptr, &type);
        if (ok(rc))
            rc = odbc().SQLColAttribute(q->statement, column, SQL_DESC_UNSIGNED, nullptr, 0,
                                        nullptr, &is_unsigned);
        q->sql_types[i] = int32_t(type);
        q->unsigned_flags[i] = int32_t(is_unsigned);
        q->c_types[i] = sql_c_type(q->sql_types[i], q->unsigned_flags[i]);
        q->column_names[i] = static_cast<char*>(calloc(name_size, 1));
        if (!q->column_names[i])
            return false;
        if (ok(rc)) {
            SQLSMALLINT name_length = 0;
            rc = odbc().SQLColAttribute(q->statement, column, SQL_DESC_NAME, q->column_names[i],
                                        SQLSMALLINT(name_size > 32767 ? 32767 : name_size),
                                        &name_length, nullptr);
        }
        bool is_long = is_long_type(q->sql_types[i]);
        // Asked only for types whose slot depends on it. For the others display stays 0.
        if (ok(rc) && !is_long && !is_date_time_type(q->sql_types[i]))
            rc = odbc().SQLColAttribute(q->statement, column, SQL_DESC_DISPLAY_SIZE, nullptr, 0,
                                        nullptr, &display);
        if (!ok(rc)) {
            mem_printf(errors, "Error binding columns.\n");
            sql_print_statement_diag(errors, q, rc);
            return false;
        }
        int16_t c = q->c_types[i];
        // A variable-length value whose size is unknown or too large to bind is read in pieces.
        if (!is_long && is_variable_c_type(c) && (display <= 0 || display > SQL_MAX_BOUND_DISPLAY))
            is_long = true;
        int32_t size;
        // The slot holds just the pointer; the data goes into the MemFile. A VARCHAR column of
        // display size 9000 ends up here because it exceeds 8000.
        if (is_long) {
            size = int32_t(sizeof(MemFile*));
        } else if (is_date_time_type(q->sql_types[i])) {
            size = 16;
        } else {
            SQLLEN need = display > 0 ? display : 0;
            if (c == SQL_C_CHAR)
                need += 1;
            else if (c == SQL_C_WCHAR)
                need = need * 2 + 2;
            // A fixed-size value must fit even if the display size is small or was not given. The
            // display size may also be the larger one: a signed INTEGER shows up to 11 characters,
            // so its slot is 12 bytes though the value takes 4.
            if (need < fixed_c_size(c))
                need = fixed_c_size(c);
            if (need < 1)
                need = 1;
            size = round_up4(need);
        }
        q->long_flags[i] = is_long ? 1 : 0;
        // The first long column divides the row. Columns before it are bound, while it and all
        // later ones are read with SQLGetData, because many drivers allow that call only for
        // columns after the last bound one.
        if (is_long && q->first_long == q->column_count)
            q->first_long = int16_t(i);
        q->value_sizes[i] = size;
        q->offsets[i] = offset;
        // The extra 4 bytes are the indicator. With 8-byte pointers, a signed INTEGER, a
        // VARCHAR(10) and a LONGVARCHAR have sizes 12, 12 and 8, offsets 0, 16 and 32, and a row
        // size of 44.
        offset += size + 4;
    }
    q->row_size = offset;
    // The zero fill matters: it makes the pointer of each long column null before anything is
    // read.
    q->row_buffer = static_cast<uint8_t*>(calloc(size_t(offset), 1));
    return q->row_buffer != nullptr;
}

// The driver writes values straight into the row buffer but its 64-bit indicators into a separate
// array; read_row later stores them as 32-bit ones. Clearing a query frees both targets, so each
// run has to bind again before it fetches.
bool bind_columns(MemFile* errors, SqlQuery* q)
{
    for (int i = 0; i < q->first_long; ++i) {
        SQLRETURN rc = odbc().SQLBindCol(q->statement, SQLUSMALLINT(i + 1), q->c_types[i],
                                         q->row_buffer + q->offsets[i], q->value_sizes[i],
                                         &q->indicators[i]);
        if (!ok(rc)) {
            mem_printf(errors, "Error binding columns.\n");
            sql_print_statement_diag(errors, q, rc);
            return false;
        }
    }
    return true;
}

// Reads one long value in pieces into a new MemFile stored in the column's slot.
bool read_long_column(MemFile* errors, SqlQuery* q, int i, char* work)
{
    SQLUSMALLINT column = SQLUSMALLINT(i + 1);
    SQLLEN buffer_length, full_piece;
    long_piece_sizes(q->c_types[i], buffer_length, full_piece);
    SQLLEN reported = 0;
    SQLRETURN rc = odbc().SQLGetData(q->statement, column, q->c_types[i], work, buffer_length,
                                     &reported);
    // The first read already tells whether the value is NULL. No MemFile is made then and the
    // pointer in the slot stays null, whereas an empty value gets a MemFile of size 0.
    if (ok(rc) && reported == SQL_NULL_DATA) {
        store_indicator(q, i, -1);
        return true;
    }
    MemFile* m = mem_open(nullptr, "r+b", 0);
    if (!m)
        return false;
    // Stored before the first write, so that fetch_rows can free the MemFile through the row
    // buffer if anything below fails.
    memcpy(q->row_buffer + q->offsets[i], &m, sizeof m);
    // Each call reports the bytes that were left before it. A LONGVARCHAR of 10000 bytes reports
    // 10000, 5904 and 1808, which gives pieces of 4096, 4096 and 1808; the next call returns
    // SQL_NO_DATA and ends the loop.
    while (ok(rc)) {
        SQLLEN piece = 0;
        // SQL_NO_TOTAL means that more data follows but its length is unknown, and the buffer was
        // filled.
        if (reported == SQL_NO_TOTAL || reported > full_piece)
            piece = full_piece;
        else if (reported > 0)
            piece = reported;
        if (piece > 0 && mem_write(work, size_t(piece), 1, m) != 1) {
            mem_printf(errors, "Error fetching data.\n");
            return false;
        }
        rc = odbc().SQLGetData(q->statement, column, q->c_types[i], work, buffer_length,
                               &reported);
    }
    if (rc != SQL_NO_DATA) {
        mem_printf(errors, "Error fetching data.\n");
        sql_print_statement_diag(errors, q, rc);
        return false;
    }
    // The indicator is a signed 32-bit number, so a larger size is stored as the maximum. The
    // MemFile keeps the real size.
    store_indicator(q, i, int32_t(m->size > 0x7FFFFFFFu ? 0x7FFFFFFF : m->size));
    return true;
}

// Reads the columns of the current row that are not bound, and stores the bound indicators.
bool read_row(MemFile* errors, SqlQuery* q, char* work)
{
    // SQLFetch has already filled these values and their 64-bit indicators; what is left is to
    // clamp each length and put it into the row.
    for (int i = 0; i < q->first_long; ++i)
        store_indicator(q, i, slot_indicator(q, i, q->indicators[i]));
    for (int i = q->first_long; i < q->column_count; ++i) {
        if (q->long_flags[i]) {
            if (!read_long_column(errors, q, i, work))
                return false;
            continue;
        }
        // A short column after the first long one is read straight into its slot with a single
        // call. The loop keeps ascending column order, which many drivers require of SQLGetData.
        SQLLEN reported = 0;
        SQLRETURN rc = odbc().SQLGetData(q->statement, SQLUSMALLINT(i + 1), q->c_types[i],
                                         q->row_buffer + q->offsets[i], q->value_sizes[i],
                                         &reported);
        if (!ok(rc)) {
            mem_printf(errors, "Error fetching data.\n");
            sql_print_statement_diag(errors, q, rc);
            return false;
        }
        store_indicator(q, i, slot_indicator(q, i, reported));
    }
    return true;
}

bool add_row(SqlQuery* q)
{
    // The capacity is not stored but follows from the count: the array is full exactly when the
    // count is 0 or a power of two. At 0, 1, 2, 4 and 8 rows it grows to 1, 2, 4, 8 and 16
    // entries.
    if ((q->row_count & (q->row_count - 1)) == 0) {
        size_t capacity = q->row_count ? size_t(q->row_count) * 2 : 1;
        auto* grown = static_cast<uint8_t**>(realloc(q->rows, capacity * sizeof(uint8_t*)));
        if (!grown)
            return false;
        q->rows = grown;
    }
    auto* copy = static_cast<uint8_t*>(malloc(size_t(q->row_size)));
    if (!copy)
        return false;
    // A flat copy: MemFile pointers are copied as they are, so for a moment two rows hold the same
    // ones. fetch_rows then clears them in the row buffer.
    memcpy(copy, q->row_buffer, size_t(q->row_size));
    q->rows[q->row_count++] = copy;
    return true;
}

// Fetches every row of the open cursor. The cursor is closed on every path.
bool fetch_rows(MemFile* errors, SqlQuery* q)
{
    // Shared by the long columns of all rows. The extra byte takes the terminator of a full piece
    // of character data.
    char work[SQL_LONG_PIECE + 1];
    SQLRETURN rc;
    bool good = true;
    while (ok(rc = odbc().SQLFetch(q->statement))) {
        bool read = read_row(errors, q, work);
        if (read && !add_row(q)) {
            mem_printf(errors, "Error fetching data.\n");
            read = false;
        }
        if (!read) {
            // The row buffer's values belong to no stored row yet.
            free_long_values(q->row_buffer, q);
            // Rows stored before the failure stay in the query until it is cleared or freed.
            good = false;
            break;
        }
        // The long values now belong to the stored copy.
        for (int i = q->first_long; i < q->column_count; ++i) {
            // If the pointer stayed, a NULL in this column of the next row would leave it in
            // place, and two rows would free the same MemFile.
            if (q->long_flags[i]) {
                MemFile* none = nullptr;
                memcpy(q->row_buffer + q->offsets[i], &none, sizeof none);
            }
        }
    }
    // Only SQL_NO_DATA is a normal end. After a failed row good is already false, so that failure
    // is not reported twice.
    if (good && rc != SQL_NO_DATA) {
        mem_printf(errors, "Error fetching data.\n");
        sql_print_statement_diag(errors, q, rc);
        good = false;
    }
    // The statement stays prepared for further runs, and ODBC refuses to execute it again while
    // its cursor is open.
    odbc().SQLCloseCursor(q->statement);
    // On success the measured time includes fetching. On failure the value set after SQLExecute
    // stays.
    if (good)
        q->end_clock = clock_ms();
    return good;
}

// Drops the results and the column description but leaves the text, the parameters, the statement
// and its slots. Names and long values are freed first because reaching them needs column_count,
// offsets and long_flags. Everything is reset afterwards, so another call finds nothing to free.
void free_results(SqlQuery* q)
{
    if (q->column_names) {
        for (int i = 0; i < q->column_count; ++i)
            free(q->column_names[i]);
    }
    free(q->column_names);
    for (uint32_t r = 0; r < q->row_count; ++r) {
        if (q->long_flags)
            free_long_values(q->rows[r], q);
        free(q->rows[r]);
    }
    free(q->rows);
    if (q->row_buffer && q->long_flags)
        free_long_values(q->row_buffer, q);
    free(q->row_buffer);
    free(q->c_types);
    free(q->value_sizes);
    free(q->offsets);
    free(q->sql_types);
    free(q->unsigned_flags);
    free(q->long_flags);
    free(q->indicators);
    q->column_names = nullptr;
    q->rows = nullptr;
    q->row_buffer = nullptr;
    q->c_types = nullptr;
    q->value_sizes = nullptr;
    q->offsets = nullptr;
    q->sql_types = nullptr;
    q->unsigned_flags = nullptr;
    q->long_flags = nullptr;
    q->indicators = nullptr;
    q->row_count = 0;
    q->row_size = 0;
    q->column_count = 0;
    q->first_long = 0;
}

// Makes room for one more item, with capacities of 8, 16, 32 and so on. Growth may move the array,
// so references to items do not survive it. On failure the old array stays intact.
bool params_grow(SqlParams* p)
{
    if (p->count < p->capacity)
        return true;
    uint32_t capacity = p->capacity ? p->capacity * 2 : 8;
    auto* grown = static_cast<SqlParam*>(realloc(p->items, capacity * sizeof(SqlParam)));
    if (!grown)
        return false;
    p->items = grown;
    p->capacity = capacity;
    return true;
}

} // namespace

// Uses the platform's own name for the driver manager; everything else happens in
// sql_startup_library.
SqlEnvironment* sql_startup(MemFile* errors)
{
    return sql_startup_library(errors, ODBC_DRIVER_MANAGER);
}

// Returns an environment that the caller gives back with sql_shutdown, or null with a message. A
// null library name counts as a failed load and is shown as an empty name.
SqlEnvironment* sql_startup_library(MemFile* errors, const char* library)
{
    OdbcFunctions& t = odbc();
    // Cleared first, so that functions testing this flag do not use the table while it is being
    // filled.
    t.loaded = 0;
    const char* name = library ? library : "";
    void* module = library ? loader_open(library) : nullptr;
    if (!module) {
        mem_printf(errors, "Error loading %s into memory.", name);
        return nullptr;
    }
    if (!odbc_bind_all(module)) {
        loader_close(module);
        t.module = nullptr;
        mem_printf(errors, "Error loading %s into memory.", name);
        return nullptr;
    }
    t.module = module;
    t.loaded = 1;
    auto* env = static_cast<SqlEnvironment*>(calloc(1, sizeof(SqlEnvironment)));
    if (!env) {
        mem_printf(errors, "Error creating the ODBC environment.");
        loader_close(module);
        t.module = nullptr;
        t.loaded = 0;
        return nullptr;
    }
    SQLHENV handle = SQL_NULL_HENV;
    SQLRETURN rc = t.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle);
    if (ok(rc)) {
        // ODBC requires the version to be declared before a connection handle is allocated from
        // the environment. Version 3 behaviour also brings the SQL_TYPE_ date and time codes that
        // the column code tests for. The number itself travels in the pointer argument.
        rc = t.SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION,
                             reinterpret_cast<SQLPOINTER>(uintptr_t(SQL_OV_ODBC3)), 0);
        if (!ok(rc))
            t.SQLFreeHandle(SQL_HANDLE_ENV, handle);
    }
    if (!ok(rc)) {
        mem_printf(errors, "Error initializing SQL.\n");
        free(env);
        return nullptr;
    }
    env->handle = handle;
    return env;
}

// All connections must be gone first, since ODBC does not free an environment that still has any.
// On failure the record is kept, so the caller can try again. The library stays loaded and the
// table filled.
int sql_shutdown(MemFile* errors, SqlEnvironment* environment)
{
    if (!environment || !odbc().loaded)
        return 0;
    SQLRETURN rc = odbc().SQLFreeHandle(SQL_HANDLE_ENV, environment->handle);
    if (rc != SQL_SUCCESS) {
        mem_printf(errors, "Error shutting down SQL.\n");
        sql_print_environment_diag(errors, environment, rc);
        return 0;
    }
    free(environment);
    return 1;
}

// Returns an open database record, or null. The record keeps a plain pointer to the environment,
// which must therefore outlive it. A missing environment, an unloaded library or a lack of memory
// gives null without a message.
SqlDatabase* sql_connect(SqlEnvironment* environment, MemFile* errors, const char* source,
                         const char* user, const char* password)
{
    if (!environment || !odbc().loaded)
        return nullptr;
    auto* db = static_cast<SqlDatabase*>(calloc(1, sizeof(SqlDatabase)));
    if (!db)
        return nullptr;
    // Null arguments become empty texts, because SQLConnect is told below to find each length by
    // the terminator.
    db->source = mem_copy_text(source ? source : "");
    db->user = mem_copy_text(user ? user : "");
    db->password = mem_copy_text(password ? password : "");
    db->environment = environment;
    db->connect_clock = clock_ms();
    if (!db->source || !db->user || !db->password) {
        database_free_record(db);
        return nullptr;
    }
    OdbcFunctions& t = odbc();
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = t.SQLAllocHandle(SQL_HANDLE_DBC, environment->handle, &dbc);
    // A failed allocation must leave a null handle: that makes the diagnostics come from the
    // environment and skips the freeing below.
    if (!ok(rc))
        dbc = SQL_NULL_HDBC;
    db->handle = dbc;
    // The limit is 5 seconds, and it affects the login only if it is set before SQLConnect.
    if (ok(rc))
        rc = t.SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                                 reinterpret_cast<SQLPOINTER>(uintptr_t(5)), 0);
    if (ok(rc))
        rc = t.SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(db->source), SQL_NTS,
                          reinterpret_cast<SQLCHAR*>(db->user), SQL_NTS,
                          reinterpret_cast<SQLCHAR*>(db->password), SQL_NTS);
    if (!ok(rc)) {
        mem_printf(errors, "Error connecting to %s.\n", db->source);
        // Read before the handle is freed, because the diagnostic records vanish with it.
        print_connection_or_environment_diag(errors, db, rc);
        if (dbc) {
            SQLRETURN freed = t.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            if (freed != SQL_SUCCESS) {
                mem_printf(errors, "Error disconnecting from %s.\n", db->source);
                sql_print_connection_diag(errors, db, freed);
            }
        }
        database_free_record(db);
        return nullptr;
    }
    db->open = 1;
    // This length sizes the name buffers in describe_columns. A failed query for it does not fail
    // the connection; a default of 256 is used and noted in the error stream.
    SQLUSMALLINT longest = 0;
    rc = t.SQLGetInfo(dbc, SQL_MAX_COLUMN_NAME_LEN, &longest, SQLSMALLINT(sizeof longest),
                      nullptr);
    if (ok(rc)) {
        db->max_column_name = longest;
    } else {
        db->max_column_name = 256;
        mem_printf(errors, "Error obtaining the maximum size for column names.\n");
        sql_print_connection_diag(errors, db, rc);
        mem_printf(errors, "\n");
        mem_printf(errors, "Assuming maximum size is %u bytes.\n", 256u);
    }
    return db;
}

// On 1 the record is gone; on 0 a given record still belongs to the caller. Queries of this
// database should be freed before, as they point to the record and ODBC drops a connection's
// statements when it disconnects.
int sql_disconnect(MemFile* errors, SqlDatabase* database)
{
    if (!database) {
        mem_printf(errors, "Error:  Invalid database structure.\n");
        return 0;
    }
    OdbcFunctions& t = odbc();
    // Reached again when an earlier call disconnected but could not free the handle. The record is
    // then freed whatever SQLFreeHandle returns.
    if (!database->open) {
        mem_printf(errors, "Datasource not open.  Freeing structure anyway.\n");
        if (database->handle && t.loaded)
            t.SQLFreeHandle(SQL_HANDLE_DBC, database->handle);
        database_free_record(database);
        return 1;
    }
    SQLRETURN rc = t.SQLDisconnect(database->handle);
    if (!ok(rc)) {
        mem_printf(errors, "Error disconnecting from %s.\n", database->source);
        sql_print_connection_diag(errors, database, rc);
        return 0;
    }
    // Set before the handle is freed, so that after a failure there a repeated call does not
    // disconnect a second time.
    database->open = 0;
    rc = t.SQLFreeHandle(SQL_HANDLE_DBC, database->handle);
    if (rc != SQL_SUCCESS) {
        mem_printf(errors, "Error disconnecting from %s.\n", database->source);
        sql_print_connection_diag(errors, database, rc);
        return 0;
    }
    database->handle = nullptr;
    database_free_record(database);
    return 1;
}

// The query only refers to the database, which must stay alive as long as the query does. No
// statement is made yet; the first run does that.
SqlQuery* sql_query_new(MemFile* errors, SqlDatabase* database)
{
    if (!database) {
        mem_printf(errors, "Error:  Invalid database structure.\n");
        return nullptr;
    }
    if (!database->open) {
        mem_printf(errors, "Error:  Datasource is not open.\n");
        return nullptr;
    }
    auto* q = static_cast<SqlQuery*>(calloc(1, sizeof(SqlQuery)));
    if (q)
        q->database = database;
    return q;
}

namespace {

// 1 when the query's text and parameters may still be set: it exists and has not been sent.
// Otherwise 0, with the reason in `errors`.
int query_settable(MemFile* errors, const SqlQuery* query)
{
    if (!query) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    // The flag stays set until sql_query_clear. A run that fails before or during execution leaves
    // it 0, so the query can still be changed then.
    if (query->sent) {
        mem_printf(errors, "Error:  SQL query has already been sent.\n");
        return 0;
    }
    return 1;
}

} // namespace

// Stores its own copy without a terminator, so the length always has to go with it. Null or zero
// length removes the text, and sql_query_run then refuses the query. The copy is made before the
// old text is freed, so a lack of memory leaves the query as it was.
int sql_query_set_text(MemFile* errors, SqlQuery* query, const void* text, uint32_t length)
{
    if (!query_settable(errors, query))
        return 0;
    uint8_t* copy = nullptr;
    if (text && length) {
        copy = static_cast<uint8_t*>(malloc(length));
        if (!copy)
            return 0;
        memcpy(copy, text, length);
    } else {
        length = 0;
    }
    free(query->text);
    query->text = copy;
    query->text_length = length;
    return 1;
}

// On 1 the query owns the list and frees it later; on 0 it remains the caller's. Passing the list
// already set changes nothing, and null removes the parameters.
int sql_query_set_params(MemFile* errors, SqlQuery* query, SqlParams* params)
{
    if (!query_settable(errors, query))
        return 0;
    if (query->params != params)
        sql_params_free(query->params);
    query->params = params;
    return 1;
}

// Expects a query without a statement, because the field is overwritten without freeing what it
// held. sql_query_run calls it only when the field is null.
int sql_statement_alloc(MemFile* errors, SqlQuery* query)
{
    if (!query || !query->database) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    OdbcFunctions& t = odbc();
    if (!t.loaded)
        return 0;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLRETURN rc = t.SQLAllocHandle(SQL_HANDLE_STMT, query->database->handle, &stmt);
    if (ok(rc)) {
        query->statement = stmt;
        return 1;
    }
    mem_printf(errors, "Error creating statement.\n");
    if (stmt) {
        // Stored for a moment only, since sql_print_statement_diag takes the handle from the
        // query.
        query->statement = stmt;
        sql_print_statement_diag(errors, query, rc);
    } else {
        sql_print_connection_diag(errors, query->database, rc);
    }
    if (rc == SQL_ERROR && stmt) {
        SQLRETURN freed = t.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        if (freed != SQL_SUCCESS) {
            mem_printf(errors, "Error ending statement.\n");
            sql_print_statement_diag(errors, query, freed);
        }
    }
    query->statement = nullptr;
    return 0;
}

// The handle is freed before the slots because it holds their addresses. The query loses its
// statement even when freeing fails, so the next run prepares a new one.
int sql_statement_free(MemFile* errors, SqlQuery* query)
{
    if (!query) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    int result = 1;
    if (query->statement && odbc().loaded) {
        SQLRETURN rc = odbc().SQLFreeHandle(SQL_HANDLE_STMT, query->statement);
        if (rc != SQL_SUCCESS) {
            mem_printf(errors, "Error ending statement.\n");
            sql_print_statement_diag(errors, query, rc);
            result = 0;
        }
    }
    query->statement = nullptr;
    free_slots(query);
    return result;
}

// Returns 1 when the statement ran and all its rows, if it has any, are stored in the query. A
// statement without result columns also counts as success.
int sql_query_run(MemFile* errors, SqlQuery* query)
{
    if (!query) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    // A repeated run drops the old results but keeps the prepared statement, so it costs only new
    // parameter bindings and an execution.
    if (query->sent)
        sql_query_clear(errors, query, 0);
    if (!query->text || !query->text_length) {
        mem_printf(errors, "SQL query hasn't been built.\n");
        return 0;
    }
    if (!query->database || !query->database->open) {
        mem_printf(errors, "Error:  Datasource is not open.\n");
        return 0;
    }
    OdbcFunctions& t = odbc();
    query->start_clock = clock_ms();
    SQLRETURN rc;
    bool prepared_now = false;
    if (!query->statement) {
        if (!sql_statement_alloc(errors, query)) {
            // Sends a failed allocation through the common failure path below. The query has no
            // statement then, so just the return-code line is added there.
            rc = SQL_ERROR;
        } else {
            rc = t.SQLPrepare(query->statement, query->text, SQLINTEGER(query->text_length));
            prepared_now = true;
        }
    } else {
        // The kept statement was prepared from the text of an earlier run. New text takes effect
        // only after the statement has been freed, for example by sql_query_clear with 1.
        rc = SQL_SUCCESS;
    }
    if (ok(rc)) {
        if (!bind_params(errors, query)) {
            query->end_clock = clock_ms();
            return 0;
        }
        rc = t.SQLExecute(query->statement);
    }
    query->end_clock = clock_ms();
    // Under ODBC 3, SQLExecute returns SQL_NO_DATA when an update or delete touched no row, so
    // that is not treated as a failure.
    if (!ok(rc) && rc != SQL_NO_DATA) {
        mem_printf(errors, "Error executing SQL.\n");
        sql_print_statement_diag(errors, query, rc);
        // Has to come before the statement is freed below, because its diagnostic records go with
        // it. Either handle may carry the state that shows a lost link.
        if (diag_connection_lost(SQL_HANDLE_STMT, query->statement) ||
            diag_connection_lost(SQL_HANDLE_DBC, query->database->handle))
            query->database->lost = 1;
        // A statement that never prepared is not kept: the next run prepares it again.
        if (prepared_now && query->statement && !ok(rc))
            sql_statement_free(errors, query);
        return 0;
    }
    // Set before the columns are handled, so that whatever a failure below leaves behind is
    // cleared at the start of the next run.
    query->sent = 1;
    SQLSMALLINT count = 0;
    rc = t.SQLNumResultCols(query->statement, &count);
    if (!ok(rc)) {
        mem_printf(errors, "Error executing SQL.\n");
        sql_print_statement_diag(errors, query, rc);
        t.SQLCloseCursor(query->statement);
        return 0;
    }
    // Statements such as INSERT or UPDATE have no result columns and no cursor to fetch from.
    if (count <= 0) {
        query->has_columns = 0;
        return 1;
    }
    query->has_columns = 1;
    // The order is fixed: describing fills the column arrays, and binding needs the offsets and
    // the row buffer that describing sets up.
    if (!alloc_columns(query, count) || !describe_columns(errors, query) ||
        !bind_columns(errors, query)) {
        t.SQLCloseCursor(query->statement);
        return 0;
    }
    return fetch_rows(errors, query) ? 1 : 0;
}

// Makes the query settable and runnable again. The statement is freed only when free_statement is
// exactly 1, and before the results, because bound columns give it addresses inside them. The
// results go even if freeing the statement fails, and the return value then is 0.
int sql_query_clear(MemFile* errors, SqlQuery* query, int8_t free_statement)
{
    if (!query) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    int result = 1;
    if (free_statement == 1 && query->statement)
        result = sql_statement_free(errors, query);
    free_results(query);
    query->sent = 0;
    query->has_columns = 0;
    return result;
}

// Frees everything the query owns, its parameter list included, but not the database. The query is
// gone even when 0 is returned because the statement could not be freed.
int sql_query_free(MemFile* errors, SqlQuery* query)
{
    if (!query) {
        mem_printf(errors, "Error:  Invalid SQL Query structure.\n");
        return 0;
    }
    free(query->text);
    query->text = nullptr;
    query->text_length = 0;
    int result = sql_query_clear(errors, query, 1);
    // sql_query_clear reaches the slots only through an existing statement, so this call covers a
    // query that has none. Otherwise the slots are already gone and nothing happens.
    free_slots(query);
    sql_params_free(query->params);
    free(query);
    return result;
}

// Starts empty; the first added parameter allocates room for eight.
SqlParams* sql_params_new()
{
    return static_cast<SqlParams*>(calloc(1, sizeof(SqlParams)));
}

// Copies the bytes, so the caller's buffer may go at once. Null is accepted with length 0 and
// gives an empty text. The count rises only after the copy exists, so a failure leaves the list
// unchanged.
int sql_params_add_text(SqlParams* params, const void* bytes, uint32_t length)
{
    if (!params || (!bytes && length) || !params_grow(params))
        return 0;
    auto* copy = static_cast<char*>(malloc(size_t(length) + 1));
    if (!copy)
        return 0;
    if (length)
        memcpy(copy, bytes, length);
    copy[length] = 0;
    SqlParam& p = params->items[params->count++];
    // The item's memory comes from realloc and holds leftovers, so it is cleared before the fields
    // are set.
    p = {};
    p.kind = SQL_PARAM_TEXT;
    p.text = copy;
    p.length = length;
    return 1;
}

int sql_params_add_unsigned(SqlParams* params, uint64_t value)
{
    if (!params || !params_grow(params))
        return 0;
    SqlParam& p = params->items[params->count++];
    // Clearing also makes the text pointer null, which matters because sql_params_free frees the
    // text of each item whatever its kind.
    p = {};
    p.kind = SQL_PARAM_UNSIGNED;
    p.number = value;
    return 1;
}

int sql_params_add_timestamp(SqlParams* params, const SqlTimestamp& stamp)
{
    if (!params || !params_grow(params))
        return 0;
    SqlParam& p = params->items[params->count++];
    p = {};
    p.kind = SQL_PARAM_TIMESTAMP;
    p.stamp = stamp;
    return 1;
}

SqlTimestamp sql_timestamp_utc(int64_t seconds)
{
    time_t t = time_t(seconds);
    struct tm parts = {};
    gmtime_r(&t, &parts);
    SqlTimestamp s;
    // gmtime_r counts years from 1900 and months from 0. For 0 seconds it gives year 70, month 0
    // and day 1, which become 1970, 1 and 1.
    s.year = int16_t(parts.tm_year + 1900);
    s.month = uint16_t(parts.tm_mon + 1);
    s.day = uint16_t(parts.tm_mday);
    s.hour = uint16_t(parts.tm_hour);
    s.minute = uint16_t(parts.tm_min);
    s.second = uint16_t(parts.tm_sec);
    return s;
}

// Accepts null. A list given to a query is freed by that query and must not be passed here as
// well.
void sql_params_free(SqlParams* params)
{
    if (!params)
        return;
    for (uint32_t i = 0; i < params->count; ++i)
        free(params->items[i].text);
    free(params->items);
    free(params);
}

// The unsigned flag matters for the integer types alone. The result decides how the value is
// stored in the row: DECIMAL arrives as text, while NUMERIC arrives as the binary structure.
int16_t sql_c_type(int32_t sql_type, int32_t unsigned_flag)
{
    bool is_unsigned = unsigned_flag == SQL_TRUE;
    switch (sql_type) {
    case SQL_WLONGVARCHAR:
    case SQL_WVARCHAR:
    case SQL_WCHAR:
        return SQL_C_WCHAR;
    case SQL_BIT:
        return SQL_C_BIT;
    case SQL_TINYINT:
        return is_unsigned ? SQL_C_UTINYINT : SQL_C_STINYINT;
    case SQL_BIGINT:
        return is_unsigned ? SQL_C_UBIGINT : SQL_C_SBIGINT;
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
        return SQL_C_BINARY;
    case SQL_LONGVARCHAR:
    case SQL_CHAR:
    case SQL_DECIMAL:
    case SQL_VARCHAR:
        return SQL_C_CHAR;
    case SQL_NUMERIC:
        return SQL_C_NUMERIC;
    case SQL_INTEGER:
        return is_unsigned ? SQL_C_ULONG : SQL_C_SLONG;
    case SQL_SMALLINT:
        return is_unsigned ? SQL_C_USHORT : SQL_C_SSHORT;
    case SQL_REAL:
        return SQL_C_FLOAT;
    case SQL_FLOAT: // double precision in ODBC
    case SQL_DOUBLE:
        return SQL_C_DOUBLE;
    case SQL_TYPE_DATE:
        return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIME:
        return SQL_C_TYPE_TIME;
    case SQL_TYPE_TIMESTAMP:
        return SQL_C_TYPE_TIMESTAMP;
    default:
        // Matches no C type in is_variable_c_type or fixed_c_size, so such a column gets a slot
        // sized by its display size alone.
        return -1;
    }
}

void sql_print_return_code(MemFile* errors, int return_code)
{
    mem_printf(errors, "Error type:  %s\n", return_code_text(return_code));
}

// Prints from the handle stored in the query. If that is null, the return-code line is all that
// appears.
void sql_print_statement_diag(MemFile* errors, const SqlQuery* query, int return_code)
{
    if (!errors || !query || !query->database)
        return;
    print_diag(errors, SQL_HANDLE_STMT, query->statement, return_code,
               "SQL Statement Error (Record #%i)  [SQLSTATE: %s (%i)]:\n");
}

// Needs the connection handle to be alive still, so callers print before they free it.
void sql_print_connection_diag(MemFile* errors, const SqlDatabase* database, int return_code)
{
    if (!errors || !database)
        return;
    print_diag(errors, SQL_HANDLE_DBC, database->handle, return_code,
               "SQL Database Connection Error (Record #%i)  [SQLSTATE: %s (%i)]:\n");
}

void sql_print_environment_diag(MemFile* errors, const SqlEnvironment* environment,
                                int return_code)
{
    if (!errors || !environment)
        return;
    print_diag(errors, SQL_HANDLE_ENV, environment->handle, return_code,
               "SQL Environment Error (Record #%i)  [SQLSTATE: %s (%i)]:\n");
}
