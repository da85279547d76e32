/*
 * Runs external programs for web requests and relays their output in pieces. cgi_start, or another
 * runner through cgi_launch, turns a request line into an environment and spawns the program with
 * piped input and output. Repeated cgi_report calls then feed it the body and pass on what it has
 * written, until cgi_end moves the transaction to Ending; one that never started stays Failed
 * throughout. cgi_discard finally releases the process and the record.
 */
#include "modules/cgi/cgi.h"

#include "modules/client/client.h"
#include "support/ascii.h"
#include "support/url.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

// Owns the parsed pairs and the environment's texts. As env points into strings, strings must not
// change once env is filled, and a copy of the object would free the pairs twice.
struct CgiRequest {
    QueryParam* pairs = nullptr;
    std::vector<std::string> strings; // the environment's texts
    std::vector<const char*> env;     // pointers into strings, null-ended
    std::string folder, argument;
    bool has_folder = false, has_argument = false;
    ~CgiRequest() { query_params_free(pairs); }
};

namespace {

void free_line(char* line)
{
    std::free(line);
}

// Reads the next line of the reply and forgets it.
void skip_line(MemFile* reply)
{
    free_line(mem_getline(reply));
}

// Closing the input is how the program learns that its body has ended. With the pointer cleared,
// later feed_body calls return at once.
void drop_body(ChildTransaction* t)
{
    std::free(t->body);
    t->body = nullptr;
    t->body_size = t->body_fed = 0;
    process_close_input(t->process);
}

// Gives the program as much of the body as its input takes now; the end of its input follows
// the last byte. A program that closed its input loses the rest.
void feed_body(ChildTransaction* t)
{
    if (!t->body)
        return;
    while (t->body_fed < t->body_size) {
        size_t piece = t->body_size - t->body_fed;
        if (piece > CGI_BODY_PIECE)
            piece = CGI_BODY_PIECE;
        // A negative result means that the program no longer takes input, and the rest is dropped.
        // Zero means that the pipe takes nothing now, so the body is kept for the next cgi_report.
        int64_t n = process_write(t->process, t->body + t->body_fed, piece);
        if (n < 0)
            break;
        if (n == 0)
            return;
        // If 60 of 100 bytes are taken, the next write starts at offset 60 with 40 left.
        t->body_fed += size_t(n);
    }
    drop_body(t);
}

// What the program's output pipe holds now (at most CGI_PASS_OUTPUT bytes).
struct Taken {
    std::string bytes;
    bool end = false;    // the end of the output (every writer closed it) or a failed read
    bool capped = false; // more may be waiting
};

Taken take_output(Process* p)
{
    Taken t;
    char buffer[65536];
    // The limit is tested before each read, so the last one may carry the total past it by less
    // than one buffer.
    while (t.bytes.size() < CGI_PASS_OUTPUT) {
        int64_t n = process_read(p, buffer, sizeof buffer);
        if (n > 0) {
            t.bytes.append(buffer, size_t(n));
            continue;
        }
        // -1 means that nothing is waiting yet; any other result without data ends the output.
        t.end = n != -1;
        return t;
    }
    t.capped = true;
    return t;
}

// Only a relative program gets the folder, which is joined without a separator and so must end in
// '/': "bin/run" in "/opt/x/" becomes "/opt/x/bin/run".
std::string program_path(const char* program, const char* folder)
{
    if (program[0] == '/' || !program[0] || !folder)
        return program;
    return std::string(folder) + program;
}

// calloc leaves the process and body null and the sizes zero, so a record whose launch failed can
// still be discarded. A deadline of -1 means none.
ChildTransaction* new_record(ChildState state)
{
    auto* t = static_cast<ChildTransaction*>(std::calloc(1, sizeof(ChildTransaction)));
    if (t) {
        t->state = state;
        t->deadline = -1;
    }
    return t;
}

} // namespace

int64_t spawn_process(uint32_t flags, const char* program, const char* const* args,
                      const char* const* env, const char* cwd, uint32_t pipes, Process** process,
                      int* error)
{
    if (error)
        *error = 0;
    uint32_t mode = flags & SPAWN_WAIT_MASK;
    if (mode != SPAWN_WAIT && mode != SPAWN_HANDLE)
        return -1;
    if (!program)
        return -1;
    std::vector<const char*> argv{program};
    // args leaves out the program itself, which becomes argv[0] here.
    for (const char* const* a = args; a && *a; ++a)
        argv.push_back(*a);
    argv.push_back(nullptr);
    Process* p = process_spawn(program, argv.data(), env, cwd, pipes, error);
    if (!p)
        return -1;
    // In this mode 0 means started, not an exit code, and the handle passes to the caller.
    if (mode == SPAWN_HANDLE) {
        if (process)
            *process = p;
        else
            process_free(p);
        return 0;
    }
    // Waits in steps of 1000 with no overall limit, so a program that never ends keeps the caller
    // here.
    while (!process_wait(p, 1000)) {
    }
    int code = process_exit_code(p);
    process_free(p);
    return code;
}

