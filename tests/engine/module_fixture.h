#pragma once
// Test fixture of the module server: the engine context, a MODULE binding's generation built
// from a configuration text, a loopback listener on a free port and the real module server
// thread with its pollers, started and stopped the way the controller does it. Tests play the
// remote modules (common/module_peer.h) and the HTTP side (module_transaction_make and the
// transaction queues) themselves.
#include <gtest/gtest.h>

#include "common/module_peer.h"
#include "common/wait.h"
#include "engine/context.h"
#include "engine/log.h"
#include "engine/module_server.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "support/config.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/socket.h"
#include "support/thread.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace moduletest {

// A configuration with one MODULE binding; `modules` holds its Module sections (indented by 6).
inline std::string module_config_text(const std::string& modules, uint32_t timeout = 30)
{
    return "[BaseServer]\n"
           "  MaxThreads = 2\n"
           "  StatusUpdate = 3600\n"
           "  ModuleRequestTimeout = " + std::to_string(timeout) + "\n"
           "  [Bindings]\n"
           "    [Bind]\n"
           "      Name = Modules\n"
           "      IP = 127.0.0.1\n"
           "      Port = 1\n"
           "      Protocol = MODULE\n" +
           modules;
}

// The Module sections most tests use: "CGI" with two logins, "Other" with one.
inline std::string standard_modules()
{
    return "      [Module]\n"
           "        ModuleName = CGI\n"
           "        [Login]\n"
           "          alice = secret\n"
           "          bob = hunter2\n"
           "      [Module]\n"
           "        ModuleName = Other\n"
           "        [Login]\n"
           "          carol = pw\n";
}

struct ModuleServerRig {
    EngineContext* context = nullptr;
    ConfigSection* tree = nullptr;
    GlobalConfig* global = nullptr;
    ServerRecord* record = nullptr;
    uint16_t port = 0;
    bool running = false;

    ModuleServerRig() { sockets_startup(nullptr); }
    ~ModuleServerRig()
    {
        stop();
        if (record) {
            if (record->listener) {
                listener_close(record->listener);
                listener_reset(record->listener);
                connection_free(record->listener);
            }
            queue_free(record->messages);
            server_record_free(record);
        }
        global_config_free(global);
        config_free(tree);
        if (context && context->log_queue)
            while (auto* row = static_cast<LogRow*>(queue_pop(context->log_queue)))
                log_row_free(row);
        engine_context_close(context);
        engine_context_free(context);
        sockets_cleanup();
    }

    ModuleServerConfig* build()
    {
        ConfigSection* bind = global_config_first_bind(global);
        return module_config_build(global, bind, record);
    }

    // Opens the listener and starts the server thread with the generation of `text`'s first Bind.
    ::testing::AssertionResult start(const std::string& text)
    {
        context = engine_context_new();
        if (!context || !engine_context_open(context))
            return ::testing::AssertionFailure() << "no context";
        MemFile* in = mem_open(nullptr, "r+b", 0);
        mem_write(text.data(), 1, text.size(), in);
        mem_seek(in, 0, 0);
        tree = config_parse(in, "//", 0, 0);
        free(in->buffer);
        mem_close(in);
        global = tree ? global_config_read(tree, nullptr) : nullptr;
        ConfigSection* bind = global ? global_config_first_bind(global) : nullptr;
        record = bind ? server_record_from_bind(bind, context) : nullptr;
        if (!record)
            return ::testing::AssertionFailure() << "no binding";
        Connection* listener = connection_new();
        listener_init(listener);
        listener_set_address(listener, htonl(INADDR_LOOPBACK), 0);
        if (!listener_open(nullptr, listener)) {
            connection_free(listener);
            return ::testing::AssertionFailure() << "no listener";
        }
        record->listener = listener;
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(int(listener->socket->handle), reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        record->port = port;
        record->messages = queue_new();
        ModuleServerConfig* config = build();
        if (!config)
            return ::testing::AssertionFailure() << "no generation";
        Thread* t = thread_create(module_server_thread, record, 0);
        if (!t) {
            module_config_free(config);
            return ::testing::AssertionFailure() << "no thread";
        }
        record->thread.store(t);
        running = true;
        if (!wait_until([&] { return t->reached.load() == THREAD_STAGE_STARTED; }, 10000))
            return ::testing::AssertionFailure() << "thread did not start";
        t->requested.store(THREAD_STAGE_RUN);
        queue_push(record->messages, server_message_new(SERVER_MESSAGE_CONFIG, config));
        return ::testing::AssertionSuccess();
    }

    // Sends a newer generation of the same text.
    void reconfigure()
    {
        queue_push(record->messages, server_message_new(SERVER_MESSAGE_CONFIG, build()));
    }

    // The controller's stop: a stop message and stage 4 at once, stage 5 once 4 is reached.
    // Waits at most `ms` for the thread to end.
    bool stop(uint32_t ms = 60000)
    {
        if (!running)
            return true;
        Thread* t = record->thread.load();
        queue_push(record->messages, server_message_new(SERVER_MESSAGE_STOP, nullptr));
        t->requested.store(THREAD_STAGE_LEAVE);
        if (!wait_until([&] { return t->reached.load() >= THREAD_STAGE_LEAVE; }, ms))
            return false;
        t->requested.store(THREAD_STAGE_EXIT);
        if (!wait_until([&] { return t->reached.load() == THREAD_STAGE_EXIT; }, ms))
            return false;
        running = false;
        thread_destroy(t, 30);
        record->thread.store(nullptr);
        return true;
    }

    // Whether the server has written the status row of its stop (taking the rows queued so far).
    bool stop_begun()
    {
        while (auto* row = static_cast<LogRow*>(queue_pop(context->log_queue))) {
            bool stopping = row->table == LogTable::server_status &&
                            log_value(row, ServerStatusColumn::status).number == LOG_STATUS_STOPPING;
            log_row_free(row);
            if (stopping)
                saw_stop = true;
        }
        return saw_stop;
    }
    bool saw_stop = false;

    // The connection count of the registry entry of `name` (with case); -1 when there is none.
    int registered(const std::string& name)
    {
        mutex_lock(context->registry_lock);
        MapEntry* e = map_get(context->registry, name.c_str());
        int n = e && e->value ? int(static_cast<ModuleEntry*>(e->value)->connections.load()) : -1;
        mutex_unlock(context->registry_lock);
        return n;
    }

    bool wait_registered(const std::string& name, int count, uint32_t ms = 10000)
    {
        return wait_until([&] { return registered(name) == count; }, ms);
    }

    // The HTTP side's hand-over of a request text; null when the module is not available.
    ModuleTransaction* hand_over(const std::string& name, const std::string& text)
    {
        return module_transaction_make(context, name.c_str(), strdup(text.c_str()));
    }
};

// What the HTTP side pops from a transaction's reply queue.
struct Popped {
    uint32_t kind = 99;
    std::string data; // kind 2: the piece from its position on
};

// Pops one reply message, waiting at most `ms`; kind 99 when none came.
inline Popped pop_reply(ModuleTransaction* t, uint32_t ms = 10000)
{
    Popped p;
    TransactionMessage* m = nullptr;
    wait_until([&] { return (m = static_cast<TransactionMessage*>(queue_pop(t->replies))) != nullptr; },
               ms);
    if (!m)
        return p;
    p.kind = m->kind;
    if (m->kind == TRANSACTION_DATA) {
        auto* f = static_cast<MemFile*>(m->payload);
        p.data.assign(reinterpret_cast<const char*>(f->buffer) + f->position,
                      f->size - f->position);
    }
    transaction_message_free(m);
    return p;
}

} // namespace moduletest
