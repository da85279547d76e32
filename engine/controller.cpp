#include "engine/controller.h"

#include "engine/context.h"
#include "engine/log.h"
#include "engine/module_server.h"
#include "engine/server.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "support/ascii.h"
#include "support/config.h"
#include "support/execdll.h"
#include "support/mem.h"
#include "support/socket.h"
#include "support/sql.h"
#include "support/ssl.h"
#include "support/thread.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr const char* CONTROLLER_LOAD_ERROR =
    "Error loading configuration file.  Either it does not exist or is not valid.  "
    "Reload attempt in 15 seconds.\n";

// The log database while LogDatabase is set: the settings it is made with and, while connected,
// the connection with one prepared INSERT per table, parameters bound at each row. A connection
// found lost is closed, and the settings are connected again at a later flush.
struct LogConnection {
    SqlDatabase* database = nullptr;               // null while not connected
    SqlQuery* statements[2] = {nullptr, nullptr}; // indexed by LogTable
    std::string source, user, password;            // the settings it was made with
    uint32_t update = 15;                          // seconds between flushes
    uint64_t next_flush = 0;                       // clock_seconds(); 0: flush at once
    bool away = false;     // lost or never connected: the next connect that succeeds is announced
    bool reported = false; // a failed connect was printed since the database went away
};

// What identifies the file as loaded: its modification time to the nanosecond and its size, so
// that an edit within the same second as the last load is still seen.
struct FileStamp {
    bool valid = false;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    int64_t size = 0;
    bool operator==(const FileStamp& o) const
    {
        return valid == o.valid && seconds == o.seconds && nanoseconds == o.nanoseconds &&
               size == o.size;
    }
};

struct Controller {
    EngineContext* context = nullptr;
    std::vector<ServerRecord*> servers; // in order of creation
    FileStamp loaded;                   // invalid: a reload is due
    uint64_t next_check = 0;            // clock_seconds()
    uint32_t generations_sent = 0;
    LogConnection* log = nullptr;
    ServerRecord* own = nullptr;
};

ExecDLLStruct* controller_run(Controller& c)
{
    return c.context->run;
}

void controller_print(Controller& c, const char* text)
{
    _DLLfprintf(controller_run(c), "stdout", "%s", text);
}

// Prints a stream's content unchanged (it may hold no terminating NUL).
void controller_print_stream(Controller& c, const MemFile* m)
{
    if (m && m->size)
        _DLLfwrite(m->buffer, 1, m->size, controller_run(c), "stdout");
}

// An error stream that is freed with its content on every way out.
struct ErrorStream : MemGuard {
    bool empty() const { return !f || f->size == 0; }
};

// Prints "<prefix><error text>\n" when the stream holds error text; true when it did.
bool controller_report(Controller& c, const char* prefix, const ErrorStream& err)
{
    if (err.empty())
        return false;
    controller_print(c, prefix);
    controller_print_stream(c, err.f);
    controller_print(c, "\n");
    return true;
}

void controller_own_status(Controller& c, uint8_t status)
{
    uint32_t count = uint32_t(c.servers.size());
    server_log_status(c.own, c.generations_sent, count, count, status);
}

// Polls one record from "stdkbd"; true when it was a key press.
bool controller_poll_key(Controller& c)
{
    ExecDLLCommStruct* r = _PopExecDLLChannelData(controller_run(c), "stdkbd");
    if (!r)
        return false;
    bool key = r->kind == EXECDLL_KIND_DATA && r->length != 0xFFFFFFFFu;
    _DestroyExecDLLCommStruct(r);
    return key;
}

FileStamp controller_stat(const char* path)
{
    FileStamp s;
    FilesStamp stamp;
    if (path && files_stamp(path, &stamp)) {
        s.valid = true;
        s.seconds = stamp.modified;
        s.nanoseconds = stamp.modified_nanoseconds;
        s.size = int64_t(stamp.size);
    }
    return s;
}

// ---- Log database ------------------------------------------------------------------------

