// The configuration model's records and their value functions.
#include "engine/server_config.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/context.h"
#include "engine/log.h"
#include "support/ascii.h"
#include "support/config.h"
#include "support/map.h"
#include "support/mem.h"

// Turns a parsed configuration tree into heap records and releases them again.
// global_config_read_base and then global_config_read_rest gather the global settings in one
// record; http_config_build and module_config_build combine that record with one Bind section,
// whose own values come before the global ones, into a configuration the caller owns. Maps are
// created with value functions, so releasing a map also releases the MimeType, VirtualHost or
// login map records in it. Records start zeroed, so a half-built one can go to its free function
// when memory runs out. Configuration problems are only reported as text and building goes on,
// whereas lack of memory gives null or 0.
ServerMessage* server_message_new(uint32_t kind, void* payload)
{
    auto* message = static_cast<ServerMessage*>(std::malloc(sizeof(ServerMessage)));
    if (message) {
        message->kind = kind;
        message->payload = payload;
    }
    return message;
}

void* string_copy(void* string)
{
    return string ? strdup(static_cast<const char*>(string)) : nullptr;
}

void string_free(void* string)
{
    std::free(string);
}

// Serves as the copy function of the MIME maps, which is how each virtual host gets its own
// entries from the global map.
void* mime_type_copy(void* mime_type)
{
    const auto* from = static_cast<const MimeType*>(mime_type);
    if (!from)
        return nullptr;
    auto* to = static_cast<MimeType*>(std::calloc(1, sizeof(MimeType)));
    if (!to)
        return nullptr;
    // A null source string becomes "", so in a finished copy both strings are non-null and a null
    // here can only mean that strdup failed.
    to->content_type = strdup(from->content_type ? from->content_type : "");
    to->handler_name = strdup(from->handler_name ? from->handler_name : "");
    to->handler_kind = from->handler_kind;
    if (!to->content_type || !to->handler_name) {
        // calloc left both pointers null, so mime_type_free can release whichever of the two
        // strings was made.
        mime_type_free(to);
        return nullptr;
    }
    return to;
}

void mime_type_free(void* mime_type)
{
    auto* m = static_cast<MimeType*>(mime_type);
    if (!m)
        return;
    std::free(m->content_type);
    std::free(m->handler_name);
    std::free(m);
}

// Also releases a host that vhost_build could not finish, in which some strings or maps are still
// null.
void vhost_free(void* vhost)
{
    auto* v = static_cast<VirtualHost*>(vhost);
    if (!v)
        return;
    std::free(v->document_root);
    std::free(v->symlink_ext);
    map_free(v->mime_types);
    map_free(v->error_pages);
    map_free(v->auto_search);
    map_free(v->aliases);
    std::free(v);
}

// Frees a map that is itself a value of another map: each module name in a ModuleServerConfig
// leads to one login map.
void login_map_free(void* login_map)
{
    map_free(static_cast<StringMap*>(login_map));
}

void http_config_free(HttpServerConfig* config)
{
    if (!config)
        return;
    std::free(config->log_escape);
    std::free(config->server_name);
    std::free(config->default_virtual_host);
    map_free(config->data_transfer);
    map_free(config->virtual_hosts);
    std::free(config);
}

void module_config_free(ModuleServerConfig* config)
{
    if (!config)
        return;
    map_free(config->modules);
    std::free(config);
}

// When nothing is found, *key keeps whatever the caller had in it, because it is written only
// after the entry is known to exist.
VirtualHost* http_config_find_vhost(const HttpServerConfig* config, const char* name,
                                    const char** key)
{
    if (!config || !name || !*name)
        return nullptr;
    MapEntry* entry = map_get(config->virtual_hosts, name);
    if (!entry)
        return nullptr;
    if (key)
        *key = entry->key;
    return static_cast<VirtualHost*>(entry->value);
}

