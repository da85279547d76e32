// The module server thread, its connection records, the module registry and transactions.
#include "engine/module_server.h"

#include "engine/context.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "engine/server_thread.h"
#include "platform/clock.h"
#include "support/execdll.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"
#include "support/urp.h"

#include <cstdlib>
#include <ctime>
#include <vector>

// ---- Transactions -------------------------------------------------------------------------------

int transaction_message_push(Queue* q, uint32_t kind, void* payload, bool front)
{
    auto* m = static_cast<TransactionMessage*>(std::malloc(sizeof(TransactionMessage)));
    if (!m)
        return 0;
    m->kind = kind;
    m->payload = payload;
    if (!(front ? queue_push_front(q, m) : queue_push(q, m))) {
        std::free(m);
        return 0;
    }
    return 1;
}

void transaction_message_free(TransactionMessage* m)
{
    if (!m)
        return;
    if (m->kind == TRANSACTION_DATA) {
        if (auto* piece = static_cast<MemFile*>(m->payload)) {
            mem_free(piece);
        }
    } else {
        std::free(m->payload);
    }
    std::free(m);
}

namespace {

// Queues a message that must not be lost: a failed push (memory ran out) is retried until it
// goes, since the other side waits for it without limit.
void push_surely(Queue* q, uint32_t kind)
{
    while (!transaction_message_push(q, kind, nullptr))
        clock_sleep_ms(1);
}

void drain(Queue* q)
{
    while (auto* m = static_cast<TransactionMessage*>(queue_pop(q)))
        transaction_message_free(m);
}

void transaction_free(ModuleTransaction* t)
{
    if (!t)
        return;
    drain(t->requests);
    drain(t->replies);
    queue_free(t->requests);
    queue_free(t->replies);
    std::free(t);
}

// Ends a transaction the module side holds: tells the HTTP side the module is gone, waits for its
// end message and frees the transaction.
void transaction_end_waiting(ModuleTransaction* t)
{
    push_surely(t->replies, TRANSACTION_END);
    TransactionMessage* m;
    while (!(m = static_cast<TransactionMessage*>(queue_pop(t->requests))))
        clock_sleep_ms(50);
    transaction_message_free(m);
    transaction_free(t);
}

} // namespace

ModuleTransaction* module_transaction_make(EngineContext* context, const char* module_name,
                                           char* request_text)
{
    if (!context || !module_name || !request_text) {
        std::free(request_text);
        return nullptr;
    }
    auto* t = static_cast<ModuleTransaction*>(std::calloc(1, sizeof(ModuleTransaction)));
    if (t) {
        t->requests = queue_new();
        t->replies = queue_new();
    }
    if (!t || !t->requests || !t->replies ||
        !transaction_message_push(t->requests, TRANSACTION_REQUEST, request_text)) {
        if (t) {
            queue_free(t->requests);
            queue_free(t->replies);
        }
        std::free(t);
        std::free(request_text);
        return nullptr;
    }
    bool queued = false;
    mutex_lock(context->registry_lock);
    MapEntry* e = map_get(context->registry, module_name);
    auto* entry = e ? static_cast<ModuleEntry*>(e->value) : nullptr;
    if (entry && entry->connections.load() != 0) {
        t->id = ++context->transaction_counter;
        queued = queue_push(entry->pending, t) != 0;
        if (!queued)
            --context->transaction_counter;
    }
    mutex_unlock(context->registry_lock);
    if (!queued) {
        transaction_free(t); // frees the request text with its message
        return nullptr;
    }
    return t;
}

void module_transaction_release(ModuleTransaction* t)
{
    if (t)
        push_surely(t->requests, TRANSACTION_END);
}

// ---- Connections --------------------------------------------------------------------------------