// Builds the parameter list of one row, in the column order of its table.
SqlParams* controller_row_params(const LogRow* row)
{
    SqlParams* p = sql_params_new();
    if (!p)
        return nullptr;
    for (const LogValue& v : row->values) {
        int ok = 0;
        switch (v.kind) {
        case LogValueKind::text:
            ok = sql_params_add_text(p, v.text.data(), uint32_t(v.text.size()));
            break;
        case LogValueKind::number:
            ok = sql_params_add_unsigned(p, v.number);
            break;
        case LogValueKind::timestamp:
            ok = sql_params_add_timestamp(p, v.timestamp);
            break;
        }
        if (!ok) {
            sql_params_free(p);
            return nullptr;
        }
    }
    return p;
}

// Closes the connection and its statements, printing what that reports; the settings stay.
void controller_log_disconnect(Controller& c)
{
    LogConnection* log = c.log;
    if (!log || !log->database)
        return;
    ErrorStream err;
    for (SqlQuery*& q : log->statements) {
        sql_query_free(err.f, q);
        q = nullptr;
    }
    sql_disconnect(err.f, log->database);
    log->database = nullptr;
    controller_print_stream(c, err.f);
}

void controller_log_close(Controller& c)
{
    controller_log_disconnect(c);
    delete c.log;
    c.log = nullptr;
}

// Connects the kept settings and prepares the two INSERTs. A failure is printed only when it is
// the first since the database went away, so a database that stays away is reported once and not
// at every flush.
bool controller_log_open(Controller& c)
{
    LogConnection* log = c.log;
    ErrorStream err;
    SqlDatabase* db = sql_connect(c.context->odbc, err.f, log->source.c_str(), log->user.c_str(),
                                  log->password.c_str());
    if (db) {
        // A connection that came with warnings is still a connection; the warnings are shown.
        controller_report(c, "(ConnectSQLDB) ", err);
        log->database = db;
    } else if (!log->reported) {
        controller_report(c, "(ConnectSQLDB) ", err);
    }
    for (int table = 0; db && table < 2; ++table) {
        ErrorStream qerr;
        SqlQuery* q = sql_query_new(qerr.f, db);
        std::string text = log_insert_text(LogTable(table));
        if (q && qerr.empty())
            sql_query_set_text(qerr.f, q, text.data(), uint32_t(text.size()));
        if (!q || !qerr.empty()) {
            if (!log->reported)
                controller_report(c, "(SQLmalloc) ", qerr);
            sql_query_free(nullptr, q);
            controller_log_disconnect(c);
            db = nullptr;
            break;
        }
        log->statements[table] = q;
    }
    if (!db) {
        log->away = log->reported = true;
        return false;
    }
    if (log->away)
        _DLLfprintf(controller_run(c), "stdout", "Connected to the log database %s.\n",
                    log->source.c_str());
    log->away = log->reported = false;
    return true;
}

void controller_log_connect(Controller& c, const GlobalConfig* g)
{
    const char* source = g->log_database ? g->log_database : "";
    const char* user = g->log_username ? g->log_username : "";
    const char* password = g->log_password ? g->log_password : "";
    if (c.log) {
        // Data source and user names compare without case; a password is compared exactly.
        if (ascii_casecmp(c.log->source.c_str(), source) != 0 ||
            ascii_casecmp(c.log->user.c_str(), user) != 0 || c.log->password != password)
            controller_log_close(c);
        return;
    }
    if (!*source)
        return;
    if (!c.context->odbc) {
        controller_print(c, "(ConnectSQLDB) The ODBC driver manager could not be loaded, so the "
                            "log database cannot be connected.\n");
        return;
    }
    auto* log = new LogConnection;
    log->source = source;
    log->user = user;
    log->password = password;
    log->update = g->log_update;
    c.log = log;
    // When this connect fails, the next flushes try again.
    controller_log_open(c);
}

