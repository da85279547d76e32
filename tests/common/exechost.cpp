/*
 * Drives one library program through its function table: load fills `table`, start fills `run`,
 * and draining, key presses, waits and close then work through both, so load and start must have
 * succeeded first. The waits poll on the calling thread and drain on each turn, so what the
 * program printed collects in `output` as a side effect of waiting.
 */
#include "common/exechost.h"

#include "platform/clock.h"

bool exechost_load(ExecHost* h, const std::string& path, std::string* error)
{
    h->table = execdll_host_load(path.c_str(), error);
    h->module = h->table ? h->table->module : nullptr;
    return h->table != nullptr;
}

bool exechost_start(ExecHost* h, const char* const* argv, const char* const* envp)
{
    h->run = execdll_host_start(h->table, argv, envp);
    return h->run != nullptr;
}

void exechost_drain(ExecHost* h)
{
    h->records += execdll_host_drain(h->table, h->run, &h->output);
}

bool exechost_push_key(ExecHost* h, uint32_t code)
{
    return execdll_host_push_key(h->table, h->run, code);
}

bool exechost_wait_end(ExecHost* h, uint32_t timeout_ms, uint32_t step_ms)
{
    const uint64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        exechost_drain(h);
        if (h->table->retrieve_status(h->run) == 0) {
            // Records pushed between the drain above and the fall of the running word would be
            // missed without this second pass.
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
    // The run structure goes first because it is destroyed through the table. A repeated close
    // finds both null and returns true.
    if (h->run) {
        if (h->table->retrieve_status(h->run) != 0)
            return false;
        h->table->destroy_struct(h->run);
        h->run = nullptr;
    }
    if (h->table) {
        execdll_host_unload(h->table);
        h->table = nullptr;
        h->module = nullptr;
    }
    return true;
}
