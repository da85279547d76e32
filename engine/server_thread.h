#pragma once
// The pieces the HTTP server thread (engine/server.cpp) and the module server thread
// (engine/module_server.cpp) share, seen only by those two sources. Each keeps a state record of
// its own; the helpers below take it as State and use only its fields server (ServerRecord*),
// thread (Thread*), generations (a std::vector of ServerGeneration), pollers (a std::vector of
// Poller*) and active (the accepted connections not yet collected).
#include "engine/server_config.h"
#include "support/poller.h"
#include "support/thread.h"

#include <cstdint>

// One configuration generation still in use and how many accepted connections refer to it.
template <typename Config>
struct ServerGeneration {
    Config* config;
    uint32_t connections;
};

// Writes the server's status row with its generations, pollers and active connections.
template <typename State>
void server_status_row(State& s, uint8_t status)
{
    server_log_status(s.server, uint32_t(s.generations.size()), uint32_t(s.pollers.size()),
                      s.active, status);
}

// Copies the requested stage into the reached stage and returns it. The main loop never reports
// 5: only thread_exit does, so the controller cannot free the record while this thread still
// uses it.
template <typename State>
int32_t server_copy_stage(State& s)
{
    int32_t requested = s.thread->requested.load();
    if (requested > THREAD_STAGE_LEAVE)
        requested = THREAD_STAGE_LEAVE;
    s.thread->reached.store(requested);
    return requested;
}

// Takes a new configuration in as the newest generation. A newest generation no connection uses
// is replaced at once and its configuration freed with config_free; otherwise the new one is
// appended and the older ones stay until their connections are collected.
template <typename State, typename Config>
void server_new_generation(State& s, Config* config, void (*config_free)(Config*))
{
    if (!s.generations.empty() && s.generations.back().connections == 0) {
        config_free(s.generations.back().config);
        s.generations.back().config = config;
    } else {
        s.generations.push_back({config, 0});
    }
}

// Picks the poller for an accepted connection: the least loaded one, or a new one (started with
// handler) when there is none or the least loaded holds more than 32 and max_threads allows
// another. A poller's load counts the connections handed to it and not yet finished, those still
// on its incoming queue included: counting only its slots would send a burst of connections, all
// accepted before the poller takes any in, to the first poller past its 64 slots. *overloaded
// says that the chosen poller is full and no other may be started: the connection will wait for
// a slot. When there is no poller and none can be started, the connection is closed and freed
// and null is returned: the client (or module) tries again with its next connection.
template <typename State>
Poller* server_choose_poller(State& s, Connection* c, uint32_t max_threads,
                             ConnectionHandler handler, bool* overloaded)
{
    Poller* chosen = nullptr;
    for (Poller* p : s.pollers)
        if (!chosen || poller_load(p) < poller_load(chosen))
            chosen = p;
    if (!chosen || (poller_load(chosen) > 32 && s.pollers.size() < max_threads)) {
        if (Poller* p = poller_start(s.server->listener, handler)) {
            s.pollers.push_back(p);
            chosen = p;
        }
    }
    if (!chosen) {
        connection_close_socket(c);
        connection_free(c);
        return nullptr;
    }
    *overloaded =
        poller_load(chosen) >= POLLER_MAX_CONNECTIONS && s.pollers.size() >= max_threads;
    return chosen;
}
