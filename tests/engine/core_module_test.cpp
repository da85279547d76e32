// ctest-labels: concurrency
// The server core with a MODULE binding, end to end: the module server starts beside the HTTP
// binding, remote modules written in the test log in over loopback, and the core stops cleanly
// with modules connected.
#include "core_fixture.h"

#include "common/module_peer.h"
#include "common/wait.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

using namespace coretest;

namespace {

// A host with the sample site, one HTTP binding and one MODULE binding listing "TestMod".
struct ModuleCore {
    CoreHost h;
    // Both ports are chosen when the object is built, so the configuration text, the clients and
    // the expected URLs all use the same two numbers.
    uint16_t web = corehost_free_port();
    uint16_t modules = corehost_free_port();

    // Returns void because the ASSERT macros may only leave a void function. A failure here ends
    // write() alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void write(const std::string& base = {})
    {
        write_site(h);
        // These files give the request paths something real on disk, but their text must not show
        // up in an answer: the endings mod, modh and gone are mapped to modules below.
        ASSERT_TRUE(corehost_write(&h, "site/hello.mod", "not sent\n"));
        ASSERT_TRUE(corehost_write(&h, "site/page.modh", "not sent\n"));
        ASSERT_TRUE(corehost_write(&h, "site/cgi/a.mod", "not sent\n"));
        ASSERT_TRUE(corehost_write(&h, "site/nobody.gone", "not sent\n"));
        // The module name, user and password here must match what the tests log in with, and the
        // timeout of 3 seconds is what the test with the silent and the trickling peer relies on.
        std::string binds =
            bind_section("Web", web, vhost_section("main.test", h.folder + "/site"),
                         "      DefaultVirtualHost = main.test\n") +
            "    [Bind]\n"
            "      Name = Modules\n"
            "      IP = 127.0.0.1\n"
            "      Port = " + std::to_string(modules) + "\n"
            "      Protocol = MODULE\n"
            "      ModuleRequestTimeout = 3\n"
            "      [Module]\n"
            "        ModuleName = TestMod\n"
            "        [Login]\n"
            "          tester = letmein\n";
        // The text from config() must contain the [MimeTypes] heading with its two leading blanks.
        // That heading and its line end are 14 characters, so adding 14 to its position inserts
        // the new types as the first entries of the section.
        std::string text = config(h, binds, base);
        // The module's file types, beside the static ones.
        text.replace(text.find("  [MimeTypes]\n") + 14, 0,
                     "    mod = ,Module,TestMod\n"
                     "    modh = text/html,Module,TestMod\n"
                     "    gone = ,Module,Nobody\n");
        ASSERT_TRUE(corehost_write_config(&h, text));
    }
};

TEST(CoreModule, ModuleBindingRunsTheModuleServer)
{
    ModuleCore m;
    ASSERT_NO_FATAL_FAILURE(m.write());
    ASSERT_TRUE(start(m.h, 2));
    // This copy is taken while the core runs, so it can only show the start-up lines; the shutdown
    // lines need a second copy after stop().
    std::string out = corehost_output(&m.h);
    EXPECT_TRUE(in_order(out, {"Starting module server Modules.\n",
                               "Module server Modules fully initialized.  Ready to rumble!\n",
                               "Module server Modules is waiting for configuration to arrive.\n",
                               "Module server Modules received configuration.\n"}));
    // Modules log in; a wrong password is refused.
    ModulePeer a, b, wrong;
    ASSERT_TRUE(a.login(m.modules, "TestMod", "tester", "letmein")) << a.error;
    // The name is given in lower case on purpose: a module name must match the configured one
    // whatever its case, and two connections may be logged in under one name.
    ASSERT_TRUE(b.login(m.modules, "testmod", "tester", "letmein")) << b.error;
    std::string challenge;
    // to_login() stops once the challenge is received, so the test can send its own answer. That
    // answer uses the right user and the right challenge, leaving the password as the only reason
    // for the refusal.
    ASSERT_TRUE(wrong.to_login(m.modules, "TestMod", &challenge)) << wrong.error;
    ASSERT_TRUE(wrong.send("Login", peer_login_answer("tester", "letme", challenge)));
    EXPECT_TRUE(wrong.closed_within(10000));
    // One module holds a long poll, the other has just logged in, when the core stops.
    ASSERT_TRUE(a.send("Transaction", "1\r\n"));
    ASSERT_TRUE(stop(m.h));
    out = corehost_output(&m.h);
    EXPECT_TRUE(in_order(out, {"Module server Modules waiting for HTTP/HTTPS servers to shut down.\n",
                               "Stopping module server Modules.\n",
                               "Module server Modules waiting for exit signal.\n",
                               "Exiting module server Modules.\n",
                               "Configuration Controller shutting down...\n"}));
    // The core has ended by now, so both connections must be seen closed, the one with its
    // Transaction still unanswered as well as the one that asked for nothing after its login.
    EXPECT_TRUE(a.closed_within(10000));
    EXPECT_TRUE(b.closed_within(10000));
    // The password is printed nowhere.
    EXPECT_EQ(out.find("letmein"), std::string::npos);
}

// ---- Requests through a module ------------------------------------------------------------------

// What the test module saw of the requests it answered, for the tests to look at.
struct Seen {
    // Guards requests: the handlers of two running modules can add entries while the test's own
    // thread reads them.
    std::mutex lock;
    std::vector<PeerEntry> requests;
    void add(const PeerEntry& e)
    {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(e);
    }
    // Returns a copy, so the caller can use it after the lock is released while further requests
    // are added. With no request seen yet it is an empty entry.
    PeerEntry last()
    {
        std::lock_guard<std::mutex> g(lock);
        return requests.empty() ? PeerEntry{} : requests.back();
    }
};

// The module's answers, chosen by the request's query: "echo" (the default) answers its decoded
// body and two variables; the others show one behaviour each.
ModuleAnswer answer_for(const PeerEntry& e, Seen* seen)
{
    // A null seen is allowed and means that the request is answered without being recorded.
    // Recording comes before any answer is built, so a client that has its answer can rely on the
    // entry being there.
    if (seen)
        seen->add(e);
    std::string vars = peer_url_decode(e.variables);
    std::string query = peer_variable(vars, "QUERY_STRING");
    using End = ModuleAnswer::End;
    // Lines end in a bare LF here, and the client must still get CR LF. The Status line is relayed
    // as an ordinary header, so the answer's own status stays 200.
    if (query == "lf")
        return {{"Content-Type: text/plain\nX-One: 1\nStatus: 404 Not Found\n\nhi"}, End::normal};
    // The cuts fall inside a header name, inside a line, between the last header and the empty
    // line, and inside the body. Joined, the pieces are two headers and the body "body".
    if (query == "split")
        return {{"Content-Ty", "pe: text/plain\r\nX-Tw", "o: 2\r\n", "\r\nbo", "dy"}, End::normal};
    // A Location header alone turns the answer into a 301. This relative path holds a slash and is
    // expected below the request's directory: /cgi/a.mod leads to /cgi/sub/b.html.
    if (query == "moved")
        return {{"Location: sub/b.html\r\n\r\n"}, End::normal};
    // A bare file name is expected at the root of the site instead, so the same request path leads
    // to /b.html and not to /cgi/b.html.
    if (query == "moved-root")
        return {{"Location: b.html\r\n\r\n"}, End::normal};
    if (query == "moved-away")
        return {{"Location: http://elsewhere.test/x\r\n\r\n"}, End::normal};
    // The header block is never finished by an empty line, so the client must get a 500 rather
    // than a half-built answer.
    if (query == "no-end")
        return {{"Content-Type: text/plain\r\nno empty line"}, End::normal};
    // An empty header block is still a complete one: the answer is a 200 with a fallback content
    // type and no body.
    if (query == "only-empty")
        return {{"\r\n"}, End::normal};
    // The length of 99 does not fit the two bytes of "ok", so relaying it would leave a client
    // waiting for more. X-Kept has extra blanks before its value, which must be gone in the
    // answer.
    if (query == "dropped")
        return {{"Content-Type: text/plain\r\nContent-Length: 99\r\nConnection: close\r\n"
                 "Transfer-Encoding: gzip\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
                 "X-Kept:   yes\r\n\r\nok"},
                End::normal};
    // The connection goes away with nothing sent, so the server can still answer with its own 500.
    // In the next case the header has already gone out and the status can no longer change.
    if (query == "vanish-before")
        return {{}, End::vanish_before};
    if (query == "vanish-after")
        return {{"Content-Type: text/plain\r\n\r\npart"}, End::vanish_after_first};
    // The delay makes simultaneous requests overlap, so that one connection is still busy when
    // others need serving. The answer is then the default one below.
    if (query == "slow")
        clock_sleep_ms(150);
    // The body is decoded exactly once, so whatever escaping is left in the echo was there before
    // the transfer to the module. Any query without a case of its own ends here too.
    std::string body = peer_url_decode(e.body);
    return {{"Content-Type: text/plain\r\n\r\n",
             "length=" + peer_variable(vars, "CONTENT_LENGTH") + "\n" + body},
            End::normal};
}

// Starts a core with one logged-in module for each test. The module's handler writes to seen
// through this, so seen is declared before module and outlives it.
struct ModuleRequests : ::testing::Test {
    ModuleCore m;
    Seen seen;
    std::unique_ptr<TestModule> module;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(m.write());
        ASSERT_TRUE(start(m.h, 2));
        ASSERT_TRUE(restart_module());
    }
    void TearDown() override
    {
        // The module goes first, so its handler is finished before the core stops. A test may
        // already have reset it, in which case this does nothing.
        module.reset();
        EXPECT_TRUE(stop(m.h));
    }
    // A new test module in place of the old one (stopped first).
    ::testing::AssertionResult restart_module()
    {
        // The assignment destroys the old module before the new one is started, so the two are
        // never logged in together. The new object also starts with fresh counters and flags.
        module = std::make_unique<TestModule>();
        if (!test_module_start(module.get(), m.modules, "TestMod", "tester", "letmein",
                               [this](const PeerEntry& e) { return answer_for(e, &seen); }))
            return ::testing::AssertionFailure() << module->peer.error;
        return ::testing::AssertionSuccess();
    }
};