// A number as the C library's atoi reads it (leading white space, an optional sign, decimal
// digits up to the first other character; none gives 0), in 32-bit signed arithmetic taken as
// unsigned, so "-1" is 4294967295.
static uint32_t read_decimal(const char* text)
{
    const char* p = text ? text : "";
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Digits accumulate in unsigned arithmetic, so a number too large for 32 bits wraps instead of
    // being undefined: "4294967296" reads as 0.
    uint32_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        n = n * 10u + uint32_t(*p - '0');
    return negative ? 0u - n : n;
}

// The walk looks for the first key that reaches the active count and then steps back one entry.
// With keys 10, 50 and 100, a count of 50 stops at key 50 and uses the entry of 10, a count of 51
// stops at 100 and uses the entry of 50, and a count of 200 never stops and uses the entry of 100.
uint32_t http_config_block_limit(const HttpServerConfig* config, uint32_t active)
{
    constexpr uint32_t smallest = 8192;
    const StringMap* table = config ? config->data_transfer : nullptr;
    // This test must come before count - 1 below, which would wrap to a huge index for an empty
    // table.
    if (!table || table->count == 0)
        return smallest;
    uint32_t chosen = table->count - 1; // no key stops the walk: the last entry
    for (uint32_t i = 0; i < table->count; ++i) {
        // Stopping at the first match is right only while the entries are in rising numeric order,
        // which is why the DataTransfer maps are made with MAP_NATURAL.
        if (read_decimal(table->entries[i]->key) >= active) {
            // There is no entry before the first, so a count at or below the lowest key uses the
            // first entry itself.
            chosen = i == 0 ? 0 : i - 1;
            break;
        }
    }
    uint32_t limit = read_decimal(static_cast<const char*>(table->entries[chosen]->value));
    return limit < smallest ? smallest : limit;
}

// ---------------------------------------------------------------------------------------------
// Reading a loaded tree

