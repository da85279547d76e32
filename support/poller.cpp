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
    // Out of the waits before whoever takes it from the finished queue closes its socket.
    net_poll_watch(p->waits, slot, NET_INVALID_SOCKET, 0);
    queue_push(p->finished, p->slots[slot]);
    p->slots[slot] = nullptr;
    p->active.fetch_sub(1);
    p->held.fetch_sub(1);
}

// Takes connections from the incoming queue while fewer than 64 are served.
void intake(Poller* p)
{
    // The count is a hint read without the lock: a connection queued just after the look has
    // signalled the wake, which ends this pass's wait, and is taken in the next pass.
    while (p->incoming->count.load() != 0 && p->active.load() < POLLER_MAX_CONNECTIONS) {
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

// What a slot waits for in a pass (want): its socket readable or writable, or nothing because
// unread bytes are buffered already.
constexpr uint8_t WANT_READ = NET_POLL_READ;
constexpr uint8_t WANT_WRITE = NET_POLL_WRITE;
constexpr uint8_t WANT_BUFFERED = 4;

// The start of a pass: passes to skip are counted down, due connections past their deadline are
// finished, and every slot notes what it waits for. True when buffered bytes wait, so the pass
// must not wait for the sockets.
bool mark_due(Poller* p, int64_t now)
{
    bool any_buffered = false;
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        p->want[i] = 0;
        p->ready[i] = 0;
        Connection* c = p->slots[i];
        if (!c)
            continue;
        ClientExt* ext = client_of(c);
        uint8_t want = 0;
        if (ext) {
            if (ext->skip != 0)
                --ext->skip;
            if (ext->skip == 0 && is_waiting_mode(ext)) {
                if (now >= ext->deadline) {
                    finish(p, i);
                    continue;
                }
                if (ext->wait_mode == POLLER_WAIT_READABLE && connection_has_buffered(c))
                    want = WANT_BUFFERED;
                else if (c->socket)
                    want = ext->wait_mode == POLLER_WAIT_READABLE ? WANT_READ : WANT_WRITE;
            }
        }
        p->want[i] = want;
        any_buffered = any_buffered || want == WANT_BUFFERED;
        net_poll_watch(p->waits, i, c->socket ? c->socket->handle : NET_INVALID_SOCKET,
                       want & (WANT_READ | WANT_WRITE));
    }
    return any_buffered;
}

// The wait and the look over kept sets. A reader found readable (or holding buffered bytes)
// goes into the look; a writer found writable is ready.
void wait_kept(Poller* p, const timeval* limit)
{
    net_wake_arm(p->waker);
    p->api->poll(p->waits, limit);
    net_wake_arm(nullptr);
    uint32_t looked[POLLER_MAX_CONNECTIONS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        uint8_t want = p->want[i];
        if (!want)
            continue;
        uint32_t found = want == WANT_BUFFERED ? 0 : net_poll_ready(p->waits, i);
        if (want == WANT_WRITE) {
            p->ready[i] = (found & NET_POLL_WRITE) ? 1 : 0;
        } else if (want == WANT_BUFFERED || (found & NET_POLL_READ)) {
            Connection* c = p->slots[i];
            if (c && c->socket) {
                net_poll_watch(p->looks, n, c->socket->handle, NET_POLL_WRITE);
                looked[n++] = i;
            }
        }
    }
    // Entries of the last look that this one does not use wait for nothing again.
    for (uint32_t j = n; j < p->look_count; ++j)
        net_poll_watch(p->looks, j, NET_INVALID_SOCKET, 0);
    p->look_count = n;
    if (n == 0)
        return;
    timeval none{0, 0};
    p->api->poll(p->looks, &none);
    for (uint32_t j = 0; j < n; ++j)
        if (net_poll_ready(p->looks, j) & NET_POLL_WRITE)
            p->ready[looked[j]] = 1;
}

// The same through the table's select, for tables without kept sets: the sets are built for
// this pass, the readers' sockets into the read set and the writers' into the write set.
void wait_select(Poller* p, const timeval* limit)
{
    NetSocketSet readable, writable;
    net_set_zero(&readable);
    net_set_zero(&writable);
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if (p->want[i] == WANT_READ || p->want[i] == WANT_WRITE)
            net_set_add(p->slots[i]->socket->handle,
                        p->want[i] == WANT_READ ? &readable : &writable);
    net_wake_arm(p->waker);
    p->api->select(0, &readable, &writable, nullptr, limit);
    net_wake_arm(nullptr);

    for (uint32_t i = 0; i < p->slot_count; ++i) {
        if (p->want[i] == WANT_WRITE)
            p->ready[i] = uint8_t(net_set_contains(p->slots[i]->socket->handle, &writable));
        else if (p->want[i] == WANT_BUFFERED && p->slots[i]->socket)
            net_set_add(p->slots[i]->socket->handle, &readable);
    }
    if (readable.count == 0)
        return;
    timeval none{0, 0};
    p->api->select(0, nullptr, &readable, nullptr, &none);
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if ((p->want[i] == WANT_READ || p->want[i] == WANT_BUFFERED) && p->slots[i]->socket)
            p->ready[i] = uint8_t(net_set_contains(p->slots[i]->socket->handle, &readable));
}

// One pass over the served connections at stage 2.
void serve_pass(Poller* p)
{
    bool any_buffered = mark_due(p, int64_t(time(nullptr)));

    // One wait over every due socket: it ends as soon as any is ready (at once when buffered
    // bytes wait, or a new connection is handed over), after 50 ms when none is; with nothing
    // to wait for it returns at once. A reader is called only when its socket is also writable
    // in this pass: a look without waiting, over the readable sockets and the buffered
    // connections.
    timeval limit{0, any_buffered ? 0 : READ_WAIT_US};
    if (p->waits)
        wait_kept(p, &limit);
    else
        wait_select(p, &limit);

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
            bool due = p->ready[i] != 0;
            if (!due && !(woken && ext->wait_mode == POLLER_WAIT_READABLE && c->socket))
                continue;
            served = served || due;
        }
        if (p->handler(c) == 0)
            finish(p, i);
    }
    // A pass that served a waiting connection goes straight on to the next, whose wait gives
    // the processor up when nothing is ready; one that did not sleeps.
    if (!served)
        poller_sleep(p, IDLE_PASS_MS);
}

