#pragma once
// The host side of the library-program binding: loading a library program and releasing it.
#include "support/execdll.h"

// Loads the library program `file` and binds it. A bare file name is looked for in the host
// program's own folder and loaded by that absolute path; a name with a folder is used as given.
// Returns the table that the library's LoadExecDLL made, or null: when the library cannot be
// loaded, when it lacks LoadExecDLL (it is released then), or when LoadExecDLL finds one of the
// fourteen exports missing (the library then stays loaded).
ExecDLLTable* execdll_host_load(const char* file);
// Frees the table through the library's _UnloadExecDLL and releases the library with the handle
// that call returns. 1 when the library was released, 0 for a null table or a failed release.
// Call only once the program's threads have been joined (after _DestroyExecDLLStruct).
int execdll_host_unload(ExecDLLTable* table);