namespace {

// The largest 32-bit value, given as the upper bound of settings that have no tighter limit.
constexpr uint32_t INF = 0xFFFFFFFFu;

// A null section gives false, so the loops that follow next pointers end here at the end of a list
// as well as at a differently named section.
bool name_is(const ConfigSection* section, const char* name)
{
    return section && section->name && ascii_casecmp(section->name, name) == 0;
}

bool is_empty(const char* text)
{
    return !text || !*text;
}

// The value of `key`, or `fallback` when the key is absent or empty.
char* string_or(const ConfigSection* section, const char* key, const char* fallback)
{
    // The result is a heap copy in both cases, so the owner frees it without knowing which source
    // was used. Null means that memory ran out.
    const char* value = config_get(section, key);
    return strdup(is_empty(value) ? (fallback ? fallback : "") : value);
}

// Sets every entry of `section` as a heap string into `map` (null section: nothing).
bool set_strings(StringMap* map, const ConfigSection* section)
{
    // A null map counts as failure, so callers can pass the result of map_new or map_copy on
    // without testing it first.
    if (!map)
        return false;
    for (uint32_t i = 0; section && i < section->key_count; ++i) {
        char* value = strdup(section->values[i]);
        if (!value)
            return false;
        map_set(map, section->keys[i], value);
    }
    return true;
}

// Aliases are set like any strings, except that an alias without a folder is skipped: it would
// map requests onto the file-system root.
bool set_aliases(StringMap* map, const ConfigSection* section, MemFile* out)
{
    // As in set_strings, a null map is a failure. Entries set before a later failure stay in the
    // map, and the caller releases them along with it.
    if (!map)
        return false;
    for (uint32_t i = 0; section && i < section->key_count; ++i) {
        if (is_empty(section->values[i])) {
            mem_printf(out, "Warning!  Alias (%s) has no folder.  Alias skipped.\n",
                       section->keys[i]);
            continue;
        }
        char* value = strdup(section->values[i]);
        if (!value)
            return false;
        map_set(map, section->keys[i], value);
    }
    return true;
}

// Parses one MimeTypes value: "content type,Server," or "content type,Module,name".
MimeType* mime_type_parse(const char* key, const char* value, const char* where, MemFile* out)
{
    auto* m = static_cast<MimeType*>(std::calloc(1, sizeof(MimeType)));
    if (!m)
        return nullptr;
    const char* comma = std::strchr(value, ',');
    if (!comma)
        mem_printf(out, "Illegal MIME Type (%s) found in %s section.\n", key, where);
    size_t type_length = comma ? size_t(comma - value) : std::strlen(value);
    m->content_type = strndup(value, type_length);
    // Without a comma the rest is the empty string at the end of the value, which matches neither
    // prefix and so leads to the unknown kind.
    const char* rest = comma ? comma + 1 : value + type_length;
    // The comma is one of the seven characters compared, so "Server" without a trailing comma is
    // of unknown kind. It also means that a known kind has a comma in the rest for the search
    // below to find.
    if (ascii_ncasecmp(rest, "Server,", 7) == 0)
        m->handler_kind = MIME_HANDLER_SERVER;
    else if (ascii_ncasecmp(rest, "Module,", 7) == 0)
        m->handler_kind = MIME_HANDLER_MODULE;
    else
        m->handler_kind = MIME_HANDLER_UNKNOWN;
    const char* second = std::strchr(rest, ',');
    if (!second || m->handler_kind == MIME_HANDLER_UNKNOWN) {
        // An entry of no known kind keeps no handler name, so it can never reach a module.
        mem_printf(out, "Illegal MIME Type (%s) found in %s section.\n", key, where);
        m->handler_name = strdup("");
    } else {
        m->handler_name = strdup(second + 1);
    }
    if (!m->content_type || !m->handler_name) {
        mime_type_free(m);
        return nullptr;
    }
    return m;
}

// An illegal value does not stop the loop, since mime_type_parse still returns an entry for it;
// only lack of memory does. The map is not freed here on failure, because it belongs to the record
// being built.
bool set_mime_types(StringMap* map, const ConfigSection* section, const char* where, MemFile* out)
{
    if (!map)
        return false;
    for (uint32_t i = 0; section && i < section->key_count; ++i) {
        MimeType* m = mime_type_parse(section->keys[i], section->values[i], where, out);
        if (!m)
            return false;
        map_set(map, section->keys[i], m);
    }
    return true;
}

// A copy of `base` (or a new empty map like it when `base` is null) with `section`'s strings on top.
StringMap* string_map_from(const StringMap* base, uint8_t flags, const ConfigSection* section)
{
    // The flags matter only for a new map, since a copy is made from the base alone. With a null
    // base and a null section the result is an empty map, not null.
    StringMap* map = base ? map_copy(base) : map_new(string_free, string_copy, nullptr, flags);
    if (!set_strings(map, section)) {
        map_free(map);
        return nullptr;
    }
    return map;
}

// The PostFixName rule: "name.postfix", or the postfix alone for an empty name.
char* postfix_name(const char* name, const char* postfix)
{
    // With no postfix the name is used unchanged, and if the name is empty too the result is "",
    // which http_config_build tests for.
    if (is_empty(postfix))
        return mem_copy_text(name ? name : "");
    if (is_empty(name))
        return strdup(postfix);
    // For "www" and "lan" both lengths are 3, so 8 bytes are allocated: the name at 0 to 2, the
    // dot at 3, the postfix at 4 to 6 and the terminator at 7. Copying p + 1 bytes brings the
    // terminator along.
    size_t n = std::strlen(name), p = std::strlen(postfix);
    auto* text = static_cast<char*>(std::malloc(n + 1 + p + 1));
    if (text) {
        std::memcpy(text, name, n);
        text[n] = '.';
        std::memcpy(text + n + 1, postfix, p + 1);
    }
    return text;
}

} // namespace

