#include "support/poller.h"

#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <new>

namespace {

constexpr uint32_t STOP_SECONDS = 30;
constexpr long READ_WAIT_US = 50000;
constexpr long WRITE_WAIT_US = 25000;
constexpr uint32_t IDLE_PASS_MS = 50;

ClientExt* client_of(Connection* c)
{
    return static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
}

// A connection without a ClientExt cannot be served; it is treated as one that never becomes due.
bool is_waiting_mode(const ClientExt* ext)
{
    return ext->wait_mode == POLLER_WAIT_WRITABLE || ext->wait_mode == POLLER_WAIT_READABLE;
}

void finish(Poller* p, uint32_t slot)
{
    queue_push(p->finished, p->slots[slot]);
    p->slots[slot] = nullptr;
    p->active.fetch_sub(1);
}

// Takes connections from the incoming queue while fewer than 64 are served.
void intake(Poller* p)
{
    while (p->active.load() < POLLER_MAX_CONNECTIONS) {
        auto* c = static_cast<Connection*>(queue_pop(p->incoming));
        if (!c)
            return;
        uint32_t active = p->active.load() + 1;
        if (active > p->slot_count) {
            auto** grown = static_cast<Connection**>(
                std::realloc(p->slots, (p->slot_count + 1) * sizeof(Connection*)));
            if (!grown) {
                // No room to hold it now; it waits at the head of the queue for a later pass.
                queue_push_front(p->incoming, c);
                return;
            }
            p->slots = grown;
            p->slots[p->slot_count++] = c;
        } else {
            for (uint32_t i = 0; i < p->slot_count; ++i) {
                if (!p->slots[i]) {
                    p->slots[i] = c;
                    break;
                }
            }
        }
        p->active.store(active);
    }
}

// One pass over the served connections at stage 2.
void serve_pass(Poller* p)
{
    NetSocketSet set;
    net_set_zero(&set);
    // Connections with unread bytes in their read buffer are readable without the socket's say.
    bool buffered[POLLER_MAX_CONNECTIONS] = {};

    // Read pass.
    int64_t now = int64_t(time(nullptr));
    bool waiting_read = false;
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        Connection* c = p->slots[i];
        if (!c)
            continue;
        ClientExt* ext = client_of(c);
        if (!ext)
            continue;
        if (ext->skip != 0)
            --ext->skip;
        if (ext->skip != 0 || ext->wait_mode != POLLER_WAIT_READABLE)
            continue;
        if (now >= ext->deadline) {
            finish(p, i);
            continue;
        }
        if (connection_has_buffered(c))
            buffered[i] = true;
        else if (c->socket) {
            net_set_add(c->socket->handle, &set);
            waiting_read = true;
        }
    }
    if (waiting_read) {
        timeval limit{0, READ_WAIT_US};
        p->api->select(0, &set, nullptr, nullptr, &limit);
    }
    // A buffered connection goes on to the write test as if its socket had been readable.
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if (buffered[i] && p->slots[i] && p->slots[i]->socket)
            net_set_add(p->slots[i]->socket->handle, &set);

    // Write pass.
    now = int64_t(time(nullptr));
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        Connection* c = p->slots[i];
        if (!c)
            continue;
        ClientExt* ext = client_of(c);
        if (!ext || ext->skip != 0 || ext->wait_mode != POLLER_WAIT_WRITABLE)
            continue;
        if (now >= ext->deadline) {
            finish(p, i);
            continue;
        }
        if (c->socket)
            net_set_add(c->socket->handle, &set);
    }
    // Made in every pass; with an empty set it returns at once.
    timeval limit{0, WRITE_WAIT_US};
    p->api->select(0, nullptr, &set, nullptr, &limit);

    // Call pass.
    bool served = false;
    bool woken = p->wake.load() != 0;
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        Connection* c = p->slots[i];
        if (!c)
            continue;
        ClientExt* ext = client_of(c);
        if (!ext || ext->skip != 0)
            continue;
        if (ext->wait_mode != POLLER_WAIT_EVERY_PASS) {
            bool due = is_waiting_mode(ext) && c->socket && net_set_contains(c->socket->handle, &set);
            if (!due && !(woken && ext->wait_mode == POLLER_WAIT_READABLE && c->socket))
                continue;
            served = served || due;
        }
        if (p->handler(c) == 0)
            finish(p, i);
    }
    clock_sleep_ms(served ? 0 : IDLE_PASS_MS);
}

void poller_thread(void* argument)
{
    auto* p = static_cast<Poller*>(argument);
    Thread* self;
    while (!(self = p->thread.load()))
        clock_sleep_ms(p->idle_sleep_ms);

    while (self->reached.load() != THREAD_STAGE_LEAVE) {
        int32_t stage = self->requested.load();
        // Stage 5 is reported only by thread_exit; a request past 4 still means leave.
        if (stage > THREAD_STAGE_LEAVE)
            stage = THREAD_STAGE_LEAVE;
        self->reached.store(stage);
        if (stage != THREAD_STAGE_RUN) {
            if (stage != THREAD_STAGE_LEAVE)
                clock_sleep_ms(p->idle_sleep_ms);
            continue;
        }
        intake(p);
        if (p->active.load() == 0) {
            clock_sleep_ms(IDLE_PASS_MS);
            continue;
        }
        serve_pass(p);
    }

    // Hand everything over: the incoming queue first, then the slots.
    while (auto* c = static_cast<Connection*>(queue_pop(p->incoming)))
        queue_push(p->finished, c);
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if (p->slots[i])
            finish(p, i);
    std::free(p->slots);
    p->slots = nullptr;
    p->slot_count = 0;

    while (self->requested.load() != THREAD_STAGE_EXIT)
        clock_sleep_ms(0);
    thread_exit(self);
}

void wait_reached(Thread* t, int32_t stage, uint32_t sleep_ms)
{
    while (t->reached.load() != stage)
        clock_sleep_ms(sleep_ms);
}

} // namespace

Poller* poller_start_with(Connection* listener, ConnectionHandler handler, uint32_t idle_sleep_ms)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(listener, CONNECTION_EXT_LISTENER));
    if (!ext || !handler)
        return nullptr;
    Poller* p = new (std::nothrow) Poller{};
    if (!p)
        return nullptr;
    p->handler = handler;
    p->api = listener->api;
    p->finished = ext->finished;
    p->idle_sleep_ms = idle_sleep_ms;
    p->incoming = queue_new();
    if (!p->incoming) {
        delete p;
        return nullptr;
    }
    Thread* t = thread_create(poller_thread, p, 0);
    if (!t) {
        queue_free(p->incoming);
        delete p;
        return nullptr;
    }
    p->thread.store(t);
    wait_reached(t, THREAD_STAGE_STARTED, idle_sleep_ms);
    t->requested.store(THREAD_STAGE_RUN);
    wait_reached(t, THREAD_STAGE_RUN, idle_sleep_ms);
    return p;
}

Poller* poller_start(Connection* listener, ConnectionHandler handler)
{
    return poller_start_with(listener, handler, 50);
}

int poller_add(Poller* p, Connection* c)
{
    if (!p || !c)
        return 0;
    return queue_push(p->incoming, c);
}

void poller_wake(Poller* p)
{
    if (p)
        p->wake.store(1);
}

void poller_free(Poller* p)
{
    if (!p)
        return;
    // While stopping, the thread hands all its connections to the finished queue. A thread that
    // could not be ended may still touch the poller, its queue and its connections, so all of
    // them stay alive.
    if (!thread_destroy(p->thread.load(), STOP_SECONDS))
        return;
    queue_free(p->incoming);
    delete p;
}
