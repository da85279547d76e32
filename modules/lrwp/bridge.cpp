/*
 * Answers the module server's transactions either through a local LRWP application or with a file
 * from the document root. lrwp_main handles the command line and the sockets, and lrwp_controller
 * starts the LRWP server and then runs client_run with the hooks defined here. bridge_start picks
 * the route and queues an exchange for a worker, bridge_report passes the worker's messages on,
 * and bridge_end or bridge_discard closes the exchange with an end message. The LRWP server must
 * be running before client_run starts and be stopped only after it returns, because the hooks use
 * its applications and exchanges.
 */
#include "modules/lrwp/bridge.h"

#include "modules/client/controller.h"
#include "modules/client/program.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support/config.h"
#include "support/url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How a transaction is answered.
enum class Route : uint8_t {
    Forwarded = 1, // by an LRWP application
    File = 2,      // by the file PATH_TRANSLATED names
};

// The value of the active-transaction map.
struct LrwpTransaction {
    Route route;
    LrwpExchange* exchange; // forwarded: shared with the worker connection until the end message
    MemFile* file;          // file answer: the loaded file, null when it did not load
    bool reported_end;      // forwarded: the end of the output has been reported
    bool end_sent;          // forwarded: the end message was pushed; the exchange is not ours
};

struct Bridge {
    LrwpServer* server;
};

constexpr uint32_t OFFER = 5;

uint32_t fixed_offer(void*, uint32_t)
{
    // The number of active transactions is ignored. Since the offer is not 0 until a key stops the
    // module, only the first pass after a login finds a last offer of 0.
    return OFFER;
}

// The next line of `reply` url-decoded: the transaction's body. Null when memory runs out.
MemFile* read_body(MemFile* reply)
{
    char* line = mem_getline(reply);
    if (!line)
        return nullptr;
    MemFile* out = url_decode(line);
    std::free(line);
    return out;
}

void* bridge_start(void* context, const char*, MemFile* reply)
{
    auto* bridge = static_cast<Bridge*>(context);
    // Three lines belong to this entry: type, variables and body. Each path below reads the body
    // line, even when memory runs out or the body is not wanted, because take_reply goes on
    // reading the next entry from the same stream.
    std::free(mem_getline(reply)); // the type line
    char* variables = mem_getline(reply);
    QueryParam* pairs = query_params_parse_text(variables);
    std::free(variables);
    auto* t = static_cast<LrwpTransaction*>(std::calloc(1, sizeof(LrwpTransaction)));
    if (!t) {
        std::free(mem_getline(reply));
        query_params_free(pairs);
        return nullptr;
    }
    LrwpServer* server = bridge->server;
    // The lock is held from the lookup until the exchange is on the application's pending queue,
    // since `app` is used all that time. Without an application it is released before the file is
    // loaded, so disk access does not hold it up.
    mutex_lock(server->applications_lock);
    LrwpApplication* app = lrwp_route(server, query_param_value(pairs, "SERVER_NAME"),
                                      query_param_value(pairs, "SCRIPT_NAME"));
    if (app) {
        t->route = Route::Forwarded;
        t->exchange = lrwp_exchange_new();
        auto* request = static_cast<LrwpRequest*>(std::calloc(1, sizeof(LrwpRequest)));
        if (request) {
            request->environment = lrwp_environment(pairs);
            request->body = read_body(reply);
        } else {
            std::free(mem_getline(reply));
        }
        bool queued = false;
        // The request goes onto the exchange before the exchange goes onto the pending queue, so a
        // worker that takes the exchange finds its request there. Clearing `request` keeps the
        // failure branch from freeing what the queue now holds.
        if (t->exchange && request && request->environment && request->body &&
            lrwp_push(t->exchange->request, LRWP_REQUEST_NEW, request)) {
            request = nullptr; // on the exchange's queue now
            queued = queue_push(app->pending, t->exchange) == 1;
        }
        mutex_unlock(server->applications_lock);
        if (!queued) {
            // Nothing reached a worker: the transaction ends without output.
            lrwp_request_free(request);
            lrwp_exchange_free(t->exchange);
            t->exchange = nullptr;
            // As a file answer without a file, the transaction gets the bare end from
            // bridge_report and is removed in that pass; send_end then leaves the null exchange
            // alone.
            t->route = Route::File;
        }
    } else {
        mutex_unlock(server->applications_lock);
        std::free(mem_getline(reply)); // the body is not used
        t->route = Route::File;
        t->file = lrwp_file_answer(pairs);
    }
    query_params_free(pairs);
    return t;
}

