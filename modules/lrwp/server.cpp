/*
 * Accepts worker connections on one server thread and hands each to a poller, whose thread then
 * drives it through a state machine, one step per handler call. Workers that register the same key
 * share an application record, and its pending queue is where the handler picks up exchanges.
 * Within an exchange the two sides talk solely through its two queues, and the worker side frees
 * it after popping the controller's end message. When a handler step returns 0 the connection is
 * finished; the server thread later collects it, reports an unfinished exchange as gone and undoes
 * the registration. Starting and stopping are handshakes over the thread's requested and reached
 * stages.
 */
#include "modules/lrwp/lrwp.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// A further poller is started once even the least loaded one has more than this many connections:
// at 32 the next connection still joins it, at 33 a new poller is tried.
constexpr uint32_t POLLER_SPREAD = 32;
// 50 ms. This bounds how long one pass of the server thread waits for a connection, and so how
// long finished connections, parked exchanges and a stage change go unnoticed.
constexpr long ACCEPT_WAIT_US = 50000;
// How long the stop waits for the controller's end messages of parked exchanges. The controller
// ends every exchange before it stops the server, so this is only a guard.
constexpr uint64_t PARKED_LIMIT_MS = 30000;

void print(LrwpServer* server, const char* text)
{
    if (server->write)
        server->write(server->write_context, text, std::strlen(text));
}

MemFile* new_stream()
{
    return mem_open(nullptr, "r+b", 0);
}

// Whole seconds, the unit of the deadlines set below; the stop limit is counted separately in
// milliseconds.
int64_t now()
{
    return int64_t(time(nullptr));
}

// The map's release function for an application. It frees the record but not its pending queue, so
// whoever removes an entry must take that queue out first, as lrwp_connection_free does.
void free_application(void* value)
{
    std::free(value);
}

// Pops a message; the caller frees it.
LrwpMessage* pop(Queue* q)
{
    return static_cast<LrwpMessage*>(queue_pop(q));
}

// The worker side gives the exchange up: it is freed at once when the controller's end message
// is already there, else parked until it comes.
void give_up(LrwpServer* server, LrwpExchange* exchange)
{
    // The request message has been popped by now, so whatever is still on this queue is the
    // controller's end.
    if (LrwpMessage* m = pop(exchange->request)) {
        std::free(m);
        lrwp_exchange_free(exchange);
        return;
    }
    server->parked.push_back(exchange);
}

// Frees the parked exchanges whose end message has come.
void release_parked(LrwpServer* server)
{
    // Compacts the list in place: kept never runs ahead of the entry being read, so nothing unread
    // is overwritten. With A, B, C parked and B ended, A stays, C moves to index 1 and the list
    // shrinks to 2.
    size_t kept = 0;
    for (LrwpExchange* e : server->parked) {
        if (LrwpMessage* m = pop(e->request)) {
            std::free(m);
            lrwp_exchange_free(e);
        } else {
            server->parked[kept++] = e;
        }
    }
    server->parked.resize(kept);
}

// Releases the connections that the pollers are done with. The state goes before its connection,
// because the pointer to it is read from the connection's extension.
void collect(LrwpServer* server)
{
    while (Connection* c = listener_take_finished(server->listener)) {
        auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
        if (ext)
            lrwp_connection_free(static_cast<LrwpConnectionState*>(ext->handler_record));
        connection_close_socket(c);
        connection_free(c);
    }
}

// Picks the poller with the fewest active connections, the earliest one on a tie. If a new poller
// is wanted but cannot be started, the least loaded one is used even above the spread, so the
// result is null only when there is no poller at all.
Poller* choose_poller(LrwpServer* server)
{
    Poller* chosen = nullptr;
    for (Poller* p : server->pollers) {
        if (!chosen || p->active.load() < chosen->active.load())
            chosen = p;
    }
    if (!chosen || (chosen->active.load() > POLLER_SPREAD && server->pollers.size() < LRWP_MAX_POLLERS)) {
        Poller* fresh = poller_start_with(server->listener, lrwp_connection_handler, 0);
        if (fresh) {
            server->pollers.push_back(fresh);
            return fresh;
        }
    }
    return chosen;
}