ModuleConnection* module_connection_new(Connection* accepted, ModuleServerConfig* config,
                                        ModuleServerShared* shared)
{
    auto* x = static_cast<ClientExt*>(connection_get_ext(accepted, CONNECTION_EXT_CLIENT));
    if (!x || !config)
        return nullptr;
    auto* mc = static_cast<ModuleConnection*>(std::calloc(1, sizeof(ModuleConnection)));
    if (!mc)
        return nullptr;
    mc->config = config;
    mc->shared = shared;
    mc->input = mem_open(nullptr, "r+b", 0);
    mc->protocol = connection_new();
    if (!mc->input || !mc->protocol || !urp_init(mc->protocol)) {
        mem_close(mc->input);
        connection_free(mc->protocol);
        std::free(mc);
        return nullptr;
    }
    // The protocol record reads and writes the accepted socket; the accepted connection owns it.
    mc->protocol->socket = accepted->socket;
    mc->protocol->api = accepted->api;
    mc->protocol->open = accepted->open;
    auto* s = static_cast<UrpSession*>(connection_get_ext(mc->protocol, CONNECTION_EXT_URP));
    // The reader counts a line's CR with it.
    s->header_limit = MODULE_MAX_LINE + 1;
    s->command_limit = MODULE_MAX_LINE + 1;
    s->data_limit = MODULE_MAX_DATA;
    s->strict_counts = 1;
    x->wait_mode = POLLER_WAIT_READABLE;
    x->deadline = int64_t(time(nullptr)) + int64_t(config->module_request_timeout);
    x->skip = 0;
    x->handler_state = uint32_t(ModuleState::AwaitStart);
    x->handler_record = mc;
    return mc;
}

void module_connection_free(ModuleConnection* mc)
{
    if (!mc)
        return;
    for (uint32_t i = 0; i < mc->active_count; ++i) {
        transaction_end_waiting(mc->active[i]);
        if (mc->shared)
            mc->shared->active_transactions.fetch_sub(1);
    }
    std::free(mc->active);

    if (ModuleEntry* entry = mc->entry) {
        EngineContext* context = mc->config->server->context;
        bool removed = false;
        mutex_lock(context->registry_lock);
        if (entry->connections.fetch_sub(1) == 1) {
            // The entry leaves the registry; its value is taken out first so that removing it
            // does not free the record whose pending queue is still to be ended.
            if (MapEntry* e = map_get(context->registry, mc->module->key)) {
                if (e->value == entry) {
                    e->value = nullptr;
                    map_remove(context->registry, mc->module->key);
                }
            }
            removed = true;
        }
        mutex_unlock(context->registry_lock);
        // No lock is held while the HTTP side is awaited: its poller may be waiting for the lock.
        if (removed) {
            while (auto* t = static_cast<ModuleTransaction*>(queue_pop(entry->pending))) {
                transaction_message_free(static_cast<TransactionMessage*>(queue_pop(t->requests)));
                transaction_end_waiting(t);
            }
            queue_free(entry->pending);
            std::free(entry);
        }
    }

    std::free(mc->challenge);
    mem_free(mc->input);
    if (mc->protocol) {
        mc->protocol->socket = nullptr;
        mc->protocol->open = 0;
        urp_reset(mc->protocol);
        connection_free(mc->protocol);
    }
    std::free(mc);
}

// ---- The server thread --------------------------------------------------------------------------

namespace {

using Generation = ServerGeneration<ModuleServerConfig>;

struct ServerState {
    ServerRecord* server;
    Thread* thread;
    ModuleServerShared* shared;
    std::vector<Generation> generations; // oldest first; the last is the newest
    std::vector<Poller*> pollers;        // creation order
    uint32_t active = 0;                 // accepted and not yet collected
    int64_t next_status = 0;             // time() when the next running row is due
};

void server_print(ServerState& s, const char* format)
{
    _DLLfprintf(s.server->context->run, "stdout", format, s.server->name);
}

// Takes one connection back from the pollers: ends its transactions, unregisters it, retires
// its generation when no connection uses it any more (in the main loop only when it is not the
// newest; while stopping always) and frees it.
void server_collect(ServerState& s, Connection* c, bool stopping)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    auto* mc = ext ? static_cast<ModuleConnection*>(ext->handler_record) : nullptr;
    if (mc) {
        ModuleServerConfig* config = mc->config;
        module_connection_free(mc);
        ext->handler_record = nullptr;
        for (size_t i = 0; i < s.generations.size(); ++i) {
            if (s.generations[i].config != config)
                continue;
            if (s.active)
                --s.active;
            Generation& g = s.generations[i];
            if (g.connections)
                --g.connections;
            bool newest = i + 1 == s.generations.size();
            if (g.connections == 0 && (stopping || !newest)) {
                module_config_free(g.config);
                s.generations.erase(s.generations.begin() + long(i));
            }
            break;
        }
    }
    connection_close_socket(c);
    connection_free(c);
}

void server_collect_all(ServerState& s, bool stopping)
{
    while (Connection* c = listener_take_finished(s.server->listener))
        server_collect(s, c, stopping);
}