// Sends one row through the prepared INSERT of its table; a row that fails is not tried again.
void controller_send_row(Controller& c, LogRow* row)
{
    SqlQuery* q = c.log->statements[size_t(row->table) & 1];
    sql_query_clear(nullptr, q, 0);
    ErrorStream err;
    SqlParams* params = controller_row_params(row);
    if (!params || !sql_query_set_params(err.f, q, params)) {
        sql_params_free(params);
        if (!controller_report(c, "(SQLstrcpy) ", err))
            controller_print(c, "(SQLstrcpy) The row's values could not be stored.\n");
        return;
    }
    if (controller_report(c, "(SQLstrcpy) ", err))
        return;
    sql_query_run(err.f, q);
    controller_report(c, "(SendSQLStatement) ", err);
    sql_query_clear(nullptr, q, 0);
}

// Takes the queued rows off. With `send`, each is sent while the log database is connected; when
// a row finds the connection lost, the connection is closed and the rows still queued wait for
// the next flush. Rows taken off otherwise are dropped; those dropped while LogDatabase is set
// are counted and the count is printed.
void controller_drain_rows(Controller& c, bool send)
{
    uint32_t dropped = 0;
    while (LogRow* row = log_row_pop(c.context->log_queue, c.context->log_gate)) {
        if (!send || !c.log || !c.log->database) {
            dropped += c.log ? 1 : 0;
            log_row_free(row);
            continue;
        }
        controller_send_row(c, row);
        log_row_free(row);
        if (c.log->database->lost) {
            _DLLfprintf(controller_run(c), "stdout",
                        "Lost the connection to the log database %s.  It is made again at the "
                        "next flush.\n",
                        c.log->source.c_str());
            controller_log_disconnect(c);
            c.log->away = true;
            break;
        }
    }
    if (dropped)
        _DLLfprintf(controller_run(c), "stdout",
                    "%u log rows dropped: the log database %s is not connected.\n", dropped,
                    c.log->source.c_str());
}

// Rows that found the log queue full since the last flush are counted by their builders; the
// count is printed once per flush that had any.
void controller_report_dropped(Controller& c)
{
    if (uint32_t dropped = c.context->log_gate->dropped.exchange(0))
        _DLLfprintf(controller_run(c), "stdout",
                    "%u log rows dropped: the log database is behind.\n", dropped);
}

void controller_log_step(Controller& c)
{
    if (!c.log) {
        controller_drain_rows(c, false);
        return;
    }
    uint64_t now = clock_seconds();
    if (now <= c.log->next_flush && c.log->next_flush != 0)
        return;
    if (!c.log->database)
        controller_log_open(c);
    controller_own_status(c, LOG_STATUS_RUNNING);
    controller_drain_rows(c, true);
    controller_report_dropped(c);
    c.log->next_flush = clock_seconds() + c.log->update;
}

// ---- Servers ----------------------------------------------------------------------------

// Releases a server whose thread has reported stage 5 (or, in a forced stop, any server): the
// thread is ended and joined first, and only then is what it used freed. A thread that could not
// be ended keeps its record, listener and queue alive for good, since it may still touch them.
void controller_release(ServerRecord* s)
{
    if (!thread_destroy(s->thread.load(), 30))
        return;
    s->thread.store(nullptr);
    if (s->listener) {
        listener_close(s->listener);
        listener_reset(s->listener);
        connection_free(s->listener);
        s->listener = nullptr;
    }
    // Messages still queued are dropped with their payloads.
    while (auto* m = static_cast<ServerMessage*>(queue_pop(s->messages))) {
        if (m->kind == SERVER_MESSAGE_CONFIG) {
            if (s->protocol == SERVER_PROTOCOL_MODULE)
                module_config_free(static_cast<ModuleServerConfig*>(m->payload));
            else
                http_config_free(static_cast<HttpServerConfig*>(m->payload));
        }
        free(m);
    }
    queue_free(s->messages);
    s->messages = nullptr;
    server_record_free(s);
}

void controller_push(ServerRecord* s, uint32_t kind, void* payload)
{
    ServerMessage* m = server_message_new(kind, payload);
    if (m && !queue_push(s->messages, m))
        free(m);
}