CgiRequest* cgi_request_parse(const char* variables, const char* path)
{
    auto* r = new (std::nothrow) CgiRequest;
    if (!r)
        return nullptr;
    r->pairs = query_params_parse_text(variables);
    // Null pairs count as a failure only when there was text to parse; an empty line is a valid
    // request whose environment holds just PATH.
    if (!r->pairs && variables && *variables) {
        delete r;
        return nullptr;
    }
    r->strings.push_back(std::string("PATH=") + (path ? path : ""));
    // PATH counts as seen from the start, so a pair of that name in the request cannot replace the
    // runner's.
    std::vector<std::string> seen{"PATH"};
    for (QueryParam* p = r->pairs; p; p = p->next) {
        std::string name = p->raw_name;
        // Pairs without a name are skipped like repeats. Of several pairs with the same raw name,
        // the first one wins.
        bool repeated = name.empty();
        for (const std::string& s : seen)
            repeated = repeated || s == name;
        // A client's "Proxy" header would arrive as HTTP_PROXY, which many programs read as their
        // own proxy setting, so it is left out in any letter case.
        if (repeated || ascii_casecmp(p->raw_name, "HTTP_PROXY") == 0)
            continue;
        seen.push_back(name);
        char* value = query_param_text(p);
        if (!value) {
            delete r;
            return nullptr;
        }
        r->strings.push_back(name + "=" + value);
        std::free(value);
    }
    // Pointers are taken only after the last text is added, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const std::string& s : r->strings)
        r->env.push_back(s.c_str());
    r->env.push_back(nullptr);
    if (QueryParam* root = query_params_find_raw(r->pairs, "DOCUMENT_ROOT")) {
        char* v = query_param_text(root);
        r->folder = v ? v : "";
        // Kept apart from the text so that a missing variable, reported as null, differs from an
        // empty one.
        r->has_folder = v != nullptr;
        std::free(v);
    }
    if (QueryParam* script = query_params_find_raw(r->pairs, "PATH_TRANSLATED")) {
        char* v = query_param_text(script);
        r->argument = v ? v : "";
        r->has_argument = v != nullptr;
        std::free(v);
    }
    return r;
}

void cgi_request_free(CgiRequest* request)
{
    delete request;
}

const char* const* cgi_request_environment(const CgiRequest* request)
{
    return request->env.data();
}

const char* cgi_request_folder(const CgiRequest* request)
{
    return request->has_folder ? request->folder.c_str() : nullptr;
}

const char* cgi_request_argument(const CgiRequest* request)
{
    return request->has_argument ? request->argument.c_str() : nullptr;
}

ChildTransaction* cgi_launch(const CgiRunner* runner, uint32_t flags, const char* program,
                             const char* argument, const CgiRequest* request, char* body)
{
    // The record starts as Failed, so each early return leaves a transaction that cgi_report can
    // still answer.
    ChildTransaction* t = new_record(ChildState::Failed);
    if (!t || !request || !body) {
        free_line(body);
        return t;
    }
    std::string path = program_path(program, runner->folder);
    std::string arg = argument ? argument : "";
    std::string folder = cgi_request_folder(request) ? cgi_request_folder(request) : "";
    // Converts local copies in place; the request's own texts stay as they were.
    path_to_backslashes(arg.data());
    path_to_backslashes(folder.data());
    const char* args[] = {arg.c_str(), nullptr};
    int error = 0;
    // A null argument starts the program with no arguments, while an empty one is still passed as
    // an empty string.
    int64_t r = spawn_process(flags, path.c_str(), argument ? args : nullptr,
                              cgi_request_environment(request),
                              cgi_request_folder(request) ? folder.c_str() : nullptr,
                              PROCESS_PIPE_INPUT | PROCESS_PIPE_OUTPUT, &t->process, &error);
    if (r != 0 || !t->process) {
        t->process = nullptr;
        free_line(body);
        client_printf(runner->hooks, "Error creating process %s.\n",
                      (arg.empty() ? path : path + " " + arg).c_str());
        return t;
    }
    MemFile* decoded = url_decode(body);
    free_line(body);
    if (decoded) {
        // The record takes over the decoded buffer; mem_close then gives up the stream without it,
        // where mem_free would release both.
        t->body = decoded->buffer;
        t->body_size = decoded->size;
        mem_close(decoded);
    }
    // With a timeout of 30 started at second 1000 the deadline is 1030, and cgi_report treats it
    // as passed from 1031 on.
    t->deadline = runner->timeout == CGI_INF ? -1 : int64_t(time(nullptr)) + runner->timeout;
    t->state = ChildState::Running;
    // feed_body returns at once without a body, so the input is closed here; otherwise a program
    // reading it would wait for an end that never comes.
    if (!t->body)
        process_close_input(t->process);
    feed_body(t);
    return t;
}

