#pragma once
// The host side of the library-program binding, used by every host program, the benchmark host
// and the tests: loading a library program, starting it, draining its output, pushing keys, and
// releasing it.
#include "support/execdll.h"

#include <cstdint>
#include <cstdio>
#include <string>

// The key that asks a library program to stop (a space); a host pushes it twice.
inline constexpr uint32_t EXECDLL_HOST_STOP_KEY = 32;

// Loads the library program `file` and binds it. A bare file name is looked for in the host
// program's own folder and loaded by that absolute path; a name with a folder is used as given.
// Returns the table that the library's LoadExecDLL made, or null: when the library cannot be
// loaded, when it lacks LoadExecDLL (it is released then), or when LoadExecDLL finds one of the
// fourteen exports missing (the library then stays loaded). On null, `error` (when given)
// receives the loader's reason, or "Error loading 'FILE' or one of its functions.".
ExecDLLTable* execdll_host_load(const char* file, std::string* error = nullptr);
// Frees the table through the library's _UnloadExecDLL and releases the library with the handle
// that call returns. 1 when the library was released, 0 for a null table or a failed release.
// Call only once the program's threads have been joined (after _DestroyExecDLLStruct).
int execdll_host_unload(ExecDLLTable* table);
// Creates the run structure from argv and envp (null-ended; either may be null) and starts it.
// Null when either step fails; a structure that was made but did not start is destroyed.
ExecDLLStruct* execdll_host_start(ExecDLLTable* table, const char* const* argv,
                                  const char* const* envp);
// Pops every record from "stdout", then from "stderr", appends the data of data records to
// `out` and gives every record back to the library. Returns the number of records popped.
uint32_t execdll_host_drain(ExecDLLTable* table, ExecDLLStruct* run, std::string* out);
// The same into an output or status file, which is flushed afterwards.
void execdll_host_drain_file(ExecDLLTable* table, ExecDLLStruct* run, FILE* file);
// Pushes a key press (a data record with the key code in its length word) on "stdkbd". False
// when the record cannot be made or pushed.
bool execdll_host_push_key(ExecDLLTable* table, ExecDLLStruct* run, uint32_t code);
// Asks the program to stop: two stop keys back to back (harmless to a program that has ended).
void execdll_host_push_stop(ExecDLLTable* table, ExecDLLStruct* run);
