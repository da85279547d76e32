#pragma once
// Bounded waits for tests: poll a condition until it holds or a deadline passes.
#include "platform/clock.h"

#include <cstdint>

// Polls `done()` every few milliseconds for at most `ms` milliseconds. Returns its last result.
template <typename F>
bool wait_until(F done, uint32_t ms = 5000)
{
    const uint64_t deadline = clock_ms() + ms;
    while (!done()) {
        if (clock_ms() >= deadline)
            return done();
        clock_sleep_ms(2);
    }
    return true;
}