int bridge_report(void*, const char* id, void* record, MemFile* out)
{
    auto* t = static_cast<LrwpTransaction*>(record);
    if (t->route == Route::File) {
        // A file that did not load is answered with the bare end.
        const MemFile* file = t->file;
        client_report_piece(out, id, file ? file->buffer : nullptr, file ? file->size : 0, true);
        return CLIENT_REPORT_ADDED_REMOVE;
    }
    if (t->end_sent)
        return CLIENT_REPORT_NONE;
    // At most one message is taken per pass, and an empty queue means nothing to report yet. Data
    // that comes after the reported end is dropped, but its piece is still freed.
    auto* m = static_cast<LrwpMessage*>(queue_pop(t->exchange->reply));
    if (!m)
        return CLIENT_REPORT_NONE;
    int result = CLIENT_REPORT_NONE;
    if (m->kind == LRWP_REPLY_DATA) {
        auto* piece = static_cast<MemFile*>(m->payload);
        if (!t->reported_end) {
            client_report_piece(out, id, piece->buffer, piece->size, false);
            result = CLIENT_REPORT_ADDED;
        }
        mem_free(piece);
    } else if (m->kind != LRWP_REPLY_TAKEN && !t->reported_end) {
        // The reply is complete or the worker is gone: the end is reported once.
        client_report_piece(out, id, nullptr, 0, true);
        // The record stays active after this: the result is CLIENT_REPORT_ADDED without removal,
        // and it waits for the server's own end entry, which reaches bridge_end.
        t->reported_end = true;
        result = CLIENT_REPORT_ADDED;
    }
    std::free(m);
    return result;
}

void send_end(LrwpTransaction* t)
{
    // The flag matters because bridge_end is followed by bridge_discard, which calls this again;
    // the second call must not touch the exchange that has been given away.
    if (t->route == Route::Forwarded && !t->end_sent) {
        // After this message the exchange belongs to the worker side.
        lrwp_push(t->exchange->request, LRWP_REQUEST_END, nullptr);
        t->end_sent = true;
        t->exchange = nullptr;
    }
}

int bridge_end(void*, const char*, void* record)
{
    auto* t = static_cast<LrwpTransaction*>(record);
    if (t->route != Route::Forwarded)
        return 0; // a file answer not yet reported is left alone
    send_end(t);
    return 1;
}

void bridge_discard(void* record)
{
    auto* t = static_cast<LrwpTransaction*>(record);
    send_end(t);
    mem_free(t->file);
    std::free(t);
}

// True when `path` lies inside the folder `root` (both resolved).
bool inside(const std::string& path, std::string root)
{
    if (root.empty())
        return false;
    // The added '/' makes the match end at a folder name: with root "/srv/www", "/srv/www/a" is
    // inside but "/srv/www2/a" is not. The root itself is not inside either.
    if (root.back() != '/')
        root += '/';
    return path.compare(0, root.size(), root) == 0;
}

} // namespace

// Finds the application with the deepest matching folder, trying the host's own entry before the
// general one. For host "h" and "/app/sub/run" the lookups are "h/app/sub/", "/app/sub/",
// "h/app/", "/app/", "h/" and "/". A name without a slash starts at "/".
LrwpApplication* lrwp_route(LrwpServer* server, const std::string& host,
                            const std::string& script_name)
{
    size_t slash = script_name.rfind('/');
    std::string folder = slash == std::string::npos ? "/" : script_name.substr(0, slash + 1);
    if (folder.empty() || folder[0] != '/')
        folder = std::string(1, '/') + folder;
    for (;;) {
        if (LrwpApplication* app = lrwp_application_find(server, host + folder))
            return app;
        if (!host.empty()) {
            if (LrwpApplication* app = lrwp_application_find(server, folder))
                return app;
        }
        if (folder == "/")
            return nullptr;
        // One folder level up: drop the last name and its '/'.
        size_t up = folder.rfind('/', folder.size() - 2);
        // The folder begins and ends with '/' and is longer than "/" here, so the search finds an
        // earlier slash and the loop reaches "/": "/app/sub/" has its slash at 4 and is cut to 5
        // characters, "/app/".
        folder.resize(up + 1);
    }
}

