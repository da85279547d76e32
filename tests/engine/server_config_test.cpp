// Configuration generations: small configuration texts turned into records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/server_config.h"
#include "support/config.h"
#include "support/map.h"
#include "support/mem.h"

namespace {

// Copies the text into a malloc'd buffer because the mem file reads from a writable byte pointer,
// not from a const string. The extra byte keeps the allocation non-empty even for an empty text;
// the size passed on leaves it out, so the parser does not see it. The caller owns the returned
// tree and must release it with config_free.
ConfigSection* parse(const std::string& text)
{
    auto* buffer = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    std::memcpy(buffer, text.data(), text.size());
    MemFile* f = mem_open(buffer, "r", uint32_t(text.size()));
    ConfigSection* tree = config_parse(f, "//", 0, 0);
    mem_free(f);
    return tree;
}

// Moves the collected text out of a write buffer. The string is built from the stored size, so no
// terminator is needed, and it has to be copied before the buffer is freed. Clearing the pointer
// and both counters leaves the MemFile empty, so closing it afterwards cannot touch the freed
// memory.
std::string take(MemFile* out)
{
    std::string s(reinterpret_cast<const char*>(out->buffer), out->size);
    std::free(out->buffer);
    out->buffer = nullptr;
    out->size = out->position = 0;
    return s;
}

// One configuration text read the way the controller reads it: the global part, then a
// generation for every Bind.
struct Loaded {
    // This and the pointers below are owned by the struct and freed in its destructor. Pass a
    // Loaded by reference, as the checks do, because a copy would hold the same raw pointers and
    // free them again.
    ConfigSection* tree = nullptr;
    GlobalConfig* global = nullptr;
    // Holds a record for each named Bind the walk reaches, in file order. The two vectors below
    // split the same Binds by protocol, so indexes do not line up: when the first named Bind is a
    // module, servers[1] belongs with http[0].
    std::vector<ServerRecord*> servers;
    std::vector<HttpServerConfig*> http;
    std::vector<ModuleServerConfig*> modules;
    // Text written by the global reader, the name check and the HTTP builder, in call order. The
    // module builder and the server record get no output file, so they add nothing here.
    std::string messages;

