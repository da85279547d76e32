// ctest-labels: concurrency
// The server core library program end to end: loaded and started as a host does, configured
// from a file in a temporary folder, and asked by real clients (curl, OpenSSL's s_client, raw
// sockets) for static files, listings, aliases, virtual hosts, error pages and link files, over
// plain HTTP and HTTPS, one connection at a time and many at once.
#include "core_fixture.h"

#include "common/child.h"
#include "platform/clock.h"

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace coretest;

namespace {

// A host with the sample site and one HTTP binding on a free port: "main.test" (the default)
// serving site/, "other.test" serving other/ with its own 404 page.
struct Served {
    CoreHost h;
    uint16_t port = corehost_free_port();

    void write(const std::string& keys = {})
    {
        write_site(h);
        std::string other_pages = "        [ErrorPages]\n          404 = " + h.folder +
                                  "/other/404.html\n";
        std::string vhosts = vhost_section("main.test", h.folder + "/site") +
                             vhost_section("other.test", h.folder + "/other", other_pages);
        ASSERT_TRUE(corehost_write_config(
            &h, config(h, bind_section("Web", port, vhosts, "      DefaultVirtualHost = main.test\n" + keys))));
    }
};

std::string header_page(const std::string& middle)
{
    return "<html><!-- header -->\n" + middle + "<!-- footer --></html>\n";
}

TEST(CoreServe, FilesListingsAliasesHostsErrorPagesAndLinks)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.write());
    ASSERT_TRUE(start(s.h));
    const std::string port = std::to_string(s.port);

    struct Case {
        std::string host; // Host header; empty: curl's own (127.0.0.1:port, no such host)
        std::string path;
        int status;
        std::string body;                                        // exact, unless `contains`
        std::vector<std::string> contains;                       // parts of the body, in order
        std::vector<std::pair<std::string, std::string>> headers; // exact header values
    };
    const Case cases[] = {
        {"main.test", "/hello.txt", 200, "Hello from the main site.\n", {},
         {{"Content-Type", "text/plain"}, {"Server", "ZarnevoTest"},
          {"Connection", "keep-alive"}, {"Content-Length", "26"}}},
        {"", "/", 200, "<p>main index</p>\n", {}, {{"Content-Type", "text/html"}}},
        {"", "/data.bin", 200, pattern_bytes(100 * 1024 + 17), {},
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "102417"}}},
        {"", "/big.bin", 200, pattern_bytes(3 * 1024 * 1024 + 5), {}, {}},
        {"", "/noext", 200, "no extension\n", {}, {{"Content-Type", "unknown/content-type"}}},
        {"", "/empty.txt", 200, "", {}, {{"Content-Length", "0"}}},
        // Listings: link files without their extension; relative links from a folder named
        // without its '/' lead below it.
        {"", "/sub/", 200, "",
         {"Directory Listing of /sub/", "<a href=\"a.txt\">a.txt</a>",
          "<a href=\"b.html\">b.html</a>", "<a href=\"c\">c</a>", "<b><i>ZarnevoTest</i></b>"},
         {{"Content-Type", "text/html"}, {"Connection", "close"}}},
        {"", "/sub", 200, "", {"Directory Listing of /sub", "<a href=\"sub/a.txt\">a.txt</a>"}, {}},
        // The alias, and a name that only begins with it.
        {"", "/docs/guide.html", 200, "<h1>guide</h1>\n", {}, {}},
        {"", "/docsx/guide.html", 404, header_page("<p>not here</p>\n"), {}, {}},
        // Virtual hosts by the Host header (without case, port ignored); an unknown one gets
        // the default host.
        {"other.test", "/", 200, "<p>other index</p>\n", {}, {}},
        {"OTHER.Test:1234", "/only_here.txt", 200, "only on the other host\n", {}, {}},
        {"unknown.test", "/only_here.txt", 404, header_page("<p>not here</p>\n"), {},
         {{"Content-Type", "text/html"}}},
        {"main.test", "/missing.html", 404, header_page("<p>not here</p>\n"), {}, {}},
        {"other.test", "/missing.html", 404, header_page("<p>other 404</p>\n"), {}, {}},
        // Link files: an absolute target with the remainder of the request, a relative one
        // resolved on this binding, one found a level above the requested name, and a virtual
        // link that names a Server entry.
        {"", "/old", 301, "\n", {},
         {{"Location", "http://elsewhere.test/new/"}, {"Connection", "close"}}},
        {"", "/old/more?q=1", 301, "\n", {}, {{"Location", "http://elsewhere.test/new/more?q=1"}}},
        {"main.test", "/rel", 301, "\n", {},
         {{"Location", "http://main.test:" + port + "/moved/here/"}}},
        {"", "/sub/c/x", 301, "\n", {}, {{"Location", "http://elsewhere.test/c/x"}}},
        {"", "/virt", 419, header_page(""), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.path);
        std::vector<std::string> args;
        if (!c.host.empty())
            args = {"-H", "Host: " + c.host};
        args.push_back(web_url(s.port, c.path));
        CurlResult r = web_curl(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(r.response.complete) << r.out.substr(0, 400);
        EXPECT_EQ(r.response.status, c.status) << r.response.status_line;
        if (c.contains.empty())
            EXPECT_TRUE(r.response.body == c.body) << r.response.body.substr(0, 200);
        else
            EXPECT_TRUE(in_order(r.response.body, c.contains));
        for (const auto& [name, value] : c.headers) {
            bool present = false;
            EXPECT_EQ(web_header(r.response, name, &present), value) << name;
            EXPECT_TRUE(present) << name;
        }
    }
    EXPECT_TRUE(stop(s.h));
}