GlobalConfig* global_config_read_base(ConfigSection* tree, MemFile* out)
{
    auto* g = static_cast<GlobalConfig*>(std::calloc(1, sizeof(GlobalConfig)));
    if (!g)
        return nullptr;
    // The tree is borrowed: global_config_free leaves it alone.
    g->tree = tree;
    ConfigSection* base = config_find_section(tree, "BaseServer");
    if (!base)
        mem_printf(out, "Warning!  Vital configuration file section [BaseServer] not found!\n");
    g->base_server = base;
    g->max_threads = config_get_number(base, "MaxThreads", 25, 1, 200);
    g->max_connections = config_get_number(base, "MaxConnections", 3000, 1, 100000);
    g->keep_alive = config_get_number(base, "KeepAlive", 10, 0, INF);
    g->http_timeout = config_get_number(base, "HTTPTimeout", 10, 1, INF);
    g->http_request_limit = config_get_number(base, "HTTPRequestLimit", 2000, 0, INF);
    g->module_request_timeout = config_get_number(base, "ModuleRequestTimeout", 30, 1, INF);
    g->log_database = config_get_string(base, "LogDatabase");
    g->log_username = config_get_string(base, "LogUsername");
    g->log_password = config_get_string(base, "LogPassword");
    g->log_update = config_get_number(base, "LogUpdate", 15, 1, 240);
    // One test after all three reads is enough, because the zeroed record lets global_config_free
    // handle any mix of set and null strings.
    if (!g->log_database || !g->log_username || !g->log_password) {
        global_config_free(g);
        return nullptr;
    }
    return g;
}

// Call this once per record, since it overwrites the pointers without freeing earlier values. On 0
// the record stays with the caller, partly filled, and still has to go to global_config_free, as
// global_config_read does.
int global_config_read_rest(GlobalConfig* g, MemFile* out)
{
    if (!g)
        return 0;
    ConfigSection* base = g->base_server;
    g->status_update = config_get_number(base, "StatusUpdate", 60, 1, INF);
    g->log_escape = config_get_string(base, "LogEscape");
    g->postfix_name = config_get_string(base, "PostFixName");
    g->server_name = config_get_string(base, "ServerName");
    // The search for DataTransfer, like the one for Bindings below, starts at the BaseServer
    // section. Without that section both count as missing, whatever else the tree holds.
    g->data_transfer = string_map_from(
        nullptr, MAP_NATURAL, base ? config_find_section(base, "DataTransfer") : nullptr);
    g->bindings = base ? config_find_section(base, "Bindings") : nullptr;

    ConfigSection* globals = config_find_section(g->tree, "Globals");
    if (!globals)
        mem_printf(out, "Warning!  Vital configuration file section [Globals] not found!\n");
    g->symlink_ext = config_get_string(globals, "SymLinkExt");
    g->constrain_rule = uint8_t(config_get_number(globals, "ConstrainRule", 0, 0, 15));
    // The lists of Globals are searched from its first child. A missing list gives a null section,
    // which the map functions take as nothing to add.
    ConfigSection* first = globals ? globals->children : nullptr;
    auto find = [first](const char* name) { return first ? config_find_section(first, name) : nullptr; };
    g->mime_types = map_new(mime_type_free, mime_type_copy, nullptr, 0);
    g->error_pages = string_map_from(nullptr, 0, find("ErrorPages"));
    g->auto_search = string_map_from(nullptr, MAP_NATURAL, find("AutoSearch"));
    g->aliases = map_new(string_free, string_copy, nullptr, 0);
    // The MIME and alias maps are not tested by name, because set_mime_types and set_aliases
    // return false for a null map. The chain stops at the first failure, so no entries are parsed
    // once memory has run out.
    bool ok = g->log_escape && g->postfix_name && g->server_name && g->data_transfer &&
              g->symlink_ext && g->error_pages && g->auto_search &&
              set_mime_types(g->mime_types, find("MimeTypes"), "the Globals", out) &&
              set_aliases(g->aliases, find("Alias"), out);
    // Missing bindings are only reported and do not change the result; global_config_first_bind
    // then returns null, so there are no servers to visit.
    if (!g->bindings)
        mem_printf(out, "Warning!  Vital configuration file section [Bindings] not found!\n");
    return ok ? 1 : 0;
}

