/*
 * Wraps pthreads in start, cancel, join and exit calls that keep the pthread_t in an opaque 64-bit
 * handle, with 0 for none. The start function and its argument reach the new thread in a heap
 * block, which the trampoline frees, or osthread_start when no thread could be made.
 */
#include "platform/osthread.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "pthread_t must fit the opaque handle");

namespace {

struct StartBlock {
    OsThreadStart start;
    void* argument;
};

// Not noexcept: pthread_exit and cancellation unwind through here.
void* osthread_trampoline(void* p)
{
    // Copied and freed before the call, because start may end in osthread_exit or a cancellation
    // and not come back here.
    StartBlock block = *static_cast<StartBlock*>(p);
    delete static_cast<StartBlock*>(p);
    block.start(block.argument);
    return nullptr;
}

pthread_t to_pthread(OsThread h)
{
    return pthread_t(h.value);
}

} // namespace

int osthread_start(OsThread* handle, OsThreadStart start, void* argument)
{
    if (!handle || !start)
        return 0;
    auto* block = new (std::nothrow) StartBlock{start, argument};
    if (!block)
        return 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, osthread_trampoline, block) != 0) {
        delete block;
        return 0;
    }
    handle->value = uint64_t(t);
    return 1;
}

void osthread_cancel(OsThread handle)
{
    if (handle.value != 0)
        pthread_cancel(to_pthread(handle));
}

int osthread_join(OsThread handle, uint32_t ms)
{
    if (handle.value == 0)
        return 0;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += time_t(ms / 1000u);
    deadline.tv_nsec += long(ms % 1000u) * 1000000L;
    // Carries into the seconds: 1500 ms added at 700000000 ns gives 1200000000, which becomes one
    // more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        int rc = pthread_timedjoin_np(to_pthread(handle), nullptr, &deadline);
        if (rc == 0)
            return 1;
        if (rc != EINTR)
            return 0;
    }
}

void osthread_exit()
{
    pthread_exit(nullptr);
}

uint32_t osthread_current_id()
{
    return uint32_t(gettid());
}
