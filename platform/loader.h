#pragma once
// The program's own location and dynamic libraries.
#include <string>

// Absolute path of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string loader_self_path();
// Folder of the running executable, ending in '/'; empty when it cannot be read.
std::string loader_self_folder();

// Opens a dynamic library by path (RTLD_NOW | RTLD_LOCAL). Returns an opaque handle, or null;
// on null, loader_last_error() describes why.
void* loader_open(const char* path);
// Looks up an exported symbol; null when absent or when the handle is null.
void* loader_symbol(void* handle, const char* name);
// Releases a library opened with loader_open; null is ignored. Returns 1 on success, else 0.
int loader_close(void* handle);
// Keeps the library that holds `address` loaded for the rest of the process, whatever releases
// follow (used when a thread running its code could not be ended). Returns 1 on success, else 0.
int loader_pin(const void* address);
// The text of the last loader failure of this thread (empty when none).
std::string loader_last_error();