GlobalConfig* global_config_read(ConfigSection* tree, MemFile* out)
{
    GlobalConfig* g = global_config_read_base(tree, out);
    if (g && !global_config_read_rest(g, out)) {
        global_config_free(g);
        return nullptr;
    }
    return g;
}

void global_config_free(GlobalConfig* g)
{
    if (!g)
        return;
    std::free(g->log_database);
    std::free(g->log_username);
    std::free(g->log_password);
    std::free(g->log_escape);
    std::free(g->postfix_name);
    std::free(g->server_name);
    map_free(g->data_transfer);
    std::free(g->symlink_ext);
    map_free(g->mime_types);
    map_free(g->error_pages);
    map_free(g->auto_search);
    map_free(g->aliases);
    std::free(g);
}

ConfigSection* global_config_first_bind(const GlobalConfig* g)
{
    ConfigSection* first = g && g->bindings ? g->bindings->children : nullptr;
    return name_is(first, "Bind") ? first : nullptr;
}

ConfigSection* bind_next(const ConfigSection* bind)
{
    ConfigSection* next = bind ? bind->next : nullptr;
    return name_is(next, "Bind") ? next : nullptr;
}

// Only a null name counts as missing. server_record_from_bind makes the same test but stays
// silent, so the warning comes from here alone.
const char* bind_name(const ConfigSection* bind, MemFile* out)
{
    const char* name = config_get(bind, "Name");
    if (!name)
        mem_printf(out, "Warning!  [Bind] section found, but has no name.  Not creating server.\n");
    return name;
}

int8_t bind_protocol(const ConfigSection* bind)
{
    const char* protocol = config_get(bind, "Protocol");
    if (protocol && ascii_casecmp(protocol, "HTTPS") == 0)
        return SERVER_PROTOCOL_HTTPS;
    if (protocol && ascii_casecmp(protocol, "MODULE") == 0)
        return SERVER_PROTOCOL_MODULE;
    return SERVER_PROTOCOL_HTTP;
}

// Shared by record creation and address comparison, so a Bind without a Port means 80 in both and
// still matches its own record at the next load.
static uint32_t bind_port(const ConfigSection* bind)
{
    return config_get_number(bind, "Port", 80, 0, 65535);
}

// The order is a contract: bind_same_address pairs these keys by index with the record's four
// strings, and server_record_from_bind fills the strings by the same indexes.
static const char* const SSL_KEYS[4] = {"SSLCACertificatePath", "SSLCACertificateFile",
                                        "SSLCertificateFile", "SSLCertificateKeyFile"};

// Absent values are compared as "", the form server_record_from_bind stores, so a Bind without an
// IP matches the record made from it. The SSL names are left out for other protocols, whose
// records hold null there.
int bind_same_address(const ConfigSection* bind, const ServerRecord* server)
{
    if (!bind || !server)
        return 0;
    const char* ip = config_get(bind, "IP");
    int8_t protocol = bind_protocol(bind);
    if (ascii_casecmp(ip ? ip : "", server->ip ? server->ip : "") != 0 ||
        bind_port(bind) != server->port || protocol != server->protocol)
        return 0;
    if (protocol == SERVER_PROTOCOL_HTTPS) {
        for (size_t i = 0; i < 4; ++i) {
            const char* value = config_get(bind, SSL_KEYS[i]);
            const char* kept[4] = {server->ssl_ca_path, server->ssl_ca_file,
                                   server->ssl_certificate_file, server->ssl_key_file};
            // File names on Linux are case-sensitive: a changed letter names another file.
            if (strcmp(value ? value : "", kept[i] ? kept[i] : "") != 0)
                return 0;
        }
    }
    return 1;
}

