#pragma once
// Threads with a staged stop protocol, recursive mutexes, counting semaphores and pointer queues.
// Waiting on another thread's progress is done by polling with short sleeps.
#include <atomic>
#include <cstdint>
#include <pthread.h>

// The values of a thread's requested and reached stage words.
enum ThreadStage : int32_t {
    THREAD_STAGE_NONE = 0,    // not yet running
    THREAD_STAGE_STARTED = 1, // has begun its loop, waits to be told to work
    THREAD_STAGE_RUN = 2,     // does its work
    THREAD_STAGE_PAUSE = 3,   // idles
    THREAD_STAGE_LEAVE = 4,   // leaves its work loop and releases what it holds
    THREAD_STAGE_EXIT = 5,    // set by thread_exit as the thread's last act
};

using ThreadStart = void (*)(void*);

struct Thread {
    std::atomic<uint32_t> id;          // written by the new thread at its start
    pthread_t handle;                  // the platform thread; written before thread_create returns
    std::atomic<uint32_t> suspended;   // 4 while held suspended, 0 when running
    std::atomic<int32_t> requested;    // written only by the owner; starts at 1
    std::atomic<int32_t> reached;      // written only by the thread; starts at 0
    // Platform bookkeeping (not part of the stage protocol).
    std::atomic<bool> ended;           // the platform thread has finished
    bool joined;                       // the platform thread was joined (owner only)
    ThreadStart start;
    void* argument;
};

// Starts `start(argument)` on a new thread. flags: 0, or 4 to start suspended. Returns the new
// record, or null when memory runs out or the thread cannot be started.
Thread* thread_create(ThreadStart start, void* argument, uint32_t flags);
// Mode 0 resumes a suspended thread, mode 4 suspends a running one; others do nothing.
void thread_set_suspended(Thread* t, uint32_t mode);
// Reports stage 5 and ends the calling thread; does not return. Null returns at once.
void thread_exit(Thread* t);
// Walks the thread through its remaining stages, allowing `seconds` for each; a thread that does
// not follow is cancelled (deferred) and joined with a bound. Does not free the record.
// Returns 1 when the platform thread has ended and was joined, 0 when it still runs.
int thread_stop(Thread* t, uint32_t seconds);
// Stops the thread (unless it has reported stage 5), always joins the platform thread, then frees
// the record. A thread that could not be ended is left alive with its record (never freed under
// a running thread). Null is ignored.
void thread_destroy(Thread* t, uint32_t seconds);
// 1 when the calling thread is `t`'s platform thread.
int thread_is_current(const Thread* t);

struct Mutex;
// A recursive mutex. Null when the system refuses.
Mutex* mutex_create();
// 1 when the calling thread holds the mutex (waits without limit); 0 for null or failure.
int mutex_lock(Mutex* m);
// 1 when released; 0 for null or failure.
int mutex_unlock(Mutex* m);
void mutex_destroy(Mutex* m);

struct Semaphore;
// A counting semaphore with an initial and a maximum count. Null on failure or initial > maximum.
Semaphore* semaphore_create(uint32_t initial, uint32_t maximum);
// 1 when one count was taken (waits without limit); 0 for null or failure.
int semaphore_wait(Semaphore* s);
// 1 when one count was given back; 0 for null, failure, or when the count is at its maximum.
int semaphore_post(Semaphore* s);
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
// Appends the item at the tail. 1, or 0 for a null queue, no memory or a failed lock.
int queue_push(Queue* q, void* item);
// Puts the item at the head so it is popped next. 1 or 0 like queue_push.
int queue_push_front(Queue* q, void* item);
// Removes and returns the oldest item (now the caller's); null when null, empty or on failure.
void* queue_pop(Queue* q);
// Frees every node, the lock and the queue, not the items. Null is ignored.
void queue_free(Queue* q);