MemFile* lrwp_environment(const QueryParam* pairs)
{
    MemFile* env = mem_open(nullptr, "w+b", 0);
    if (!env)
        return nullptr;
    std::vector<const QueryParam*> order;
    for (const QueryParam* p = pairs; p; p = p->next)
        order.push_back(p);
    // The list is written from its end to its start, each value with its terminating null as the
    // separator: a list of A=1 and B=2 becomes "B=2", null, "A=1", null. One failed write gives up
    // the whole block.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        char* value = query_param_text(*it);
        bool ok = value && mem_printf(env, "%s=", (*it)->raw_name) >= 0 &&
                  mem_write(value, 1, std::strlen(value) + 1, env) == std::strlen(value) + 1;
        std::free(value);
        if (!ok) {
            mem_free(env);
            return nullptr;
        }
    }
    return env;
}

MemFile* lrwp_file_answer(const QueryParam* pairs)
{
    std::string translated = query_param_value(pairs, "PATH_TRANSLATED");
    std::string document_root = query_param_value(pairs, "DOCUMENT_ROOT");
    char* path = files_real_path(translated.c_str());
    char* root = files_real_path(document_root.c_str());
    MemFile* file = nullptr;
    // Both paths are resolved before they are compared. If either does not resolve, or the file
    // lies outside the document root, the result is null and bridge_report sends the bare end.
    if (path && root && inside(path, root))
        file = mem_open_file(path);
    std::free(path);
    std::free(root);
    return file;
}

void lrwp_controller(const char* config_path)
{
    ClientHooks print{};
    print.write = client_console_write;
    client_printf(&print, "Initializing Remote Module Controller...\n");
    const ConfigSection* section = nullptr;
    ConfigSection* tree = client_config_load(
        &print, config_path, "LRWP",
        "Warning!  Vital configuration file section \"LRWP\" not found!\n", &section);
    if (!tree)
        return;
    ClientSettings settings;
    // The minimum of 1 means a ServerTimeout of 0 is raised to 1, so here only 4294967295 removes
    // the limit. On failure the settings are already freed.
    bool ok = client_settings_read(&settings, section, 1) == 1;
    uint32_t lrwp_port = config_get_number(section, "LRWPPort", LRWP_DEFAULT_PORT, 0, 65535);
    config_free(tree);
    if (!ok)
        return;
    client_settings_print(&print, &settings);
    client_printf(&print, "LRWPPort:        %u\n", lrwp_port);

    client_printf(&print, "Starting LRWP Server (localhost:%u)...\n", lrwp_port);
    LrwpStart why;
    Bridge bridge{};
    bridge.server = lrwp_server_start(lrwp_port, client_console_write, nullptr, &why, nullptr);
    if (!bridge.server) {
        if (why == LrwpStart::ListenFailed)
            client_printf(&print, "Unable to start LRWP Server.  Most likely cause:  Another "
                                  "server is already running.  Freeing memory.\n");
        else
            client_printf(&print, "Unable to start LRWP Server.  Thread allocation failed.  "
                                  "Freeing memory.\n");
        client_settings_free(&settings);
        return;
    }

    ClientHooks h{};
    h.context = &bridge;
    h.write = client_console_write;
    h.key = client_console_key;
    // This concerns only the first connect: if it fails, client_run returns. A session lost later
    // is still retried through connect_loop.
    h.wait_for_server = 0;
    h.short_connect_messages = 1;
    h.offer = fixed_offer;
    h.draining_message =
        "Remote Module Controller waiting for LRWPs to exit (Press any key to force shutdown)...\n";
    h.start = bridge_start;
    h.report = bridge_report;
    h.end = bridge_end;
    h.discard = bridge_discard;
    client_run(&settings, &h);

    // Every forwarded transaction has had its end message: the server can release them all.
    lrwp_server_stop(bridge.server);
    client_settings_free(&settings);
}

int lrwp_main(int argc, char** argv)
{
    ClientHooks print{};
    print.write = client_console_write;
    std::string path;
    int command = client_command_line(argc, argv, "lrwpbridge.cfg", &print, &path, nullptr);
    // Only a command line that did not parse or a failed socket start gives 1; how lrwp_controller
    // ends does not change the code.
    int code = command == CLIENT_COMMAND_FAILED ? 1 : 0;
    if (command == CLIENT_COMMAND_RUN) {
        if (!sockets_startup_console()) {
            MemFile* err = sockets_console_errors();
            if (err && err->size)
                client_console_write(nullptr, err->buffer, err->size);
            sockets_cleanup();
            code = 1;
        } else {
            console_keys_start();
            lrwp_controller(path.c_str());
            console_keys_end();
            sockets_cleanup();
        }
    }
    std::fflush(stdout);
    return code;
}
