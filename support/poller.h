#pragma once
// A poller: one thread that serves up to 64 accepted connections of one listener. It waits on
// their sockets through the listener's table, calls a ConnectionHandler for every connection that
// is due, and hands every connection it has finished with to the listener's finished queue. It
// never closes or frees a connection; whoever takes it from the finished queue does.
//
// What the fields of a connection's ClientExt mean here:
// - wait_mode: POLLER_WAIT_EVERY_PASS calls the handler in every pass; POLLER_WAIT_WRITABLE when
//   the socket is writable; POLLER_WAIT_READABLE when it is readable (or has unread buffered
//   bytes) and then also writable in the same pass; any other value: never called, never times
//   out.
// - deadline (seconds of time()): tested for modes 1 and 2 in a pass in which the connection is
//   due; at or past it the connection is finished without a call. The time a connection spends
//   on the incoming queue does not count: its deadline moves on by that time when the poller
//   takes it in.
// - skip: decremented at the start of every pass while not 0; the connection is due in a pass in
//   which it is 0 after that step (0 and 1: this pass; n: skips n-1 passes).
// - handler_state and handler_record belong to the handler.
//
// A handler never blocks: it does one step, sets wait_mode, deadline and skip for its next call
// and returns non-zero to keep the connection or 0 to have it finished.
#include "support/socket.h"
#include "support/thread.h"

#include <atomic>
#include <cstdint>

enum : uint8_t {
    POLLER_WAIT_EVERY_PASS = 0,
    POLLER_WAIT_WRITABLE = 1,
    POLLER_WAIT_READABLE = 2,
};

constexpr uint32_t POLLER_MAX_CONNECTIONS = 64;

using ConnectionHandler = int (*)(Connection* c);

struct Poller {
    std::atomic<Thread*> thread;  // written by poller_start once the thread exists
    Connection** slots;           // poller thread only; a finished slot is null and reused
    std::atomic<uint32_t> active; // written by the poller thread; read by server threads
    std::atomic<uint32_t> held;   // handed over and not yet finished (slots and incoming queue);
                                  // raised by poller_add (any thread), lowered by the poller
                                  // thread
    uint32_t slot_count;          // poller thread only; at most 64
    ConnectionHandler handler;
    const SocketApi* api;         // the listener's table
    Queue* incoming;              // owned; filled by poller_add
    Queue* finished;              // the listener's finished queue, not owned
    uint32_t idle_sleep_ms;       // sleep outside stage 2 (50; 0 in the console modules)
    std::atomic<uint8_t> wake;    // set by poller_wake (any thread); read by the poller thread
    NetWake* waker;               // owned; signalled by poller_add and poller_wake to end the
                                  // current wait and sleep; null when none could be made
    // Poller thread only. With a table that waits on kept sets (SocketApi::poll), `waits` is a
    // kept set (registered with the system between passes) with one entry per slot, changed
    // only when that slot's wait changes, and `looks` a scanned set holding the sockets of one
    // pass's look for writability; both null with other tables, which wait by select.
    NetPollSet* waits;
    NetPollSet* looks;
    uint32_t look_count;                  // entries of `looks` in use since the last look
    uint8_t want[POLLER_MAX_CONNECTIONS]; // per slot: what it waits for in the current pass
    uint8_t ready[POLLER_MAX_CONNECTIONS]; // per slot: 1 when it is to be called in this pass
};

// Starts a poller for the listener's connections and returns it running (stage 2), or null when
// the listener has no ListenerExt, the thread cannot be started or does not reach stage 2 within
// THREAD_STAGE_WAIT_MS. The hand-over through stages 1 and 2 takes as long as the new thread
// needs to follow (the stage request also ends the thread's idle sleep), so a server can start
// pollers while clients wait.
Poller* poller_start(Connection* listener, ConnectionHandler handler);
// poller_start whose idle sleeps outside the work (in stages other than 2) last idle_sleep_ms
// (0: yield only), as the console modules want.
Poller* poller_start_with(Connection* listener, ConnectionHandler handler, uint32_t idle_sleep_ms);
// Queues the connection (its ClientExt set) for the poller; from now on it is the poller's. The
// poller's current wait or sleep ends, so it takes the connection in at once.
// 1, or 0 for a null poller or when it cannot be queued.
int poller_add(Poller* p, Connection* c);
// How many connections the poller holds: those in its slots and those still on its incoming
// queue, counted from poller_add until the poller finishes them. Unlike the sum of the active
// count and the queue's length, it does not dip while a connection moves from the queue into a
// slot. Any thread.
uint32_t poller_load(const Poller* p);
// From now on every pass also calls the handler of each connection that waits to read when its
// socket has nothing to read, so that the handler can act on a change made outside (its server
// stopping) without waiting for the client. Such a call does not count as work: a pass that made
// only these calls still sleeps. The poller's current wait or sleep ends at once. Any thread may
// call it; null is ignored.
void poller_wake(Poller* p);
// Stops the thread (30 seconds per stage), which hands every connection to the finished queue
// (incoming first, then slot order), then frees the poller. Null is ignored.
void poller_free(Poller* p);