void server_accept(ServerState& s, Connection* c)
{
    ModuleServerConfig* config = s.generations.back().config;
    bool overloaded = false;
    Poller* chosen = server_choose_poller(s, c, config->max_threads, module_connection_handler,
                                          &overloaded);
    if (!chosen)
        return;
    if (overloaded)
        server_print(s, "Alert!  Server %s is overloaded!.\n");

    if (!module_connection_new(c, config, s.shared)) {
        connection_close_socket(c);
        connection_free(c);
        return;
    }
    ++s.active;
    ++s.generations.back().connections;
    if (!poller_add(chosen, c))
        server_collect(s, c, false);
}

} // namespace

void module_server_thread(void* server_record)
{
    auto* server = static_cast<ServerRecord*>(server_record);
    ServerState s;
    s.server = server;
    server_print(s, "Starting module server %s.\n");
    while (!server->thread.load())
        clock_yield();
    s.thread = server->thread.load();
    // The pollers' handlers reach it through their connections; it lives until they are gone.
    s.shared = new ModuleServerShared{};
    server_print(s, "Module server %s fully initialized.  Ready to rumble!\n");
    server_status_row(s, LOG_STATUS_STARTED);

    while (s.thread->reached.load() != THREAD_STAGE_RUN) {
        server_copy_stage(s);
        clock_sleep_ms(0);
    }

    server_print(s, "Module server %s is waiting for configuration to arrive.\n");
    ServerMessage* message = nullptr;
    while (!(message = static_cast<ServerMessage*>(queue_pop(server->messages))))
        clock_sleep_ms(100);
    server_print(s, "Module server %s received configuration.\n");

    while (!message || message->kind == SERVER_MESSAGE_CONFIG) {
        if (message) {
            server_new_generation(s, static_cast<ModuleServerConfig*>(message->payload),
                                  module_config_free);
            std::free(message);
            message = nullptr;
        }
        if (server_copy_stage(s) != THREAD_STAGE_RUN || s.generations.empty()) {
            clock_sleep_ms(0);
        } else {
            server_collect_all(s, false);
            int64_t now = int64_t(time(nullptr));
            if (now > s.next_status) {
                server_status_row(s, LOG_STATUS_RUNNING);
                s.next_status = now + int64_t(s.generations.back().config->status_update);
            }
            // A module server has no connection limit.
            if (Connection* c = listener_accept(nullptr, server->listener, 50000))
                server_accept(s, c);
        }
        message = static_cast<ServerMessage*>(queue_pop(server->messages));
    }

    // Stop: no connection takes new transactions from now on; the active ones drain away as the
    // HTTP side ends them (long polls pass its end messages on) or as their connections end, which
    // are collected meanwhile so that their transactions end too.
    std::free(message);
    s.shared->stopping.store(1);
    server_status_row(s, LOG_STATUS_STOPPING);
    server_print(s, "Module server %s waiting for HTTP/HTTPS servers to shut down.\n");
    while (s.shared->active_transactions.load() != 0) {
        server_collect_all(s, true);
        clock_sleep_ms(100);
    }
    while (auto* m = static_cast<ServerMessage*>(queue_pop(server->messages))) {
        if (m->kind == SERVER_MESSAGE_CONFIG)
            module_config_free(static_cast<ModuleServerConfig*>(m->payload));
        std::free(m);
    }
    server_print(s, "Stopping module server %s.\n");
    while (s.thread->requested.load() < THREAD_STAGE_LEAVE) {
        s.thread->reached.store(s.thread->requested.load());
        clock_sleep_ms(50);
    }
    s.thread->reached.store(THREAD_STAGE_LEAVE);

    // A poller that could not be ended may still run a handler that reaches the shared words,
    // so they are kept alive for good then.
    bool all_ended = true;
    for (Poller* p : s.pollers) {
        if (!thread_stop(p->thread.load(), 30))
            all_ended = false;
        poller_free(p);
    }
    s.pollers.clear();
    server_collect_all(s, true);
    for (Generation& g : s.generations)
        module_config_free(g.config);
    s.generations.clear();
    if (all_ended)
        delete s.shared;

    server_print(s, "Module server %s waiting for exit signal.\n");
    while (s.thread->requested.load() != THREAD_STAGE_EXIT) {
        s.thread->reached.store(s.thread->requested.load() > THREAD_STAGE_LEAVE
                                    ? THREAD_STAGE_LEAVE
                                    : s.thread->requested.load());
        clock_sleep_ms(50);
    }
    server_print(s, "Exiting module server %s.\n");
    thread_exit(s.thread);
}
