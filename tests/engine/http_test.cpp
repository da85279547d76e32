// The HTTP request handler: URI rebuilding, request reading, resolution and the answers from the
// file system, driven over loopback connections without a poller.
#include "http_fixture.h"

#include "engine/http_date.h"

#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

using namespace httptest;

namespace {

// ---- Pure pieces --------------------------------------------------------------------------------

// Rebuilds and canonicalises as the handler does; "400" when the path climbs above '/'.
std::string rebuilt(const char* received)
{
    std::string uri = http_rebuild_uri(received);
    return http_canonical_uri(uri) ? uri : "400";
}

TEST(HttpUri, RebuildTable)
{
    struct Case {
        const char* received;
        const char* expected;
    } cases[] = {
        {"/a%20b.html", "/a b.html"},
        {"/a-b.html", "/ab.html"},
        {"/a+b", "/a b"},
        {"//dir\\sub//x", "/dir/sub/x"},
        {"/dir/sub/x", "/dir/sub/x"},
        {"/con/secret.txt", "/secret.txt"},
        {"/com1/x", "/x"},
        {"/CON/x", "/x"},
        {"/lpt1", "/"},
        {"/con", "/"},
        {"/con.txt", "/.txt"},
        {"/con1", "/con1"},
        {"/com.txt", "/com.txt"},
        {"/con/con/x", "/x"},
        {"con/x", "/x"},
        {"index.html", "/index.html"},
        {"", "/"},
        {"/x?a=1&b=<c>", "/x?a=1&b=%3Cc%3E"},
        {"/x?a=%20", "/x?a=%20"},
        {"/x?a/b\"", "/x?a%2Fb%22"},
        {"/a%3Fb?c", "/a?c"}, // a decoded '?' ends the path; the query is R's
        {"/caf%C3%A9,x:y", "/cafxy"},
        {"/a/./b/", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/../x", "/x"},
        {"/a/b/../../x?q=..", "/x?q=.."},
        // Every way a climb above the root can be written.
        {"/../x", "400"},
        {"/%2e%2e/x", "400"},
        {"/a/..%2f..%2fx", "400"},
        {"/.-./x", "400"},
        {"/con../x", "400"},
        {"..\\x", "400"},
        {"/a/%2E%2E/%2e%2e/x", "400"},
        {"/docs/../../etc/passwd", "400"},
        {"/..", "400"},
        // Names that only look like a climb are names.
        {"/.../x", "/.../x"},
        {"/.. /x", "/.. /x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rebuilt(c.received), c.expected) << c.received;
}

TEST(HttpDate, FixedForm)
{
    struct tm t{};
    t.tm_year = 94;
    t.tm_mon = 10;
    t.tm_mday = 6;
    t.tm_wday = 0;
    t.tm_hour = 8;
    t.tm_min = 49;
    t.tm_sec = 37;
    char out[32];
    http_format_date(t, out);
    EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
    time_t y2k = 946684799;
    gmtime_r(&y2k, &t);
    http_format_date(t, out);
    EXPECT_STREQ(out, "Fri, 31 Dec 1999 23:59:59 GMT");
}

// ---- Handler fixture ----------------------------------------------------------------------------

struct Options {
    std::string globals = "  SymLinkExt = lnk\n";
    std::string bind = "  DefaultVirtualHost = site\n";
    std::string vhost;          // keys of the virtual host "site"
    std::string vhost_sections; // further sections of "site"
    std::string mime;           // further MimeTypes entries of Globals
};

std::string config_text(const TempSite& site, const Options& o = {})
{
    return "[BaseServer]\n"
           " ServerName = Zarnevo\n"
           " KeepAlive = 5\n"
           " HTTPTimeout = 30\n"
           "[Globals]\n" +
           o.globals +
           " [MimeTypes]\n"
           "  html = text/html,Server,\n"
           "  txt = text/plain,Server,\n"
           "  cgi = text/html,Module,cgirunner\n" +
           o.mime +
           " [AutoSearch]\n"
           "  2 = index.htm\n"
           "  10 = default.htm\n"
           "[Bindings]\n"
           " [Bind]\n"
           "  Name = web\n"
           "  Port = 0\n" +
           o.bind +
           "  [VirtualHost]\n"
           "   VirtualHostName = site\n"
           "   DocumentRoot = " +
           site.path("www") + "\n" + o.vhost + "   [Alias]\n    docs = " + site.path("manual") +
           "\n" + o.vhost_sections +
           "  [VirtualHost]\n"
           "   VirtualHostName = other\n"
           "   DocumentRoot = " +
           site.path("other") + "\n";
}

std::string file_date(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    struct tm t{};
    time_t m = st.st_mtime;
    gmtime_r(&m, &t);
    char out[32];
    http_format_date(t, out);
    return out;
}

struct HttpHandler : ::testing::Test {
    TempSite site;
    Server server;

    void start(const Options& o = {})
    {
        site.write("www/a.html", "hello");
        site.write("www/sub/b.html", "<b>b</b>");
        site.write("other/a.html", "other host");
        site.write("manual/a.html", "manual page");
        site.folder("www/empty");
        ASSERT_TRUE(server.start(config_text(site, o))) << server.messages;
    }

    // The status line of the answer to one request on a new connection.
    std::string status_of(const std::string& request)
    {
        Session s(server);
        return s.exchange(request).status();
    }
    // The body of the answer to one request on a new connection.
    std::string body_of(const std::string& request)
    {
        Session s(server);
        return s.exchange(request).body;
    }
};

// The values of a ServerLog row that the tests look at.
struct Row {
    std::string vhost, request, page;
    uint64_t status = 0, bytes = 0, completed = 0;
};

std::vector<Row> rows_of(Server& server)
{
    std::vector<Row> rows;
    for (LogRow* row : server.log_rows()) {
        if (row->table == LogTable::server_log &&
            row->values.size() == size_t(ServerLogColumn::count)) {
            Row r;
            using C = ServerLogColumn;
            r.vhost = log_value(row, C::vhost).text;
            r.request = log_value(row, C::http_request).text;
            r.page = log_value(row, C::parsed_page).text;
            r.status = log_value(row, C::response).number;
            r.bytes = log_value(row, C::bytes).number;
            r.completed = log_value(row, C::completed).number;
            rows.push_back(r);
        }
        log_row_free(row);
    }
    return rows;
}

// ---- Reading requests ---------------------------------------------------------------------------

TEST_F(HttpHandler, RequestArrivingByteByByte)
{
    start();
    Session s(server);
    const std::string request = "GET /a.html HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n";
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        s.send(request.substr(i, 1));
        ASSERT_TRUE(s.step()) << "byte " << i;
        ASSERT_FALSE(s.finished) << "byte " << i;
        ASSERT_EQ(s.mode(), POLLER_WAIT_READABLE) << "byte " << i;
        ASSERT_LE(s.state(), 1u) << "byte " << i;
    }
    s.send(request.substr(request.size() - 1));
    Answer a = s.answer();
    EXPECT_EQ(a.head, "HTTP/1.1 200 Ok\n"
                      "Server: Zarnevo\n"
                      "Content-Type: text/html\n"
                      "Connection: close\n"
                      "Last-Modified: " +
                          file_date(site.path("www/a.html")) +
                          "\n"
                          "Content-Length: 5\n");
    EXPECT_EQ(a.body, "hello");
    EXPECT_TRUE(s.runs_to_close());
    EXPECT_FALSE(s.timed_out);
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].request, "GET /a.html HTTP/1.1");
    EXPECT_EQ(rows[0].status, 200u);
    EXPECT_EQ(rows[0].completed, 1u);
    EXPECT_EQ(rows[0].bytes, a.wire_head + a.body.size());
    EXPECT_EQ(rows[0].vhost, "site");
    EXPECT_EQ(rows[0].page, site.path("www/a.html"));
}

TEST_F(HttpHandler, PostBodyInPiecesThenPipelinedRequest)
{
    start();
    Session s(server);
    s.send("POST /a.html HTTP/1.1\r\nHost: site\r\nContent-Length: 10\r\n\r\n012");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.state(), uint32_t(HttpState::Body));
    s.send("3456");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.state(), uint32_t(HttpState::Body));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.request->body->buffer), s.request->body->size),
              "0123456");
    s.send("789GET /sub/b.html HTTP/1.1\r\nHost: site\r\n\r\n");
    ASSERT_TRUE(s.step());
    // The body is complete and its answer made in the same call; the pipelined request waits,
    // buffered, for the next call.
    EXPECT_EQ(s.state(), uint32_t(HttpState::RequestLine));
    EXPECT_TRUE(connection_has_buffered(s.connection));
    Answer first = s.answer();
    EXPECT_EQ(first.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(first.body, "hello");
    Answer second = s.answer();
    EXPECT_EQ(second.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(second.body, "<b>b</b>");
    EXPECT_TRUE(s.waits_for_next_request());
}

TEST_F(HttpHandler, PipelinedRequestsInOneSend)
{
    start();
    Session s(server);
    s.send("GET /a.html HTTP/1.1\r\nHost: site\r\n\r\n"
           "GET /sub/b.html HTTP/1.1\r\nHost: site\r\n\r\n"
           "GET /a.html HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(s.answer().body, "hello");
    EXPECT_EQ(s.answer().body, "<b>b</b>");
    EXPECT_EQ(s.answer().body, "other host");
    EXPECT_TRUE(s.runs_to_close());
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 3u);
    for (const Row& r : rows)
        EXPECT_EQ(r.completed, 1u);
}

// The reader gives the same answers however the bytes are cut: a request with headers and a
// body, then a pipelined one, sent in two pieces at every split point, the handler running on
// the first piece before the second is sent.
TEST_F(HttpHandler, RequestsSplitAtEveryPoint)
{
    start();
    const std::string bytes = "POST /a.html HTTP/1.1\r\nHost:\t other \r\nUser-Agent: split\r\n"
                              "Content-Length: 7\r\n\r\nx=1&y=2"
                              "GET /sub/b.html HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n";
    std::vector<Answer> expected;
    {
        Session s(server);
        s.send(bytes);
        expected.push_back(s.answer());
        expected.push_back(s.answer());
        ASSERT_TRUE(s.runs_to_close());
    }
    ASSERT_EQ(expected[0].status(), "HTTP/1.1 200 Ok");
    ASSERT_EQ(expected[0].body, "other host");
    ASSERT_EQ(expected[1].status(), "HTTP/1.1 200 Ok");
    ASSERT_EQ(expected[1].body, "<b>b</b>");
    ASSERT_EQ(rows_of(server).size(), 2u);

    for (size_t split = 1; split < bytes.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        Session s(server);
        s.send(bytes.substr(0, split));
        ASSERT_TRUE(s.step(5000)); // the first piece has arrived and is read
        while (s.step(0)) {
        }
        ASSERT_FALSE(s.finished);
        s.send(bytes.substr(split));
        for (const Answer& e : expected) {
            Answer a = s.answer();
            EXPECT_EQ(a.head, e.head);
            EXPECT_EQ(a.body, e.body);
        }
        EXPECT_TRUE(s.runs_to_close());
        EXPECT_FALSE(s.timed_out);
        auto rows = rows_of(server);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].request, "POST /a.html HTTP/1.1");
        EXPECT_EQ(rows[0].vhost, "other");
        EXPECT_EQ(rows[1].request, "GET /sub/b.html HTTP/1.1");
        EXPECT_EQ(rows[1].completed, 1u);
        if (HasFatalFailure() || HasFailure())
            break;
    }
}

