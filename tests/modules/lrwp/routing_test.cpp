// The bridge's routing of a request to an application (virtual host and folder levels, case,
// nothing registered), the environment block a worker gets, and the file answer, which only
// reads regular files inside DOCUMENT_ROOT.
#include "modules/lrwp/bridge.h"

#include "common/error_stream.h"
#include "common/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using std::string_literals::operator""s;

// Checks the bridge's request handling in-process, with no worker connected. The Routing fixture
// starts a server, puts application entries straight into its map with add() and asks lrwp_route,
// through route(), which entry a host and script reach. The environment and file tests need no
// server: pairs_of() turns a query line into parameter pairs, which go to lrwp_environment or
// lrwp_file_answer. Map access takes applications_lock because the server is running meanwhile.
struct Routing : ::testing::Test {
    LrwpServer* server = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(sockets_startup(nullptr), 1);
        LrwpStart why;
        // Nothing here connects to the server, so the chosen port is not asked for.
        server = lrwp_server_start(0, nullptr, nullptr, &why, nullptr);
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        lrwp_server_stop(server);
        sockets_cleanup();
    }
    LrwpApplication* add(const std::string& host, const std::string& name)
    {
        // Stands for an application with one registered worker; calloc leaves the other fields
        // zero. The entry exists for routing only.
        auto* app = static_cast<LrwpApplication*>(std::calloc(1, sizeof(LrwpApplication)));
        app->workers = 1;
        mutex_lock(server->applications_lock);
        map_set(server->applications, lrwp_application_key(host, name).c_str(), app);
        mutex_unlock(server->applications_lock);
        return app;
    }
    // The key of the application a request would reach, "" when none.
    std::string route(const std::string& host, const std::string& script)
    {
        // Held over both the lookup and the scan, so that the returned pointer and the entries
        // stay valid together.
        mutex_lock(server->applications_lock);
        LrwpApplication* app = lrwp_route(server, host, script);
        std::string key;
        // lrwp_route gives the application without its key, so the key is found by comparing
        // pointers. With a null result the loop does not run and "" is returned, which differs
        // from "/", the key of an empty host and name.
        for (uint32_t i = 0; app && i < server->applications->count; ++i) {
            if (server->applications->entries[i]->value == app)
                key = server->applications->entries[i]->key;
        }
        mutex_unlock(server->applications_lock);
        return key;
    }
};

TEST_F(Routing, NearestFolderAndVirtualHostFirst)
{
    // A deeper folder beats a matching host: with "a/b" on no host and "a" on h1, "/a/b/x.lrwp"
    // reaches "/a/b/". The host decides only between entries of the same depth. Keys look the same
    // for "a" and "/a", and keep the case they were registered with. A script without a folder,
    // "x.lrwp", can only reach an empty name.
    const struct {
        std::vector<std::pair<std::string, std::string>> registered; // host, name
        std::string host, script, reached;
    } cases[] = {
        {{{"h1", "/a"}}, "h1", "/a/b/x.lrwp", "h1/a/"},
        {{{"", "a"}}, "h1", "/a/b/x.lrwp", "/a/"},
        {{{"h1", "/a"}, {"", "a"}}, "h1", "/a/b/x.lrwp", "h1/a/"},
        {{{"", "a/b"}, {"h1", "a"}}, "h1", "/a/b/x.lrwp", "/a/b/"},
        {{{"h1", "a/b"}, {"", "a/b"}}, "h1", "/a/b/x.lrwp", "h1/a/b/"},
        {{{"", ""}}, "h1", "/a/b/x.lrwp", "/"},
        {{{"", ""}, {"h1", ""}}, "h1", "/a/b/x.lrwp", "h1/"},
        {{{"", ""}, {"", "c"}}, "h1", "/a/b/x.lrwp", "/"},
        {{{"Host1", "App"}}, "HOST1", "/app/x", "Host1/App/"},
        {{{"", ""}}, "h1", "x.lrwp", "/"},
        {{{"h1", "a"}}, "h1", "x.lrwp", ""},
        {{{"h2", "/a"}}, "h1", "/a/x", ""},
        {{}, "h1", "/a/b/x.lrwp", ""},
        {{{"", "a"}}, "", "/a/x", "/a/"},
    };
    for (const auto& c : cases) {
        for (const auto& [host, name] : c.registered)
            add(host, name);
        EXPECT_EQ(route(c.host, c.script), c.reached)
            << c.host << " " << c.script;
        mutex_lock(server->applications_lock);
        // Each case must start from an empty map; a leftover empty name would catch the requests
        // that should reach nothing. Removing the first entry until the count is zero avoids
        // walking a list that shrinks.
        while (server->applications->count)
            map_remove(server->applications, server->applications->entries[0]->key);
        mutex_unlock(server->applications_lock);
    }
}