TEST(CoreServe, ExactAnswersOverARawConnection)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.write());
    ASSERT_TRUE(start(s.h));

    // Header lines end in CR LF, a Date line first; Last-Modified repeated exactly gets 304,
    // without a body (so the connection stays in step for the next request); the same date in
    // another form gets the file again.
    int fd = web_connect(s.port);
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(web_send(fd, "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\n\r\n"));
    WebResponse first = web_read(fd, &pending);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(web_head_fault(first.head), "");
    std::string date = web_header(first, "Last-Modified");
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");

    ASSERT_TRUE(web_send(fd, "GET /hello.txt HTTP/1.1\r\nHost: main.test\r\nIf-Modified-Since: " +
                                 date + "\r\n\r\n"));
    WebResponse same = web_read(fd, &pending);
    ASSERT_TRUE(same.complete);
    EXPECT_EQ(same.status_line, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(web_head_fault(same.head), "");
    EXPECT_EQ(web_header(same, "Last-Modified"), date);

    ASSERT_TRUE(web_send(fd, "GET /hello.txt HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 2099 "
                             "00:00:00 +0000\r\n\r\n"));
    WebResponse other = web_read(fd, &pending);
    ASSERT_TRUE(other.complete);
    EXPECT_EQ(other.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(other.body, "Hello from the main site.\n");
    close(fd);

    // Methods and versions outside the two lists: "1.0" in the status line, then the close.
    struct Refusal {
        std::string request;
        std::string status_line;
    };
    const Refusal refusals[] = {
        {"HEAD /hello.txt HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"PUT /hello.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"BREW /pot HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /hello.txt HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.request);
        int c = web_connect(s.port);
        ASSERT_GE(c, 0);
        std::string rest;
        ASSERT_TRUE(web_send(c, r.request));
        WebResponse a = web_read(c, &rest);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status_line, r.status_line);
        EXPECT_EQ(web_head_fault(a.head), "");
        EXPECT_TRUE(web_wait_closed(c, 10000));
        close(c);
    }

    // An HTTP/1.0 request without a Host header is served by the default host.
    int c = web_connect(s.port);
    ASSERT_GE(c, 0);
    std::string rest;
    ASSERT_TRUE(web_send(c, "GET / HTTP/1.0\r\n\r\n"));
    WebResponse a = web_read(c, &rest);
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 Ok");
    EXPECT_EQ(a.body, "<p>main index</p>\n");
    close(c);
    EXPECT_TRUE(stop(s.h));
}

TEST(CoreServe, KeepAliveConnections)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.write());
    ASSERT_TRUE(start(s.h));

    // curl asks twice on one connection.
    CurlResult both = web_curl({"-v", web_url(s.port, "/hello.txt"), web_url(s.port, "/data.bin")});
    ASSERT_EQ(both.exit_code, 0) << both.err;
    EXPECT_EQ(count_of(both.err, "Re-using existing connection"), 1u) << both.err;
    EXPECT_NE(both.out.find("Hello from the main site.\n"), std::string::npos);
    EXPECT_NE(both.out.find(pattern_bytes(100 * 1024 + 17)), std::string::npos);

    // Raw: three requests in turn, then two in one send (the second waits in the server's read
    // buffer and is answered without further bytes from the client).
    int fd = web_connect(s.port);
    ASSERT_GE(fd, 0);
    std::string pending;
    for (const char* path : {"/hello.txt", "/sub/a.txt", "/docs/guide.html"}) {
        ASSERT_TRUE(web_send(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: main.test\r\n\r\n"));
        WebResponse r = web_read(fd, &pending);
        ASSERT_TRUE(r.complete) << path;
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(web_header(r, "Connection"), "keep-alive");
    }
    ASSERT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.1\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\n"));
    WebResponse p1 = web_read(fd, &pending);
    WebResponse p2 = web_read(fd, &pending);
    EXPECT_EQ(p1.body, "a\n");
    EXPECT_EQ(p2.body, "Hello from the main site.\n");
    // Connection: close on HTTP/1.1 ends it after the answer.
    ASSERT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    WebResponse last = web_read(fd, &pending);
    EXPECT_EQ(web_header(last, "Connection"), "close");
    EXPECT_TRUE(web_wait_closed(fd, 10000));
    close(fd);

    // HTTP/1.0: closed after the answer, unless the client asks to keep it ("Keep-Alive" is
    // echoed as written).
    fd = web_connect(s.port);
    ASSERT_GE(fd, 0);
    pending.clear();
    ASSERT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.0\r\n\r\n"));
    WebResponse plain = web_read(fd, &pending);
    EXPECT_EQ(web_header(plain, "Connection"), "close");
    EXPECT_TRUE(web_wait_closed(fd, 10000));
    close(fd);
    fd = web_connect(s.port);
    ASSERT_GE(fd, 0);
    pending.clear();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(web_send(fd, "GET /sub/a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        WebResponse kept = web_read(fd, &pending);
        ASSERT_TRUE(kept.complete) << i;
        EXPECT_EQ(kept.status_line, "HTTP/1.0 200 Ok");
        EXPECT_EQ(web_header(kept, "Connection"), "Keep-Alive");
    }
    close(fd);
    EXPECT_TRUE(stop(s.h));
}

// A self-signed certificate for "localhost", made with the openssl command.
void make_certificate(CoreHost& h, std::string* certificate, std::string* key)
{
    *certificate = corehost_path(&h, "tls/server.crt");
    *key = corehost_path(&h, "tls/server.key");
    ASSERT_TRUE(corehost_write(&h, "tls/.keep", ""));
    ChildResult made = child_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                  "-keyout", *key, "-out", *certificate});
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

TEST(CoreServe, HttpsWithACertificateMadeForTheTest)
{
    CoreHost h;
    write_site(h);
    std::string certificate, key;
    ASSERT_NO_FATAL_FAILURE(make_certificate(h, &certificate, &key));
    uint16_t secure = corehost_free_port();
    uint16_t broken = corehost_free_port();
    uint16_t plain = corehost_free_port();
    std::string site = vhost_section("localhost", h.folder + "/site");
    std::string binds =
        bind_section("Secure", secure, site,
             "      Protocol = HTTPS\n      DefaultVirtualHost = localhost\n"
             "      SSLCertificateFile = " + certificate + "\n"
             "      SSLCertificateKeyFile = " + key + "\n") +
        bind_section("Broken", broken, site,
             "      Protocol = https\n      DefaultVirtualHost = localhost\n"
             "      SSLCertificateFile = " + h.folder + "/tls/missing.crt\n"
             "      SSLCertificateKeyFile = " + h.folder + "/tls/missing.key\n") +
        bind_section("Plain", plain, site, "      DefaultVirtualHost = localhost\n");
    ASSERT_TRUE(corehost_write_config(&h, config(h, binds)));
    ASSERT_TRUE(start(h, 3));
    std::string out = corehost_output(&h);
    EXPECT_TRUE(in_order(out, {"Errors occurred while testing the SSL server certificates:\n",
                               "\nServer Broken will start but will not be able to accept "
                               "connections.\n"}));
    EXPECT_EQ(count_of(out, "Server Secure will start"), 0u) << out;

    // OpenSSL's client: the whole answer arrives, then the close.
    CurlResult r = web_s_client(secure, "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n"
                                        "Connection: close\r\n\r\n");
    ASSERT_TRUE(r.response.complete) << r.out << r.err;
    EXPECT_EQ(r.response.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(r.response.body, "Hello from the main site.\n");

    // curl checks the certificate against the one made here, over one kept connection, and a
    // large file crosses many TLS records intact.
    const std::string base = "https://localhost:" + std::to_string(secure);
    CurlResult c = web_curl({"-v", "--cacert", certificate, "--resolve",
                             "localhost:" + std::to_string(secure) + ":127.0.0.1",
                             base + "/sub/a.txt", base + "/big.bin"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "Re-using existing connection"), 1u) << c.err;
    EXPECT_EQ(c.response.body, "a\n");
    EXPECT_NE(c.out.find(pattern_bytes(3 * 1024 * 1024 + 5)), std::string::npos);

    // A redirect from an HTTPS binding names https and the port.
    CurlResult moved = web_curl({"--cacert", certificate, "--resolve",
                                 "localhost:" + std::to_string(secure) + ":127.0.0.1",
                                 base + "/rel"});
    EXPECT_EQ(web_header(moved.response, "Location"),
              "https://localhost:" + std::to_string(secure) + "/moved/here/");

    // The binding without a usable certificate takes connections but completes no handshake;
    // the plain binding beside it serves.
    CurlResult refused = web_curl({"-k", "https://127.0.0.1:" + std::to_string(broken) + "/"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_EQ(web_curl({web_url(plain, "/hello.txt")}).response.body, "Hello from the main site.\n");
    EXPECT_TRUE(stop(h));
}

// Many clients at once: connections in two waves, so that the second finds the first poller
// holding more than 32 and a second poller is started, each connection asking twice, beside
// curl processes; every byte must come back right.
TEST(CoreServe, ManyClientsAtOnce)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.write());
    ASSERT_TRUE(start(s.h));
    const std::string data = pattern_bytes(100 * 1024 + 17);

    constexpr size_t wave = 40;
    std::vector<int> fds;
    std::vector<std::string> pending(2 * wave);
    auto cleanup = [&] {
        for (int fd : fds)
            close(fd);
    };
    // Opens `wave` connections, then asks on every open connection twice.
    auto ask_all = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            int fd = web_connect(s.port);
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
        }
        for (int round = 0; round < 2; ++round) {
            for (int fd : fds)
                ASSERT_TRUE(web_send(fd, "GET /data.bin HTTP/1.1\r\nHost: main.test\r\n\r\n"));
            for (size_t i = 0; i < fds.size(); ++i) {
                WebResponse r = web_read(fds[i], &pending[i], 20000);
                ASSERT_TRUE(r.complete) << "connection " << i << " round " << round;
                EXPECT_TRUE(r.body == data) << "connection " << i << " round " << round;
            }
        }
    };
    ask_all(wave);
    if (HasFatalFailure())
        return cleanup();

    std::atomic<int> curl_failures{0};
    std::vector<std::thread> curls;
    for (int i = 0; i < 6; ++i)
        curls.emplace_back([&, i] {
            std::string path = i % 2 ? "/big.bin" : "/sub/";
            CurlResult r = web_curl({web_url(s.port, path)});
            bool ok = r.exit_code == 0 && r.response.status == 200 &&
                      (i % 2 ? r.response.body == pattern_bytes(3 * 1024 * 1024 + 5)
                             : r.response.body.find("a.txt") != std::string::npos);
            if (!ok)
                ++curl_failures;
        });
    // A failed assertion in the second wave still reaches the joins.
    ask_all(wave);
    for (std::thread& t : curls)
        t.join();
    cleanup();
    EXPECT_EQ(curl_failures.load(), 0);
    EXPECT_TRUE(stop(s.h));
}

} // namespace