TEST_F(HttpHandler, HeaderValuesAreTrimmed)
{
    start();
    // No blank after the colon, tabs and trailing blanks: the value is still "other".
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost:other\r\n\r\n"), "other host");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost:\t other \t\r\n\r\n"), "other host");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nhOsT: other:8080\r\n\r\n"), "other host");
}

TEST_F(HttpHandler, MethodsVersionsAndBounds)
{
    start();
    // Exactly one byte over the bound, so the server has read everything when it answers.
    const std::string head = "GET /a.html HTTP/1.1\r\nX-Big: ";
    const std::string big_header = head + std::string(HTTP_MAX_HEAD + 1 - head.size() - 2, 'a');
    const std::string big_line = "GET /" + std::string(HTTP_MAX_HEAD + 1 - 5, 'a');
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"PUT /a.html HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"HEAD /a.html HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"FETCH /a.html HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /a.html HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
        {"GET /x?a b HTTP/1.1\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
        {"get /a.html http/1.1\r\n\r\n", "HTTP/1.1 200 Ok"},
        {"GET /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 200 Ok"},
        {"GET /../a.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /%2e%2e/www/a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.0 501 Not Implemented"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.0 400 Bad Request"},
        {"POST /a.html HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         "HTTP/1.0 413 Request Entity Too Large"},
        {big_header + "\r\n", "HTTP/1.0 400 Bad Request"},
        {big_line, "HTTP/1.0 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        Session s(server);
        s.send(c.request);
        Answer a = s.answer();
        EXPECT_EQ(a.status(), c.status);
        if (a.status().find(" 200 ") == std::string::npos) {
            // Every error answer says that the connection ends, and it ends.
            EXPECT_EQ(a.header("Connection"), "close");
            EXPECT_EQ(a.header("Content-Length"), "1");
            EXPECT_EQ(a.body, "\n");
            EXPECT_TRUE(s.runs_to_close());
            EXPECT_TRUE(s.received.empty()) << "a second answer: " << s.received;
        }
    }
}

// Heads that another reader of the same bytes (a proxy in front, a log reader) would frame apart
// from this server: each is refused with 400 and the connection closed, so a body never passes
// for a request of its own and nothing after the bad line is answered.
TEST_F(HttpHandler, AmbiguousHeadsAreRefused)
{
    start();
    const std::string smuggled = "GET /sub/b.html HTTP/1.1\r\nHost: site\r\n\r\n";
    const std::string n = std::to_string(smuggled.size());
    const std::string post = "POST /a.html HTTP/1.1\r\nHost: site\r\n";
    using namespace std::string_literals;
    const std::string cases[] = {
        post + "Content-Length : " + n + "\r\n\r\n" + smuggled,
        post + "Content-Length\t: " + n + "\r\n\r\n" + smuggled,
        post + "X: y\r\n Content-Length: " + n + "\r\n\r\n" + smuggled,
        post + "X: y\r\n\tContent-Length: " + n + "\r\n\r\n" + smuggled,
        "POST /a.html HTTP/1.1\r\n Content-Length: " + n + "\r\nHost: site\r\n\r\n" + smuggled,
        post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled,
        post + " Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
        "GET /a.html HTTP/1.1\r\n\0\r\n"s + smuggled,
        "GET /a.html HTTP/1.1\r\nHost: other\0evil\r\n\r\n"s,
        "GET /a.html HTTP/1.1\r\nHost: site\r\nX: a\0\r\n\r\n"s,
        "GET /a.html\0 HTTP/1.1\r\nHost: site\r\n\r\n"s,
        "\0GET /a.html HTTP/1.1\r\nHost: site\r\n\r\n"s,
        "GET /a.html HTTP/1.1\rHost: other\r\n\r\n",
        "GET /a.html HTTP/1.1\r\nHost: other\rX: y\r\n\r\n",
        "GET /a.html HTTP/1.1\r\nHost: site\r\r\n\r\n",
        "GET /a.html HTTP/1.1\r\nHost: site\r\n\r\r\n" + smuggled,
    };
    for (const auto& request : cases) {
        std::string shown;
        for (char ch : request.substr(0, 90))
            shown += ch == 0 ? "\\0" : ch == '\r' ? "\\r" : std::string(1, ch);
        SCOPED_TRACE(shown);
        Session s(server);
        s.send(request);
        Answer a = s.answer();
        EXPECT_EQ(a.status(), "HTTP/1.0 400 Bad Request");
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_TRUE(s.runs_to_close());
        EXPECT_TRUE(s.received.empty()) << "a second answer: " << s.received;
    }
    // Blanks and tabs around a value, and bare LF line ends, stay as they were.
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\nHost: \tother \n\n"), "other host");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost:other\t\r\nX:\r\n\r\n"), "other host");
}

// The bodies all connections wait for are bounded together: a head whose Content-Length would pass
// the bound is answered 503 and closed before any body byte is read, and room comes back when a
// request is done with.
TEST_F(HttpHandler, BufferedBodiesAreBoundedAcrossConnections)
{
    start();
    const std::string full = "POST /a.html HTTP/1.1\r\nContent-Length: " +
                             std::to_string(HTTP_MAX_BODY) + "\r\n\r\n";
    std::vector<std::unique_ptr<Session>> waiting;
    for (uint64_t held = 0; held + HTTP_MAX_BODY <= HTTP_MAX_BODIES; held += HTTP_MAX_BODY) {
        waiting.push_back(std::make_unique<Session>(server));
        waiting.back()->send(full + "abc");
        ASSERT_TRUE(waiting.back()->step());
        ASSERT_EQ(waiting.back()->state(), uint32_t(HttpState::Body));
    }
    {
        Session s(server);
        s.send("POST /a.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
        Answer a = s.answer();
        EXPECT_EQ(a.status(), "HTTP/1.0 503 Service Unavailable");
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_TRUE(s.runs_to_close());
        // A request without a body still passes.
        EXPECT_EQ(status_of("GET /a.html HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 Ok");
    }
    waiting.pop_back(); // the server side of that connection is collected: its share comes back
    Session s(server);
    s.send("POST /a.html HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(s.answer().status(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(s.runs_to_close());
}

TEST_F(HttpHandler, ClientLeavingMidRequestLeavesNoRow)
{
    start();
    {
        Session s(server);
        s.send("GET /a.ht");
        ASSERT_TRUE(s.step());
        close(s.client);
        s.client = -1;
        EXPECT_TRUE(s.pump([&] { return s.finished; }));
    }
    {
        Session s(server);
        s.send("POST /a.html HTTP/1.1\r\nContent-Length: 10\r\n\r\n01");
        ASSERT_TRUE(s.step());
        shutdown(s.client, SHUT_WR);
        EXPECT_TRUE(s.pump([&] { return s.finished; }));
    }
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 1u); // the second one had its request line
    EXPECT_EQ(rows[0].completed, 0u);
    EXPECT_EQ(rows[0].status, 0u);
}

// ---- Resolution ---------------------------------------------------------------------------------

TEST_F(HttpHandler, VirtualHosts)
{
    start();
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost: other\r\n\r\n"), "other host");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost: OTHER\r\n\r\n"), "other host");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost: nowhere\r\n\r\n"), "hello");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.0\r\n\r\n"), "hello");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\nHost:\r\n\r\n"), "hello");
}

