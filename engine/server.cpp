#include "engine/server.h"

#include "engine/context.h"
#include "engine/http.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "engine/server_thread.h"
#include "platform/clock.h"
#include "support/execdll.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"

#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using Generation = ServerGeneration<HttpServerConfig>;

struct ServerState {
    ServerRecord* server;
    Thread* thread;
    std::vector<Generation> generations; // oldest first; the last is the newest
    std::vector<Poller*> pollers;        // creation order
    uint32_t active = 0;                 // accepted and not yet collected
    int64_t next_status = 0;             // time() when the next running row is due
    int64_t next_alert = 0;              // time() from which an overload is reported again
};

void server_print(ServerState& s, const char* format, const char* name)
{
    _DLLfprintf(s.server->context->run, "stdout", format, name);
}

void server_print_active(ServerState& s)
{
    _DLLfprintf(s.server->context->run, "stdout", "%u connections still active.\n", s.active);
}

HttpServerConfig* server_newest(ServerState& s)
{
    return s.generations.empty() ? nullptr : s.generations.back().config;
}

// Takes one connection back from the pollers: logs an unfinished request, frees the request
// and the connection, and retires its generation when no connection uses it any more (in the
// main loop only when it is not the newest; while stopping always).
void server_collect(ServerState& s, Connection* c, bool stopping)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    auto* request = ext ? static_cast<HttpRequest*>(ext->handler_record) : nullptr;
    if (request) {
        size_t index = s.generations.size();
        for (size_t i = 0; i < s.generations.size(); ++i)
            if (s.generations[i].config == request->config)
                index = i;
        s.server->bytes_sent.fetch_add(request->bytes_connection);
        http_log_request(request, connection_address(c), 0);
        request_free(request);
        ext->handler_record = nullptr;
        if (index < s.generations.size()) {
            if (s.active)
                --s.active;
            Generation& g = s.generations[index];
            if (g.connections)
                --g.connections;
            bool newest = index + 1 == s.generations.size();
            if (g.connections == 0 && (stopping || !newest)) {
                http_config_free(g.config);
                s.generations.erase(s.generations.begin() + long(index));
            }
        }
    }
    connection_close_socket(c);
    connection_free(c);
}

void server_collect_all(ServerState& s, bool stopping, bool report)
{
    while (Connection* c = listener_take_finished(s.server->listener)) {
        server_collect(s, c, stopping);
        if (report)
            server_print_active(s);
    }
}

// Connections that wait on the pollers' incoming queues for a slot.
uint32_t server_waiting(const ServerState& s)
{
    uint32_t waiting = 0;
    for (const Poller* p : s.pollers) {
        uint32_t load = poller_load(p);
        if (load > POLLER_MAX_CONNECTIONS)
            waiting += load - POLLER_MAX_CONNECTIONS;
    }
    return waiting;
}

// A connection is about to wait for a slot. The alert, with the number of connections waiting,
// is printed when an overload begins and then at most every 10 seconds while it lasts, so a
// storm of connections does not flood the output (an overload that begins again within 10
// seconds of the last alert is reported once those have passed).
void server_alert_overload(ServerState& s)
{
    constexpr int64_t ALERT_SECONDS = 10;
    int64_t now = int64_t(time(nullptr));
    if (now < s.next_alert)
        return;
    s.next_alert = now + ALERT_SECONDS;
    server_print(s, "Alert!  Server %s is overloaded!\n", s.server->name);
    _DLLfprintf(s.server->context->run, "stdout", "%u connections waiting.\n",
                server_waiting(s) + 1);
}

// Hands an accepted connection to the least loaded poller, starting a poller when there is none
// or the least loaded one holds more than 32 and MaxThreads allows another.
void server_accept(ServerState& s, Connection* c)
{
    HttpServerConfig* config = server_newest(s);
    bool overloaded = false;
    Poller* chosen = server_choose_poller(s, c, config->max_threads, http_connection_handler,
                                          &overloaded);
    if (!chosen)
        return;
    if (overloaded)
        server_alert_overload(s);

    ++s.active;
    uint32_t block_limit = http_config_block_limit(config, s.active);
    HttpRequest* request = request_new(config, block_limit);
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    if (!request || !ext) {
        --s.active;
        request_free(request);
        connection_close_socket(c);
        connection_free(c);
        return;
    }
    ++s.generations.back().connections;
    ext->wait_mode = POLLER_WAIT_READABLE;
    ext->deadline = int64_t(time(nullptr)) + int64_t(config->http_timeout);
    ext->skip = 0;
    ext->handler_record = request;
    ext->handler_state = 0;
    if (!poller_add(chosen, c)) {
        // Undo as if the connection had been collected at once.
        server_collect(s, c, false);
    }
}