    explicit Loaded(const std::string& text)
    {
        tree = parse(text);
        MemFile* out = mem_open(nullptr, "w", 0);
        global = global_config_read(tree, out);
        // When there is no [Bindings] section the first Bind is null and the loop does not run,
        // which leaves the three vectors empty.
        for (ConfigSection* b = global_config_first_bind(global); b; b = bind_next(b)) {
            // A Bind without a name writes its own warning and gets neither a server record nor a
            // configuration, so it takes up no index in the vectors.
            if (!bind_name(b, out))
                continue;
            // The record has to exist before the configuration, because its protocol selects the
            // builder and both builders take it as an argument.
            ServerRecord* s = server_record_from_bind(b, nullptr);
            servers.push_back(s);
            if (s->protocol == SERVER_PROTOCOL_MODULE)
                modules.push_back(module_config_build(global, b, s));
            else
                http.push_back(http_config_build(global, b, s, out));
        }
        // The text must be taken before the close, while the output buffer still exists.
        messages = take(out);
        mem_close(out);
    }
    // Releases things in reverse order of creation: the configurations first, then the server
    // records, the global part and finally the tree they were read from.
    ~Loaded()
    {
        for (auto* c : http)
            http_config_free(c);
        for (auto* c : modules)
            module_config_free(c);
        for (auto* s : servers)
            server_record_free(s);
        global_config_free(global);
        config_free(tree);
    }
    // The index counts HTTP configurations only, not servers, and at() throws if it is out of
    // range. The lookup ignores case and gives null when no host has that name.
    const VirtualHost* vhost(size_t bind, const char* name) const
    {
        return http_config_find_vhost(http.at(bind), name, nullptr);
    }
};

// Gives null for an extension without an entry, so check the result before reading its fields. The
// entry stays owned by the virtual host's map and must not be freed by the caller.
const MimeType* mime(const VirtualHost* v, const char* ext)
{
    MapEntry* e = map_get(v->mime_types, ext);
    return e ? static_cast<const MimeType*>(e->value) : nullptr;
}

// Only for maps whose values are C strings; the map stores untyped pointers, so the cast would
// misread a map of MimeType or login maps. A missing key gives null, which EXPECT_STREQ reports as
// a mismatch instead of crashing.
const char* str(const StringMap* m, const char* key)
{
    MapEntry* e = map_get(m, key);
    return e ? static_cast<const char*>(e->value) : nullptr;
}

// Returns the keys in the map's stored order, so comparing the result also tests the ordering. A
// null map gives an empty vector.
std::vector<std::string> keys(const StringMap* m)
{
    std::vector<std::string> k;
    for (uint32_t i = 0; m && i < m->count; ++i)
        k.push_back(m->entries[i]->key);
    return k;
}

// Ends with the [Globals] header so that a case can append subsections such as [MimeTypes] or
// [Alias] and have them land there. The one host, site, sets none of these itself and therefore
// shows what it inherits.
constexpr const char* BASE = "[BaseServer]\n"
                             "  [Bindings]\n"
                             "    [Bind]\n"
                             "    Name = web\n"
                             "    DefaultVirtualHost = site\n"
                             "      [VirtualHost]\n"
                             "      VirtualHostName = site\n"
                             "      DocumentRoot = /srv/site\n"
                             "[Globals]\n";

// The %s is replaced by the server name where the text is expected. It has no newline at the end
// because the message is written without one, so the next message follows directly on the same
// line.
constexpr const char* DEFAULT_WARNING =
    "Warning!  DefaultVirtualHost is not defined for server %s!  HTTP/1.0 clients will get 404 "
    "errors.";

// One row of the table. The check looks at the records, while messages is compared with the entire
// output of loading, so an empty string demands that the text loads without a single warning.
struct Case {
    const char* name;
    std::string text;
    std::function<void(const Loaded&)> check;
    std::string messages;
};

TEST(Generations, Table)
{
    const Case cases[] = {
        {"clamps and BaseServer defaults",
         "[BaseServer]\nMaxThreads = 500\nMaxConnections = INF\nKeepAlive = 0\nHTTPTimeout = 0\n"
         "HTTPRequestLimit = 0\nStatusUpdate = 7\nModuleRequestTimeout = 0\nLogUpdate = 999\n"
         "  [Bindings]\n    [Bind]\n    Name = a\n    DefaultVirtualHost = x\n"
         "    [Bind]\n    Name = b\n    DefaultVirtualHost = x\n    MaxThreads = 3\n"
         "    KeepAlive = inf\n    HTTPRequestLimit = 5\n"
         "[Globals]\n",
         [](const Loaded& l) {
             // Values outside a range move to its nearest end: 500 threads become 200, INF
             // connections 100000, a timeout of 0 becomes 1 and a LogUpdate of 999 becomes 240.
             // HTTPRequestLimit keeps its 0 because 0 is allowed at this level.
             EXPECT_EQ(l.global->max_threads, 200u);
             EXPECT_EQ(l.global->max_connections, 100000u);
             EXPECT_EQ(l.global->keep_alive, 0u);
             EXPECT_EQ(l.global->http_timeout, 1u);
             EXPECT_EQ(l.global->http_request_limit, 0u);
             EXPECT_EQ(l.global->module_request_timeout, 1u);
             EXPECT_EQ(l.global->log_update, 240u);
             ASSERT_EQ(l.http.size(), 2u);
             // The first Bind sets no limits of its own, so it shows the BaseServer values after
             // they were clamped, passed through the Bind's own ranges.
             const HttpServerConfig* a = l.http[0];
             EXPECT_EQ(a->max_threads, 200u);
             EXPECT_EQ(a->max_connections, 100000u);
             EXPECT_EQ(a->keep_alive, 0u);
             EXPECT_EQ(a->http_timeout, 1u);
             EXPECT_EQ(a->http_request_limit, 1u); // the Bind's range starts at 1
             EXPECT_EQ(a->status_update, 7u);
             // The second Bind overrides three values. Its lower-case inf gives the largest 32-bit
             // number, since KeepAlive has no smaller ceiling, unlike MaxConnections above.
             const HttpServerConfig* b = l.http[1];
             EXPECT_EQ(b->max_threads, 3u);
             EXPECT_EQ(b->keep_alive, 4294967295u);
             EXPECT_EQ(b->http_request_limit, 5u);
         },
         ""},
        {"no BaseServer: minimums, and no Bindings",
         "[Globals]\nSymLinkExt = lnk\n",
         [](const Loaded& l) {
             // A missing section gives each number the bottom of its range rather than a separate
             // default.
             EXPECT_EQ(l.global->max_threads, 1u);
             EXPECT_EQ(l.global->max_connections, 1u);
             EXPECT_EQ(l.global->http_timeout, 1u);
             EXPECT_EQ(l.global->status_update, 1u);
             EXPECT_EQ(l.global->log_update, 1u);
             // Missing text is an empty string and a missing table an empty map, so readers need
             // no null check for these. Only the pointer to the absent [Bindings] section is null.
             EXPECT_STREQ(l.global->log_database, "");
             EXPECT_EQ(l.global->bindings, nullptr);
             EXPECT_EQ(l.global->data_transfer->count, 0u);
             EXPECT_STREQ(l.global->symlink_ext, "lnk");
             EXPECT_TRUE(l.servers.empty());
         },
         "Warning!  Vital configuration file section [BaseServer] not found!\n"
         "Warning!  Vital configuration file section [Bindings] not found!\n"},
        {"no Globals: empty maps and rule 0",
         "[BaseServer]\n  [Bindings]\n    [Bind]\n    Name = web\n    DefaultVirtualHost = s\n"
         "      [VirtualHost]\n      VirtualHostName = s\n      DocumentRoot = /d\n",
         [](const Loaded& l) {
             // The host is still built without [Globals]; its maps exist and are empty, so their
             // counts can be read directly.
             const VirtualHost* v = l.vhost(0, "s");
             ASSERT_NE(v, nullptr);
             EXPECT_STREQ(v->symlink_ext, "");
             EXPECT_EQ(v->constrain_rule, 0);
             EXPECT_EQ(v->mime_types->count, 0u);
             EXPECT_EQ(v->error_pages->count, 0u);
             EXPECT_EQ(v->auto_search->count, 0u);
             EXPECT_EQ(v->aliases->count, 0u);
         },
         "Warning!  Vital configuration file section [Globals] not found!\n"},
        {"a Bind without Name is skipped; Protocol and Port",
         "[BaseServer]\n  [Bindings]\n    [Bind]\n    IP = 1.2.3.4\n"
         "    [Bind]\n    Name = m\n    Protocol = module\n    Port = 70000\n"
         "    [Bind]\n    Name = s\n    Protocol = Https\n    SSLCertificateFile = c.pem\n"
         "    DefaultVirtualHost = x\n"
         "    [Bind]\n    Name = h\n    Protocol = gopher\n    DefaultVirtualHost = x\n[Globals]\n",
         [](const Loaded& l) {
             // Four Binds are written, but the first has only an IP and is skipped, so index 0 is
             // the module server.
             ASSERT_EQ(l.servers.size(), 3u);
             EXPECT_EQ(l.servers[0]->protocol, SERVER_PROTOCOL_MODULE);
             // Port 70000 is clamped to 65535, the largest port number.
             EXPECT_EQ(l.servers[0]->port, 65535u);
             // The certificate fields stay null for a server that is not HTTPS. For an HTTPS
             // server a path that was not given is an empty string instead, as ssl_ca_path shows
             // below.
             EXPECT_EQ(l.servers[0]->ssl_certificate_file, nullptr);
             EXPECT_EQ(l.servers[1]->protocol, SERVER_PROTOCOL_HTTPS);
             // The default port is 80 even for HTTPS; an HTTPS Bind has to state its port to get
             // another one.
             EXPECT_EQ(l.servers[1]->port, 80u);
             EXPECT_STREQ(l.servers[1]->ssl_certificate_file, "c.pem");
             EXPECT_STREQ(l.servers[1]->ssl_ca_path, "");
             // An unknown protocol name falls back to plain HTTP without a warning.
             EXPECT_EQ(l.servers[2]->protocol, SERVER_PROTOCOL_HTTP);
             EXPECT_STREQ(l.servers[2]->ip, "");
         },
         "Warning!  [Bind] section found, but has no name.  Not creating server.\n"},
        {"walks stop at the first child of another name",
         "[BaseServer]\n  [Bindings]\n"
         "    [Bind]\n    Name = a\n    DefaultVirtualHost = x\n"
         "      [DataTransfer]\n      1 = 9000\n"
         "      [VirtualHost]\n      VirtualHostName = x\n      DocumentRoot = /d\n"
         "    [Bind]\n    Name = m\n    Protocol = MODULE\n"
         "      [Module]\n      ModuleName = one\n"
         "      [Other]\n"
         "      [Module]\n      ModuleName = two\n"
         "    [Other]\n"
         "    [Bind]\n    Name = never\n"
         "[Globals]\n",
         [](const Loaded& l) {
             // The [Other] section ends the walk over the Binds, so the one named never is not
             // reached and only a and m get records.
             ASSERT_EQ(l.servers.size(), 2u);
             // The first child here is [DataTransfer], so the walk over virtual hosts ends before
             // it reaches the [VirtualHost] behind it. [DataTransfer] itself is still found, as
             // the next check shows.
             EXPECT_EQ(l.http[0]->virtual_hosts->count, 0u);
             EXPECT_STREQ(str(l.http[0]->data_transfer, "1"), "9000");
             // The second [Module] stands behind [Other] and is left out in the same way.
             EXPECT_EQ(keys(l.modules[0]->modules), std::vector<std::string>{"one"});
         },
         ""},
        {"MimeTypes values",
         std::string(BASE) + "  [MimeTypes]\n"
                             "  html = text/html,Server,\n"
                             "  cgi = text/html,module,cgirunner\n"
                             "  many = a/b,Module,x,y\n"
                             "  bare = text/plain\n"
                             "  word = text/html,Server\n"
                             "  odd = text/x,Other,name\n"
                             "  named = text/y,Server,ignored\n",
         [](const Loaded& l) {
             const VirtualHost* v = l.vhost(0, "site");
             ASSERT_NE(v, nullptr);
             // A value is split at its first two commas, so a/b,Module,x,y keeps x,y as the
             // handler name. The kind counts only when a comma follows it: text/html,Server is
             // unknown while text/html,Server, is not. An unknown kind drops the name, but the
             // entry and its content type stay in the map. A value without any comma is reported
             // twice, the other bad ones once.
             struct Want {
                 const char* ext;
                 const char* type;
                 uint8_t kind;
                 const char* handler;
             } wants[] = {
                 {"html", "text/html", MIME_HANDLER_SERVER, ""},
                 {"cgi", "text/html", MIME_HANDLER_MODULE, "cgirunner"},
                 {"many", "a/b", MIME_HANDLER_MODULE, "x,y"},
                 {"bare", "text/plain", MIME_HANDLER_UNKNOWN, ""},
                 {"word", "text/html", MIME_HANDLER_UNKNOWN, ""},
                 {"odd", "text/x", MIME_HANDLER_UNKNOWN, ""},
                 {"named", "text/y", MIME_HANDLER_SERVER, "ignored"},
             };
             for (const auto& w : wants) {
                 const MimeType* m = mime(v, w.ext);
                 ASSERT_NE(m, nullptr) << w.ext;
                 EXPECT_STREQ(m->content_type, w.type) << w.ext;
                 EXPECT_EQ(m->handler_kind, w.kind) << w.ext;
                 EXPECT_STREQ(m->handler_name, w.handler) << w.ext;
             }
         },
         "Illegal MIME Type (bare) found in the Globals section.\n"
         "Illegal MIME Type (bare) found in the Globals section.\n"
         "Illegal MIME Type (word) found in the Globals section.\n"
         "Illegal MIME Type (odd) found in the Globals section.\n"},
        {"PostFixName forms every key",
         "[BaseServer]\nPostFixName = example.org\n  [Bindings]\n"
         "    [Bind]\n    Name = a\n    DefaultVirtualHost = www\n"
         "      [VirtualHost]\n      VirtualHostName = www\n      DocumentRoot = /w\n"
         "      [VirtualHost]\n      DocumentRoot = /bare\n"
         "    [Bind]\n    Name = b\n"
         "[Globals]\n",
         [](const Loaded& l) {
             // The postfix is joined to the name with a dot, in DefaultVirtualHost as well as in
             // the host keys, so the two still match.
             EXPECT_STREQ(l.http[0]->default_virtual_host, "www.example.org");
             // A host without a name gets the bare postfix as its key. The keys come back sorted,
             // although www stands first in the text.
             EXPECT_EQ(keys(l.http[0]->virtual_hosts),
                       (std::vector<std::string>{"example.org", "www.example.org"}));
             EXPECT_STREQ(l.vhost(0, "EXAMPLE.org")->document_root, "/bare");
             // With a postfix, a missing DefaultVirtualHost still yields a usable key, so no
             // warning is expected for this Bind.
             EXPECT_STREQ(l.http[1]->default_virtual_host, "example.org");
         },
         ""},
        {"inheritance from Globals and BaseServer",
         "[BaseServer]\nServerName = Base\nLogEscape = \\\n  [Bindings]\n"
         "    [Bind]\n    Name = a\n    ServerName =\n    DefaultVirtualHost = v\n"
         "      [VirtualHost]\n      VirtualHostName = v\n      DocumentRoot = /v\n"
         "      SymLinkExt =\n      ConstrainRule = 99\n"
         "        [MimeTypes]\n        gif = image/x,Server,\n        HTML = text/own,Server,\n"
         "        [ErrorPages]\n        404 = /own404.html\n"
         "        [AutoSearch]\n        10 = ten.html\n"
         "        [Alias]\n        pics = /pictures\n"
         "    [Bind]\n    Name = b\n    ServerName = Own\n    DefaultVirtualHost = w\n"
         "      [VirtualHost]\n      VirtualHostName = w\n      DocumentRoot = /w\n"
         "      SymLinkExt = sym\n"
         "[Globals]\nSymLinkExt = lnk\nConstrainRule = 5\n"
         "  [MimeTypes]\n  html = text/html,Server,\n  txt = text/plain,Server,\n"
         "  [ErrorPages]\n  404 = /404.html\n  header = /head.html\n"
         "  [AutoSearch]\n  2 = index.html\n  1 = default.htm\n"
         "  [Alias]\n  docs = /manual\n",
         [](const Loaded& l) {
             // The Bind has a ServerName line with nothing after the equals sign. An empty value
             // counts as not set and the BaseServer value is used; SymLinkExt below follows the
             // same rule.
             EXPECT_STREQ(l.http[0]->server_name, "Base");
             EXPECT_STREQ(l.http[1]->server_name, "Own");
             // The text holds a single backslash at the end of its line. It must be kept as the
             // value and not join the line with the next one.
             EXPECT_STREQ(l.http[0]->log_escape, "\\");
             const VirtualHost* v = l.vhost(0, "V");
             ASSERT_NE(v, nullptr);
             EXPECT_STREQ(v->symlink_ext, "lnk");
             // The host's own 99 is clamped to 15; it does not fall back to the 5 from [Globals].
             EXPECT_EQ(v->constrain_rule, 15);
             EXPECT_STREQ(mime(v, "txt")->content_type, "text/plain");
             // The host's HTML entry replaces the inherited html because keys ignore case. That
             // leaves three entries: html, txt and gif.
             EXPECT_STREQ(mime(v, "html")->content_type, "text/own");
             EXPECT_STREQ(mime(v, "gif")->content_type, "image/x");
             EXPECT_EQ(v->mime_types->count, 3u);
             EXPECT_STREQ(str(v->error_pages, "404"), "/own404.html");
             EXPECT_STREQ(str(v->error_pages, "header"), "/head.html");
             // The keys are ordered as numbers, across inherited and own entries; plain text order
             // would put 10 before 2.
             EXPECT_EQ(keys(v->auto_search), (std::vector<std::string>{"1", "2", "10"}));
             EXPECT_STREQ(str(v->aliases, "docs"), "/manual");
             EXPECT_STREQ(str(v->aliases, "pics"), "/pictures");
             const VirtualHost* w = l.vhost(1, "w");
             ASSERT_NE(w, nullptr);
             EXPECT_STREQ(w->symlink_ext, "sym");
             EXPECT_EQ(w->constrain_rule, 5);
             // The first host's override changed only its own map, so this host still gets the
             // type from [Globals].
             EXPECT_STREQ(mime(w, "html")->content_type, "text/html");
             EXPECT_EQ(w->aliases->count, 1u);
         },
         ""},
        {"later wins",
         "[BaseServer]\n  [Bindings]\n"
         "    [Bind]\n    Name = a\n    DefaultVirtualHost = v\n"
         "      [VirtualHost]\n      VirtualHostName = v\n      DocumentRoot = /first\n"
         "      [VirtualHost]\n      VirtualHostName = V\n      DocumentRoot = /second\n"
         "    [Bind]\n    Name = m\n    Protocol = MODULE\n"
         "      [Module]\n      ModuleName = cgi\n        [Login]\n        old = 1\n"
         "      [Module]\n      ModuleName = CGI\n        [Login]\n        new = 2\n        new = 3\n"
         "[Globals]\n",
         [](const Loaded& l) {
             // The names v and V are one key, so the second host replaces the first instead of
             // adding an entry.
             EXPECT_EQ(l.http[0]->virtual_hosts->count, 1u);
             EXPECT_STREQ(l.vhost(0, "v")->document_root, "/second");
             ASSERT_EQ(l.modules[0]->modules->count, 1u);
             // Each value in the modules map is itself a map, holding the logins of that module.
             const auto* logins =
                 static_cast<const StringMap*>(map_get(l.modules[0]->modules, "cgi")->value);
             // The later [Module] replaces the earlier login map as a whole. The logins are not
             // merged, so old is gone; inside one [Login] the last line for a key wins, which
             // gives 3.
             EXPECT_EQ(keys(logins), std::vector<std::string>{"new"});
             EXPECT_STREQ(str(logins, "new"), "3");
         },
         ""},
        {"no virtual host without a DocumentRoot or under an empty key",
         "[BaseServer]\n  [Bindings]\n"
         "    [Bind]\n    Name = web\n"
         "      [VirtualHost]\n      VirtualHostName = open\n      DocumentRoot =\n"
         "      [VirtualHost]\n      DocumentRoot = /floating\n"
         "      [VirtualHost]\n      VirtualHostName = ok\n      DocumentRoot = /ok\n"
         "[Globals]\n",
         [](const Loaded& l) {
             // Of three hosts only ok is stored. The first has an empty DocumentRoot, and the
             // second has neither a name nor a postfix, so its key would be empty.
             EXPECT_EQ(keys(l.http[0]->virtual_hosts), std::vector<std::string>{"ok"});
             // The missing default is an empty string, not null, and looking up the empty name
             // finds no host.
             EXPECT_STREQ(l.http[0]->default_virtual_host, "");
             EXPECT_EQ(l.vhost(0, ""), nullptr);
             EXPECT_EQ(l.vhost(0, "open"), nullptr);
         },
         std::string(DEFAULT_WARNING).replace(std::string(DEFAULT_WARNING).find("%s"), 2, "web") +
             "Alert!  DocumentRoot not defined for a Virtual Host of web!  This automatically "
             "allows direct, unrestricted access to the root of any drive!\n"
             "Virtual Host of web skipped.\n"
             "Warning!  VirtualHostName is not defined for a Virtual Host of server web!  "
             "Floating (unusable) Virtual Host created."},
        {"an alias without a folder is skipped",
         std::string(BASE) + "  [Alias]\n  docs = /manual\n  empty =\n",
         [](const Loaded& l) {
             // An alias with an empty value is dropped with a warning, and the other aliases are
             // kept.
             const VirtualHost* v = l.vhost(0, "site");
             EXPECT_EQ(keys(v->aliases), std::vector<std::string>{"docs"});
         },
         "Warning!  Alias (empty) has no folder.  Alias skipped.\n"},
    };
    // Each row gets a fresh Loaded that is freed at the end of its turn, so rows cannot affect
    // each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.text);
        ASSERT_NE(l.tree, nullptr);
        ASSERT_NE(l.global, nullptr);
        // An ASSERT inside a check returns only from that lambda: the messages are still compared
        // and the next rows still run. The two ASSERTs above end the whole test.
        c.check(l);
        EXPECT_EQ(l.messages, c.messages);
    }
}