// The name and the IP must not be null, because both go straight to strdup;
// server_record_from_bind replaces a missing IP with "" for this reason.
static ServerRecord* server_record_new(const char* name, const char* ip, uint32_t port,
                                       int8_t protocol, EngineContext* context)
{
    // The empty parentheses zero the record, so the listener, thread, queue and SSL pointers start
    // null and the byte count and stopping flag start at 0.
    auto* s = new (std::nothrow) ServerRecord();
    if (!s)
        return nullptr;
    s->review = SERVER_REVIEW_CREATING;
    s->name = strdup(name);
    s->ip = strdup(ip);
    s->port = port;
    s->protocol = protocol;
    s->start_time = int64_t(std::time(nullptr));
    s->context = context;
    if (!s->name || !s->ip) {
        server_record_free(s);
        return nullptr;
    }
    return s;
}

ServerRecord* server_record_from_bind(const ConfigSection* bind, EngineContext* context)
{
    const char* name = config_get(bind, "Name");
    if (!name)
        return nullptr;
    const char* ip = config_get(bind, "IP");
    int8_t protocol = bind_protocol(bind);
    ServerRecord* s = server_record_new(name, ip ? ip : "", bind_port(bind), protocol, context);
    if (s && protocol == SERVER_PROTOCOL_HTTPS) {
        s->ssl_ca_path = config_get_string(bind, SSL_KEYS[0]);
        s->ssl_ca_file = config_get_string(bind, SSL_KEYS[1]);
        s->ssl_certificate_file = config_get_string(bind, SSL_KEYS[2]);
        s->ssl_key_file = config_get_string(bind, SSL_KEYS[3]);
        // Absent SSL settings are tolerated here, and null in any of the four is taken as lack of
        // memory. The record is then released with whichever strings it has.
        if (!s->ssl_ca_path || !s->ssl_ca_file || !s->ssl_certificate_file || !s->ssl_key_file) {
            server_record_free(s);
            return nullptr;
        }
    }
    return s;
}

// Protocol -1 is never returned by bind_protocol, so bind_same_address cannot match this record
// with any Bind.
ServerRecord* server_record_controller(EngineContext* context)
{
    return server_record_new("Config_Controller", "127.0.0.1", 0, SERVER_PROTOCOL_CONTROLLER,
                             context);
}

void server_record_free(ServerRecord* s)
{
    if (!s)
        return;
    std::free(s->name);
    std::free(s->ip);
    std::free(s->ssl_ca_path);
    std::free(s->ssl_ca_file);
    std::free(s->ssl_certificate_file);
    std::free(s->ssl_key_file);
    // The record was made with new, so it needs delete, while its strings come from malloc-based
    // functions and need free.
    delete s;
}

// The record must not be null here; server_log_status tests it first. A record without a context
// gives a null queue, host and gate.
LogSource server_log_source(const ServerRecord* s)
{
    const EngineContext* context = s->context;
    return LogSource{context ? context->log_queue : nullptr,
                     context ? context->host_info : nullptr,
                     s->ip,
                     s->name,
                     s->port,
                     s->protocol,
                     context ? context->log_gate : nullptr};
}

void server_log_status(ServerRecord* s, uint32_t configs, uint32_t threads, uint32_t connections,
                       uint8_t status)
{
    if (!s)
        return;
    // The system clock can be set back, which would make the difference negative. With a start of
    // 1000 and a current time of 990 it is -10, and the row gets 0 instead of a huge unsigned
    // number.
    int64_t up = int64_t(std::time(nullptr)) - s->start_time;
    log_server_status(server_log_source(s), configs, threads, connections, s->bytes_sent.load(),
                      up > 0 ? uint64_t(up) : 0, status);
}

