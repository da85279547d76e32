// Database log rows as records of typed values.
#include "engine/log.h"

#include <cstdlib>
#include <cstring>

#include "support/mem.h"

static_assert(LOG_SERVER_LOG_COLUMNS.size() == 22);
static_assert(LOG_SERVER_STATUS_COLUMNS.size() == 13);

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

void log_row_free(LogRow* row)
{
    delete row;
}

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
    if (mem_write(result.c_str(), 1, result.size() + 1, out) != result.size() + 1) {
        std::free(out->buffer);
        mem_close(out);
        return nullptr;
    }
    return out;
}