TEST(Generations, BlockLimitFromDataTransfer)
{
    // Bind a adds 1000 to the inherited keys 10 and 100. Bind b replaces both inherited values
    // with ones that give no usable size and adds its own 1000.
    Loaded l("[BaseServer]\n  [DataTransfer]\n  100 = 20000\n  10 = 16384\n"
             "  [Bindings]\n    [Bind]\n    Name = a\n    DefaultVirtualHost = x\n"
             "      [DataTransfer]\n      1000 = 65536\n"
             "    [Bind]\n    Name = b\n    DefaultVirtualHost = x\n"
             "      [DataTransfer]\n      10 = 0\n      100 = abc\n      1000 = 9000\n"
             "    [Bind]\n    Name = c\n    DefaultVirtualHost = x\n"
             "[Globals]\n");
    // The entry with the largest key below the active count applies: 100 active still gives 16384
    // from key 10, and 101 gives 20000 from key 100. Counts at or below the first key use the
    // first entry, so 1 gives 16384. For bind 1 the values 0 and abc both give the default of
    // 8192.
    struct Case {
        size_t bind;
        uint32_t active;
        uint32_t limit;
    } cases[] = {
        {0, 1, 16384},   {0, 10, 16384},  {0, 11, 16384},  {0, 100, 16384}, {0, 101, 20000},
        {0, 1000, 20000}, {0, 1001, 65536}, {1, 5, 8192}, {1, 101, 8192}, {1, 5000, 9000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_config_block_limit(l.http[c.bind], c.active), c.limit)
            << c.bind << " " << c.active;

    // An empty table and a null configuration both give the same default, so callers can ask for a
    // limit without checking first.
    Loaded empty("[BaseServer]\n  [Bindings]\n    [Bind]\n    Name = a\n"
                 "    DefaultVirtualHost = x\n[Globals]\n");
    EXPECT_EQ(http_config_block_limit(empty.http[0], 1), 8192u);
    EXPECT_EQ(http_config_block_limit(nullptr, 1), 8192u);
}

TEST(Generations, BindAddressComparison)
{
    Loaded l("[BaseServer]\n  [Bindings]\n"
             "    [Bind]\n    Name = s\n    IP = ALL\n    Port = 443\n    Protocol = HTTPS\n"
             "    SSLCertificateFile = Cert.pem\n    DefaultVirtualHost = x\n[Globals]\n");
    // The record belongs to l, which must stay alive for as long as the comparisons use it.
    ServerRecord* s = l.servers.at(0);
    // The first row differs from the record only in the case of IP and Protocol and still counts
    // as the same address.
    struct Case {
        const char* bind;
        int same;
    } cases[] = {
        {"[Bind]\nName = s\nIP = all\nPort = 443\nProtocol = https\nSSLCertificateFile = Cert.pem\n", 1},
        // File names are compared with case.
        {"[Bind]\nName = s\nIP = all\nPort = 443\nProtocol = https\nSSLCertificateFile = cert.PEM\n", 0},
        {"[Bind]\nName = s\nIP = all\nPort = 444\nProtocol = https\nSSLCertificateFile = cert.pem\n", 0},
        {"[Bind]\nName = s\nIP = all\nPort = 443\nSSLCertificateFile = cert.pem\n", 0},
        {"[Bind]\nName = s\nIP = 127.0.0.1\nPort = 443\nProtocol = https\nSSLCertificateFile = cert.pem\n", 0},
        {"[Bind]\nName = s\nIP = all\nPort = 443\nProtocol = https\nSSLCertificateFile = other.pem\n", 0},
        {"[Bind]\nName = s\nIP = all\nPort = 443\nProtocol = https\nSSLCertificateFile = cert.pem\n"
         "SSLCertificateKeyFile = key.pem\n", 0},
    };
    for (const auto& c : cases) {
        // The text starts with [Bind], so the parsed root is used directly as the Bind section,
        // without going through a global configuration.
        ConfigSection* bind = parse(c.bind);
        EXPECT_EQ(bind_same_address(bind, s), c.same) << c.bind;
        config_free(bind);
    }
    // This record is made without any Bind, with a fixed name and the loopback address. No Loaded
    // owns it, so the test has to free it itself.
    ServerRecord* own = server_record_controller(nullptr);
    EXPECT_STREQ(own->name, "Config_Controller");
    EXPECT_STREQ(own->ip, "127.0.0.1");
    EXPECT_EQ(own->port, 0u);
    EXPECT_EQ(own->protocol, SERVER_PROTOCOL_CONTROLLER);
    EXPECT_EQ(own->bytes_sent.load(), 0u);
    server_record_free(own);
}

// A generation shares nothing with the tree, the global part or other generations, so each can
// be freed at any time and in any order (ASan reports any sharing).
TEST(Generations, FreedInAnyOrder)
{
    const std::string text = std::string(BASE) +
                             "  [MimeTypes]\n  html = text/html,Server,\n"
                             "  [ErrorPages]\n  404 = /e.html\n  [AutoSearch]\n  1 = i.html\n"
                             "  [Alias]\n  docs = /manual\n";
    std::vector<HttpServerConfig*> generations;
    // One record, made from the first load's Bind, serves all three builds. It is used after that
    // first tree is freed, so it must not point into it.
    ServerRecord* server = nullptr;
    for (int load = 0; load < 3; ++load) {
        ConfigSection* tree = parse(text);
        MemFile* out = mem_open(nullptr, "w", 0);
        GlobalConfig* g = global_config_read(tree, out);
        ConfigSection* bind = global_config_first_bind(g);
        if (!server)
            server = server_record_from_bind(bind, nullptr);
        generations.push_back(http_config_build(g, bind, server, out));
        // The global part, the tree and the message buffer go before any generation is looked at,
        // so a pointer kept into one of them would be read after its memory is freed.
        global_config_free(g);
        config_free(tree);
        mem_free(out);
    }
    // Frees the middle generation first, then the oldest, then the newest. Each round first checks
    // those still alive, three, then two, then one, so damage done by an earlier free shows up in
    // the survivors.
    for (size_t i : {size_t(1), size_t(0), size_t(2)}) {
        for (HttpServerConfig* c : generations) {
            if (!c)
                continue;
            const VirtualHost* v = http_config_find_vhost(c, "SITE", nullptr);
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v->document_root, "/srv/site");
            EXPECT_STREQ(mime(v, "html")->content_type, "text/html");
            EXPECT_STREQ(str(v->aliases, "docs"), "/manual");
            EXPECT_STREQ(str(v->auto_search, "1"), "i.html");
            EXPECT_STREQ(c->default_virtual_host, "site");
        }
        http_config_free(generations[i]);
        // The null marks the slot as freed, so later rounds skip it.
        generations[i] = nullptr;
    }
    server_record_free(server);
}

