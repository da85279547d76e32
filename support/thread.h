#pragma once
// Threads with a staged stop protocol, recursive mutexes, counting semaphores and pointer queues.
// Waiting on another thread's progress is done by polling with short sleeps.
//
// Stage protocol: the owner writes `requested`, the thread copies it into `reached` in every
// pass of its loop and works only in stage 2; thread_exit reports 5. The owner ends the thread
// with thread_destroy, which requests the remaining stages one after the other. A thread that
// does not follow in time is cancelled at its next sleep or poll and joined with a bound; if it
// still runs, its record is left alive (never freed under a running thread).
#include "platform/osthread.h"

#include <atomic>
#include <cstdint>

// The values of a thread's requested and reached stage words.
enum ThreadStage : int32_t {
    THREAD_STAGE_NONE = 0,    // not yet running
    THREAD_STAGE_STARTED = 1, // has begun its loop, waits to be told to work
    THREAD_STAGE_RUN = 2,     // does its work
    THREAD_STAGE_PAUSE = 3,   // idles
    THREAD_STAGE_LEAVE = 4,   // leaves its work loop and releases what it holds
    THREAD_STAGE_EXIT = 5,    // set by thread_exit as the thread's last act
};

// Creation flag and suspension mode: held before the start function runs.
constexpr uint32_t THREAD_SUSPENDED = 4;

using ThreadStart = void (*)(void*);

struct Thread {
    std::atomic<uint32_t> id;        // written by the new thread at its start
    OsThread handle;                 // written by thread_create before it returns; owner only
    std::atomic<uint32_t> suspended; // 4 while held suspended, 0 when running; owner writes
    std::atomic<int32_t> requested;  // written only by the owner; starts at 1
    std::atomic<int32_t> reached;    // written only by the thread; starts at 0
    std::atomic<uint32_t> ended;     // 1 once the thread has left its start function; thread writes
    std::atomic<uint32_t> exit_code; // 0, or 1 when it had to be terminated; owner writes
    bool joined;                     // the platform thread was joined; owner only
    ThreadStart start;
    void* argument;
};

// Starts `start(argument)` on a new thread. flags: 0, or THREAD_SUSPENDED to hold the thread
// before its start function until it is resumed. Returns the new record, or null when memory
// runs out or the thread cannot be started (nothing is left behind).
Thread* thread_create(ThreadStart start, void* argument, uint32_t flags);
// Mode 0 releases a held thread; mode THREAD_SUSPENDED holds a thread that has not yet entered
// its start function (a thread already running cannot be held on this platform and goes on).
// Other modes and a null thread do nothing.
void thread_set_suspended(Thread* t, uint32_t mode);
// Reports stage 5 and ends the calling thread (its stack is unwound); does not return, except
// for null, which returns at once. Only the thread itself calls it.
void thread_exit(Thread* t);
// Walks the thread through its remaining stages, allowing `seconds` for each; a thread that does
// not follow is cancelled (exit code 1) and joined with a bound. Does not free the record.
// Returns 1 when the platform thread has ended and was joined, 0 when it still runs (and at
// once, doing nothing, when called on the thread itself). A thread that still runs after its
// cancellation keeps the library holding its start function loaded for the rest of the
// process: later releases of that library do not unmap the code it runs.
int thread_stop(Thread* t, uint32_t seconds);
// Stops the thread as thread_stop does (for a thread that has reported stage 5 that is only the
// join), then frees the record. Returns 1 when the record was freed or t was null; 0 when the
// thread could not be ended: its record is then deliberately left alive (and its library stays
// loaded, as thread_stop tells).
int thread_destroy(Thread* t, uint32_t seconds);
// 1 when the calling thread is `t`'s thread.
int thread_is_current(const Thread* t);

// How long an owner waits for a thread to report a stage it was asked for.
constexpr uint32_t THREAD_STAGE_WAIT_MS = 30000;
// Waits, sleeping `sleep_ms` between looks, until the thread reports `stage`. Returns 1 when it
// did; 0 for a null thread, when the thread has ended without reporting it (a thread that dies
// early never reports), or when `timeout_ms` passed first.
int thread_wait_reached(const Thread* t, int32_t stage, uint32_t timeout_ms, uint32_t sleep_ms);

struct Mutex;
// A recursive mutex. Null when the system refuses.
Mutex* mutex_create();
// 1 when the calling thread holds the mutex (waits without limit); 0 for null or failure.
int mutex_lock(Mutex* m);
// 1 when released; 0 for null or failure.
int mutex_unlock(Mutex* m);
// Frees the mutex; null is ignored. Nobody may hold it.
void mutex_destroy(Mutex* m);

struct Semaphore;
// A counting semaphore with an initial and a maximum count. Null on failure, for a maximum of 0
// or for initial > maximum.
Semaphore* semaphore_create(uint32_t initial, uint32_t maximum);
// 1 when one count was taken (waits without limit); 0 for null or failure.
int semaphore_wait(Semaphore* s);
// 1 when one count was given back; 0 for null, or when the count is at its maximum (unchanged).
int semaphore_post(Semaphore* s);
// Frees the semaphore; null is ignored. Nobody may wait on it.
void semaphore_destroy(Semaphore* s);

struct QueueNode {
    void* item;
    QueueNode* previous;
    QueueNode* next; // towards the tail
};

struct Queue {
    std::atomic<uint32_t> count; // number of items; may be read without the lock as a hint
    Mutex* lock;                 // owned by the queue; always the innermost lock
    QueueNode* head;             // the oldest item
    QueueNode* tail;             // the newest item
};

// An empty queue, or null when memory or the lock cannot be had.
Queue* queue_new();
// Appends the item at the tail. 1, or 0 for a null queue, a null item, no memory or a failed
// lock (nothing is queued then).
int queue_push(Queue* q, void* item);
// Puts the item at the head so it is popped next. 1 or 0 like queue_push.
int queue_push_front(Queue* q, void* item);
// Removes and returns the oldest item (now the caller's); null when null, empty or on failure.
void* queue_pop(Queue* q);
// Frees every node, the lock and the queue, not the items. Null is ignored.
void queue_free(Queue* q);