void poller_thread(void* argument)
{
    auto* p = static_cast<Poller*>(argument);
    Thread* self;
    // poller_start stores the field right after the thread has been created.
    while (!(self = p->thread.load()))
        clock_yield();

    while (self->reached.load() != THREAD_STAGE_LEAVE) {
        // Cleared before the stage is read and before the intake: a stage request or a
        // connection handed over after this point ends the next wait or sleep, one made before
        // it is seen now.
        net_wake_clear(p->waker);
        int32_t stage = self->requested.load();
        // Stage 5 is reported only by thread_exit; a request past 4 still means leave.
        if (stage > THREAD_STAGE_LEAVE)
            stage = THREAD_STAGE_LEAVE;
        self->reached.store(stage);
        if (stage != THREAD_STAGE_RUN) {
            if (stage != THREAD_STAGE_LEAVE)
                poller_sleep(p, p->idle_sleep_ms);
            continue;
        }
        intake(p);
        if (p->active.load() == 0) {
            poller_sleep(p, IDLE_PASS_MS);
            continue;
        }
        serve_pass(p);
    }

    // Hand everything over: the incoming queue first, then the slots.
    while (auto* c = static_cast<Connection*>(queue_pop(p->incoming))) {
        queue_push(p->finished, c);
        p->held.fetch_sub(1);
    }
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

// Frees the record and what it owns, once no thread runs on it.
void poller_release(Poller* p)
{
    queue_free(p->incoming);
    net_wake_free(p->waker);
    net_poll_free(p->waits);
    net_poll_free(p->looks);
    delete p;
}

// Waits until the new thread reports the stage. A server starts a poller while clients wait for
// it, and a thread follows within microseconds as a rule: the first looks are made at once
// (giving up the time slice only), later ones every millisecond, up to THREAD_STAGE_WAIT_MS.
bool poller_wait_stage(const Thread* t, int32_t stage)
{
    constexpr uint32_t EAGER_MS = 2;
    return thread_wait_reached(t, stage, EAGER_MS, 0) ||
           thread_wait_reached(t, stage, THREAD_STAGE_WAIT_MS, 1);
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
    // Without kept sets (a table without them, or no memory) the poller waits by select.
    if (p->api && p->api->poll) {
        // The waits change rarely (a connection's mode) and are mostly idle sockets: a kept
        // set, whose wait costs only what is ready. The look changes every pass: scanned.
        p->waits = net_poll_new(POLLER_MAX_CONNECTIONS, NET_POLL_KEPT);
        p->looks = net_poll_new(POLLER_MAX_CONNECTIONS, NET_POLL_SCAN);
        if (!p->waits || !p->looks) {
            net_poll_free(p->waits);
            net_poll_free(p->looks);
            p->waits = p->looks = nullptr;
        }
    }
    Thread* t = thread_create(poller_thread, p, 0);
    if (!t) {
        poller_release(p);
        return nullptr;
    }
    p->thread.store(t);
    bool running = poller_wait_stage(t, THREAD_STAGE_STARTED);
    if (running) {
        t->requested.store(THREAD_STAGE_RUN);
        net_wake_signal(p->waker); // ends the thread's idle sleep at stage 1
        running = poller_wait_stage(t, THREAD_STAGE_RUN);
    }
    if (!running) {
        // A thread that does not follow its stages is stopped; one that cannot be ended may
        // still touch the poller, which then stays alive.
        if (thread_destroy(t, STOP_SECONDS))
            poller_release(p);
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
    p->held.fetch_add(1);
    if (!queue_push(p->incoming, c)) {
        p->held.fetch_sub(1);
        if (ext)
            ext->deadline += now;
        return 0;
    }
    net_wake_signal(p->waker);
    return 1;
}

uint32_t poller_load(const Poller* p)
{
    return p ? p->held.load() : 0;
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
    poller_release(p);
}