// Reads a chunked body from `pending`/`fd` up to its last chunk; false when it does not arrive.
bool read_chunked(int fd, std::string* pending, std::string* body, std::string* raw)
{
    // One deadline covers the whole body, however many chunks it comes in.
    const uint64_t deadline = clock_ms() + 10000;
    for (;;) {
        size_t at = 0;
        // Each pass parses pending again from its start, because a chunk may have been incomplete
        // the last time; without the clearing, chunks already read would be added twice.
        body->clear();
        for (;;) {
            size_t eol = pending->find("\r\n", at);
            if (eol == std::string::npos)
                break;
            // Chunk sizes are hexadecimal, so "1a" means 26 bytes.
            size_t size = std::stoul(pending->substr(at, eol - at), nullptr, 16);
            // A chunk counts only when its data and the CR LF behind it are both here. For
            // "2\r\nhi\r\n" eol is 1, so 1 + 2 + 2 + 2 = 7 bytes are needed.
            if (pending->size() < eol + 2 + size + 2)
                break;
            if (size == 0) {
                *raw = pending->substr(0, eol + 4);
                // Only this body is removed. Bytes behind it belong to the next answer on the same
                // connection and stay in pending for the caller.
                pending->erase(0, eol + 4);
                return true;
            }
            *body += pending->substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        // Checked after parsing, so a body that is already complete is accepted even when the time
        // is up.
        if (clock_ms() >= deadline)
            return false;
        char chunk[4096];
        // The call never blocks, which keeps the deadline effective. Zero means the peer closed
        // before the last chunk and is a failure; a negative result is retried after a short
        // sleep.
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            pending->append(chunk, size_t(n));
        else if (n == 0)
            return false;
        else
            clock_sleep_ms(5);
    }
}

// Every line of the header block as received, the empty one too, ends with CR LF, and one Date
// line follows the status line.
::testing::AssertionResult all_crlf(const WebResponse& r)
{
    std::string fault = web_head_fault(r.head);
    if (!fault.empty())
        return ::testing::AssertionFailure() << fault << " in:\n" << r.head;
    return ::testing::AssertionSuccess();
}

TEST_F(ModuleRequests, Http10AnswerIsPlainAndClosed)
{
    int fd = web_connect(m.web);
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(web_send(fd, "GET /hello.mod?lf HTTP/1.0\r\nHost: main.test\r\n\r\n"));
    // An HTTP/1.0 answer has neither chunks nor a length here, so the closing of the connection is
    // what marks the end of the body. Parsing has to wait for it.
    ASSERT_TRUE(web_wait_closed(fd, 10000, &pending));
    close(fd);
    WebResponse r = web_parse(pending);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 Ok");
    EXPECT_TRUE(all_crlf(r));
    EXPECT_EQ(web_header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(web_header(r, "Connection"), "close");
    EXPECT_EQ(web_header(r, "Server"), "ZarnevoTest");
    // A date such as "Mon, 01 Jan 2001 00:00:00 GMT" is 29 characters long.
    EXPECT_EQ(web_header(r, "Date").size(), 29u);
    EXPECT_EQ(r.headers.rfind("Date: ", 0), 0u) << r.headers;
    EXPECT_EQ(web_header(r, "X-One"), "1");
    EXPECT_EQ(web_header(r, "Status"), "404 Not Found");
    // Only the flag matters here: it tells a missing header from one with an empty value.
    bool chunked;
    web_header(r, "Transfer-Encoding", &chunked);
    EXPECT_FALSE(chunked);
    EXPECT_EQ(r.body, "hi");
}

TEST_F(ModuleRequests, Http11AnswerIsChunkedAndKeepsTheConnection)
{
    int fd = web_connect(m.web);
    ASSERT_GE(fd, 0);
    std::string pending;
    // Both requests use the same socket, so the second one succeeds only if the server kept the
    // connection and the first answer was read completely.
    for (const char* query : {"lf", "split"}) {
        SCOPED_TRACE(query);
        ASSERT_TRUE(web_send(fd, std::string("GET /hello.mod?") + query +
                                     " HTTP/1.1\r\nHost: main.test\r\n\r\n"));
        size_t end = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                char chunk[4096];
                ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0)
                    pending.append(chunk, size_t(n));
                // The whole of pending is searched each time, since the four bytes that end the
                // header can be split over two reads. Anything behind them is already body and is
                // left for read_chunked().
                end = pending.find("\r\n\r\n");
                return end != std::string::npos;
            },
            10000));
        WebResponse r = web_parse(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 Ok");
        EXPECT_TRUE(all_crlf(r));
        EXPECT_EQ(web_header(r, "Transfer-Encoding"), "chunked");
        EXPECT_EQ(web_header(r, "Connection"), "keep-alive");
        EXPECT_EQ(web_header(r, "Content-Type"), "text/plain");
        std::string body, raw;
        ASSERT_TRUE(read_chunked(fd, &pending, &body, &raw));
        // With "lf" the body comes in a single piece, so its exact chunks are known. With "split"
        // the body spans two pieces, and only the decoded text is compared, not how it was
        // chunked.
        if (std::string(query) == "lf") {
            EXPECT_EQ(raw, "2\r\nhi\r\n0\r\n\r\n");
        } else {
            // A header block in pieces split inside its lines gives the whole block's answer.
            EXPECT_EQ(web_header(r, "X-Two"), "2");
            EXPECT_EQ(body, "body");
        }
    }
    // "Connection: close" ends the connection after the last chunk.
    ASSERT_TRUE(web_send(fd, "GET /hello.mod?lf HTTP/1.1\r\nHost: main.test\r\nConnection: close\r\n\r\n"));
    // read_chunked() has emptied pending of the earlier answers, so the checks below see this
    // answer alone.
    ASSERT_TRUE(web_wait_closed(fd, 10000, &pending));
    close(fd);
    EXPECT_NE(pending.find("Connection: close\r\n"), std::string::npos) << pending;
    EXPECT_NE(pending.find("\r\n\r\n2\r\nhi\r\n0\r\n\r\n"), std::string::npos) << pending;
    // curl reads the same answers over one kept connection.
    CurlResult c = web_curl({"-v", web_url(m.web, "/hello.mod?lf"), web_url(m.web, "/hello.mod")});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_NE(c.err.find("Re-using existing connection"), std::string::npos) << c.err;
    EXPECT_EQ(c.response.status, 200);
}

