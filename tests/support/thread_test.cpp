// ctest-labels: concurrency
#include "support/thread.h"

#include "common/wait.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

namespace {

// Queues ---------------------------------------------------------------------------------------

TEST(Queue, PopEmptyPushFrontOrderAndNulls)
{
    Queue* q = queue_new();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_pop(q), nullptr);
    EXPECT_EQ(q->count.load(), 0u);

    int a = 1, b = 2, c = 3;
    // The queue holds bare pointers, so the addresses of locals will do as items as long as they
    // outlive their time in the queue.
    ASSERT_EQ(queue_push(q, &a), 1);
    ASSERT_EQ(queue_push(q, &b), 1);
    ASSERT_EQ(queue_push_front(q, &c), 1);
    EXPECT_EQ(q->count.load(), 3u);
    // Two pushes and one push_front give the order c, a, b, so c comes out first although it went
    // in last.
    EXPECT_EQ(queue_pop(q), &c);
    EXPECT_EQ(queue_pop(q), &a);
    EXPECT_EQ(queue_pop(q), &b);
    EXPECT_EQ(queue_pop(q), nullptr);
    EXPECT_EQ(q->count.load(), 0u);
    // Taking the last node must clear both ends; a tail left behind would make the next push link
    // onto a node that is gone.
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);

    // push_front into an empty queue makes the tail too; a later push goes behind it.
    ASSERT_EQ(queue_push_front(q, &a), 1);
    ASSERT_EQ(queue_push(q, &b), 1);
    EXPECT_EQ(queue_pop(q), &a);
    EXPECT_EQ(queue_pop(q), &b);

    EXPECT_EQ(queue_push(nullptr, &a), 0);
    EXPECT_EQ(queue_push_front(nullptr, &a), 0);
    EXPECT_EQ(queue_pop(nullptr), nullptr);
    // A null item is refused because queue_pop returns null for an empty queue, and a caller could
    // not tell the two apart.
    EXPECT_EQ(queue_push(q, nullptr), 0);
    EXPECT_EQ(q->count.load(), 0u);
    queue_free(q);
    queue_free(nullptr);
}

TEST(Queue, FreeWithItemsLeavesItemsAlone)
{
    Queue* q = queue_new();
    ASSERT_NE(q, nullptr);
    // The same pointer is queued twice, so a queue_free that deleted items would delete this one
    // twice.
    auto* item = new int(7);
    queue_push(q, item);
    queue_push(q, item);
    queue_free(q); // frees the nodes only: ASan reports a double free or a leak otherwise
    EXPECT_EQ(*item, 7);
    delete item;
}

struct ProducerArg {
    Queue* q;
    int first;
    int count;
    // The creator stores the handle here once thread_create has returned. The thread may be
    // running before that, so it has to wait until this is non-null before it can pass it to
    // thread_exit.
    std::atomic<Thread*> self{nullptr};
};

void producer(void* p)
{
    auto* a = static_cast<ProducerArg*>(p);
    while (!a->self.load())
        clock_yield();
    // Each value is its own allocation, and ownership passes through the queue to the consumer,
    // which deletes it after checking it.
    for (int i = 0; i < a->count; ++i)
        queue_push(a->q, new int(a->first + i));
    thread_exit(a->self.load());
}

