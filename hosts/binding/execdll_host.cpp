/*
 * Binds a shared library through the function table that its LoadExecDLL returns, and does
 * everything else through that table. Loading gives the table, starting gives a run, draining and
 * key pushes work on that pair, and unloading comes last. Data moves as ExecDLLCommStruct records
 * on named channels: output records are popped and given back through destroy_comm, key records
 * are made by create_comm and pushed.
 */
#include "hosts/binding/execdll_host.h"

#include "platform/loader.h"

#include <cstring>

ExecDLLTable* execdll_host_load(const char* file, std::string* error)
{
    std::string path = file ? file : "";
    // An empty reason selects the general message with the path in it, so a caller that passes
    // `error` gets a text for every failure.
    auto fail = [&](std::string reason) -> ExecDLLTable* {
        if (error)
            *error = reason.empty() ? "Error loading '" + path + "' or one of its functions."
                                    : reason;
        return nullptr;
    };
    if (path.empty())
        return fail("");
    // The folder and the name are joined without a separator, so loader_self_folder has to return
    // its path with the slash at the end.
    if (!std::strchr(file, '/')) {
        std::string folder = loader_self_folder();
        if (folder.empty())
            return fail("");
        path = folder + file;
    }
    void* module = loader_open(path.c_str());
    if (!module)
        return fail(loader_last_error());
    using LoadFunction = ExecDLLTable* (*)(void*);
    auto load = reinterpret_cast<LoadFunction>(loader_symbol(module, "LoadExecDLL"));
    if (!load) {
        loader_close(module);
        return fail("");
    }
    ExecDLLTable* table = load(module);
    return table ? table : fail("");
}

int execdll_host_unload(ExecDLLTable* table)
{
    if (!table || !table->unload)
        return 0;
    void* module = table->unload(table);
    return loader_close(module);
}

ExecDLLStruct* execdll_host_start(ExecDLLTable* table, const char* const* argv,
                                  const char* const* envp)
{
    if (!table)
        return nullptr;
    ExecDLLStruct* run = table->create_struct(argv, envp);
    // Only a result of exactly 1 counts as started.
    if (run && table->start_struct(run) != 1) {
        table->destroy_struct(run);
        return nullptr;
    }
    return run;
}

uint32_t execdll_host_drain(ExecDLLTable* table, ExecDLLStruct* run, std::string* out)
{
    uint32_t records = 0;
    if (!table || !run)
        return 0;
    // "stdout" is emptied completely before "stderr" is looked at, so the order in which the
    // program wrote across the two channels is not kept.
    for (const char* channel : {"stdout", "stderr"}) {
        while (ExecDLLCommStruct* r = table->pop(run, channel)) {
            ++records;
            // Records of another kind or without data add no text but are still counted and given
            // back, so the count can be above zero while `out` is unchanged.
            if (r->kind == EXECDLL_KIND_DATA && r->data && r->length > 0)
                out->append(static_cast<const char*>(r->data), r->length);
            table->destroy_comm(r);
        }
    }
    return records;
}

void execdll_host_drain_file(ExecDLLTable* table, ExecDLLStruct* run, FILE* file)
{
    std::string out;
    execdll_host_drain(table, run, &out);
    fwrite(out.data(), 1, out.size(), file);
    fflush(file);
}

bool execdll_host_push_key(ExecDLLTable* table, ExecDLLStruct* run, uint32_t code)
{
    if (!table || !run)
        return false;
    ExecDLLCommStruct* r = table->create_comm();
    if (!r)
        return false;
    r->kind = EXECDLL_KIND_DATA;
    r->length = code;
    return table->push(run, "stdkbd", r) == 1;
}

void execdll_host_push_stop(ExecDLLTable* table, ExecDLLStruct* run)
{
    execdll_host_push_key(table, run, EXECDLL_HOST_STOP_KEY);
    execdll_host_push_key(table, run, EXECDLL_HOST_STOP_KEY);
}