void accept_one(LrwpServer* server)
{
    Connection* c = listener_accept(nullptr, server->listener, ACCEPT_WAIT_US);
    if (!c)
        return;
    Poller* p = choose_poller(server);
    auto* state = static_cast<LrwpConnectionState*>(std::calloc(1, sizeof(LrwpConnectionState)));
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    if (state)
        state->buffer = new_stream();
    // Without a poller, a state or an extension the connection cannot be served: it is closed.
    if (!p || !state || !state->buffer || !ext) {
        if (state)
            mem_free(state->buffer);
        std::free(state);
        connection_close_socket(c);
        connection_free(c);
        return;
    }
    // This only reports the overload; the connection is still offered to the poller below, and
    // poller_add decides.
    if (p->active.load() >= POLLER_MAX_CONNECTIONS && server->pollers.size() >= LRWP_MAX_POLLERS)
        print(server, "Alert!  LRWP Server is overloaded!\n");
    state->server = server;
    ext->wait_mode = POLLER_WAIT_READABLE;
    // State_registration does not extend this deadline, so the whole registration shares these 30
    // seconds, however many pieces it arrives in.
    ext->deadline = now() + 30;
    ext->skip = 0;
    ext->handler_record = state;
    ext->handler_state = uint32_t(LrwpState::Registration);
    // The state and extension must be complete before this call, since the poller's thread may run
    // the handler on the connection right away. When the call fails the connection still belongs
    // to this thread, which releases it here.
    if (!poller_add(p, c)) {
        lrwp_connection_free(state);
        connection_close_socket(c);
        connection_free(c);
    }
}

// ---- Handler steps ----

// Moves the delivered bytes of the read buffer into the state's buffer.
bool append_delivered(Connection* c, LrwpConnectionState* s, uint32_t n)
{
    return mem_write(c->buffer, 1, n, s->buffer) == n;
}

// The handler side's end of an exchange whose end message it has popped.
void end_exchange(LrwpConnectionState* s)
{
    lrwp_exchange_free(s->exchange);
    s->exchange = nullptr;
}

// Pushes a piece of output of at most `remaining` bytes. The piece is freed when it cannot be
// pushed. Returns false when the piece held more than remained (the worker overran its length).
bool push_piece(LrwpConnectionState* s, MemFile* piece)
{
    // With 10 bytes remaining and a piece of 14, the piece is cut to 10, remaining becomes 0 and
    // the result is false. The size must be cut before the subtraction, or the unsigned remaining
    // would wrap around.
    bool overrun = piece->size > s->remaining;
    if (overrun)
        piece->size = s->remaining;
    s->remaining -= piece->size;
    if (!lrwp_push(s->exchange->reply, LRWP_REPLY_DATA, piece))
        mem_free(piece);
    return !overrun;
}