// The first steps of a stop, before the wait for connections. The listening socket is closed at
// once, so that new clients are refused instead of waiting in its backlog for a server that will
// never accept them; the listener record with its finished queue stays until the controller
// frees it. The handlers are told that the server stops: an answer under way is completed and
// closes its connection, and the pollers are woken so that a connection waiting for its next
// request is closed now rather than at the end of its keep-alive time.
void server_begin_stop(ServerState& s)
{
    connection_close_socket(s.server->listener);
    s.server->stopping.store(1);
    for (Poller* p : s.pollers)
        poller_wake(p);
}

// One accepted client within the accept wait, or null; the last socket error then tells a
// failed accept from an empty wait.
Connection* server_accept_one(ServerRecord* server)
{
    net_set_last_error(0);
    return listener_accept(nullptr, server->listener, 50000);
}

} // namespace

void http_server_thread(void* server_record)
{
    auto* server = static_cast<ServerRecord*>(server_record);
    ServerState s;
    s.server = server;
    server_print(s, "Starting server %s.\n", server->name);
    while (!server->thread.load())
        clock_yield();
    s.thread = server->thread.load();
    server_print(s, "Server %s fully initialized.  Ready to rumble!\n", server->name);
    server_status_row(s, LOG_STATUS_STARTED);

    while (s.thread->reached.load() != THREAD_STAGE_RUN) {
        server_copy_stage(s);
        clock_sleep_ms(0);
    }

    server_print(s, "Server %s is waiting for configuration to arrive.\n", server->name);
    ServerMessage* message = nullptr;
    while (!(message = static_cast<ServerMessage*>(queue_pop(server->messages))))
        clock_sleep_ms(100);
    server_print(s, "Server %s received configuration.\n", server->name);

    // Main loop: one pass per iteration, entered with the message just popped (or none).
    while (!message || message->kind == SERVER_MESSAGE_CONFIG) {
        if (message) {
            server_new_generation(s, static_cast<HttpServerConfig*>(message->payload),
                                  http_config_free);
            free(message);
            message = nullptr;
        }
        if (server_copy_stage(s) != THREAD_STAGE_RUN || s.generations.empty()) {
            clock_sleep_ms(0);
        } else {
            server_collect_all(s, false, false);
            HttpServerConfig* config = server_newest(s);
            int64_t now = int64_t(time(nullptr));
            if (now > s.next_status) {
                server_status_row(s, LOG_STATUS_RUNNING);
                s.next_status = now + int64_t(config->status_update);
            }
            if (s.active > config->max_connections) {
                clock_sleep_ms(100);
            } else if (Connection* c = server_accept_one(server)) {
                server_accept(s, c);
            } else if (net_last_error() == NET_EMFILE) {
                // Out of descriptors the listener stays readable and every accept fails at
                // once; waiting one accept wait keeps the thread from spinning until
                // connections close.
                clock_sleep_ms(50);
            }
        }
        message = static_cast<ServerMessage*>(queue_pop(server->messages));
    }

    // Stop: wait for the connections to finish; a further message forces the stop.
    free(message);
    server_begin_stop(s);
    server_print(s, "Server %s waiting for all connections to close.\n", server->name);
    server_print_active(s);
    server_status_row(s, LOG_STATUS_STOPPING);
    message = static_cast<ServerMessage*>(queue_pop(server->messages));
    while (!message && s.active != 0) {
        server_collect_all(s, true, true);
        clock_sleep_ms(50);
        message = static_cast<ServerMessage*>(queue_pop(server->messages));
    }
    if (message) {
        server_status_row(s, LOG_STATUS_FORCED);
        free(message);
    }

    server_print(s, "Stopping server %s.\n", server->name);
    while (s.thread->requested.load() < THREAD_STAGE_LEAVE) {
        s.thread->reached.store(s.thread->requested.load());
        clock_sleep_ms(50);
    }
    s.thread->reached.store(THREAD_STAGE_LEAVE);

    for (Poller* p : s.pollers)
        poller_free(p);
    s.pollers.clear();
    server_collect_all(s, true, false);
    for (Generation& g : s.generations)
        http_config_free(g.config);
    s.generations.clear();

    server_print(s, "Server %s waiting for exit signal.\n", server->name);
    while (s.thread->requested.load() != THREAD_STAGE_EXIT) {
        s.thread->reached.store(s.thread->requested.load() > THREAD_STAGE_LEAVE
                                    ? THREAD_STAGE_LEAVE
                                    : s.thread->requested.load());
        clock_sleep_ms(50);
    }
    server_print(s, "Exiting server %s.\n", server->name);
    thread_exit(s.thread);
}