// The in-memory file is released right after parsing, while the pairs stay usable. The caller
// releases them with query_params_free.
QueryParam* pairs_of(const std::string& line)
{
    MemFile* f = mem_open(nullptr, "w+b", 0);
    mem_write(line.data(), 1, line.size(), f);
    QueryParam* pairs = query_params_parse(f);
    mem_free(f);
    return pairs;
}

TEST(LrwpEnvironment, LastPairFirstValuesDecodedNamesRaw)
{
    // Each pair becomes "name=value" with a closing NUL, the last pair first. Values are decoded,
    // so "x+y%26z" gives "x y&z", but the name "Q%5F" stays as it is. A decoded NUL ends the
    // value: "a%00b" gives "a". The s suffix keeps the NULs inside the expected text.
    const struct {
        std::string line, block;
    } cases[] = {
        {"A=1&B=2", "B=2\0A=1\0"s},
        {"SCRIPT_NAME=%2Fa%2Fb&Q%5F=x+y%26z", "Q%5F=x y&z\0SCRIPT_NAME=/a/b\0"s},
        {"E=&F", "F=\0E=\0"s},
        {"N=a%00b", "N=a\0"s},
    };
    for (const auto& c : cases) {
        QueryParam* pairs = pairs_of(c.line);
        MemFile* env = lrwp_environment(pairs);
        EXPECT_EQ(mem_text(env), c.block) << c.line;
        mem_free(env);
        query_params_free(pairs);
    }
}

TEST(LrwpFileAnswer, OnlyRegularFilesInsideTheDocumentRoot)
{
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path + "/root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path + "/root/sub").c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("root/page.lrwp", "Content-Type: text/plain\n\nfile body"));
    ASSERT_TRUE(dir.write("secret.txt", "outside"));
    // Both links have names inside the root, so only the resolved target tells this one from
    // inner.lrwp, which must load.
    ASSERT_EQ(::symlink((dir.path + "/secret.txt").c_str(), (dir.path + "/root/link.lrwp").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path + "/root/page.lrwp").c_str(), (dir.path + "/root/inner.lrwp").c_str()), 0);
    const std::string root = dir.path + "/root";
    // An empty answer with loads set means that the content is not compared, as for /etc/passwd,
    // which differs between machines. An empty DOCUMENT_ROOT admits no file, while "/" admits that
    // one. "%00" cuts the path, so "page.lrwp%00.txt" loads page.lrwp.
    const struct {
        std::string translated, document_root, answer;
        bool loads;
    } cases[] = {
        {root + "/page.lrwp", root, "Content-Type: text/plain\n\nfile body", true},
        {root + "/inner.lrwp", root, "Content-Type: text/plain\n\nfile body", true},
        {root + "/sub/../page.lrwp", root + "/", "Content-Type: text/plain\n\nfile body", true},
        {root + "/../secret.txt", root, "", false},
        {root + "/link.lrwp", root, "", false},
        {dir.path + "/secret.txt", root, "", false},
        {root + "/sub", root, "", false},
        {root + "/page.lrwp", "", "", false},
        {root + "/page.lrwp%00.txt", root, "Content-Type: text/plain\n\nfile body", true},
        {"/etc/passwd", "/", "", true},
        {root + "/missing", root, "", false},
    };
    for (const auto& c : cases) {
        // The second PATH_TRANSLATED points to the outside file in every case, which shows that
        // the first one is used: page.lrwp still loads its own text.
        QueryParam* pairs = pairs_of("PATH_TRANSLATED=" + c.translated + "&DOCUMENT_ROOT=" +
                                     c.document_root + "&PATH_TRANSLATED=" + dir.path + "/secret.txt");
        MemFile* f = lrwp_file_answer(pairs);
        EXPECT_EQ(f != nullptr, c.loads) << c.translated << " in " << c.document_root;
        if (f && !c.answer.empty()) {
            EXPECT_EQ(mem_text(f), c.answer);
        }
        mem_free(f);
        query_params_free(pairs);
    }
}

} // namespace