// Collects bytes until the registration parses, then joins or creates the application and answers
// OK. Returning 0 at any point ends the connection, and lrwp_connection_free undoes as much as was
// done.
int state_registration(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0 || !append_delivered(c, s, n))
        return 0;
    LrwpRegistration r{};
    LrwpParse parsed = lrwp_registration_parse(s->buffer->buffer, s->buffer->size, &r);
    if (parsed == LrwpParse::Refused)
        return 0;
    if (parsed == LrwpParse::Incomplete)
        return 1;
    const char* bytes = reinterpret_cast<const char*>(s->buffer->buffer);
    std::string key = lrwp_application_key(std::string_view(bytes + r.host_start, r.host_length),
                                           std::string_view(bytes + r.name_start, r.name_length));
    s->key = mem_copy_text(key.data(), key.size());
    if (!s->key)
        return 0;
    LrwpServer* server = s->server;
    // Lookup, count and creation share one lock hold. Otherwise two workers registering the same
    // key at once could each create an application, or the last worker could remove the record
    // between the lookup and the increment.
    mutex_lock(server->applications_lock);
    LrwpApplication* app = lrwp_application_find(server, s->key);
    if (app) {
        app->workers++;
    } else {
        app = static_cast<LrwpApplication*>(std::calloc(1, sizeof(LrwpApplication)));
        if (app)
            app->pending = queue_new();
        if (app && app->pending) {
            app->workers = 1;
            map_set(server->applications, s->key, app);
        } else if (app) {
            std::free(app);
            app = nullptr;
        }
    }
    // Set only when this connection has been counted in workers; lrwp_connection_free takes a
    // non-null application as the sign that a count must be given back.
    s->application = app;
    mutex_unlock(server->applications_lock);
    if (!app)
        return 0;
    // Anything after the message is dropped.
    mem_free(s->buffer);
    // The buffer stays null while the worker is idle, which lets state_idle store a new frame in
    // it without freeing anything.
    s->buffer = nullptr;
    if (!socket_printf(c->api, c->socket->handle, "OK%c", 0xFF))
        return 0;
    // An idle worker's socket is normally writable, so waiting for that brings the handler back
    // again and again to look at the pending queue.
    ext->wait_mode = POLLER_WAIT_WRITABLE;
    ext->deadline = now() + 10;
    ext->handler_state = uint32_t(LrwpState::Idle);
    return 1;
}

int state_idle(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    // Between requests a worker sends nothing: input or a close ends the connection.
    if (connection_wait_readable(c, 0, 1000))
        return 0;
    // Renewed on each visit, so a worker does not time out merely because no request comes.
    ext->deadline = now() + 30;
    auto* exchange = static_cast<LrwpExchange*>(queue_pop(s->application->pending));
    if (!exchange) {
        ext->skip = 2;
        return 1;
    }
    // Recorded before the request is examined, so that end_exchange and, if the connection ends,
    // lrwp_connection_free can find the exchange.
    s->exchange = exchange;
    LrwpMessage* m = pop(exchange->request);
    LrwpRequest* request = m && m->kind == LRWP_REQUEST_NEW ? static_cast<LrwpRequest*>(m->payload) : nullptr;
    if (m && !request) {
        // The controller's end came before the request: nothing is left to do for it.
        std::free(m);
        end_exchange(s);
        return 1;
    }
    std::free(m);
    // The frame is a stream of its own, so the request with its two streams can be freed before a
    // byte is sent.
    MemFile* frame = request ? lrwp_frame_build(request->environment, request->body) : nullptr;
    lrwp_request_free(request);
    if (!frame) {
        // A request that cannot be framed ends as if the worker were gone; the exchange stays
        // here until the controller's end.
        lrwp_push(exchange->reply, LRWP_REPLY_GONE, nullptr);
        ext->handler_state = uint32_t(LrwpState::ReplyComplete);
        return 1;
    }
    s->buffer = frame;
    s->sent = 0;
    // Pushed when the frame is ready, before its first byte goes out. If sending then fails, the
    // controller gets a gone message after this one.
    lrwp_push(exchange->reply, LRWP_REPLY_TAKEN, nullptr);
    ext->handler_state = uint32_t(LrwpState::RequestSent);
    return 1;
}

int state_request_sent(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    // Sends as much as the socket takes and remembers the offset. For a frame of 5000 bytes of
    // which 3000 are taken, sent becomes 3000 and the next call continues from there. The deadline
    // set by state_idle is not extended between partial sends.
    if (s->sent < s->buffer->size) {
        int64_t n = socket_send_some(s->buffer->buffer + s->sent, s->buffer->size - s->sent,
                                     c->socket->handle, c->api);
        if (n < 0)
            return 0;
        s->sent += uint32_t(n);
        if (s->sent < s->buffer->size)
            return 1; // the rest when the socket is writable again
    }
    mem_free(s->buffer);
    s->buffer = new_stream();
    if (!s->buffer)
        return 0;
    ext->wait_mode = POLLER_WAIT_READABLE;
    // The worker has ten minutes to produce the complete length field; after that, each delivery
    // of output renews a deadline of 30 seconds.
    ext->deadline = now() + 600;
    ext->handler_state = uint32_t(LrwpState::ReplyLength);
    return 1;
}

