// The engine-wide state record.
#include "engine/context.h"

#include <cstdlib>
#include <new>

#include "engine/log.h"
#include "engine/server_config.h"
#include "support/map.h"
#include "support/thread.h"

// The zero fill matters to engine_context_open, whose failure path tells made parts from unmade
// ones by null.
EngineContext* engine_context_new()
{
    return static_cast<EngineContext*>(std::calloc(1, sizeof(EngineContext)));
}

int engine_context_open(EngineContext* c)
{
    if (!c)
        return 0;
    c->open_files = semaphore_create(ENGINE_OPEN_FILE_LIMIT, ENGINE_OPEN_FILE_LIMIT);
    c->log_queue = queue_new();
    c->log_gate = new (std::nothrow) LogGate;
    c->registry_lock = mutex_create();
    // Registry entries are never copied; they are released with free() once the module server
    // has emptied their queues.
    c->registry = map_new(string_free, nullptr, nullptr, MAP_CASE);
    c->transaction_counter = 0;
    // Every part is attempted before this single test, so engine_context_close may meet any mix of
    // made and null fields.
    if (!c->open_files || !c->log_queue || !c->log_gate || !c->registry_lock || !c->registry) {
        engine_context_close(c);
        return 0;
    }
    return 1;
}

void engine_context_close(EngineContext* c)
{
    if (!c)
        return;
    if (c->log_queue) {
        // Rows are popped while the gate still exists, because log_row_pop takes both; the gate is
        // deleted only afterwards.
        while (LogRow* row = log_row_pop(c->log_queue, c->log_gate))
            log_row_free(row);
        queue_free(c->log_queue);
    }
    delete c->log_gate;
    c->log_gate = nullptr;
    map_free(c->registry);
    if (c->registry_lock)
        mutex_destroy(c->registry_lock);
    if (c->open_files)
        semaphore_destroy(c->open_files);
    // The record outlives this call, so its fields must not keep pointing at freed parts.
    c->log_queue = nullptr;
    c->registry = nullptr;
    c->registry_lock = nullptr;
    c->open_files = nullptr;
    c->transaction_counter = 0;
}

// Does not release the parts made by engine_context_open, so engine_context_close has to run first
// or they leak.
void engine_context_free(EngineContext* c)
{
    if (!c)
        return;
    std::free(c->config_path);
    std::free(c);
}