void controller_stop(ServerRecord* s)
{
    controller_push(s, SERVER_MESSAGE_STOP, nullptr);
    Thread* t = s->thread.load();
    if (t)
        t->requested.store(THREAD_STAGE_LEAVE);
    s->review = SERVER_REVIEW_STOPPING;
}

int32_t controller_reached(const ServerRecord* s)
{
    Thread* t = s->thread.load();
    return t ? t->reached.load() : THREAD_STAGE_EXIT;
}

void controller_request(ServerRecord* s, int32_t stage)
{
    if (Thread* t = s->thread.load())
        t->requested.store(stage);
}

// Waits, yielding, until the thread reports `stage`; false when it has ended before (a thread
// that dies early never reports), so the handshake can never hang.
bool controller_wait_stage(ServerRecord* s, int32_t stage)
{
    return thread_wait_reached(s->thread.load(), stage, THREAD_STAGE_WAIT_MS, 0) == 1;
}

uint32_t controller_address(const char* ip)
{
    if (!ip || !*ip || ascii_casecmp(ip, "all") == 0)
        return 0;
    return net_inet_dotted(ip);
}

const char* controller_or_null(const char* s)
{
    return s && *s ? s : nullptr;
}

// Makes the server of a Bind with a new Name; null when it cannot be made (a reload is forced
// then so the binding is tried again at the next check).
ServerRecord* controller_create(Controller& c, const ConfigSection* bind)
{
    ServerRecord* s = server_record_from_bind(bind, c.context);
    if (!s)
        return nullptr;
    bool https = s->protocol == SERVER_PROTOCOL_HTTPS;
    if (https) {
        ErrorStream err;
        int ok = ssl_check_files(err.f, 0, controller_or_null(s->ssl_ca_path),
                                 controller_or_null(s->ssl_ca_file),
                                 controller_or_null(s->ssl_certificate_file),
                                 controller_or_null(s->ssl_key_file), 0, nullptr);
        if (!ok) {
            controller_print(c, "Errors occurred while testing the SSL server certificates:\n");
            controller_print_stream(c, err.f);
            _DLLfprintf(controller_run(c), "stdout",
                        "\nServer %s will start but will not be able to accept connections.\n",
                        s->name);
        } else if (!err.empty()) {
            controller_print(c, "Warnings occurred while testing the SSL server certificates:\n");
            controller_print_stream(c, err.f);
            _DLLfprintf(controller_run(c), "stdout",
                        "\nServer %s will start but may not run as expected.\n", s->name);
        }
    }
    Connection* listener = connection_new();
    bool opened = listener && (!https || ssl_attach(listener, 0)) && listener_init(listener) &&
                  listener_set_address(listener, controller_address(s->ip), s->port) &&
                  listener_open(nullptr, listener);
    if (!opened) {
        _DLLfprintf(controller_run(c), "stdout",
                    "Unable to start server %s.  Most likely cause:  Another server is already "
                    "running.  Freeing memory.\n",
                    s->name);
        connection_free(listener);
        server_record_free(s);
        c.loaded = FileStamp{};
        return nullptr;
    }
    s->listener = listener;
    if (https)
        ssl_set_files(listener->socket->handle, controller_or_null(s->ssl_ca_path),
                      controller_or_null(s->ssl_ca_file),
                      controller_or_null(s->ssl_certificate_file),
                      controller_or_null(s->ssl_key_file), 0, nullptr);
    s->messages = queue_new();
    ThreadStart entry =
        s->protocol == SERVER_PROTOCOL_MODULE ? module_server_thread : http_server_thread;
    Thread* t = s->messages ? thread_create(entry, s, 0) : nullptr;
    if (!t) {
        _DLLfprintf(controller_run(c), "stdout",
                    "Unable to start server %s.  Thread allocation failed.  Freeing memory.\n",
                    s->name);
        queue_free(s->messages);
        s->messages = nullptr;
        listener_close(listener);
        listener_reset(listener);
        connection_free(listener);
        s->listener = nullptr;
        server_record_free(s);
        c.loaded = FileStamp{};
        return nullptr;
    }
    s->thread.store(t);
    // The start handshake is bounded: a thread that ends before it reports is released.
    bool started = controller_wait_stage(s, THREAD_STAGE_STARTED);
    if (started) {
        controller_request(s, THREAD_STAGE_RUN);
        started = controller_wait_stage(s, THREAD_STAGE_RUN);
    }
    if (!started) {
        _DLLfprintf(controller_run(c), "stdout",
                    "Unable to start server %s.  Thread allocation failed.  Freeing memory.\n",
                    s->name);
        controller_release(s);
        c.loaded = FileStamp{};
        return nullptr;
    }
    s->review = SERVER_REVIEW_UNCONFIRMED;
    c.servers.push_back(s);
    return s;
}