// After the last announced byte: end of data; bytes beyond it end the connection.
int reply_done(ClientExt* ext, LrwpConnectionState* s, bool within)
{
    // The end is pushed even after an overrun, because the controller has been given the announced
    // number of bytes by then. The exchange stays with the connection, so if that closes before
    // the controller's end is popped, a gone message follows this one.
    lrwp_push(s->exchange->reply, LRWP_REPLY_END, nullptr);
    if (!within)
        return 0;
    ext->wait_mode = POLLER_WAIT_WRITABLE;
    ext->deadline = now() + 10;
    ext->handler_state = uint32_t(LrwpState::ReplyComplete);
    return 1;
}

int state_reply_length(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0 || !append_delivered(c, s, n))
        return 0;
    // The length field may arrive in pieces; they gather in the state's buffer until all nine
    // bytes are there.
    if (s->buffer->size < 9)
        return 1;
    uint32_t length = 0;
    if (!lrwp_length_parse(s->buffer->buffer, &length))
        return 0;
    MemFile* piece = s->buffer;
    s->buffer = nullptr;
    // Output that came along with the length field is moved to the front and becomes the first
    // piece. If "000000012" arrives with 5 more bytes, the piece holds those 5 and remaining drops
    // from 12 to 7. With nothing behind the field, an empty piece is pushed.
    std::memmove(piece->buffer, piece->buffer + 9, piece->size - 9);
    piece->size -= 9;
    piece->position = 0;
    s->remaining = length;
    bool within = push_piece(s, piece);
    if (s->remaining == 0)
        return reply_done(ext, s, within);
    ext->deadline = now() + 30;
    ext->handler_state = uint32_t(LrwpState::ReplyData);
    return 1;
}

int state_reply_data(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0)
        return 0;
    // The read buffer itself becomes the piece; the next fill makes a new one.
    MemFile* piece = mem_open(c->buffer, "r+b", n);
    if (!piece)
        return 0;
    c->buffer = nullptr;
    c->capacity = c->count = c->mark = 0;
    bool within = push_piece(s, piece);
    if (s->remaining == 0)
        return reply_done(ext, s, within);
    ext->deadline = now() + 30;
    // The request was popped in state_idle, so a message here can only be the controller's end. It
    // is looked for only while output is still due; after the last byte state_reply_complete pops
    // it.
    if (LrwpMessage* m = pop(s->exchange->request)) {
        // The controller ended the transaction first: the rest of this reply is dropped before
        // another request is taken, so no byte of it reaches another client.
        std::free(m);
        end_exchange(s);
        ext->handler_state = uint32_t(LrwpState::Discard);
    }
    return 1;
}

// Holds the worker back until the controller has ended the exchange, and only then frees it and
// lets the worker take another request. The deadline is renewed on each visit, so a slow
// controller does not cost the worker its connection.
int state_reply_complete(ClientExt* ext, LrwpConnectionState* s)
{
    ext->deadline = now() + 10;
    LrwpMessage* m = pop(s->exchange->request);
    if (!m) {
        ext->skip = 2;
        return 1;
    }
    std::free(m);
    end_exchange(s);
    ext->handler_state = uint32_t(LrwpState::Idle);
    return 1;
}

// Counts off the rest of an abandoned reply without pushing it, as the exchange is already freed.
// With 100 bytes remaining, deliveries of 60 and 40 bring it to 0 and the worker is idle again; a
// delivery larger than the remainder ends the connection.
int state_discard(Connection* c, ClientExt* ext, LrwpConnectionState* s)
{
    uint32_t n = connection_fill_buffer(c);
    if (n == 0 || n > s->remaining)
        return 0;
    s->remaining -= n;
    ext->deadline = now() + 30;
    if (s->remaining == 0) {
        ext->wait_mode = POLLER_WAIT_WRITABLE;
        ext->deadline = now() + 10;
        ext->handler_state = uint32_t(LrwpState::Idle);
    }
    return 1;
}

} // namespace

