#include "hosts/binding/execdll_host.h"

#include "platform/loader.h"

#include <cstring>
#include <string>

ExecDLLTable* execdll_host_load(const char* file)
{
    if (!file || !*file)
        return nullptr;
    std::string path = file;
    if (!std::strchr(file, '/')) {
        std::string folder = loader_self_folder();
        if (folder.empty())
            return nullptr;
        path = folder + file;
    }
    void* module = loader_open(path.c_str());
    if (!module)
        return nullptr;
    using LoadFunction = ExecDLLTable* (*)(void*);
    auto load = reinterpret_cast<LoadFunction>(loader_symbol(module, "LoadExecDLL"));
    if (!load) {
        loader_close(module);
        return nullptr;
    }
    return load(module);
}

int execdll_host_unload(ExecDLLTable* table)
{
    if (!table || !table->unload)
        return 0;
    void* module = table->unload(table);
    return loader_close(module);
}
