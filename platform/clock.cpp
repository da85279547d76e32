/*
 * Reads the monotonic clock, sleeps and yields, keeping no state of its own between calls.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>

uint64_t clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t clock_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec);
}

void clock_sleep_ms(uint32_t ms)
{
    if (ms == 0) {
        // This path never reaches nanosleep, so the cancellation point has to be made explicitly.
        pthread_testcancel();
        sched_yield();
        return;
    }
    // 2500 ms becomes 2 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    timespec ts{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
    // nanosleep is a cancellation point; restart after signals so a sleep is never cut short.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void clock_yield()
{
    sched_yield();
}

uint64_t clock_cycles()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
#endif
}