void* cgi_start(void* context, const char*, MemFile* reply)
{
    auto* runner = static_cast<CgiRunner*>(context);
    char* type = mem_getline(reply);
    MapEntry* entry = type ? map_get(runner->mime_types, type) : nullptr;
    free_line(type);
    if (!entry) {
        // The variables and body lines are still consumed, so that the reader stands behind this
        // request.
        skip_line(reply);
        skip_line(reply);
        return new_record(ChildState::Failed);
    }
    char* variables = mem_getline(reply);
    CgiRequest* request = cgi_request_parse(variables, runner->path);
    free_line(variables);
    char* body = mem_getline(reply);
    ChildTransaction* t =
        cgi_launch(runner, SPAWN_HANDLE | SPAWN_DETACHED, static_cast<const char*>(entry->value),
                   request ? cgi_request_argument(request) : nullptr, request, body);
    cgi_request_free(request);
    return t;
}

int cgi_report(void*, const char* id, void* record, MemFile* out)
{
    auto* t = static_cast<ChildTransaction*>(record);
    const int64_t now = int64_t(time(nullptr));
    const bool due = t->deadline != -1 && now > t->deadline;
    switch (t->state) {
    case ChildState::Running: {
        feed_body(t);
        // The end test comes first: once the program has ended, everything it wrote is in the
        // pipe and the read below takes it.
        bool ended = process_ended(t->process);
        Taken taken = take_output(t->process);
        // More output may be waiting, so this piece is not marked final even if the program has
        // ended; the next report goes on from there. Past the deadline this is skipped and the
        // piece below becomes the last.
        if (taken.capped && !due) {
            client_report_piece(out, id, taken.bytes.data(), uint32_t(taken.bytes.size()), false);
            return CLIENT_REPORT_ADDED;
        }
        // An ended program is enough even without the end of the pipe, as a process it started may
        // still hold the output open.
        if (taken.end || ended || due) {
            client_report_piece(out, id, taken.bytes.data(), uint32_t(taken.bytes.size()), true);
            if (due && !ended)
                process_kill(t->process);
            t->state = ChildState::Reported;
            return CLIENT_REPORT_ADDED;
        }
        if (taken.bytes.empty())
            return CLIENT_REPORT_NONE;
        client_report_piece(out, id, taken.bytes.data(), uint32_t(taken.bytes.size()), false);
        return CLIENT_REPORT_ADDED;
    }
    case ChildState::Failed:
        // An empty final piece closes the request although no program ran.
        client_report_piece(out, id, nullptr, 0, true);
        return CLIENT_REPORT_ADDED;
    case ChildState::Ending:
        if (!t->process || process_ended(t->process) || due)
            return CLIENT_REPORT_REMOVE; // the discard terminates a program still running
        return CLIENT_REPORT_NONE;
    case ChildState::Reported:
        // The output may be finished while the program still reads its input, so feeding goes on.
        feed_body(t);
        // A program that has ended (or was terminated at its deadline) is reaped now, not when
        // the server ends the transaction.
        process_ended(t->process);
        return CLIENT_REPORT_NONE;
    }
    return CLIENT_REPORT_NONE;
}

int cgi_end(void*, const char*, void* record)
{
    auto* t = static_cast<ChildTransaction*>(record);
    switch (t->state) {
    case ChildState::Running:
    case ChildState::Reported:
        // A program that still writes now gets a broken pipe.
        process_close_output(t->process);
        drop_body(t);
        // Without a time limit the program gets the grace period from now, so an ending
        // transaction cannot stay forever. A deadline already set is kept.
        if (t->deadline == -1)
            t->deadline = int64_t(time(nullptr)) + CGI_END_GRACE_SECONDS;
        t->state = ChildState::Ending;
        return 0;
    case ChildState::Ending:
        // Already ending: it keeps its deadline and stays until its program has ended.
        return 0;
    case ChildState::Failed:
        // No process was started, so there is no end to wait for.
        return 1;
    }
    return 1;
}

void cgi_discard(void* record)
{
    auto* t = static_cast<ChildTransaction*>(record);
    if (!t)
        return;
    process_free(t->process);
    std::free(t->body);
    // The record came from calloc in new_record, so it is released with free, not delete.
    std::free(t);
}
