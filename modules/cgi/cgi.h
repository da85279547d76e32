#pragma once
// CGI execution: one program per transaction, chosen by the request's type line, started with
// the request's variables as its environment and the body on its standard input; its standard
// output is relayed as the transaction's output in the controller's passes; CGITimeout limits
// its run, and the server's end or the module's stop terminates it. Also the process launcher
// the runners share.
#include "modules/client/controller.h"
#include "platform/process.h"
#include "support/map.h"
#include "support/mem.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t CGI_INF = 4294967295u;
// A transaction ended by the server gets this long to end by itself before it is terminated.
constexpr int64_t CGI_END_GRACE_SECONDS = 5;
// The request body goes to the program in pieces of this size.
constexpr size_t CGI_BODY_PIECE = 8192;
// The most output one transaction relays in one pass; the rest waits for the next pass.
constexpr size_t CGI_PASS_OUTPUT = 1u << 20;

// The flag word of spawn_process.
enum SpawnFlags : uint32_t {
    SPAWN_WAIT = 0,    // wait until the process ends and return its exit code (-1 when the wait
                       // fails)
    SPAWN_HANDLE = 1,  // return 0 and hand the process record to the caller
    SPAWN_WAIT_MASK = 7,
    SPAWN_DETACHED = 0x10, // the child runs in its own process group (it always does here)
};

// Starts `program` with the arguments `args` (null-ended, or null: none; the program path is
// the child's argv[0]), the environment `env` (null-ended "NAME=value", or null: empty) and the
// working folder `cwd` (null: the module's), with pipes as `pipes` asks (PROCESS_PIPE_*).
// Wait mode SPAWN_WAIT returns the exit code; SPAWN_HANDLE returns 0 and stores the record in
// *process. -1 when no process was made (`error` then holds the system's error number) or the
// wait mode is another.
int64_t spawn_process(uint32_t flags, const char* program, const char* const* args,
                      const char* const* env, const char* cwd, uint32_t pipes, Process** process,
                      int* error);

// The states of a transaction.
enum class ChildState : uint8_t {
    Running = 1,  // the program runs; its output is relayed
    Failed = 2,   // no program; reported as ended
    Ending = 3,   // the server ended the transaction; waiting for the program to end
    Reported = 4, // the end of the output was reported; waiting for the server's end
};

// The record of one transaction, the value of the controller's active-transaction map.
struct ChildTransaction {
    ChildState state;
    int64_t deadline;   // time() after which the program is terminated; -1: none
    Process* process;   // null when there is none
    uint8_t* body;      // the decoded request body still to be fed, owned; null once fed
    size_t body_size;
    size_t body_fed;    // bytes of body the program has taken
};

// The CGI runner's state that the transaction hooks use.
struct CgiRunner {
    StringMap* mime_types;   // request type (without case) -> program path (heap string)
    const char* path;        // the PATH passed first to every program
    const char* folder;      // the runner's own folder (ending in '/'): relative program paths
    uint32_t timeout;        // CGITimeout seconds; CGI_INF: none
    const ClientHooks* hooks; // for messages
};

struct CgiRequest;
// Starts `program` (a relative path is taken from the runner's folder) for one transaction with
// the request's environment and working folder, `argument` as its only argument (null: none),
// and `body` (a body line as the server sends it, taken over and freed) on its standard input.
// The record: Running with the program's deadline, or Failed after "Error creating process %s.\n"
// when the program did not start; null only when memory runs out.
ChildTransaction* cgi_launch(const CgiRunner* runner, uint32_t flags, const char* program,
                             const char* argument, const CgiRequest* request, char* body);

// The four operations on the active-transaction map, in the shape of the controller's hooks
// (context: the CgiRunner).
void* cgi_start(void* runner, const char* id, MemFile* reply);
int cgi_report(void* runner, const char* id, void* record, MemFile* out);
int cgi_end(void* runner, const char* id, void* record);
// Closes the pipes, terminates the program and reaps it, frees the record.
void cgi_discard(void* record);

// A request's variable line taken apart for its program. The environment: "PATH=" + path first,
// then one "NAME=value" per pair of the line in line order, a name given twice only at its first
// place (PATH only as the runner's), values cut at their first NUL; HTTP_PROXY (made from a
// client's Proxy header) is never passed. The working folder (DOCUMENT_ROOT) and the only
// argument (PATH_TRANSLATED) are the decoded values of their first occurrence. Null when memory
// runs out.
CgiRequest* cgi_request_parse(const char* variables, const char* path);
void cgi_request_free(CgiRequest* request);
const char* const* cgi_request_environment(const CgiRequest* request);
const char* cgi_request_folder(const CgiRequest* request);   // null when absent
const char* cgi_request_argument(const CgiRequest* request); // null when absent
