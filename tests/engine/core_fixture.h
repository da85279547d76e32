#pragma once
// Shared pieces of the end-to-end tests of the server core: the library's path, configuration
// texts built around Bind sections, a site written into the host's temporary folder, and start
// and stop steps that check the program's messages.
#include "common/corehost.h"
#include "common/webclient.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace coretest {

inline const std::string library = ZARNEVO_BIN_DIR "/Zarnevo.so";

// Counts the occurrences of `part` in `text`.
inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Checks that every text of `parts` appears in `text`, each after the one before it.
inline ::testing::AssertionResult in_order(const std::string& text,
                                           const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& p : parts) {
        size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing, or out of order: \"" << p << "\"\nin:\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// One VirtualHost section (indented for a Bind), with optional extra lines inside it (its own
// maps, written with the VirtualHost's children indentation of 8 blanks).
inline std::string vhost_section(const std::string& name, const std::string& root,
                         const std::string& inner = {})
{
    return "      [VirtualHost]\n        VirtualHostName = " + name + "\n        DocumentRoot = " +
           root + "\n" + inner;
}

// One Bind section with its keys (`keys`: further lines indented by 6 blanks) and its
// VirtualHost sections.
inline std::string bind_section(const std::string& name, uint16_t port, const std::string& vhosts,
                        const std::string& keys = {})
{
    return "    [Bind]\n      Name = " + name + "\n      IP = 127.0.0.1\n      Port = " +
           std::to_string(port) + "\n" + keys + vhosts;
}

// A whole configuration: BaseServer (with `base` lines indented by 2 blanks, a DataTransfer
// table and the Bindings holding `binds`) and Globals (with `globals` lines indented by 2, then
// the MimeTypes, ErrorPages, AutoSearch and Alias sections of the folder's site).
inline std::string config(const CoreHost& h, const std::string& binds,
                          const std::string& base = {}, const std::string& globals = {})
{
    const std::string& f = h.folder;
    return "// written by the test\n"
           "[BaseServer]\n"
           "  MaxThreads = 4\n"
           "  KeepAlive = 5\n"
           "  HTTPTimeout = 10\n"
           "  StatusUpdate = 60\n"
           "  ServerName = ZarnevoTest\n" +
           base +
           "  [DataTransfer]\n"
           "    10 = 65536\n"
           "    100 = 16384\n"
           "  [Bindings]\n" +
           binds +
           "[Globals]\n"
           "  SymLinkExt = lnk\n"
           "  ConstrainRule = 0\n" +
           globals +
           "  [MimeTypes]\n"
           "    html = text/html,Server,\n"
           "    txt = text/plain,Server,\n"
           "    bin = application/octet-stream,Server,\n"
           "  [ErrorPages]\n"
           "    header = " + f + "/errors/header.html\n"
           "    footer = " + f + "/errors/footer.html\n"
           "    404 = " + f + "/errors/404.html\n"
           "  [AutoSearch]\n"
           "    1 = index.html\n"
           "  [Alias]\n"
           "    docs = " + f + "/manual\n";
}

// The bytes in upper-case hexadecimal digits, as SQL's hex functions write them.
inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Bytes 0 to 255 repeated (a pattern whose offsets show in a wrong block).
inline std::string pattern_bytes(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// The sample site of the tests in the host's folder: site/ (the main virtual host), other/ (a
// second one), manual/ (the alias "docs"), errors/ (the global error pages).
inline void write_site(CoreHost& h)
{
    ASSERT_TRUE(corehost_write(&h, "site/index.html", "<p>main index</p>\n"));
    ASSERT_TRUE(corehost_write(&h, "site/hello.txt", "Hello from the main site.\n"));
    ASSERT_TRUE(corehost_write(&h, "site/data.bin", pattern_bytes(100 * 1024 + 17)));
    ASSERT_TRUE(corehost_write(&h, "site/big.bin", pattern_bytes(3 * 1024 * 1024 + 5)));
    ASSERT_TRUE(corehost_write(&h, "site/noext", "no extension\n"));
    ASSERT_TRUE(corehost_write(&h, "site/empty.txt", ""));
    ASSERT_TRUE(corehost_write(&h, "site/sub/a.txt", "a\n"));
    ASSERT_TRUE(corehost_write(&h, "site/sub/b.html", "<b>b</b>\n"));
    ASSERT_TRUE(corehost_write(&h, "site/sub/c.lnk", "http://elsewhere.test/c/\n"));
    ASSERT_TRUE(corehost_write(&h, "site/old.lnk", "http://elsewhere.test/new/\n"));
    ASSERT_TRUE(corehost_write(&h, "site/rel.lnk", "moved/here/\n"));
    ASSERT_TRUE(corehost_write(&h, "site/virt.lnk", "<virtual link>\ntxt\n"));
    ASSERT_TRUE(corehost_write(&h, "other/index.html", "<p>other index</p>\n"));
    ASSERT_TRUE(corehost_write(&h, "other/only_here.txt", "only on the other host\n"));
    ASSERT_TRUE(corehost_write(&h, "other/404.html", "<p>other 404</p>\n"));
    ASSERT_TRUE(corehost_write(&h, "manual/guide.html", "<h1>guide</h1>\n"));
    ASSERT_TRUE(corehost_write(&h, "errors/header.html", "<html><!-- header -->\n"));
    ASSERT_TRUE(corehost_write(&h, "errors/404.html", "<p>not here</p>\n"));
    ASSERT_TRUE(corehost_write(&h, "errors/footer.html", "<!-- footer --></html>\n"));
}

// A kept connection to the port, shown accepted by one answer read whole (GET /hello.txt, which
// keeps it), on which `next` is then sent with its answer left to the caller. -1 on failure.
inline int kept_connection_sending(uint16_t port, const std::string& next, std::string* pending)
{
    int fd = web_connect(port);
    if (fd < 0)
        return -1;
    WebResponse first;
    if (web_send(fd, "GET /hello.txt HTTP/1.1\r\n\r\n"))
        first = web_read(fd, pending);
    if (!first.complete || web_header(first, "Connection") != "keep-alive" ||
        (!next.empty() && !web_send(fd, next))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts the program on the host's configuration and waits until `servers` servers have
// received their first configuration.
inline ::testing::AssertionResult start(CoreHost& h, size_t servers = 1,
                                        const std::vector<std::string>& args = {})
{
    std::string error;
    if (!corehost_start(&h, library, &error, args))
        return ::testing::AssertionFailure() << error;
    if (!corehost_wait_output(&h, "Configuration Controller started", 10000))
        return ::testing::AssertionFailure() << "no controller:\n" << corehost_output(&h);
    const uint64_t deadline = clock_ms() + 15000;
    while (count_of(corehost_output(&h), " received configuration.\n") < servers) {
        if (clock_ms() >= deadline)
            return ::testing::AssertionFailure() << "servers not configured:\n"
                                                 << corehost_output(&h);
        clock_sleep_ms(10);
    }
    return ::testing::AssertionSuccess();
}

// One key, the end of the program within `timeout_ms`, then destroy and unload.
inline ::testing::AssertionResult stop(CoreHost& h, uint32_t timeout_ms = 30000)
{
    if (!corehost_key(&h))
        return ::testing::AssertionFailure() << "key not taken";
    if (!corehost_wait_end(&h, timeout_ms))
        return ::testing::AssertionFailure() << "did not end:\n" << corehost_output(&h);
    if (!corehost_close(&h))
        return ::testing::AssertionFailure() << "not released";
    return ::testing::AssertionSuccess();
}

// A host with the sample site and one binding "Web" on a free port, whose default virtual host
// "main.test" serves site/. `keys` (lines indented by 6 blanks) go into the Bind section, where
// they take the place of the base keys of the same names.
struct SiteBinding {
    CoreHost h;
    uint16_t port = corehost_free_port();

    ::testing::AssertionResult start_with(const std::string& keys)
    {
        write_site(h);
        std::string bind = bind_section("Web", port, vhost_section("main.test", h.folder + "/site"),
                                        "      DefaultVirtualHost = main.test\n" + keys);
        if (!corehost_write_config(&h, config(h, bind)))
            return ::testing::AssertionFailure() << "configuration not written";
        return start(h);
    }
};

// Opens up to `n` connections to the port that each send `bytes`; with `answer` each also reads
// one answer whose body must be `answer`. Stops at the first connection that fails.
inline std::vector<int> open_clients(uint16_t port, size_t n, const std::string& bytes,
                                     const char* answer = nullptr)
{
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
        int fd = web_connect(port);
        if (fd < 0)
            break;
        std::string pending;
        if (!web_send(fd, bytes) || (answer && web_read(fd, &pending).body != answer)) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// Closes every descriptor of `fds` and empties it.
inline void close_fds(std::vector<int>& fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

} // namespace coretest
