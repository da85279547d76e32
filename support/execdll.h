#pragma once
// The library-program interface. A library program is a shared library whose main routine a host
// runs on a thread of the host's process. It exports exactly fourteen functions (below, in export
// order); a host binds LoadExecDLL by name and reaches the other thirteen through the table it
// returns. Program and host talk through named channels ("stdin", "stdout", "stderr", "stdkbd")
// that carry ExecDLLCommStruct records. Memory is freed only by the library that made it: records,
// the run structure and the table go back through the exports.
//
// A program's main routine is the hidden function `execdll_main` of its library (the build's
// library-program function supplies it). It writes its messages with _DLLfprintf/_DLLfwrite to
// "stdout", pops at most one record from "stdkbd" per wait step (execdll_pop_key), and ends with
// execdll_finish: the running word falls to 0 as its very last act.
#include "support/map.h"
#include "support/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#define EXECDLL_EXPORT extern "C" __attribute__((visibility("default")))

// Record kinds.
enum : uint32_t {
    EXECDLL_KIND_PLACEHOLDER = 0, // the first record of every new channel
    EXECDLL_KIND_DATA = 1,        // text, bytes or (on "stdkbd") a key code in the length word
    EXECDLL_KIND_NEW = 3,         // as made by _CreateExecDLLCommStruct
};
// A key record whose length word holds this is no key press.
constexpr uint32_t EXECDLL_NO_KEY = 0xFFFFFFFFu;

struct ExecDLLCommStruct {
    uint32_t kind;   // EXECDLL_KIND_*
    void* data;      // bytes from the library's heap, or null; freed with the record
    uint32_t length; // number of data bytes; on "stdkbd" the key code, with no data
};

struct ExecDLLStruct {
    std::atomic<Thread*> thread;   // the program's thread; null until _StartExecDLLStruct stored it
    uint32_t argc;                 // number of arguments copied
    char** argv;                   // deep copy of the host's arguments, null-ended
    char** envp;                   // deep copy of the host's environment, null-ended
    std::atomic<uint32_t> running; // 1 from _StartExecDLLStruct until the program's last act
    Mutex* lock;                   // guards the channel map and every push and pop
    StringMap* channels;           // name (without case) -> Queue of ExecDLLCommStruct
};

struct ExecDLLTable;

EXECDLL_EXPORT ExecDLLTable* LoadExecDLL(void* module);
EXECDLL_EXPORT ExecDLLStruct* _CreateExecDLLStruct(const char* const* argv, const char* const* envp);
EXECDLL_EXPORT void _CreateExecDLLChannel(ExecDLLStruct* run, const char* name);
EXECDLL_EXPORT int _StartExecDLLStruct(ExecDLLStruct* run);
EXECDLL_EXPORT ExecDLLCommStruct* _CreateExecDLLCommStruct();
EXECDLL_EXPORT void* _ExecDLLCommMalloc(size_t size);
EXECDLL_EXPORT int _PushExecDLLChannelData(ExecDLLStruct* run, const char* channel,
                                           ExecDLLCommStruct* record);
EXECDLL_EXPORT ExecDLLCommStruct* _PopExecDLLChannelData(ExecDLLStruct* run, const char* channel);
EXECDLL_EXPORT int _DLLfprintf(ExecDLLStruct* run, const char* channel, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
EXECDLL_EXPORT size_t _DLLfwrite(const void* data, size_t size, size_t count, ExecDLLStruct* run,
                                 const char* channel);
EXECDLL_EXPORT uint32_t _RetrieveExecDLLStatus(ExecDLLStruct* run);
EXECDLL_EXPORT void _DestroyExecDLLCommStruct(ExecDLLCommStruct* record);
EXECDLL_EXPORT void _DestroyExecDLLStruct(ExecDLLStruct* run);
EXECDLL_EXPORT void* _UnloadExecDLL(ExecDLLTable* table);

// The table LoadExecDLL makes from the library's heap: the module handle, then the fourteen
// exports in export order.
struct ExecDLLTable {
    void* module;
    ExecDLLTable* (*load)(void* module);
    ExecDLLStruct* (*create_struct)(const char* const* argv, const char* const* envp);
    void (*create_channel)(ExecDLLStruct* run, const char* name);
    int (*start_struct)(ExecDLLStruct* run);
    ExecDLLCommStruct* (*create_comm)();
    void* (*comm_malloc)(size_t size);
    int (*push)(ExecDLLStruct* run, const char* channel, ExecDLLCommStruct* record);
    ExecDLLCommStruct* (*pop)(ExecDLLStruct* run, const char* channel);
    int (*dll_fprintf)(ExecDLLStruct* run, const char* channel, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    size_t (*dll_fwrite)(const void* data, size_t size, size_t count, ExecDLLStruct* run,
                         const char* channel);
    uint32_t (*retrieve_status)(ExecDLLStruct* run);
    void (*destroy_comm)(ExecDLLCommStruct* record);
    void (*destroy_struct)(ExecDLLStruct* run);
    void* (*unload)(ExecDLLTable* table);
};

// The fourteen export names in export order.
constexpr const char* EXECDLL_EXPORT_NAMES[] = {
#define EXECDLL_EXPORT_NAME(name) #name,
#include "support/execdll_exports.h"
#undef EXECDLL_EXPORT_NAME
};
static_assert(sizeof(EXECDLL_EXPORT_NAMES) / sizeof(EXECDLL_EXPORT_NAMES[0]) == 14);
static_assert(sizeof(ExecDLLTable) == 15 * sizeof(void*));

// The program's main routine, defined (hidden) by each library program. Started on the program's
// thread once the run structure holds that thread.
void execdll_main(ExecDLLStruct* run) __attribute__((weak));

// Pops one record from "stdkbd" and destroys it. Returns the key code of a key press (a data
// record whose length word is not EXECDLL_NO_KEY), or -1 when there was no key.
int64_t execdll_pop_key(ExecDLLStruct* run);
// The main routine's last act: sets the running word to 0 and ends the program's thread. Does not
// return. Called on the program thread only.
[[noreturn]] void execdll_finish(ExecDLLStruct* run);
