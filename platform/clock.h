#pragma once
// Monotonic time and sleeps. Elapsed time is always measured with clock_ms(), never with the C
// library's clock() (CPU time on Linux) or with wall time, which may jump.
#include <cstdint>

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC); never goes backwards.
uint64_t clock_ms();
// Whole seconds on the same monotonic clock.
uint64_t clock_seconds();
// Sleeps the calling thread for ms milliseconds; 0 yields the processor instead.
// A sleep is a cancellation point (deferred cancellation reaches a thread here).
void clock_sleep_ms(uint32_t ms);
// Gives the processor to another ready thread.
void clock_yield();
// The processor's cycle counter (the time-stamp counter on x86); nanoseconds of the monotonic
// clock where the processor has none. Only for mixing into random state, never for time.
uint64_t clock_cycles();