TEST(Queue, ConcurrentProducersLoseAndDuplicateNothing)
{
    constexpr int producers = 4, per = 5000;
    Queue* q = queue_new();
    ASSERT_NE(q, nullptr);
    // Sized once and never resized, because every thread keeps a pointer to its element.
    std::vector<ProducerArg> args(producers);
    std::vector<Thread*> threads;
    for (int i = 0; i < producers; ++i) {
        args[i].q = q;
        // The ranges do not overlap, so a value names its producer: number 2 sends 10000 to 14999.
        args[i].first = i * per;
        args[i].count = per;
        Thread* t = thread_create(producer, &args[i], 0);
        ASSERT_NE(t, nullptr);
        // This releases the producer from its wait; without it the thread would never push
        // anything.
        args[i].self.store(t);
        threads.push_back(t);
    }
    std::set<int> seen;
    std::vector<int> last(producers, -1); // each producer's items arrive in its order
    // The deadline turns a lost item into a failed size check below instead of a loop that never
    // ends.
    const uint64_t deadline = clock_ms() + 20000;
    while (seen.size() < size_t(producers * per) && clock_ms() < deadline) {
        auto* v = static_cast<int*>(queue_pop(q));
        if (!v) {
            clock_yield();
            continue;
        }
        // insert reports false in second when the value was already there, which is how a
        // duplicate shows up.
        EXPECT_TRUE(seen.insert(*v).second) << *v;
        // Integer division recovers the producer: 12345 / 5000 is 2, so 12345 must be greater than
        // the last value seen from producer 2.
        int who = *v / per;
        EXPECT_GT(*v, last[who]);
        last[who] = *v;
        delete v;
    }
    EXPECT_EQ(seen.size(), size_t(producers * per));
    for (Thread* t : threads)
        EXPECT_EQ(thread_destroy(t, 5), 1);
    // Checked only after the joins, when no producer can still be pushing, so an extra item could
    // not slip in later.
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_free(q);
}

// Mutexes and semaphores ---------------------------------------------------------------------

struct Counter {
    Mutex* m = nullptr;
    long value = 0; // guarded by m; a race here is what TSan would report
    std::atomic<Thread*> self{nullptr};
};

void count_up(void* p)
{
    auto* c = static_cast<Counter*>(p);
    while (!c->self.load())
        clock_yield();
    for (int i = 0; i < 20000; ++i) {
        mutex_lock(c->m);
        // Each lock needs its own unlock: the mutex stays held after the first unlock and is free
        // for the other thread only after the second.
        mutex_lock(c->m); // recursive
        ++c->value;
        mutex_unlock(c->m);
        mutex_unlock(c->m);
    }
    thread_exit(c->self.load());
}

TEST(Mutex, RecursiveAndExclusive)
{
    Counter shared;
    shared.m = mutex_create();
    ASSERT_NE(shared.m, nullptr);
    Thread* a = thread_create(count_up, &shared, 0);
    ASSERT_NE(a, nullptr);
    shared.self.store(a);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(mutex_lock(shared.m), 1);
        ++shared.value;
        ASSERT_EQ(mutex_unlock(shared.m), 1);
    }
    EXPECT_EQ(thread_destroy(a, 5), 1);
    // 20000 increments from each of the two threads. The plain read needs no lock because
    // thread_destroy has already joined the other thread.
    EXPECT_EQ(shared.value, 40000);
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    mutex_destroy(shared.m);
    mutex_destroy(nullptr);
}