// One VirtualHost section, or null when it makes none (`*failed` tells a lack of memory).
static VirtualHost* vhost_build(const GlobalConfig* g, const ConfigSection* section,
                                const char* server_name, MemFile* out, bool* failed)
{
    *failed = false;
    // Tested before anything is allocated. A section without a root returns null with *failed
    // still false, so http_config_build drops this one host and goes on with the next.
    const char* root = config_get(section, "DocumentRoot");
    if (is_empty(root)) {
        mem_printf(out,
                   "Alert!  DocumentRoot not defined for a Virtual Host of %s!  This "
                   "automatically allows direct, unrestricted access to the root of any drive!\n",
                   server_name);
        mem_printf(out, "Virtual Host of %s skipped.\n", server_name);
        return nullptr;
    }
    auto* v = static_cast<VirtualHost*>(std::calloc(1, sizeof(VirtualHost)));
    if (!v) {
        *failed = true;
        return nullptr;
    }
    v->document_root = strdup(root);
    v->symlink_ext = string_or(section, "SymLinkExt", g->symlink_ext);
    // The global rule is the default, not a mask: a ConstrainRule in the section replaces it as a
    // whole. With 3 globally and 4 here the host gets 4, not 7.
    v->constrain_rule = uint8_t(config_get_number(section, "ConstrainRule", g->constrain_rule, 0, 15));
    ConfigSection* first = section->children;
    auto find = [first](const char* name) { return first ? config_find_section(first, name) : nullptr; };
    // The host's own MIME types are added to a copy, so they cannot leak into the global map or
    // into hosts built later. The aliases below are handled in the same way.
    v->mime_types = map_copy(g->mime_types);
    v->error_pages = string_map_from(g->error_pages, 0, find("ErrorPages"));
    v->auto_search = string_map_from(g->auto_search, MAP_NATURAL, find("AutoSearch"));
    v->aliases = map_copy(g->aliases);
    // As in global_config_read_rest, a failed copy of the MIME or alias map is caught by the
    // function that fills it.
    bool ok = v->document_root && v->symlink_ext && v->error_pages && v->auto_search &&
              set_mime_types(v->mime_types, find("MimeTypes"), "a VirtualHost", out) &&
              set_aliases(v->aliases, find("Alias"), out);
    if (!ok) {
        vhost_free(v);
        *failed = true;
        return nullptr;
    }
    return v;
}

