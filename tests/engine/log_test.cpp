// Log rows: escaping and the statement the rows are written with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/log.h"
#include "support/mem.h"

namespace {

std::string escaped(const char* text, const char* escape)
{
    MemFile* f = sql_escape(text, escape);
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    EXPECT_GT(f->size, 0u);
    EXPECT_EQ(f->buffer[f->size - 1], 0); // NUL-terminated content
    std::string s(reinterpret_cast<const char*>(f->buffer), f->size - 1);
    std::free(f->buffer);
    mem_close(f);
    return s;
}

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

TEST(LogInsert, ColumnsInOrderWithOneMarkerEach)
{
    EXPECT_EQ(log_insert_text(LogTable::server_status),
              "INSERT INTO ServerStatus (ServerStatus_TS, ServerStatus_HostName, "
              "ServerStatus_HostIP, ServerStatus_BindIP, ServerStatus_BindName, "
              "ServerStatus_BindPort, ServerStatus_BindProtocol, ServerStatus_NumConfigs, "
              "ServerStatus_NumThreads, ServerStatus_NumConnections, ServerStatus_Bytes, "
              "ServerStatus_Uptime, ServerStatus_Status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "?, ?, ?)");
    EXPECT_EQ(log_insert_text(LogTable::server_log),
              "INSERT INTO ServerLog (ServerLog_TS, ServerLog_HostName, ServerLog_HostIP, "
              "ServerLog_BindIP, ServerLog_BindName, ServerLog_BindPort, ServerLog_BindProtocol, "
              "ServerLog_RemoteIPAddr, ServerLog_RemoteUsername, ServerLog_VHost, "
              "ServerLog_HTTPRequest, ServerLog_HTTPMethod, ServerLog_HTTPParsedPage, "
              "ServerLog_HTTPParsedPath, ServerLog_HTTPParsedExt, ServerLog_HTTPVersion, "
              "ServerLog_HTTPReferer, ServerLog_HTTPUserAgent, ServerLog_Response, "
              "ServerLog_Time, ServerLog_Bytes, ServerLog_Completed) VALUES (?, ?, ?, ?, ?, ?, "
              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

} // namespace