TEST_F(ModuleRequests, FormBodyArrivesUnchangedAndAnyOtherEscaped)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string echoed; // what the module's program reads as its body, with its length
    };
    const std::string form = "name=J%C3%B6rg&x=a+b";
    // The lengths are those of the body as the module gets it. The form stays at its 20
    // characters, while the six bytes "a b", CR, LF, "c" become 12 once the blank, CR and LF take
    // three characters each.
    const Row rows[] = {
        {"form", {"--data-binary", form, "-H", "Content-Type: application/x-www-form-urlencoded"},
         "length=20\n" + form},
        {"text with blanks and CR LF",
         {"--data-binary", "a b\r\nc", "-H", "Content-Type: text/plain"},
         "length=12\na%20b%0D%0Ac"},
        {"empty GET", {}, "length=0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.push_back(web_url(m.web, "/hello.mod"));
        CurlResult c = web_curl(args);
        ASSERT_EQ(c.exit_code, 0) << c.err;
        EXPECT_EQ(c.response.status, 200);
        // The output holds the header too, so the body is taken from behind the first empty line.
        EXPECT_EQ(c.out.substr(c.out.find("\r\n\r\n") + 4), row.echoed);
    }
    // The variables a module reads.
    CurlResult c = web_curl({"-H", "Host: main.test", "-H", "X-My-Header: 1",
                             web_url(m.web, "/cgi/a.mod?q=a%20b&r=1")});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    PeerEntry e = seen.last();
    EXPECT_EQ(e.type, "mod");
    std::string vars = peer_url_decode(e.variables);
    const std::string port = std::to_string(m.web);
    const std::pair<std::string, std::string> expected[] = {
        {"DOCUMENT_ROOT", m.h.folder + "/site"},
        {"PATH_INFO", ""},
        {"PATH_TRANSLATED", m.h.folder + "/site/cgi/a.mod"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_HOST", "127.0.0.1"},
        {"CONTENT_TYPE", ""},
        {"CONTENT_LENGTH", "0"},
        {"SCRIPT_NAME", "/cgi/a.mod"},
        {"SCRIPT_PATH", ""},
        {"REQUEST_METHOD", "GET"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_PORT", port},
        {"SERVER_URL", "http://main.test:" + port + "/"},
        {"SERVER_NAME", "main.test"},
        {"SERVER_VERSION", ""},
        {"SERVER_SOFTWARE", "ZarnevoTest"},
        {"HTTP_HOST", "main.test"},
        {"HTTP_X_MY_HEADER", "1"},
    };
    for (const auto& [name, value] : expected) {
        // Several expected values are empty, and the value alone could not show whether the
        // variable was sent at all, so its presence is checked separately.
        bool present;
        EXPECT_EQ(peer_variable(vars, name, &present), value) << name;
        EXPECT_TRUE(present) << name;
    }
    // The query arrives as the rebuilt URI holds it, decoded once by the module.
    EXPECT_NE(vars.find("&QUERY_STRING=q="), std::string::npos) << vars;
    // The variables made from request headers follow the server's own ones.
    EXPECT_LT(vars.find("SERVER_SOFTWARE="), vars.find("HTTP_X_MY_HEADER=")) << vars;
}

TEST_F(ModuleRequests, HeaderBlockBecomesTheAnswerHeader)
{
    const std::string port = std::to_string(m.web);
    struct Row {
        const char* path;
        int status;
        std::vector<std::pair<std::string, std::string>> headers; // "" value: must be absent
        std::string body;
    };
    // The modh row shows the configured type text/html winning over the text/plain the module
    // sends; for mod the configured type is empty and the module's own is used.
    const Row rows[] = {
        {"/cgi/a.mod?moved", 301, {{"Location", "http://main.test:" + port + "/cgi/sub/b.html"}}, ""},
        {"/cgi/a.mod?moved-root", 301, {{"Location", "http://main.test:" + port + "/b.html"}}, ""},
        {"/cgi/a.mod?moved-away", 301, {{"Location", "http://elsewhere.test/x"}}, ""},
        {"/page.modh?lf", 200, {{"Content-Type", "text/html"}}, "hi"},
        {"/hello.mod?dropped", 200,
         {{"X-Kept", "yes"}, {"Content-Length", ""}, {"Content-Type", "text/plain"}}, "ok"},
        {"/hello.mod?only-empty", 200, {{"Content-Type", "unknown/content-type"}}, ""},
        {"/hello.mod?no-end", 500, {}, ""},
        {"/hello.mod?vanish-before", 500, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A module that vanished is replaced by a fresh one.
        if (module->ended.load()) {
            ASSERT_TRUE(restart_module());
        }
        int fd = web_connect(m.web);
        ASSERT_GE(fd, 0);
        std::string pending;
        // HTTP/1.0 keeps the comparison simple: the body arrives without chunks and ends when the
        // connection closes.
        ASSERT_TRUE(web_send(fd, std::string("GET ") + row.path +
                                     " HTTP/1.0\r\nHost: main.test\r\n\r\n"));
        ASSERT_TRUE(web_wait_closed(fd, 10000, &pending));
        close(fd);
        WebResponse r = web_parse(pending);
        EXPECT_EQ(r.status, row.status) << pending;
        // The module's answers and the server's own 500 alike; a Date line of the module's is
        // dropped, so the server's is the only one.
        EXPECT_TRUE(all_crlf(r));
        EXPECT_NE(web_header(r, "Date"), "Mon, 01 Jan 2001 00:00:00 GMT");
        for (const auto& [name, value] : row.headers) {
            bool present;
            std::string got = web_header(r, name, &present);
            EXPECT_EQ(present, !value.empty()) << name;
            EXPECT_EQ(got, value) << name;
        }
        // The body of a 500 is the server's own page and is not compared. In the other rows the
        // end of the body is shown by closing, so no length may appear.
        if (row.status != 500) {
            EXPECT_EQ(r.body, row.body);
            EXPECT_EQ(pending.find("Content-Length"), std::string::npos) << pending;
        }
    }
}

TEST_F(ModuleRequests, ModuleThatVanishesAfterItsHeaderEndsTheBody)
{
    // Chunked: the last chunk follows what was relayed; the connection stays.
    int fd = web_connect(m.web);
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(web_send(fd, "GET /hello.mod?vanish-after HTTP/1.1\r\nHost: main.test\r\n\r\n"));
    ASSERT_TRUE(wait_until(
        [&] {
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                pending.append(chunk, size_t(n));
            return pending.find("\r\n\r\n") != std::string::npos;
        },
        10000));
    size_t end = pending.find("\r\n\r\n");
    EXPECT_EQ(pending.substr(0, 15), "HTTP/1.1 200 Ok");
    pending.erase(0, end + 4);
    std::string body, raw;
    // Success here already proves that the closing zero chunk came, because read_chunked() fails
    // when the connection ends without one.
    ASSERT_TRUE(read_chunked(fd, &pending, &body, &raw));
    EXPECT_EQ(body, "part");
    close(fd);
    // Confirms that the body above ended because the module went away, not because it finished a
    // normal answer.
    ASSERT_TRUE(wait_until([&] { return module->ended.load(); }));
}

TEST_F(ModuleRequests, UnavailableBeforeLoginAndAfterTheLastConnection)
{
    // A module of another name that is not connected.
    EXPECT_EQ(web_curl({web_url(m.web, "/nobody.gone")}).response.status, 503);
    module.reset();
    // Greeted and named, but not logged in: still unavailable.
    ModulePeer half;
    std::string challenge;
    ASSERT_TRUE(half.to_login(m.modules, "TestMod", &challenge)) << half.error;
    // Polled because the server may need a moment to notice that the old module's connection is
    // gone.
    ASSERT_TRUE(wait_until([&] {
        return web_curl({web_url(m.web, "/hello.mod")}).response.status == 503;
    }));
    PeerFrame r;
    ASSERT_TRUE(half.ask("Login", peer_login_answer("tester", "letmein", challenge), r));
    ASSERT_EQ(r.command, "OK Login command valid.  Authentication successful.");
    // Logged in with a Transaction open: served.
    ASSERT_TRUE(half.send("Transaction", "1\r\n"));
    // The request needs a thread of its own: curl waits for the answer, and this thread has to
    // play the module and supply it through half.
    std::thread client([&] {
        CurlResult c = web_curl({web_url(m.web, "/hello.mod")});
        EXPECT_EQ(c.response.status, 200);
        EXPECT_EQ(c.response.body, "done");
    });
    ASSERT_TRUE(half.read(r)) << half.error;
    std::vector<PeerEntry> entries;
    ASSERT_TRUE(peer_parse_block(r.data, entries));
    ASSERT_EQ(entries.size(), 1u);
    // The answer must carry the id of the request it belongs to. Its text is a header block, an
    // empty line and then the body the client expects.
    ASSERT_TRUE(half.send("Transaction", peer_transaction_data(0, {{entries[0].id, false,
                                                                     "X: 1\r\n\r\ndone"}})));
    client.join();
    half.close();
    // Once the last connection has gone, unavailable again.
    ASSERT_TRUE(wait_until([&] {
        return web_curl({web_url(m.web, "/hello.mod")}).response.status == 503;
    }, 10000));
}

TEST_F(ModuleRequests, ConcurrentRequestsSpreadOverTwoConnections)
{
    TestModule second;
    ASSERT_TRUE(test_module_start(&second, m.modules, "TestMod", "tester", "letmein",
                                  [this](const PeerEntry& e) { return answer_for(e, &seen); }))
        << second.peer.error;
    // Both modules get the same setting before any client starts, so neither is favoured when the
    // slow requests arrive.
    module->offer = 1;
    second.offer = 1;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; ++i)
        clients.emplace_back([&] {
            CurlResult c = web_curl({web_url(m.web, "/hello.mod?slow")});
            // A 200 alone would not show that the module answered; "length=0" comes from the echo
            // for a GET without a body.
            if (c.response.status == 200 && c.out.find("length=0") != std::string::npos)
                ++ok;
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(ok.load(), 12);
    EXPECT_GT(module->served.load(), 0u);
    EXPECT_GT(second.served.load(), 0u);
    // Each module took part, and the sum shows that no request was handed out twice: 12 clients,
    // 12 answers.
    EXPECT_EQ(module->served + second.served, 12u);
    // The second module's handler also writes to seen, so it is stopped while the fixture still
    // exists.
    test_module_stop(&second);
}

TEST_F(ModuleRequests, HostilePeerThatNeverLogsInHoldsNothingOpen)
{
    // The binding's ModuleRequestTimeout is 3 seconds.
    int idle = web_connect(m.modules);
    int talker = web_connect(m.modules);
    ASSERT_GE(idle, 0);
    ASSERT_GE(talker, 0);
    ASSERT_TRUE(web_send(talker, "**** UNIFIED RFC PROTOCOL ****\r\nStart\r\n0\r\n"));
    const uint64_t until = clock_ms() + 20000;
    bool closed = false;
    std::string ignored;
    // A byte roughly every half second keeps the connection from being quiet for 3 seconds, so it
    // closes only if the time limit is not renewed by traffic. The 500 ms wait is also the pause
    // between bytes, and a failed send is ignored because the wait then reports the closing.
    while (!closed && clock_ms() < until) {
        web_send(talker, "*");
        closed = web_wait_closed(talker, 500, &ignored);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(web_wait_closed(idle, 10000));
    close(idle);
    close(talker);
    // Meanwhile the logged-in module went on serving.
    EXPECT_EQ(web_curl({web_url(m.web, "/hello.mod")}).response.status, 200);
}

} // namespace
