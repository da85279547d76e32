#include "common/exechost.h"

#include "platform/clock.h"
#include "platform/loader.h"

bool exechost_load(ExecHost* h, const std::string& path, std::string* error)
{
    h->module = loader_open(path.c_str());
    if (!h->module) {
        if (error)
            *error = loader_last_error();
        return false;
    }
    auto load = reinterpret_cast<ExecDLLTable* (*)(void*)>(loader_symbol(h->module, "LoadExecDLL"));
    h->table = load ? load(h->module) : nullptr;
    if (!h->table) {
        if (error)
            *error = "Error loading '" + path + "' or one of its functions.";
        loader_close(h->module);
        h->module = nullptr;
        return false;
    }
    return true;
}

bool exechost_start(ExecHost* h, const char* const* argv, const char* const* envp)
{
    if (!h->table)
        return false;
    h->run = h->table->create_struct(argv, envp);
    if (!h->run)
        return false;
    return h->table->start_struct(h->run) == 1;
}

void exechost_drain(ExecHost* h)
{
    if (!h->table || !h->run)
        return;
    for (const char* channel : {"stdout", "stderr"}) {
        while (ExecDLLCommStruct* r = h->table->pop(h->run, channel)) {
            ++h->records;
            if (r->kind == EXECDLL_KIND_DATA && r->data)
                h->output.append(static_cast<const char*>(r->data), r->length);
            h->table->destroy_comm(r);
        }
    }
}

bool exechost_push_key(ExecHost* h, uint32_t code)
{
    if (!h->table || !h->run)
        return false;
    ExecDLLCommStruct* r = h->table->create_comm();
    if (!r)
        return false;
    r->kind = EXECDLL_KIND_DATA;
    r->length = code;
    return h->table->push(h->run, "stdkbd", r) == 1;
}

bool exechost_wait_end(ExecHost* h, uint32_t timeout_ms, uint32_t step_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        exechost_drain(h);
        if (h->table->retrieve_status(h->run) == 0) {
            exechost_drain(h);
            return true;
        }
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(step_ms);
    }
}

bool exechost_wait_output(ExecHost* h, const std::string& text, uint32_t timeout_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        exechost_drain(h);
        if (h->output.find(text) != std::string::npos)
            return true;
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(5);
    }
}

bool exechost_close(ExecHost* h)
{
    if (h->run) {
        if (h->table->retrieve_status(h->run) != 0)
            return false;
        h->table->destroy_struct(h->run);
        h->run = nullptr;
    }
    if (h->table) {
        void* module = h->table->unload(h->table);
        h->table = nullptr;
        loader_close(module);
        h->module = nullptr;
    }
    return true;
}