ServerRecord* controller_find(Controller& c, const char* name)
{
    for (ServerRecord* s : c.servers)
        if (ascii_casecmp(s->name, name) == 0)
            return s;
    return nullptr;
}

void controller_remove(Controller& c, ServerRecord* s)
{
    for (size_t i = 0; i < c.servers.size(); ++i)
        if (c.servers[i] == s) {
            c.servers.erase(c.servers.begin() + long(i));
            break;
        }
    controller_release(s);
}

// Moves a stopping server on: one that has reported stage 5 is released and removed from the
// list (true), one that has reported 4 is asked for 5.
bool controller_advance_stop(Controller& c, ServerRecord* s)
{
    int32_t reached = controller_reached(s);
    if (reached == THREAD_STAGE_EXIT) {
        controller_remove(c, s);
        return true;
    }
    if (reached == THREAD_STAGE_LEAVE)
        controller_request(s, THREAD_STAGE_EXIT);
    return false;
}

void controller_apply(Controller& c, ConfigSection* tree)
{
    ErrorStream out;
    GlobalConfig* g = global_config_read_base(tree, out.f);
    controller_print_stream(c, out.f);
    if (!g)
        return;
    controller_log_connect(c, g);
    // With no LogDatabase the handlers and servers build no rows at all.
    c.context->log_gate->wanted.store(c.log != nullptr);
    ErrorStream rest;
    int ok = global_config_read_rest(g, rest.f);
    controller_print_stream(c, rest.f);
    if (!ok) {
        global_config_free(g);
        return;
    }
    for (ServerRecord* s : c.servers)
        if (s->review != SERVER_REVIEW_STOPPING)
            s->review = SERVER_REVIEW_UNCONFIRMED;

    std::vector<std::string> seen; // Names applied in this pass
    for (ConfigSection* bind = global_config_first_bind(g); bind; bind = bind_next(bind)) {
        ErrorStream warn;
        const char* name = bind_name(bind, warn.f);
        controller_print_stream(c, warn.f);
        if (!name)
            continue;
        // A second Bind with a Name already applied in this pass would stop and remake the
        // first one at every check; it is skipped instead.
        bool duplicate = false;
        for (const std::string& n : seen)
            if (ascii_casecmp(n.c_str(), name) == 0)
                duplicate = true;
        if (duplicate) {
            _DLLfprintf(controller_run(c), "stdout",
                        "Warning!  A second Bind section is named %s.  It is skipped.\n", name);
            continue;
        }
        seen.emplace_back(name);

        ServerRecord* s = controller_find(c, name);
        if (!s && !(s = controller_create(c, bind)))
            continue;
        if (s->review == SERVER_REVIEW_STOPPING || !bind_same_address(bind, s)) {
            c.loaded = FileStamp{};
            if (s->review == SERVER_REVIEW_STOPPING) {
                controller_advance_stop(c, s);
            } else {
                controller_stop(s);
            }
            continue;
        }
        ErrorStream bout;
        void* generation = nullptr;
        if (s->protocol == SERVER_PROTOCOL_MODULE)
            generation = module_config_build(g, bind, s);
        else
            generation = http_config_build(g, bind, s, bout.f);
        controller_print_stream(c, bout.f);
        if (!generation)
            continue;
        ServerMessage* m = server_message_new(SERVER_MESSAGE_CONFIG, generation);
        if (!m || !queue_push(s->messages, m)) {
            free(m);
            if (s->protocol == SERVER_PROTOCOL_MODULE)
                module_config_free(static_cast<ModuleServerConfig*>(generation));
            else
                http_config_free(static_cast<HttpServerConfig*>(generation));
            continue;
        }
        s->review = SERVER_REVIEW_CONFIGURED;
        ++c.generations_sent;
    }
    global_config_free(g);
}

