#include "support/thread.h"

#include "platform/clock.h"
#include "platform/loader.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

namespace {

// A look between stage hand-overs while the owner waits for the thread.
constexpr uint32_t STAGE_POLL_MS = 50;
// A cancelled thread gets at least this long to reach its next cancellation point.
constexpr uint64_t MIN_CANCEL_JOIN_MS = 1000;

// Marks the record ended when the start function returns, calls thread_exit or is cancelled
// (cancellation and thread exit unwind the stack, so the destructor runs on every path).
struct EndedGuard {
    Thread* t;
    ~EndedGuard() { t->ended.store(1); }
};

void thread_main(void* p)
{
    auto* t = static_cast<Thread*>(p);
    t->id.store(osthread_current_id());
    EndedGuard guard{t};
    for (uint32_t s = t->suspended.load(); s == THREAD_SUSPENDED; s = t->suspended.load())
        t->suspended.wait(s);
    t->start(t->argument);
}

// Cancels the thread and waits a bounded time for it to go. 1 when it was joined.
int thread_terminate(Thread* t, uint64_t bound_ms)
{
    t->exit_code.store(1);
    osthread_cancel(t->handle);
    uint64_t wait = bound_ms < MIN_CANCEL_JOIN_MS ? MIN_CANCEL_JOIN_MS : bound_ms;
    if (wait > UINT32_MAX)
        wait = UINT32_MAX;
    if (!osthread_join(t->handle, uint32_t(wait))) {
        // Still running: the library that holds its code must never be unloaded under it.
        loader_pin(reinterpret_cast<const void*>(t->start));
        return 0;
    }
    t->joined = true;
    return 1;
}

} // namespace

Thread* thread_create(ThreadStart start, void* argument, uint32_t flags)
{
    if (!start)
        return nullptr;
    auto* t = new (std::nothrow) Thread{};
    if (!t)
        return nullptr;
    t->suspended.store(flags == THREAD_SUSPENDED ? THREAD_SUSPENDED : 0);
    t->requested.store(THREAD_STAGE_STARTED);
    t->reached.store(THREAD_STAGE_NONE);
    t->start = start;
    t->argument = argument;
    OsThread handle{};
    if (!osthread_start(&handle, thread_main, t)) {
        delete t;
        return nullptr;
    }
    t->handle = handle;
    return t;
}

void thread_set_suspended(Thread* t, uint32_t mode)
{
    if (!t)
        return;
    if (mode == 0) {
        t->suspended.store(0);
        t->suspended.notify_all();
    } else if (mode == THREAD_SUSPENDED) {
        t->suspended.store(THREAD_SUSPENDED);
    }
}

void thread_exit(Thread* t)
{
    if (!t)
        return;
    t->reached.store(THREAD_STAGE_EXIT);
    osthread_exit();
}

int thread_stop(Thread* t, uint32_t seconds)
{
    if (!t)
        return 0;
    if (t->joined)
        return 1;
    if (thread_is_current(t))
        return 0; // a thread cannot wait for its own end
    thread_set_suspended(t, 0);
    const uint64_t bound_ms = uint64_t(seconds) * 1000u;
    for (int32_t s = THREAD_STAGE_NONE; s < THREAD_STAGE_EXIT; ++s) {
        if (t->reached.load() != s)
            continue; // ahead of this stage, or it moved on
        t->requested.store(s + 1);
        const uint64_t noted = clock_ms();
        while (clock_ms() - noted < bound_ms && t->reached.load() == s && !t->ended.load())
            clock_sleep_ms(STAGE_POLL_MS);
        if (t->reached.load() == s && !t->ended.load())
            return thread_terminate(t, bound_ms);
    }
    // Stage 5 is reported just before the thread ends; the join is bounded all the same, and a
    // thread that still runs after it is cancelled.
    uint64_t wait = bound_ms > UINT32_MAX ? UINT32_MAX : bound_ms;
    if (osthread_join(t->handle, uint32_t(wait))) {
        t->joined = true;
        return 1;
    }
    return thread_terminate(t, bound_ms);
}

