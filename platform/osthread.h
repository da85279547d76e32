#pragma once
// Platform threads: start, deferred cancellation, bounded join. The support library's Thread
// record and its stage protocol are built on these.
#include <cstdint>

// An opaque platform thread handle; value 0 means none.
struct OsThread {
    uint64_t value;
};

using OsThreadStart = void (*)(void*);

// Starts start(argument) on a new joinable thread with the default stack size. Returns 1 and
// stores the handle, or 0 when the platform refuses (nothing is started then).
int osthread_start(OsThread* handle, OsThreadStart start, void* argument);
// Asks the thread to end at its next cancellation point (a sleep, a poll, a condition wait).
// The thread's stack is unwound, so scoped guards release what they hold.
void osthread_cancel(OsThread handle);
// Waits at most `ms` milliseconds for the thread to end and then releases its handle.
// Returns 1 when it ended and was joined, 0 when it still runs (the handle stays valid).
int osthread_join(OsThread handle, uint32_t ms);
// Ends the calling thread (its stack is unwound); does not return.
[[noreturn]] void osthread_exit();
// The calling thread's system-wide id.
uint32_t osthread_current_id();