LrwpApplication* lrwp_application_find(LrwpServer* server, const std::string& key)
{
    MapEntry* e = map_get(server->applications, key.c_str());
    return e ? static_cast<LrwpApplication*>(e->value) : nullptr;
}

// Runs the step for the connection's current state: 1 keeps the connection, 0 ends it. A missing
// record or socket, or an unknown state value, also ends it.
int lrwp_connection_handler(Connection* c)
{
    auto* ext = static_cast<ClientExt*>(connection_get_ext(c, CONNECTION_EXT_CLIENT));
    if (!ext || !ext->handler_record || !c->socket)
        return 0;
    auto* s = static_cast<LrwpConnectionState*>(ext->handler_record);
    switch (LrwpState(ext->handler_state)) {
    case LrwpState::Registration:
        return state_registration(c, ext, s);
    case LrwpState::Idle:
        return state_idle(c, ext, s);
    case LrwpState::RequestSent:
        return state_request_sent(c, ext, s);
    case LrwpState::ReplyLength:
        return state_reply_length(c, ext, s);
    case LrwpState::ReplyData:
        return state_reply_data(c, ext, s);
    case LrwpState::ReplyComplete:
        return state_reply_complete(ext, s);
    case LrwpState::Discard:
        return state_discard(c, ext, s);
    }
    return 0;
}

void lrwp_connection_free(LrwpConnectionState* s)
{
    if (!s)
        return;
    LrwpServer* server = s->server;
    if (s->exchange) {
        // The message must be pushed first, since give_up may free the exchange together with its
        // reply queue.
        lrwp_push(s->exchange->reply, LRWP_REPLY_GONE, nullptr);
        give_up(server, s->exchange);
        s->exchange = nullptr;
    }
    if (s->application) {
        Queue* orphans = nullptr;
        mutex_lock(server->applications_lock);
        // Count and removal happen under one lock hold, so a request cannot be routed to a record
        // that is about to go. The pending queue is saved first because map_remove frees the
        // record. While other workers remain, orphans stays null and their queue is left alone.
        if (--s->application->workers == 0) {
            orphans = s->application->pending;
            map_remove(server->applications, s->key);
        }
        mutex_unlock(server->applications_lock);
        // Can run without the lock: the key has left the map, so routing no longer finds this
        // queue.
        while (auto* e = static_cast<LrwpExchange*>(queue_pop(orphans))) {
            LrwpMessage* m = pop(e->request);
            if (m && m->kind == LRWP_REQUEST_NEW) {
                lrwp_request_free(static_cast<LrwpRequest*>(m->payload));
                std::free(m);
            } else if (m) {
                // Already ended by the controller.
                std::free(m);
                lrwp_exchange_free(e);
                continue;
            }
            lrwp_push(e->reply, LRWP_REPLY_GONE, nullptr);
            // If the controller's end was queued right behind the request, the exchange is freed
            // here; otherwise it is parked.
            give_up(server, e);
        }
        queue_free(orphans);
    }
    mem_free(s->buffer);
    std::free(s->key);
    std::free(s);
}

