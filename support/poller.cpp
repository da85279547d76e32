#include "support/poller.h"

#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <new>

namespace {

constexpr uint32_t STOP_SECONDS = 30;
constexpr long READ_WAIT_US = 50000;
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
        if (ClientExt* ext = client_of(c))
            ext->deadline += int64_t(time(nullptr)); // the seconds left, from now on
        uint32_t active = p->active.load() + 1;
        if (active > p->slot_count) {
            auto** grown = static_cast<Connection**>(
                std::realloc(p->slots, (p->slot_count + 1) * sizeof(Connection*)));
            if (!grown) {
                // No room to hold it now; it waits at the head of the queue for a later pass.
                if (ClientExt* ext = client_of(c))
                    ext->deadline -= int64_t(time(nullptr));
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

// Sleeps, cut short when poller_add hands over a connection.
void poller_sleep(Poller* p, uint32_t ms)
{
    net_wake_sleep(p->waker, ms);
}

// One pass over the served connections at stage 2.
void serve_pass(Poller* p)
{
    NetSocketSet readable, writable;
    net_set_zero(&readable);
    net_set_zero(&writable);
    // Connections with unread bytes in their read buffer are readable without the socket's say.
    bool buffered[POLLER_MAX_CONNECTIONS] = {};
    bool any_buffered = false;

    // Due connections: the readers' sockets go into the read set, the writers' into the write set.
    int64_t now = int64_t(time(nullptr));
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        Connection* c = p->slots[i];
        if (!c)
            continue;
        ClientExt* ext = client_of(c);
        if (!ext)
            continue;
        if (ext->skip != 0)
            --ext->skip;
        if (ext->skip != 0 || !is_waiting_mode(ext))
            continue;
        if (now >= ext->deadline) {
            finish(p, i);
            continue;
        }
        if (ext->wait_mode == POLLER_WAIT_READABLE && connection_has_buffered(c)) {
            buffered[i] = true;
            any_buffered = true;
        } else if (c->socket) {
            net_set_add(c->socket->handle,
                        ext->wait_mode == POLLER_WAIT_READABLE ? &readable : &writable);
        }
    }

    // One wait over both sets: it ends as soon as any socket is ready (at once when buffered
    // bytes wait, or a new connection is handed over), after 50 ms when none is. With both sets
    // empty it returns at once.
    timeval limit{0, any_buffered ? 0 : READ_WAIT_US};
    net_wake_arm(p->waker);
    p->api->select(0, &readable, &writable, nullptr, &limit);
    net_wake_arm(nullptr);

    // A reader is called only when its socket is also writable in this pass: a look without
    // waiting, over the readable sockets and the buffered connections.
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if (buffered[i] && p->slots[i] && p->slots[i]->socket)
            net_set_add(p->slots[i]->socket->handle, &readable);
    if (readable.count != 0) {
        timeval none{0, 0};
        p->api->select(0, nullptr, &readable, nullptr, &none);
    }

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
            bool due = false;
            if (is_waiting_mode(ext) && c->socket) {
                const NetSocketSet* ready =
                    ext->wait_mode == POLLER_WAIT_READABLE ? &readable : &writable;
                due = net_set_contains(c->socket->handle, ready) != 0;
            }
            if (!due && !(woken && ext->wait_mode == POLLER_WAIT_READABLE && c->socket))
                continue;
            served = served || due;
        }
        if (p->handler(c) == 0)
            finish(p, i);
    }
    poller_sleep(p, served ? 0 : IDLE_PASS_MS);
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
        // Cleared before the intake: a connection handed over after this point ends the next
        // wait or sleep, one handed over before it is taken in now.
        net_wake_clear(p->waker);
        intake(p);
        if (p->active.load() == 0) {
            poller_sleep(p, IDLE_PASS_MS);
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
    // Without a wake (no descriptor left) the poller still works; new connections then wait for
    // the end of its current wait and sleep.
    p->waker = net_wake_new();
    Thread* t = thread_create(poller_thread, p, 0);
    if (!t) {
        net_wake_free(p->waker);
        queue_free(p->incoming);
        delete p;
        return nullptr;
    }
    p->thread.store(t);
    bool running =
        thread_wait_reached(t, THREAD_STAGE_STARTED, THREAD_STAGE_WAIT_MS, idle_sleep_ms);
    if (running) {
        t->requested.store(THREAD_STAGE_RUN);
        running = thread_wait_reached(t, THREAD_STAGE_RUN, THREAD_STAGE_WAIT_MS, idle_sleep_ms);
    }
    if (!running) {
        // A thread that does not follow its stages is stopped; one that cannot be ended may
        // still touch the poller, which then stays alive.
        if (thread_destroy(t, STOP_SECONDS)) {
            queue_free(p->incoming);
            delete p;
        }
        return nullptr;
    }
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
    // While it waits on the incoming queue the deadline is held as the seconds left, and intake
    // counts them from the moment it takes the connection in: a client queued behind full slots
    // keeps its whole time-out for being served.
    ClientExt* ext = client_of(c);
    int64_t now = int64_t(time(nullptr));
    if (ext)
        ext->deadline -= now;
    if (!queue_push(p->incoming, c)) {
        if (ext)
            ext->deadline += now;
        return 0;
    }
    net_wake_signal(p->waker);
    return 1;
}

void poller_wake(Poller* p)
{
    if (!p)
        return;
    p->wake.store(1);
    net_wake_signal(p->waker);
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
    net_wake_free(p->waker);
    delete p;
}