int thread_destroy(Thread* t, uint32_t seconds)
{
    if (!t)
        return 1;
    if (!thread_stop(t, seconds))
        return 0; // still running: never freed under it
    delete t;
    return 1;
}

int thread_is_current(const Thread* t)
{
    return t && t->id.load() == osthread_current_id() ? 1 : 0;
}

int thread_wait_reached(const Thread* t, int32_t stage, uint32_t timeout_ms, uint32_t sleep_ms)
{
    if (!t)
        return 0;
    const uint64_t started = clock_ms();
    while (t->reached.load() != stage) {
        if (t->ended.load() || clock_ms() - started >= timeout_ms)
            return t->reached.load() == stage;
        clock_sleep_ms(sleep_ms);
    }
    return 1;
}

// Mutexes ----------------------------------------------------------------------------------

struct Mutex {
    std::recursive_mutex m;
};

Mutex* mutex_create()
{
    return new (std::nothrow) Mutex;
}

int mutex_lock(Mutex* m)
{
    if (!m)
        return 0;
    try {
        m->m.lock();
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

int mutex_unlock(Mutex* m)
{
    if (!m)
        return 0;
    m->m.unlock();
    return 1;
}

void mutex_destroy(Mutex* m)
{
    delete m;
}

// Semaphores -------------------------------------------------------------------------------

struct Semaphore {
    std::mutex m;
    std::condition_variable available;
    uint32_t count;
    uint32_t maximum;
};

Semaphore* semaphore_create(uint32_t initial, uint32_t maximum)
{
    if (maximum == 0 || initial > maximum)
        return nullptr;
    auto* s = new (std::nothrow) Semaphore;
    if (!s)
        return nullptr;
    s->count = initial;
    s->maximum = maximum;
    return s;
}

int semaphore_wait(Semaphore* s)
{
    if (!s)
        return 0;
    std::unique_lock<std::mutex> lock(s->m);
    s->available.wait(lock, [s] { return s->count > 0; });
    --s->count;
    return 1;
}

int semaphore_post(Semaphore* s)
{
    if (!s)
        return 0;
    {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->count >= s->maximum)
            return 0;
        ++s->count;
    }
    s->available.notify_one();
    return 1;
}

void semaphore_destroy(Semaphore* s)
{
    delete s;
}

// Queues -----------------------------------------------------------------------------------

Queue* queue_new()
{
    auto* q = new (std::nothrow) Queue{};
    if (!q)
        return nullptr;
    q->lock = mutex_create();
    if (!q->lock) {
        delete q;
        return nullptr;
    }
    return q;
}

namespace {

int queue_link(Queue* q, void* item, bool at_front)
{
    if (!q || !item)
        return 0;
    // The node is made before the lock is taken: nothing else is called while it is held.
    auto* node = new (std::nothrow) QueueNode{item, nullptr, nullptr};
    if (!node)
        return 0;
    if (!mutex_lock(q->lock)) {
        delete node;
        return 0;
    }
    if (at_front) {
        node->next = q->head;
        if (q->head)
            q->head->previous = node;
        else
            q->tail = node;
        q->head = node;
    } else {
        node->previous = q->tail;
        if (q->tail)
            q->tail->next = node;
        else
            q->head = node;
        q->tail = node;
    }
    q->count.fetch_add(1);
    mutex_unlock(q->lock);
    return 1;
}

} // namespace

int queue_push(Queue* q, void* item)
{
    return queue_link(q, item, false);
}

int queue_push_front(Queue* q, void* item)
{
    return queue_link(q, item, true);
}

void* queue_pop(Queue* q)
{
    if (!q || !mutex_lock(q->lock))
        return nullptr;
    QueueNode* node = q->head;
    if (node) {
        q->head = node->next;
        if (q->head)
            q->head->previous = nullptr;
        else
            q->tail = nullptr;
        q->count.fetch_sub(1);
    }
    mutex_unlock(q->lock);
    if (!node)
        return nullptr;
    void* item = node->item;
    delete node;
    return item;
}

void queue_free(Queue* q)
{
    if (!q)
        return;
    for (QueueNode* n = q->head; n;) {
        QueueNode* next = n->next;
        delete n;
        n = next;
    }
    mutex_destroy(q->lock);
    delete q;
}
