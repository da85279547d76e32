#include "support/execdll.h"

#include "platform/clock.h"
#include "platform/loader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Seconds per stage that the program thread is given to end once its run structure is destroyed.
constexpr uint32_t PROGRAM_THREAD_SECONDS = 30;
// How often _DestroyExecDLLStruct looks at the running word.
constexpr uint32_t RUNNING_POLL_MS = 100;

const char* const CHANNEL_NAMES[] = {"stdin", "stdout", "stderr", "stdkbd"};

ExecDLLCommStruct* make_record(uint32_t kind, void* data, uint32_t length)
{
    auto* r = static_cast<ExecDLLCommStruct*>(std::malloc(sizeof(ExecDLLCommStruct)));
    if (!r)
        return nullptr;
    r->kind = kind;
    r->data = data;
    r->length = length;
    return r;
}

// The channel map's value free function: destroys every record left, then the queue.
void free_channel(void* value)
{
    auto* q = static_cast<Queue*>(value);
    while (void* r = queue_pop(q))
        _DestroyExecDLLCommStruct(static_cast<ExecDLLCommStruct*>(r));
    queue_free(q);
}

void free_strings(char** v)
{
    if (!v)
        return;
    for (char** p = v; *p; ++p)
        std::free(*p);
    std::free(v);
}

// A deep copy of a null-ended string array (an empty one for null); null when memory runs out.
char** copy_strings(const char* const* v, uint32_t* count)
{
    size_t n = 0;
    while (v && v[n])
        ++n;
    auto** copy = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < n; ++i) {
        copy[i] = strdup(v[i]);
        if (!copy[i]) {
            free_strings(copy);
            return nullptr;
        }
    }
    if (count)
        *count = uint32_t(n);
    return copy;
}

// The program thread: waits until its Thread is stored, runs the main routine, and ends the way
// the convention asks when the routine returns instead of finishing itself.
void program_thread(void* p)
{
    auto* run = static_cast<ExecDLLStruct*>(p);
    while (!run->thread.load())
        clock_sleep_ms(0);
    execdll_main(run);
    execdll_finish(run);
}

template <typename F>
bool bind(void* module, F& field, const char* name)
{
    void* p = loader_symbol(module, name);
    if (!p)
        return false;
    field = reinterpret_cast<F>(p);
    return true;
}

} // namespace

ExecDLLTable* LoadExecDLL(void* module)
{
    if (!module)
        return nullptr;
    auto* t = static_cast<ExecDLLTable*>(std::calloc(1, sizeof(ExecDLLTable)));
    if (!t)
        return nullptr;
    t->module = module;
    const char* const* n = EXECDLL_EXPORT_NAMES;
    bool ok = bind(module, t->load, n[0]) && bind(module, t->create_struct, n[1]) &&
              bind(module, t->create_channel, n[2]) && bind(module, t->start_struct, n[3]) &&
              bind(module, t->create_comm, n[4]) && bind(module, t->comm_malloc, n[5]) &&
              bind(module, t->push, n[6]) && bind(module, t->pop, n[7]) &&
              bind(module, t->dll_fprintf, n[8]) && bind(module, t->dll_fwrite, n[9]) &&
              bind(module, t->retrieve_status, n[10]) && bind(module, t->destroy_comm, n[11]) &&
              bind(module, t->destroy_struct, n[12]) && bind(module, t->unload, n[13]);
    if (!ok) {
        std::free(t);
        return nullptr;
    }
    return t;
}

ExecDLLStruct* _CreateExecDLLStruct(const char* const* argv, const char* const* envp)
{
    auto* run = new (std::nothrow) ExecDLLStruct{};
    if (!run)
        return nullptr;
    run->argv = copy_strings(argv, &run->argc);
    run->envp = copy_strings(envp, nullptr);
    run->lock = mutex_create();
    run->channels = map_new(free_channel, nullptr, nullptr, 0);
    bool ok = run->argv && run->envp && run->lock && run->channels;
    for (const char* name : CHANNEL_NAMES) {
        if (!ok)
            break;
        _CreateExecDLLChannel(run, name);
        ok = map_get(run->channels, name) != nullptr;
    }
    if (!ok) {
        _DestroyExecDLLStruct(run);
        return nullptr;
    }
    return run;
}

void _CreateExecDLLChannel(ExecDLLStruct* run, const char* name)
{
    if (!run || !name)
        return;
    // The new queue is filled before the run lock is taken.
    Queue* q = queue_new();
    ExecDLLCommStruct* placeholder = make_record(EXECDLL_KIND_PLACEHOLDER, nullptr, 0);
    if (!q || !placeholder || !queue_push(q, placeholder)) {
        std::free(placeholder);
        queue_free(q);
        return;
    }
    mutex_lock(run->lock);
    map_set(run->channels, name, q); // replaces (and destroys) a channel of that name
    mutex_unlock(run->lock);
}