TEST(Semaphore, KeepsItsMaximumAndRejectsBadCounts)
{
    // The arguments are the starting count and the maximum: a start of 2 over a maximum of 1 is
    // refused, and so is a maximum of 0.
    EXPECT_EQ(semaphore_create(2, 1), nullptr);
    EXPECT_EQ(semaphore_create(0, 0), nullptr);
    Semaphore* s = semaphore_create(1, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(semaphore_post(s), 1); // 2
    EXPECT_EQ(semaphore_post(s), 0); // beyond the maximum: fails, count stays 2
    EXPECT_EQ(semaphore_wait(s), 1);
    EXPECT_EQ(semaphore_wait(s), 1);
    // The two waits brought the count from 2 to 0, so this post makes it 1 and the wait after it
    // can return without blocking.
    EXPECT_EQ(semaphore_post(s), 1);
    EXPECT_EQ(semaphore_wait(s), 1);
    EXPECT_EQ(semaphore_wait(nullptr), 0);
    EXPECT_EQ(semaphore_post(nullptr), 0);
    semaphore_destroy(s);
    semaphore_destroy(nullptr);
}

struct Gate {
    Semaphore* s = nullptr;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
};

void pass_gate(void* p)
{
    auto* g = static_cast<Gate*>(p);
    for (int i = 0; i < 50; ++i) {
        semaphore_wait(g->s);
        // fetch_add returns the value before the addition, so adding one gives the number inside
        // including this thread.
        int now = g->inside.fetch_add(1) + 1;
        int seen = g->most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value, so the loop ends either when now has been stored or when another thread has
        // already recorded as much or more.
        while (now > seen && !g->most.compare_exchange_weak(seen, now)) {
        }
        clock_sleep_ms(0);
        // Leaves the count before posting. In the other order a woken thread could add itself
        // first and make 3 inside although the semaphore admitted only 2.
        g->inside.fetch_sub(1);
        semaphore_post(g->s);
    }
    g->done.fetch_add(1);
}

TEST(Semaphore, LimitsHowManyAreInsideAndWakesWaiters)
{
    Gate g;
    g.s = semaphore_create(2, 2);
    ASSERT_NE(g.s, nullptr);
    std::vector<Thread*> threads;
    for (int i = 0; i < 6; ++i) {
        Thread* t = thread_create(pass_gate, &g, 0);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    EXPECT_TRUE(wait_until([&] { return g.done.load() == 6; }, 20000));
    for (Thread* t : threads)
        EXPECT_EQ(thread_destroy(t, 5), 1);
    EXPECT_LE(g.most.load(), 2);
    // Only 1 is demanded as the lower bound, since scheduling need not ever make two threads
    // overlap.
    EXPECT_GE(g.most.load(), 1);
    semaphore_destroy(g.s);
}

// The stage protocol ------------------------------------------------------------------------

struct Worker {
    std::atomic<Thread*> self{nullptr};
    std::atomic<bool> go{true};       // when false the worker holds before its loop
    // A plain vector, so the tests read it only after the thread has been joined.
    std::vector<int32_t> stages;      // stages reached, in order; written by the worker only
    std::atomic<bool> unwound{false}; // set by a scoped guard as the thread's stack unwinds
};

struct UnwindMark {
    Worker* w;
    ~UnwindMark()
    {
        clock_sleep_ms(100); // a thread that is still unwinding is not yet gone
        w->unwound.store(true);
    }
};

// A worker that follows the protocol: copies the requested stage in every pass, leaves at 4,
// waits for 5 and ends with thread_exit.
void cooperative(void* p)
{
    auto* w = static_cast<Worker*>(p);
    while (!w->self.load())
        clock_sleep_ms(0);
    Thread* t = w->self.load();
    // Lives on the thread's own stack, so its destructor runs only if ending the thread really
    // unwinds that stack.
    UnwindMark mark{w};
    while (!w->go.load())
        clock_sleep_ms(1);
    for (;;) {
        // Read once per pass, so the value compared, reported and recorded is the same even if the
        // owner raises the request meanwhile.
        int32_t s = t->requested.load();
        if (s != t->reached.load()) {
            t->reached.store(s);
            w->stages.push_back(s);
        }
        if (s >= THREAD_STAGE_LEAVE)
            break;
        clock_sleep_ms(5);
    }
    // Stage 5 is not copied here; thread_exit reports it, which is why the recorded stages end at
    // 4 while reached ends at THREAD_STAGE_EXIT.
    while (t->requested.load() < THREAD_STAGE_EXIT)
        clock_sleep_ms(5);
    thread_exit(t);
}

TEST(ThreadStages, CooperativeThreadIsWalkedFromZeroToFive)
{
    Worker w;
    w.go.store(false); // reached stays 0 until thread_stop has begun
    Thread* t = thread_create(cooperative, &w, 0);
    ASSERT_NE(t, nullptr);
    w.self.store(t);
    EXPECT_EQ(t->requested.load(), 1);
    EXPECT_EQ(t->reached.load(), 0);
    w.go.store(true);
    EXPECT_EQ(thread_stop(t, 10), 1);
    EXPECT_EQ(t->reached.load(), THREAD_STAGE_EXIT);
    EXPECT_EQ(t->exit_code.load(), 0u);
    EXPECT_TRUE(w.unwound.load());
    // No stage is missing, so thread_stop has to wait for each one to be reached before requesting
    // the next; the worker looks only about every 5 ms and would miss a request replaced sooner.
    EXPECT_EQ(w.stages, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(thread_destroy(t, 10), 1); // already joined: only frees
}

TEST(ThreadStages, OwnerStartsWorkThenDestroyWalksTheRest)
{
    Worker w;
    Thread* t = thread_create(cooperative, &w, 0);
    ASSERT_NE(t, nullptr);
    w.self.store(t);
    ASSERT_TRUE(wait_until([&] { return t->reached.load() == 1; }));
    // The owner makes this step itself, and thread_destroy must carry on from there: a 2 appears
    // only once in the recorded stages.
    t->requested.store(THREAD_STAGE_RUN);
    ASSERT_TRUE(wait_until([&] { return t->reached.load() == 2; }));
    EXPECT_EQ(thread_destroy(t, 10), 1);
    EXPECT_TRUE(w.unwound.load());
    EXPECT_EQ(w.stages, (std::vector<int32_t>{1, 2, 3, 4}));
}

void exits_at_once(void* p)
{
    auto* w = static_cast<Worker*>(p);
    while (!w->self.load())
        clock_sleep_ms(0);
    UnwindMark mark{w};
    thread_exit(w->self.load());
}

TEST(ThreadStages, DestroyAfterExitJoinsWithoutWalking)
{
    Worker w;
    Thread* t = thread_create(exits_at_once, &w, 0);
    ASSERT_NE(t, nullptr);
    w.self.store(t);
    // The exit stage is reported before the stack has finished unwinding. UnwindMark then takes
    // another 100 ms, so a destroy that trusted the stage alone would return too early.
    ASSERT_TRUE(wait_until([&] { return t->reached.load() == THREAD_STAGE_EXIT; }));
    uint64_t started = clock_ms();
    EXPECT_EQ(thread_destroy(t, 30), 1);
    // Far below the bound of 30 seconds passed to thread_destroy, so the time cannot have been
    // spent waiting for stages.
    EXPECT_LT(clock_ms() - started, 5000u);
    // The join waited for the thread to be gone, unwinding included.
    EXPECT_TRUE(w.unwound.load());
}

TEST(ThreadStages, WaitReachedFollowsTheThreadAndEndsWithIt)
{
    Worker w;
    Thread* t = thread_create(cooperative, &w, 0);
    ASSERT_NE(t, nullptr);
    w.self.store(t);
    EXPECT_EQ(thread_wait_reached(t, THREAD_STAGE_STARTED, THREAD_STAGE_WAIT_MS, 1), 1);
    t->requested.store(THREAD_STAGE_RUN);
    EXPECT_EQ(thread_wait_reached(t, THREAD_STAGE_RUN, THREAD_STAGE_WAIT_MS, 0), 1);
    EXPECT_EQ(thread_destroy(t, 10), 1);

    // A thread that has ended without reporting the stage ends the wait at once, whatever the
    // bound; one that reported it before it ended counts as reached.
    Worker quick;
    Thread* q = thread_create(exits_at_once, &quick, 0);
    ASSERT_NE(q, nullptr);
    quick.self.store(q);
    ASSERT_TRUE(wait_until([&] { return q->ended.load() == 1; }));
    // With this bound, a wait that ignored the end of the thread would hang the test for weeks.
    EXPECT_EQ(thread_wait_reached(q, THREAD_STAGE_RUN, UINT32_MAX, 1), 0);
    EXPECT_EQ(thread_wait_reached(q, THREAD_STAGE_EXIT, UINT32_MAX, 1), 1);
    EXPECT_EQ(thread_destroy(q, 10), 1);
    EXPECT_EQ(thread_wait_reached(nullptr, THREAD_STAGE_RUN, 10, 1), 0);
}

void never_copies(void* p)
{
    auto* w = static_cast<Worker*>(p);
    UnwindMark mark{w};
    for (;;)
        clock_sleep_ms(20); // a cancellation point, but the stage is never copied
}

TEST(ThreadStages, ThreadThatNeverCopiesIsCancelledWithinTheBound)
{
    Worker w;
    Thread* t = thread_create(never_copies, &w, 0);
    ASSERT_NE(t, nullptr);
    w.self.store(t);
    uint64_t started = clock_ms();
    EXPECT_EQ(thread_stop(t, 1), 1);
    uint64_t took = clock_ms() - started;
    // The bound of 1 is in seconds: the thread gets that full second to respond before it is
    // cancelled.
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 5000u);
    // An exit code of 1 marks a thread that had to be cancelled, against 0 for one that followed
    // the stages.
    EXPECT_EQ(t->exit_code.load(), 1u);
    EXPECT_TRUE(w.unwound.load()); // cancellation unwound the stack
    EXPECT_EQ(thread_destroy(t, 1), 1);
}

struct Spinner {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void spins(void* p)
{
    auto* s = static_cast<Spinner*>(p);
    while (!s->release.load()) {
        // no cancellation point: cancellation cannot reach this loop
    }
    s->finished.store(true);
}

TEST(ThreadStages, ThreadThatCannotBeCancelledIsLeftAlive)
{
    // The thread uses this local, so the test must release and join it before returning.
    Spinner s;
    Thread* t = thread_create(spins, &s, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(thread_destroy(t, 1), 0); // left alive: the record must still be usable
    EXPECT_EQ(t->exit_code.load(), 1u);
    EXPECT_FALSE(t->ended.load());
    s.release.store(true);
    // A return of 0 left the record with the caller, so the same handle is destroyed again once
    // the loop can end.
    EXPECT_EQ(thread_destroy(t, 1), 1);
    EXPECT_TRUE(s.finished.load());
}

struct Flag {
    std::atomic<bool> ran{false};
};

void sets_flag(void* p)
{
    static_cast<Flag*>(p)->ran.store(true);
}

TEST(Threads, SuspendedCreationHoldsUntilResumedAndReturnEndsThread)
{
    Flag f;
    Thread* t = thread_create(sets_flag, &f, THREAD_SUSPENDED);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->suspended.load(), THREAD_SUSPENDED);
    // Gives a thread that was wrongly started time to set the flag; without the pause the check
    // below could pass by luck.
    clock_sleep_ms(100);
    EXPECT_FALSE(f.ran.load());
    thread_set_suspended(t, 0);
    EXPECT_EQ(t->suspended.load(), 0u);
    EXPECT_TRUE(wait_until([&] { return f.ran.load(); }));
    // A start function that returns without thread_exit has ended all the same.
    uint64_t started = clock_ms();
    EXPECT_EQ(thread_destroy(t, 30), 1);
    EXPECT_LT(clock_ms() - started, 5000u);
}

TEST(Threads, DestroyResumesAHeldThread)
{
    Flag f;
    Thread* t = thread_create(sets_flag, &f, THREAD_SUSPENDED);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(thread_destroy(t, 5), 1);
    // Destroy has to let a held thread go before it can join it, and the start function still
    // runs.
    EXPECT_TRUE(f.ran.load());
}

struct Current {
    std::atomic<Thread*> self{nullptr};
    // -1 means not yet written, which keeps it apart from the results 0 and 1.
    std::atomic<int> inside{-1};
    std::atomic<int> self_stop{-1};
};

void checks_current(void* p)
{
    auto* c = static_cast<Current*>(p);
    while (!c->self.load())
        clock_sleep_ms(0);
    // Stored before inside, because the test waits on inside alone and then reads both.
    c->self_stop.store(thread_stop(c->self.load(), 1)); // refused: the thread goes on
    c->inside.store(thread_is_current(c->self.load()));
}

TEST(Threads, NullsAndCurrent)
{
    EXPECT_EQ(thread_create(nullptr, nullptr, 0), nullptr);
    thread_exit(nullptr);
    thread_set_suspended(nullptr, 0);
    EXPECT_EQ(thread_stop(nullptr, 1), 0);
    // Destroying null counts as success, while stopping null returns 0.
    EXPECT_EQ(thread_destroy(nullptr, 1), 1);
    EXPECT_EQ(thread_is_current(nullptr), 0);

    Current c;
    Thread* t = thread_create(checks_current, &c, 0);
    ASSERT_NE(t, nullptr);
    c.self.store(t);
    EXPECT_TRUE(wait_until([&] { return c.inside.load() != -1; }));
    EXPECT_EQ(c.inside.load(), 1);
    EXPECT_EQ(c.self_stop.load(), 0);
    EXPECT_EQ(thread_is_current(t), 0);
    EXPECT_EQ(thread_destroy(t, 5), 1);
}

} // namespace
