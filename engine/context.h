#pragma once
// The engine-wide state of the server core: one record, made by the engine's main routine,
// completed by the configuration controller at its start and reached by every server thread,
// poller handler and log-row builder through its ServerRecord.
#include <cstdint>

struct ExecDLLStruct;
struct HostInfo;
struct Semaphore;
struct Mutex;
struct StringMap;
struct SqlEnvironment;
struct Queue;
struct LogGate;

// Files the HTTP side may hold open at once for serving, across all bindings.
inline constexpr uint32_t ENGINE_OPEN_FILE_LIMIT = 45;

struct EngineContext {
    // Set by the main routine before any server thread starts; only read afterwards.
    ExecDLLStruct* run;       // the run structure: print on "stdout", read keys from "stdkbd"
    HostInfo* host_info;      // the local host's name and addresses; may be null
    // Made by engine_context_open (the controller's start), freed by engine_context_close.
    Semaphore* open_files;    // initial and maximum count ENGINE_OPEN_FILE_LIMIT
    // Set by the main routine.
    char* config_path;        // heap string: the configuration file
    // Made by engine_context_open.
    Mutex* registry_lock;     // guards `registry` and `transaction_counter`
    StringMap* registry;      // module name (with case) -> ModuleEntry; changed under the lock
    uint32_t transaction_counter; // last transaction id handed out; under the lock
    // Set by the main routine.
    SqlEnvironment* odbc;     // the ODBC environment; may be null
    // Made by engine_context_open. Items are LogRow records (engine/log.h); any thread pushes,
    // only the controller pops and frees them with log_row_free.
    Queue* log_queue;
    // Made by engine_context_open: the log queue's bound and whether rows are wanted (set by the
    // controller from LogDatabase; rows are wanted until its first configuration is read).
    LogGate* log_gate;
};

// A new zero-filled record (every field empty), or null when memory runs out.
EngineContext* engine_context_new();

// Makes the controller's parts: the open-file limit, the log queue, the registry lock, the empty
// registry (keys with case; its values are ModuleEntry records released with free(), whose
// queues the module server empties first) and the counter 0. Returns 1, or 0 when something
// cannot be made (nothing of it is kept then). Call before any server thread exists.
int engine_context_open(EngineContext* context);

// Frees what engine_context_open made; log rows still queued are freed unsent. Call when no
// server thread is left. Null is ignored.
void engine_context_close(EngineContext* context);

// Frees the configuration path and the record. The run structure, the host information and the
// ODBC environment belong to the main routine, which releases them through their own modules
// first. Null is ignored.
void engine_context_free(EngineContext* context);