int _StartExecDLLStruct(ExecDLLStruct* run)
{
    if (!run)
        return 0;
    run->running.store(1);
    Thread* t = execdll_main ? thread_create(program_thread, run, 0) : nullptr;
    if (!t) {
        // A host waits for the running word to fall before it destroys the run structure.
        run->running.store(0);
        return 0;
    }
    run->thread.store(t);
    return 1;
}

ExecDLLCommStruct* _CreateExecDLLCommStruct()
{
    return make_record(EXECDLL_KIND_NEW, nullptr, 0);
}

void* _ExecDLLCommMalloc(size_t size)
{
    return std::malloc(size ? size : 1);
}

int _PushExecDLLChannelData(ExecDLLStruct* run, const char* channel, ExecDLLCommStruct* record)
{
    if (!run || !record)
        return 0;
    mutex_lock(run->lock);
    MapEntry* e = channel ? map_get(run->channels, channel) : nullptr;
    int result = 1;
    if (!e) {
        _DestroyExecDLLCommStruct(record); // an unknown channel swallows the record
    } else if (!queue_push(static_cast<Queue*>(e->value), record)) {
        _DestroyExecDLLCommStruct(record);
        result = 0;
    }
    mutex_unlock(run->lock);
    return result;
}

ExecDLLCommStruct* _PopExecDLLChannelData(ExecDLLStruct* run, const char* channel)
{
    if (!run || !channel)
        return nullptr;
    mutex_lock(run->lock);
    MapEntry* e = map_get(run->channels, channel);
    void* r = e ? queue_pop(static_cast<Queue*>(e->value)) : nullptr;
    mutex_unlock(run->lock);
    return static_cast<ExecDLLCommStruct*>(r);
}

int _DLLfprintf(ExecDLLStruct* run, const char* channel, const char* format, ...)
{
    if (!run || !format)
        return 0;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char* text = n >= 0 ? static_cast<char*>(std::malloc(size_t(n) + 1)) : nullptr;
    if (text)
        std::vsnprintf(text, size_t(n) + 1, format, again);
    va_end(again);
    if (!text)
        return 0;
    ExecDLLCommStruct* r = make_record(EXECDLL_KIND_DATA, text, uint32_t(n));
    if (!r) {
        std::free(text);
        return 0;
    }
    return _PushExecDLLChannelData(run, channel, r);
}

size_t _DLLfwrite(const void* data, size_t size, size_t count, ExecDLLStruct* run,
                  const char* channel)
{
    if (!run || (!data && size && count))
        return 0;
    if (size && count > UINT32_MAX / size)
        return 0;
    size_t n = size * count;
    void* copy = std::malloc(n ? n : 1);
    if (!copy)
        return 0;
    if (n)
        std::memcpy(copy, data, n);
    ExecDLLCommStruct* r = make_record(EXECDLL_KIND_DATA, copy, uint32_t(n));
    if (!r) {
        std::free(copy);
        return 0;
    }
    return _PushExecDLLChannelData(run, channel, r) ? count : 0;
}

uint32_t _RetrieveExecDLLStatus(ExecDLLStruct* run)
{
    return run ? run->running.load() : 0;
}

void _DestroyExecDLLCommStruct(ExecDLLCommStruct* record)
{
    if (!record)
        return;
    std::free(record->data);
    std::free(record);
}

void _DestroyExecDLLStruct(ExecDLLStruct* run)
{
    if (!run)
        return;
    while (run->running.load())
        clock_sleep_ms(RUNNING_POLL_MS);
    if (Thread* t = run->thread.load()) {
        if (!thread_destroy(t, PROGRAM_THREAD_SECONDS)) {
            // The program thread could not be ended: it keeps its run structure, and this
            // library stays loaded whatever the host releases.
            loader_pin(reinterpret_cast<const void*>(&_DestroyExecDLLStruct));
            return;
        }
        run->thread.store(nullptr);
    }
    free_strings(run->argv);
    free_strings(run->envp);
    if (run->lock) {
        mutex_lock(run->lock);
        map_free(run->channels);
        run->channels = nullptr;
        mutex_unlock(run->lock);
        mutex_destroy(run->lock);
    } else {
        map_free(run->channels);
    }
    delete run;
}

void* _UnloadExecDLL(ExecDLLTable* table)
{
    if (!table)
        return nullptr;
    void* module = table->module;
    std::free(table);
    return module;
}

int64_t execdll_pop_key(ExecDLLStruct* run)
{
    ExecDLLCommStruct* r = _PopExecDLLChannelData(run, "stdkbd");
    if (!r)
        return -1;
    int64_t key = -1;
    if (r->kind == EXECDLL_KIND_DATA && r->length != EXECDLL_NO_KEY)
        key = int64_t(r->length);
    _DestroyExecDLLCommStruct(r);
    return key;
}

void execdll_finish(ExecDLLStruct* run)
{
    Thread* t = run->thread.load();
    // Nothing may touch the run structure once the running word is 0.
    run->running.store(0);
    thread_exit(t);
    osthread_exit(); // thread_exit returns only for a null thread
}
