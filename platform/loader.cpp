/*
 * Finds the running executable through /proc and wraps the dlopen family, reducing results to
 * handles, null or 1/0; loader_open keeps its failure text per thread.
 */
#include "platform/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {
thread_local std::string loader_error;
}

std::string loader_self_path()
{
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    // readlink adds no terminator, so the length must come from n.
    return std::string(buf, size_t(n));
}

std::string loader_self_folder()
{
    std::string path = loader_self_path();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // Keeps the slash: "/opt/app/server" gives "/opt/app/".
    return path.substr(0, slash + 1);
}

void* loader_open(const char* path)
{
    loader_error.clear();
    if (!path) {
        loader_error = "no library path";
        return nullptr;
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message on return, so one call must serve both test and copy.
        const char* e = dlerror();
        loader_error = e ? e : "unknown loader error";
    }
    return h;
}

void* loader_symbol(void* handle, const char* name)
{
    if (!handle || !name)
        return nullptr;
    dlerror();
    return dlsym(handle, name);
}

int loader_close(void* handle)
{
    if (!handle)
        return 0;
    return dlclose(handle) == 0 ? 1 : 0;
}

int loader_pin(const void* address)
{
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds the address; otherwise dli_fname names the
    // library, which RTLD_NOLOAD below finds without loading it anew.
    if (!address || !dladdr(address, &info) || !info.dli_fname)
        return 0;
    // A new reference that is never released, and RTLD_NODELETE so no dlclose unmaps it.
    void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return h ? 1 : 0;
}

std::string loader_last_error()
{
    return loader_error;
}
