#pragma once
// The pieces the HTTP server thread (engine/server.cpp) and the module server thread
// (engine/module_server.cpp) share, seen only by those two sources. Each keeps a state record of
// its own; the helpers below take it as State and use only its fields server (ServerRecord*),
// thread (Thread*), generations (a std::vector of ServerGeneration), pollers (a std::vector of
// Poller*) and active (the accepted connections not yet collected).
#include "engine/server_config.h"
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