TEST(Generations, ValueFunctionsAcceptNull)
{
    // Copying null gives null, and the free functions below must accept null and do nothing, so
    // cleanup code can call them without checks.
    EXPECT_EQ(string_copy(nullptr), nullptr);
    EXPECT_EQ(mime_type_copy(nullptr), nullptr);
    string_free(nullptr);
    mime_type_free(nullptr);
    vhost_free(nullptr);
    login_map_free(nullptr);
    http_config_free(nullptr);
    module_config_free(nullptr);
    global_config_free(nullptr);
    server_record_free(nullptr);
    // The struct points at string literals, and the casts are there only because its fields are
    // not const. It must not be passed to mime_type_free.
    MimeType m{const_cast<char*>("a/b"), MIME_HANDLER_MODULE, const_cast<char*>("mod")};
    auto* copy = static_cast<MimeType*>(mime_type_copy(&m));
    ASSERT_NE(copy, nullptr);
    // Different addresses with equal text show that the copy has its own strings, which is why it
    // can be freed while m stays valid.
    EXPECT_NE(copy->content_type, m.content_type);
    EXPECT_STREQ(copy->content_type, "a/b");
    EXPECT_EQ(copy->handler_kind, MIME_HANDLER_MODULE);
    EXPECT_STREQ(copy->handler_name, "mod");
    mime_type_free(copy);
}

} // namespace