void controller_review(Controller& c)
{
    for (size_t i = 0; i < c.servers.size();) {
        ServerRecord* s = c.servers[i];
        if (s->review == SERVER_REVIEW_UNCONFIRMED) {
            controller_stop(s);
            c.loaded = FileStamp{};
        } else if (s->review == SERVER_REVIEW_STOPPING) {
            c.loaded = FileStamp{};
            if (controller_advance_stop(c, s))
                continue;
        }
        ++i;
    }
}

void controller_check_file(Controller& c)
{
    FileStamp stamp = controller_stat(c.context->config_path);
    uint64_t now = clock_seconds();
    if (!stamp.valid) {
        controller_print(c, CONTROLLER_LOAD_ERROR);
        c.next_check = now + 15;
        return;
    }
    if (stamp == c.loaded) {
        c.next_check = now + 5;
        return;
    }
    ConfigSection* tree = config_load(c.context->config_path, "//");
    if (!tree) {
        controller_print(c, CONTROLLER_LOAD_ERROR);
        c.next_check = now + 15;
        return;
    }
    c.loaded = stamp;
    controller_apply(c, tree);
    config_free(tree);
    // A binding the file no longer names is stopped now, not a check interval later, so that
    // its port refuses new clients within one interval of the edit.
    controller_review(c);
    c.next_check = clock_seconds() + 5;
}

void controller_shutdown(Controller& c)
{
    controller_print(c, "Configuration Controller signalling all servers to enter shut down...\n");
    for (ServerRecord* s : c.servers)
        if (s->review != SERVER_REVIEW_STOPPING)
            controller_stop(s);
    controller_print(c, "Configuration Controller waiting for servers to shut down\n(Press any "
                        "key to forcefully shut the servers down)...\n");
    controller_own_status(c, LOG_STATUS_STOPPING);

    bool key = false;
    while (!c.servers.empty() && !key) {
        clock_sleep_ms(500);
        for (size_t i = 0; i < c.servers.size();)
            if (!controller_advance_stop(c, c.servers[i]))
                ++i;
        key = controller_poll_key(c);
    }
    if (!c.servers.empty()) {
        controller_print(c, "Configuration Controller forcing servers to shut down...\n");
        controller_own_status(c, LOG_STATUS_FORCED);
        for (ServerRecord* s : c.servers)
            controller_push(s, SERVER_MESSAGE_STOP_NOW, nullptr);
        for (ServerRecord* s : c.servers)
            controller_release(s);
        c.servers.clear();
    }
    controller_print(c, "Flushing remaining logs...\n");
    if (c.log && !c.log->database)
        controller_log_open(c);
    controller_drain_rows(c, true);
    controller_drain_rows(c, false); // what a lost connection left queued
    controller_report_dropped(c);
    controller_log_close(c);
    controller_print(c, "Configuration Controller shutting down...\n");
}

} // namespace

int configuration_controller(EngineContext* context)
{
    Controller c;
    c.context = context;
    controller_print(c, "Initializing Configuration Controller...\n");
    if (!engine_context_open(context)) {
        controller_print(c, "Fatal Error:  Unable to allocate the configuration controller.\n");
        return 1;
    }
    c.own = server_record_controller(context);
    controller_own_status(c, LOG_STATUS_STARTED);
    controller_print(c, "Configuration Controller started (Press any key to shut down the "
                        "server)...\n");

    bool key = false;
    while (!key) {
        controller_review(c);
        controller_check_file(c);
        while (!key && clock_seconds() < c.next_check) {
            clock_sleep_ms(500);
            controller_log_step(c);
            key = controller_poll_key(c);
        }
    }
    controller_shutdown(c);
    server_record_free(c.own);
    engine_context_close(context);
    return 1;
}