TEST(HttpHandlerNoDefault, UnknownHostIsNotFound)
{
    TempSite site;
    site.write("www/a.html", "hello");
    Server server;
    Options o;
    o.bind = "";
    ASSERT_TRUE(server.start(config_text(site, o))) << server.messages;
    Session s(server);
    Answer a = s.exchange("GET /a.html HTTP/1.1\r\nHost: nowhere\r\n\r\n");
    EXPECT_EQ(a.status(), "HTTP/1.1 404 Not Found");
    Session t(server);
    EXPECT_EQ(t.exchange("GET /a.html HTTP/1.1\r\nHost: site\r\n\r\n").body, "hello");
}

TEST_F(HttpHandler, RefererRule)
{
    Options o;
    o.vhost = "   ConstrainRule = 1\n";
    start(o);
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /a.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Ok"},
        {"GET /a.html?x/y HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Ok"},
        {"GET /sub/b.html HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /sub/b.html HTTP/1.1\r\nReferer: http://elsewhere/x.html\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"GET /sub/b.html HTTP/1.1\r\nReferer: http://SITE/x.html\r\n\r\n", "HTTP/1.1 200 Ok"},
        {"GET /sub/b.html HTTP/1.1\r\nReferer: https://site/x.html\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        // The rule sees the canonical path.
        {"GET /sub/../a.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Ok"},
        {"GET /x/../sub/b.html HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_of(c.request), c.status) << c.request;
}

TEST_F(HttpHandler, Aliases)
{
    start();
    EXPECT_EQ(body_of("GET /docs/a.html HTTP/1.1\r\n\r\n"), "manual page");
    EXPECT_EQ(body_of("GET /DOCS/a.html HTTP/1.1\r\n\r\n"), "manual page");
    EXPECT_EQ(status_of("GET /docsx/a.html HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    // Traversal is resolved before the alias is matched.
    EXPECT_EQ(body_of("GET /docs/../a.html HTTP/1.1\r\n\r\n"), "hello");
    EXPECT_EQ(body_of("GET /x/../docs/a.html HTTP/1.1\r\n\r\n"), "manual page");
    EXPECT_EQ(status_of("GET /docs/../../manual/a.html HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_of("GET /docs/%2e%2e/%2e%2e/www/a.html HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    auto rows = rows_of(server);
    ASSERT_GE(rows.size(), 1u);
    EXPECT_EQ(rows[0].request, "GET /docs/a.html HTTP/1.1");
    EXPECT_EQ(rows[0].page, site.path("manual/a.html"));
}

TEST_F(HttpHandler, AutoSearchOrderAndRegularFilesOnly)
{
    start();
    site.write("www/both/index.htm", "index");
    site.write("www/both/default.htm", "default");
    site.write("www/one/default.htm", "default");
    site.folder("www/dirnamed/index.htm"); // a folder never opens as a file
    site.write("www/dirnamed/default.htm", "default");
    EXPECT_EQ(body_of("GET /both/ HTTP/1.1\r\n\r\n"), "index"); // '2' before '10'
    EXPECT_EQ(body_of("GET /both HTTP/1.1\r\n\r\n"), "index");
    EXPECT_EQ(body_of("GET /one/ HTTP/1.1\r\n\r\n"), "default");
    EXPECT_EQ(body_of("GET /dirnamed/ HTTP/1.1\r\n\r\n"), "default");
    site.write("www/index.htm", "root index");
    EXPECT_EQ(body_of("GET / HTTP/1.1\r\n\r\n"), "root index");
    // A FIFO is neither served nor waited on.
    ASSERT_EQ(mkfifo(site.path("www/pipe.html").c_str(), 0644), 0);
    uint64_t start_ms = clock_ms();
    EXPECT_EQ(status_of("GET /pipe.html HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    EXPECT_LT(clock_ms() - start_ms, 5000u);
}

TEST_F(HttpHandler, LinkFiles)
{
    Options o;
    o.mime = "  odd = text/plain,Weird,x\n"; // an unknown handler kind is never served as a file
    start(o);
    site.write("www/a.odd", "never sent");
    EXPECT_EQ(status_of("GET /a.odd HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");
    site.write("www/page.lnk", "http://elsewhere.example/new\r\n");
    site.write("www/old.lnk", "docs/new/\n");
    site.write("www/rel.lnk", "target.html\n");
    site.write("www/virt.lnk", "<virtual link>\ncgi\n");
    site.write("www/static.lnk", "<VIRTUAL LINK>\nhtml\n");
    site.write("www/missing.lnk", "<virtual link>\nnothing\n");
    site.write("manual/moved.lnk", "/elsewhere/\n");
    const std::string port = std::to_string(server.port);
    struct Case {
        const char* request;
        std::string location;
    } cases[] = {
        {"/page", "http://elsewhere.example/new"},
        {"/page/more?q=1", "http://elsewhere.example/new/more?q=1"},
        {"/page.lnk", "http://elsewhere.example/new.lnk"},
        {"/old/page", "http://site:" + port + "/docs/new/page"},
        {"/rel", "http://site:" + port + "/target.html"},
        {"/docs/moved/x.html", "http://site:" + port + "/elsewhere/x.html"},
    };
    for (const auto& c : cases) {
        Session s(server);
        Answer a = s.exchange(std::string("GET ") + c.request + " HTTP/1.1\r\nHost: site\r\n\r\n");
        EXPECT_EQ(a.status(), "HTTP/1.1 301 Moved Permanently") << c.request;
        EXPECT_EQ(a.header("Location"), c.location) << c.request;
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_TRUE(s.runs_to_close());
    }
    EXPECT_EQ(status_of("GET /static HTTP/1.1\r\n\r\n"), "HTTP/1.1 419 Symbolic Link Error");
    EXPECT_EQ(status_of("GET /missing HTTP/1.1\r\n\r\n"), "HTTP/1.1 419 Symbolic Link Error");
    // A virtual link to a module entry: no module is connected.
    EXPECT_EQ(status_of("GET /virt HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_of("GET /x.cgi HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    site.write("www/x.cgi", "#!/bin/sh\n");
    EXPECT_EQ(status_of("GET /x.cgi HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");
}

// The search for link files stops at the base folder: a link file beside the document root or
// beside an alias folder (its name plus the link extension, or a file of the folder's own name)
// is never read.
TEST_F(HttpHandler, LinkSearchStaysBelowTheBaseFolder)
{
    Options o;
    o.globals += " [Alias]\n  slash = " + site.path("manual") + "/\n";
    start(o);
    site.write("www.lnk", "http://outside.example/\n");
    site.write("manual.lnk", "http://outside.example/\n");
    for (const char* uri : {"/", "/nothing", "/nothing/deeper", "/docs/nothing", "/docs",
                            "/slash/nothing"}) {
        Session s(server);
        Answer a = s.exchange(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(a.header("Location"), "") << uri;
        EXPECT_EQ(a.body.find("outside"), std::string::npos) << uri;
    }
    // Inside the base folders the same files are links.
    site.write("www/inside.lnk", "http://inside.example/\n");
    site.write("manual/inside.lnk", "http://inside.example/\n");
    for (const char* uri : {"/inside/x", "/docs/inside/x", "/slash/inside/x"}) {
        Session s(server);
        Answer a = s.exchange(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(a.header("Location"), "http://inside.example/x") << uri;
    }
}

TEST_F(HttpHandler, LinkFilesOffServesTheirText)
{
    Options o;
    o.vhost = "   ConstrainRule = 4\n";
    start(o);
    site.write("www/page.lnk", "http://elsewhere.example/new\n");
    Session s(server);
    Answer a = s.exchange("GET /page.lnk HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.header("Content-Type"), "unknown/content-type");
    EXPECT_EQ(a.body, "http://elsewhere.example/new\n");
    EXPECT_EQ(status_of("GET /page HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

TEST_F(HttpHandler, EmptyLinkExtensionMatchesNothing)
{
    Options o;
    o.globals = "";
    start(o);
    site.write("www/a/b.html", "deep");
    site.write("www/page", "http://elsewhere.example/\n");
    EXPECT_EQ(body_of("GET /a/b.html HTTP/1.1\r\n\r\n"), "deep");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\n\r\n"), "hello");
    // A file in the path is no link file either: no name ends with an empty extension.
    Session s(server);
    Answer a = s.exchange("GET /page/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(a.header("Location"), "");
}

// Only a file named with the link extension is read as a link: any other file in the path
// discloses nothing of itself, and a target with a control byte is a broken link rather than
// lines of its own in the answer's head.
TEST_F(HttpHandler, OnlyLinkFilesAreReadAsLinks)
{
    start();
    site.write("www/index.html", "http://x.example/\n");
    site.write("www/script.cgi", "secret-first-line\n");
    site.write("www/plain", "http://plain.example/\n");
    site.write("www/page.lnk", "http://elsewhere.example/new\n");
    site.write("www/upper.LNK", "http://upper.example/\n");
    site.write("www/cr.lnk", "http://x.example/\rSet-Cookie: a=b\n");
    site.write("www/tab.lnk", "http://x.example/\tx\n");
    site.write("www/del.lnk", "http://x.example/\x7f\n");
    site.write("www/one.lnk", "http://x.example/\x01\n");
    site.write("www/esc.lnk", "http://x.example/\x1b[0m\n");
    struct Case {
        const char* path;
        const char* status;
        const char* location;
    } cases[] = {
        {"/index.html/x", "HTTP/1.1 404 Not Found", ""},
        {"/index.html/", "HTTP/1.1 404 Not Found", ""},
        {"/script.cgi/x", "HTTP/1.1 404 Not Found", ""},
        {"/plain/x", "HTTP/1.1 404 Not Found", ""},
        {"/page", "HTTP/1.1 301 Moved Permanently", "http://elsewhere.example/new"},
        {"/page/more", "HTTP/1.1 301 Moved Permanently", "http://elsewhere.example/new/more"},
        {"/page.lnk", "HTTP/1.1 301 Moved Permanently", "http://elsewhere.example/new.lnk"},
        {"/page.lnk/more", "HTTP/1.1 301 Moved Permanently", "http://elsewhere.example/new/more"},
        {"/upper.LNK/more", "HTTP/1.1 301 Moved Permanently", "http://upper.example/more"},
        {"/cr", "HTTP/1.1 419 Symbolic Link Error", ""},
        {"/cr/x", "HTTP/1.1 419 Symbolic Link Error", ""},
        {"/tab", "HTTP/1.1 419 Symbolic Link Error", ""},
        {"/del", "HTTP/1.1 419 Symbolic Link Error", ""},
        {"/one", "HTTP/1.1 419 Symbolic Link Error", ""},
        {"/esc", "HTTP/1.1 419 Symbolic Link Error", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Session s(server);
        Answer a = s.exchange(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: site\r\n\r\n");
        EXPECT_EQ(a.status(), c.status);
        EXPECT_EQ(a.header("Location"), c.location);
        EXPECT_FALSE(a.has_header("Set-Cookie"));
        EXPECT_EQ(a.head.find('\r'), std::string::npos);
        EXPECT_EQ((a.head + a.body).find("secret"), std::string::npos);
        EXPECT_TRUE(s.runs_to_close());
    }
}

// ---- Answers ------------------------------------------------------------------------------------

// Whether `text` has the shape of a listing date, "Sun, 06 Nov 1994 08:49:37 GMT": 'A' stands
// for an upper-case letter, 'a' for a lower-case one, '9' for a digit, anything else for itself.
bool has_date_shape(const std::string& text)
{
    static constexpr std::string_view shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool ok = shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                : shape[i] == '9' ? (c >= '0' && c <= '9')
                : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Whether `got` is `expected` where every run of 29 '@' stands for a creation time: a date as
// the listing writes it, or 29 blanks where the file system keeps no creation time. A creation
// time cannot be set, so it is the one part of a listing a test cannot write out beforehand.
bool matches_with_creation_times(const std::string& expected, const std::string& got)
{
    if (expected.size() != got.size())
        return false;
    const std::string mask(29, '@');
    size_t at = 0;
    for (;;) {
        size_t next = expected.find(mask, at);
        size_t end = next == std::string::npos ? expected.size() : next;
        if (expected.compare(at, end - at, got, at, end - at) != 0)
            return false;
        if (next == std::string::npos)
            return true;
        std::string created = got.substr(next, 29);
        if (created != std::string(29, ' ') && !has_date_shape(created))
            return false;
        at = next + 29;
    }
}

TEST_F(HttpHandler, ListingExactBytes)
{
    start();
    site.write("www/list/a.lnk", "http://x/\n");
    site.write("www/list/b.html", "12345");
    site.write("www/list/<i>&\"q\".txt", "xy");
    site.folder("www/list/sub dir");
    // Tue, 14 Nov 2023 22:13:20 GMT, and fixed permissions, for every row of the page.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const char* name : {"www/list/a.lnk", "www/list/b.html", "www/list/<i>&\"q\".txt",
                             "www/list/sub dir", "www/list", "www"}) {
        bool folder = std::string(name).find('.') == std::string::npos;
        ASSERT_EQ(chmod(site.path(name).c_str(), folder ? 0755 : 0644), 0) << name;
        ASSERT_EQ(utimensat(AT_FDCWD, site.path(name).c_str(), times, 0), 0) << name;
    }

    const std::string c(29, '@'); // a creation time (see matches_with_creation_times)
    const std::string page =
        "<html>\r\n<head><title>Directory Listing</title></head>\r\n<body>\r\n"
        "Directory Listing of /list\r\n<pre><b>\r\n"
        "File             Attributes   Created                          Last Modified"
        "                    Size (in bytes)\r\n<hr>"
        "<a href=\"list/.\">.</a>                drwh-        " + c +
        "    Tue, 14 Nov 2023 22:13:20 GMT    0\r\n"
        "<a href=\"list/..\">..</a>               drwh-        " + c +
        "    Tue, 14 Nov 2023 22:13:20 GMT    0\r\n"
        "<a href=\"list/%3Ci%3E%26%22q%22.txt\">&lt;i&gt;&amp;&quot;q&quot;.txt</a>      -rw--        " +
        c + "    Tue, 14 Nov 2023 22:13:20 GMT    2\r\n"
        "<a href=\"list/a\">a</a>                -rw--        " + c +
        "    Tue, 14 Nov 2023 22:13:20 GMT    10\r\n"
        "<a href=\"list/b.html\">b.html</a>           -rw--        " + c +
        "    Tue, 14 Nov 2023 22:13:20 GMT    5\r\n"
        "<a href=\"list/sub%20dir\">sub dir</a>          drw--        " + c +
        "    Tue, 14 Nov 2023 22:13:20 GMT    0\r\n"
        "</pre>\r\n<hr>\r\n<b><i>Zarnevo</i></b><br><br>\r\n</body>\r\n</html>\r\n";

    Session s(server);
    s.send("GET /list HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s.runs_to_close());
    Answer listing;
    ASSERT_TRUE(take_answer(s.received, listing));
    EXPECT_EQ(listing.head, "HTTP/1.1 200 Ok\nServer: Zarnevo\nConnection: close\n"
                            "Content-Type: text/html\nContent-Length: " +
                                std::to_string(page.size()) + "\n");
    EXPECT_TRUE(matches_with_creation_times(page, listing.body)) << listing.body;
    EXPECT_EQ(s.received, "");
    // With a trailing '/', the links are relative to the folder itself.
    Session t(server);
    Answer a = t.exchange("GET /list/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(a.body.find("<a href=\"sub%20dir\">sub dir</a>"), std::string::npos);
    EXPECT_NE(a.body.find("Directory Listing of /list/\r\n"), std::string::npos);
}

TEST_F(HttpHandler, ListingRefusedByConstrainRule)
{
    Options o;
    o.vhost = "   ConstrainRule = 2\n";
    start(o);
    EXPECT_EQ(status_of("GET /empty/ HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of("GET /a.html HTTP/1.1\r\n\r\n"), "hello");
}

TEST_F(HttpHandler, ErrorPages)
{
    Options o;
    o.vhost_sections = "   [ErrorPages]\n    header = " + site.path("errors/head.html") +
                       "\n    footer = " + site.path("errors/foot.html") +
                       "\n    403 = " + site.path("errors/403.html") + "\n";
    o.vhost = "   ConstrainRule = 1\n";
    site.write("errors/head.html", "<h1>");
    site.write("errors/foot.html", "</h1>");
    site.write("errors/403.html", "Forbidden here");
    start(o);
    Session s(server);
    Answer a = s.exchange("GET /nothing.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.head, "HTTP/1.1 404 Not Found\nContent-Type: text/html\nServer: Zarnevo\n"
                      "Connection: close\nContent-Length: 9\n");
    EXPECT_EQ(a.body, "<h1></h1>");
    EXPECT_EQ(body_of("GET /sub/b.html HTTP/1.1\r\n\r\n"), "<h1>Forbidden here</h1>");
    // The error pages come from the virtual host the Host header names, found afresh.
    Session t(server);
    Answer b = t.exchange("GET /nothing.html HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_EQ(b.header("Content-Length"), "1");
    EXPECT_EQ(b.body, "\n");
}

// Every kind of answer, error answers with error pages ("site") and without ("other"): header
// lines and the empty line end with CR LF, and exactly one Date line, naming a second between the
// clock readings around the exchange, follows the status line (take_answer checks the form of
// every answer); the bodies are as they were.
TEST_F(HttpHandler, EveryKindOfAnswerHasCrLfLinesAndOneCurrentDate)
{
    Options o;
    o.vhost_sections = "   [ErrorPages]\n    header = " + site.path("errors/head.html") +
                       "\n    footer = " + site.path("errors/foot.html") + "\n";
    site.write("errors/head.html", "<h1>");
    site.write("errors/foot.html", "</h1>");
    start(o);
    site.write("www/page.lnk", "http://elsewhere.example/new\r\n");
    const std::string modified = file_date(site.path("www/a.html"));
    struct Case {
        const char* kind;
        std::string request;
        const char* status;
        std::string body;
    } cases[] = {
        {"file", "GET /a.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Ok", "hello"},
        {"file, 1.0", "GET /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok", "hello"},
        {"not modified", "GET /a.html HTTP/1.1\r\nIf-Modified-Since: " + modified + "\r\n\r\n",
         "HTTP/1.1 304 Not Modified", ""},
        {"listing", "GET /empty/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Ok", ""},
        {"link", "GET /page HTTP/1.1\r\n\r\n", "HTTP/1.1 301 Moved Permanently", "\n"},
        {"bad request", "FETCH /a.html HTTP/1.1\r\nHost: other\r\n\r\n",
         "HTTP/1.0 400 Bad Request", "\n"},
        {"not found, error pages", "GET /nothing.html HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found", "<h1></h1>"},
        {"not found, none", "GET /nothing.html HTTP/1.1\r\nHost: other\r\n\r\n",
         "HTTP/1.1 404 Not Found", "\n"},
        {"too large", "POST /a.html HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         "HTTP/1.0 413 Request Entity Too Large", "<h1></h1>"},
        {"not implemented", "PUT /a.html HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented",
         "<h1></h1>"},
        {"version", "GET /a.html HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported",
         "<h1></h1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Session s(server);
        const int64_t before = int64_t(time(nullptr));
        Answer a = s.exchange(c.request);
        const int64_t after = int64_t(time(nullptr));
        EXPECT_EQ(a.status(), c.status);
        bool current = false;
        for (int64_t t = before; t <= after && !current; ++t) {
            char date[HTTP_DATE_LENGTH + 1];
            http_date_format(t, date);
            current = a.date == date;
        }
        EXPECT_TRUE(current) << "Date: " << a.date;
        if (std::string_view(c.kind) == "listing")
            EXPECT_NE(a.body.find("Directory Listing of /empty/\r\n"), std::string::npos);
        else
            EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(HttpHandler, NotModifiedHasNoBodyAndKeepsTheConnection)
{
    start();
    Session s(server);
    Answer a = s.exchange("GET /a.html HTTP/1.1\r\n\r\n");
    std::string date = a.header("Last-Modified");
    ASSERT_EQ(date.size(), 29u);
    std::string lower = date;
    for (char& c : lower)
        c = char(tolower(c));
    Answer b = s.exchange("GET /a.html HTTP/1.1\r\nIf-Modified-Since: " + lower + "\r\n\r\n");
    EXPECT_EQ(b.head, "HTTP/1.1 304 Not Modified\nServer: Zarnevo\nContent-Type: text/html\n"
                      "Connection: keep-alive\nLast-Modified: " +
                          date + "\n");
    EXPECT_EQ(b.body, "");
    // Nothing follows the 304 but the next answer.
    Answer c = s.exchange("GET /a.html HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 1970 00:00:00 "
                          "GMT\r\n\r\n");
    EXPECT_EQ(c.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(c.body, "hello");
    EXPECT_TRUE(s.waits_for_next_request());
    close(s.client);
    s.client = -1;
    EXPECT_TRUE(s.pump([&] { return s.finished; }));
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 3u); // the idle close adds no row
    EXPECT_EQ(rows[1].status, 304u);
    EXPECT_EQ(rows[1].bytes, b.wire_head);
}

TEST_F(HttpHandler, KeepAliveAndClose)
{
    start();
    struct Case {
        const char* version;
        const char* connection; // null: no header
        const char* line;       // the answer's Connection line
        bool kept;
    } cases[] = {
        {"HTTP/1.0", nullptr, "close", false},
        {"HTTP/1.0", "Keep-Alive", "Keep-Alive", true},
        {"HTTP/1.1", nullptr, "keep-alive", true},
        {"HTTP/1.1", "Close", "Close", false},
        {"HTTP/1.1", "keep-alive, Upgrade", "close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.connection ? c.connection : "-"));
        Session s(server);
        std::string request = std::string("GET /a.html ") + c.version + "\r\n";
        if (c.connection)
            request += std::string("Connection: ") + c.connection + "\r\n";
        Answer a = s.exchange(request + "\r\n");
        EXPECT_EQ(a.header("Connection"), c.line);
        if (c.kept) {
            EXPECT_TRUE(s.waits_for_next_request());
            EXPECT_EQ(s.exchange("GET /sub/b.html HTTP/1.1\r\n\r\n").body, "<b>b</b>");
        } else {
            EXPECT_TRUE(s.runs_to_close());
            EXPECT_TRUE(s.received.empty());
        }
    }
}

// `size` random bytes, the same for the same size.
std::string random_content(size_t size)
{
    std::mt19937 random{uint32_t(size)};
    std::string content(size, '\0');
    for (char& c : content)
        c = char(random());
    return content;
}

// A file of random bytes arrives whole at a client that reads slowly through a small buffer.
void slow_transfer(HttpHandler& t, size_t size, uint32_t block_limit, size_t budget)
{
    const std::string content = random_content(size);
    t.site.write("www/big.bin", content);
    Session s(t.server, block_limit, 4096);
    // A small send buffer on the server side too, so that sends are taken in part.
    int small = 8192;
    setsockopt(int(s.connection->socket->handle), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    s.send("GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(s.pump([&] { return s.finished && s.client_eof; }, 120000, budget, 0));
    EXPECT_FALSE(s.timed_out);
    Answer a;
    std::string all = s.received;
    ASSERT_TRUE(take_answer(s.received, a));
    EXPECT_EQ(a.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(a.body.size(), size);
    EXPECT_TRUE(a.body == content) << "the body differs from the file";
    EXPECT_TRUE(s.received.empty());
    auto rows = rows_of(t.server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bytes, all.size());
    EXPECT_EQ(rows[0].completed, 1u);
}

TEST_F(HttpHandler, RandomFileToASlowReader)
{
    start();
    slow_transfer(*this, 100000, 65536, 1500);
}

TEST_F(HttpHandler, FiftyMegabytesToASlowReader)
{
    start();
    slow_transfer(*this, 50 * 1000 * 1000, 256 * 1024, 48 * 1024);
}

// A file that shrinks while it is sent ends the connection at the next block instead of sending
// other bytes or waiting for the deadline; the request is logged as not completed.
TEST_F(HttpHandler, FileShrinkingWhileSentEndsTheConnection)
{
    start();
    const std::string content(1000000, 'z');
    site.write("www/shrink.bin", content);
    Session s(server, 65536, 4096);
    s.send("GET /shrink.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s.pump([&] { return s.finished || s.state() == uint32_t(HttpState::SendBlocks); },
                       10000, 0));
    ASSERT_FALSE(s.finished);
    ASSERT_EQ(truncate(site.path("www/shrink.bin").c_str(), 100), 0);
    ASSERT_TRUE(s.runs_to_close(20000));
    EXPECT_FALSE(s.timed_out);
    std::string all = s.received;
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(all.find("Content-Length: 1000000\r\n"), std::string::npos);
    std::string body = all.substr(end + 4);
    EXPECT_LT(body.size(), content.size());
    EXPECT_EQ(body, std::string(body.size(), 'z'));
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, 200u);
    EXPECT_EQ(rows[0].completed, 0u);
    EXPECT_EQ(rows[0].bytes, all.size());
}

// A file past 4 GiB (sparse, so it takes no room) is announced with its whole 64-bit length.
TEST_F(HttpHandler, FileSizesAreSixtyFourBits)
{
    start();
    const off_t size = (off_t(5) << 30) + 7;
    int fd = ::open(site.path("www/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
    Session s(server);
    s.send("GET /huge.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(
        s.pump([&] { return s.finished || s.received.find("\r\n\r\n") != std::string::npos; }));
    Answer a = answer_head(s.received.substr(0, s.received.find("\r\n\r\n") + 4));
    EXPECT_EQ(a.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(size));
}

// A small file's answer, header and body, goes out in the one call that read the request, in the
// bytes it always had, and that call leaves the connection waiting for its next request.
TEST_F(HttpHandler, SmallAnswerInTheCallThatReadTheRequest)
{
    start();
    Session s(server);
    s.send("GET /a.html HTTP/1.1\r\nHost: site\r\n\r\n");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.calls, 1u);
    EXPECT_EQ(s.state(), uint32_t(HttpState::RequestLine));
    EXPECT_EQ(s.mode(), POLLER_WAIT_READABLE);
    Answer a;
    uint64_t deadline = clock_ms() + 5000;
    while (!take_answer(s.received, a) && clock_ms() < deadline) {
        pollfd p{s.client, POLLIN, 0};
        poll(&p, 1, 100);
        s.read_client(SIZE_MAX);
    }
    EXPECT_EQ(a.head, "HTTP/1.1 200 Ok\n"
                      "Server: Zarnevo\n"
                      "Content-Type: text/html\n"
                      "Connection: keep-alive\n"
                      "Last-Modified: " +
                          file_date(site.path("www/a.html")) +
                          "\n"
                          "Content-Length: 5\n");
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(s.calls, 1u);
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].completed, 1u);
    EXPECT_EQ(rows[0].bytes, a.wire_head + 5);
    // The next request on the connection is served the same way.
    EXPECT_EQ(s.exchange("GET /sub/b.html HTTP/1.1\r\n\r\n").body, "<b>b</b>");
}

// A file arrives whole, announced with its length, whichever way its bytes reach the socket:
// straight from the file, or read block by block and sent from memory (as over SSL), in steps to
// a client that reads slowly through small buffers, across block limits.
TEST_F(HttpHandler, FilesSentFromTheFileOrFromMemory)
{
    start();
    struct Case {
        size_t size;
        uint32_t block_limit;
    } cases[] = {{0, 8192},      {1, 8192},          {8192, 8192},      {8193, 8192},
                 {100000, 8192}, {3 * 65536 + 1, 65536}, {1000000, 32768}};
    SocketApi from_memory = *sockets_plain_api();
    from_memory.sendfile = nullptr;
    for (bool from_file : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(from_file ? "from the file, " : "from memory, ") +
                         std::to_string(c.size) + " bytes, block limit " +
                         std::to_string(c.block_limit));
            const std::string content = random_content(c.size);
            site.write("www/f.bin", content);
            Session s(server, c.block_limit, 4096);
            if (!from_file)
                s.connection->api = &from_memory;
            int small = 8192;
            setsockopt(int(s.connection->socket->handle), SOL_SOCKET, SO_SNDBUF, &small,
                       sizeof small);
            s.send("GET /f.bin HTTP/1.1\r\n\r\n");
            Answer a;
            ASSERT_TRUE(s.pump([&] { return take_answer(s.received, a) || s.finished; }, 60000,
                               16384));
            EXPECT_EQ(a.status(), "HTTP/1.1 200 Ok");
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.size));
            EXPECT_EQ(a.body.size(), c.size);
            EXPECT_TRUE(a.body == content) << "the body differs from the file";
            EXPECT_TRUE(s.waits_for_next_request());
            auto rows = rows_of(server);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].bytes, a.wire_head + c.size);
            EXPECT_EQ(rows[0].completed, 1u);
        }
    }
}

// A file answer of several steps has the socket hold back partly filled packets while its steps
// are small and the socket takes them whole; what is held always goes out: with the answer's last
// bytes, once the steps reach full packets, or once the client falls behind. A one-send answer,
// and a table that cannot hold, never hold.
TEST_F(HttpHandler, PartialPacketsHeldOnlyWhileSmallStepsGoOut)
{
    start();
    SocketApi no_hold = *sockets_plain_api();
    no_hold.hold_partial = nullptr;
    struct Case {
        const char* name;
        size_t size;
        uint32_t block_limit;
        bool slow_client; // small buffers, reads a little per pass
        bool can_hold;    // the table holds packets
        bool held;        // packets are held at some point
        bool let_go_early; // ... and let go while the answer is still under way
    } cases[] = {
        {"one send", 1024, 65536, false, true, false, false},
        {"small steps to the end", 100000, 65536, false, true, true, false},
        {"steps of the smallest block limit", 100000, 16384, false, true, true, false},
        {"steps that grow to full packets", 1000000, 65536, false, true, true, true},
        {"a client that falls behind", 1000000, 32768, true, true, true, true},
        {"a table that cannot hold", 100000, 65536, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = random_content(c.size);
        site.write("www/h.bin", content);
        Session s(server, c.block_limit, c.slow_client ? 4096 : 0);
        if (!c.can_hold)
            s.connection->api = &no_hold;
        int server_fd = int(s.connection->socket->handle);
        if (c.slow_client) {
            int small = 8192;
            setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        auto holding = [&] {
            int on = 0;
            socklen_t length = sizeof on;
            getsockopt(server_fd, IPPROTO_TCP, TCP_CORK, &on, &length);
            return on != 0;
        };
        bool ever_held = false, let_go_early = false;
        s.send("GET /h.bin HTTP/1.1\r\n\r\n");
        Answer a;
        ASSERT_TRUE(s.pump(
            [&] {
                bool now = holding();
                ever_held = ever_held || now;
                if (ever_held && !now && s.state() == uint32_t(HttpState::SendBlocks))
                    let_go_early = true;
                return take_answer(s.received, a) || s.finished;
            },
            60000, c.slow_client ? 4096 : SIZE_MAX));
        EXPECT_TRUE(a.body == content) << "the body differs from the file";
        EXPECT_TRUE(s.waits_for_next_request());
        EXPECT_FALSE(holding()) << "bytes are still held after the answer";
        EXPECT_EQ(ever_held, c.held);
        EXPECT_EQ(let_go_early, c.let_go_early);
        // The connection goes on with nothing held back.
        site.write("www/small.txt", "small");
        EXPECT_EQ(s.exchange("GET /small.txt HTTP/1.1\r\n\r\n").body, "small");
        EXPECT_FALSE(holding());
    }
}

// Each request takes the file as it is then: a file rewritten between two requests on one
// connection is answered with its new length, date and bytes.
TEST_F(HttpHandler, FileRewrittenBetweenRequests)
{
    start();
    site.write("www/c.txt", "first version");
    Session s(server);
    Answer a = s.exchange("GET /c.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.body, "first version");
    const std::string second(20000, 'n');
    site.write("www/c.txt", second);
    timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(site.path("www/c.txt").c_str(), times), 0);
    Answer b = s.exchange("GET /c.txt HTTP/1.1\r\nIf-Modified-Since: " +
                          a.header("Last-Modified") + "\r\n\r\n");
    EXPECT_EQ(b.status(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(b.header("Content-Length"), "20000");
    EXPECT_EQ(b.header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
    EXPECT_TRUE(b.body == second);
    Answer c = s.exchange("GET /c.txt HTTP/1.1\r\nIf-Modified-Since: " +
                          b.header("Last-Modified") + "\r\n\r\n");
    EXPECT_EQ(c.status(), "HTTP/1.1 304 Not Modified");
    EXPECT_TRUE(s.waits_for_next_request());
}

// A client that goes away in the middle of a file, whichever way the file's bytes go out, ends
// its connection at the next step; the request is logged as not completed.
TEST_F(HttpHandler, ClientLeavingMidAnswerEndsTheConnection)
{
    start();
    site.write("www/long.bin", std::string(2000000, 'l'));
    SocketApi from_memory = *sockets_plain_api();
    from_memory.sendfile = nullptr;
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "from the file" : "from memory");
        Session s(server, 65536, 4096);
        if (!from_file)
            s.connection->api = &from_memory;
        s.send("GET /long.bin HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(s.pump([&] { return s.finished || s.received.size() > 100000; }, 10000));
        ASSERT_FALSE(s.finished);
        close(s.client);
        s.client = -1;
        s.client_eof = true;
        ASSERT_TRUE(s.pump([&] { return s.finished; }, 20000));
        EXPECT_FALSE(s.timed_out);
        auto rows = rows_of(server);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, 200u);
        EXPECT_EQ(rows[0].completed, 0u);
        EXPECT_LT(rows[0].bytes, 2000000u);
    }
}

// A file that grows while it is sent is sent with the length it had when its answer began.
TEST_F(HttpHandler, FileGrowingWhileSentKeepsItsLength)
{
    start();
    const std::string content(300000, 'g');
    site.write("www/grow.bin", content);
    Session s(server, 8192, 4096);
    s.send("GET /grow.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s.pump([&] { return s.finished || s.state() == uint32_t(HttpState::SendBlocks); },
                       10000, 0));
    ASSERT_FALSE(s.finished);
    site.write("www/grow.bin", content + std::string(100000, 'h'));
    Answer a;
    ASSERT_TRUE(s.pump([&] { return take_answer(s.received, a) || s.finished; }, 30000));
    EXPECT_EQ(a.header("Content-Length"), "300000");
    EXPECT_TRUE(a.body == content);
    EXPECT_TRUE(s.waits_for_next_request());
    EXPECT_TRUE(s.received.empty());
}

// A prepared answer larger than the socket takes at once (a listing of many names) arrives
// whole at a slow reader: state 5 keeps the unsent rest.
TEST_F(HttpHandler, LargeListingToASlowReader)
{
    start();
    for (int i = 0; i < 400; ++i)
        site.write("www/many/file-number-" + std::to_string(i) + ".txt", "x");
    Session s(server, 8192, 4096);
    int small = 8192;
    setsockopt(int(s.connection->socket->handle), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    s.send("GET /many/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s.pump([&] { return s.finished && s.client_eof; }, 60000, 1500));
    EXPECT_FALSE(s.timed_out);
    Answer a;
    std::string all = s.received;
    ASSERT_TRUE(take_answer(s.received, a));
    EXPECT_EQ(a.status(), "HTTP/1.1 200 Ok");
    EXPECT_GT(a.body.size(), 40000u);
    EXPECT_EQ(a.body.substr(a.body.size() - 18), "</body>\r\n</html>\r\n");
    EXPECT_TRUE(s.received.empty());
    auto rows = rows_of(server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bytes, all.size());
    EXPECT_EQ(rows[0].completed, 1u);
}

} // namespace