void lrwp_server_thread(void* argument)
{
    auto* server = static_cast<LrwpServer*>(argument);
    print(server, "Starting LRWP server.\n");
    // The thread can start running before lrwp_server_start has stored its handle, and the stages
    // below are reached through that handle.
    while (!server->thread.load())
        ;
    Thread* t = server->thread.load();
    print(server, "LRWP Server fully initialized.  Ready to rumble!\n");
    // Echoes the requested stage into reached until the run stage is asked for; lrwp_server_start
    // waits for these echoes.
    while ((t->reached = t->requested.load()) != THREAD_STAGE_RUN)
        clock_sleep_ms(0);
    print(server, "LRWP Server running.\n");
    while (t->requested.load() != THREAD_STAGE_LEAVE) {
        t->reached = t->requested.load();
        if (t->reached.load() != THREAD_STAGE_RUN) {
            clock_sleep_ms(0);
            continue;
        }
        // Collecting comes first because it may park exchanges, which the next call can then
        // release in the same pass.
        collect(server);
        release_parked(server);
        accept_one(server);
    }
    print(server, "Stopping LRWP Server.\n");
    t->reached = t->requested.load();
    // The pollers go before the last collect, so that no handler is still working on a state when
    // it is freed.
    for (Poller* p : server->pollers)
        poller_free(p);
    server->pollers.clear();
    collect(server);
    const uint64_t limit = clock_ms() + PARKED_LIMIT_MS;
    release_parked(server);
    while (!server->parked.empty() && clock_ms() < limit) {
        clock_sleep_ms(50);
        release_parked(server);
    }
    // An exchange whose end never came may still be touched by its controller: it is left alive.
    server->parked.clear();
    print(server, "LRWP Server waiting for exit signal.\n");
    while (t->requested.load() != THREAD_STAGE_EXIT) {
        t->reached = t->requested.load();
        clock_sleep_ms(50);
    }
    print(server, "Exiting LRWP Server.\n");
    thread_exit(t);
}

LrwpServer* lrwp_server_start(uint32_t port, void (*write)(void*, const void*, size_t),
                              void* write_context, LrwpStart* why, uint32_t* bound_port)
{
    *why = LrwpStart::ListenFailed;
    auto* server = new (std::nothrow) LrwpServer{};
    if (!server)
        return nullptr;
    server->write = write;
    server->write_context = write_context;
    server->applications = map_new(free_application, nullptr, nullptr, 0);
    server->applications_lock = mutex_create();
    server->listener = connection_new();
    // The steps run in order and stop at the first that fails, so the cleanup below has to cope
    // with a partly built server.
    bool ok = server->applications && server->applications_lock && server->listener &&
              listener_init(server->listener) &&
              listener_set_address(server->listener, net_inet_addr("127.0.0.1"), port) &&
              listener_open(nullptr, server->listener);
    Thread* t = nullptr;
    if (ok) {
        *why = LrwpStart::ThreadFailed;
        t = thread_create(lrwp_server_thread, server, 0);
        ok = t != nullptr;
    }
    if (!ok) {
        // Only a listener that got as far as being open is closed; its connection object is freed
        // either way.
        if (server->listener && server->listener->open)
            listener_close(server->listener);
        connection_free(server->listener);
        map_free(server->applications);
        mutex_destroy(server->applications_lock);
        delete server;
        return nullptr;
    }
    if (bound_port) {
        *bound_port = port ? port : net_local_port(server->listener->socket->handle);
    }
    // Releases the new thread from its wait for the handle. The stages are then walked one at a
    // time: asking for the run stage before the started stage has been echoed could leave the
    // first loop waiting for a value that never shows up.
    server->thread = t;
    while (t->reached.load() != THREAD_STAGE_STARTED)
        clock_sleep_ms(0);
    t->requested = THREAD_STAGE_RUN;
    while (t->reached.load() != THREAD_STAGE_RUN)
        clock_sleep_ms(0);
    *why = LrwpStart::Running;
    return server;
}

void lrwp_server_stop(LrwpServer* server)
{
    if (!server)
        return;
    Thread* t = server->thread.load();
    t->requested = THREAD_STAGE_LEAVE;
    // Both waits also accept a thread that has already ended, which would no longer echo a stage.
    while (t->reached.load() != THREAD_STAGE_LEAVE && !t->ended.load())
        clock_sleep_ms(0);
    t->requested = THREAD_STAGE_EXIT;
    while (t->reached.load() != THREAD_STAGE_EXIT && !t->ended.load())
        clock_sleep_ms(0);
    thread_destroy(t, 30);
    // The listener, map and lock are used by the server thread and its pollers, so they are
    // released only after the thread is gone.
    listener_close(server->listener);
    listener_reset(server->listener);
    connection_free(server->listener);
    map_free(server->applications);
    mutex_destroy(server->applications_lock);
    delete server;
}