HttpServerConfig* http_config_build(const GlobalConfig* g, const ConfigSection* bind,
                                    ServerRecord* server, MemFile* out)
{
    if (!g || !bind)
        return nullptr;
    auto* c = static_cast<HttpServerConfig*>(std::calloc(1, sizeof(HttpServerConfig)));
    if (!c)
        return nullptr;
    const char* name = server && server->name ? server->name : "";
    c->max_threads = config_get_number(bind, "MaxThreads", g->max_threads, 1, 200);
    c->max_connections = config_get_number(bind, "MaxConnections", g->max_connections, 1, 100000);
    c->keep_alive = config_get_number(bind, "KeepAlive", g->keep_alive, 0, INF);
    c->http_timeout = config_get_number(bind, "HTTPTimeout", g->http_timeout, 1, INF);
    c->http_request_limit =
        config_get_number(bind, "HTTPRequestLimit", g->http_request_limit, 1, INF);
    c->status_update = config_get_number(bind, "StatusUpdate", g->status_update, 1, INF);
    c->log_escape = mem_copy_text(g->log_escape ? g->log_escape : "");
    const char* default_host = config_get(bind, "DefaultVirtualHost");
    c->default_virtual_host = postfix_name(default_host, g->postfix_name);
    if (is_empty(default_host) && is_empty(g->postfix_name))
        mem_printf(out,
                   "Warning!  DefaultVirtualHost is not defined for server %s!  HTTP/1.0 "
                   "clients will get 404 errors.",
                   name);
    c->server_name = string_or(bind, "ServerName", g->server_name);
    c->server = server;
    ConfigSection* first = bind->children;
    c->data_transfer = string_map_from(g->data_transfer, MAP_NATURAL,
                                       first ? config_find_section(first, "DataTransfer") : nullptr);
    c->virtual_hosts = map_new(vhost_free, nullptr, nullptr, 0);
    bool ok = c->log_escape && c->default_virtual_host && c->server_name && c->data_transfer &&
              c->virtual_hosts;
    // The walk ends at the first child that is not a VirtualHost, so these sections have to come
    // first in the Bind. In the order VirtualHost, DataTransfer, VirtualHost only the first host
    // is built.
    for (const ConfigSection* s = first; ok && name_is(s, "VirtualHost"); s = s->next) {
        bool failed = false;
        VirtualHost* v = vhost_build(g, s, name, out, &failed);
        if (!v) {
            // Null has two meanings: a skipped section leaves ok true and the loop goes on, while
            // lack of memory clears it and the loop condition ends the walk.
            ok = !failed;
            continue;
        }
        const char* host_name = config_get(s, "VirtualHostName");
        char* key = postfix_name(host_name, g->postfix_name);
        if (!key) {
            vhost_free(v);
            ok = false;
        } else if (!*key) {
            // A host under the empty key would answer every request whose Host header is empty.
            mem_printf(out,
                       "Warning!  VirtualHostName is not defined for a Virtual Host of server "
                       "%s!  Floating (unusable) Virtual Host created.",
                       name);
            vhost_free(v);
        } else {
            // The map takes over the host, which vhost_free releases with the map. In the other
            // branches no map holds the host, so it is freed there directly.
            map_set(c->virtual_hosts, key, v);
        }
        // Reached by all three branches; in the one where the key is null, free does nothing.
        std::free(key);
    }
    if (!ok) {
        // Hosts already in the map are released with it, while the server record and the global
        // settings stay with their owners.
        http_config_free(c);
        return nullptr;
    }
    return c;
}

// Unlike http_config_build it takes no output stream, because it reports no configuration problems
// itself.
ModuleServerConfig* module_config_build(const GlobalConfig* g, const ConfigSection* bind,
                                        ServerRecord* server)
{
    if (!g || !bind)
        return nullptr;
    auto* c = static_cast<ModuleServerConfig*>(std::calloc(1, sizeof(ModuleServerConfig)));
    if (!c)
        return nullptr;
    c->max_threads = config_get_number(bind, "MaxThreads", g->max_threads, 1, 200);
    c->module_request_timeout =
        config_get_number(bind, "ModuleRequestTimeout", g->module_request_timeout, 1, INF);
    c->status_update = config_get_number(bind, "StatusUpdate", g->status_update, 1, INF);
    c->server = server;
    c->modules = map_new(login_map_free, nullptr, nullptr, 0);
    bool ok = c->modules != nullptr;
    // As with virtual hosts, the Module sections must be the leading children of the Bind, since
    // the first other section ends the walk.
    for (const ConfigSection* s = bind->children; ok && name_is(s, "Module"); s = s->next) {
        ConfigSection* login = s->children ? config_find_section(s->children, "Login") : nullptr;
        // A module without a Login section gets an empty login map rather than null, so null below
        // can only mean lack of memory.
        StringMap* logins = string_map_from(nullptr, 0, login);
        const char* module_name = config_get(s, "ModuleName");
        if (!logins) {
            ok = false;
            break;
        }
        // A module without a ModuleName is still stored, under the empty key. The modules map now
        // owns the login map and releases it through login_map_free.
        map_set(c->modules, module_name ? module_name : "", logins);
    }
    if (!ok) {
        module_config_free(c);
        return nullptr;
    }
    return c;
}
