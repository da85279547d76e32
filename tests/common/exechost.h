#pragma once
// A library program run by a test through the hosts' own binding (hosts/binding): load the
// library by absolute path, create and start the run structure, drain "stdout" and "stderr",
// push keys on "stdkbd", wait for the running word to fall, destroy and unload.
#include "hosts/binding/execdll_host.h"

#include <cstdint>
#include <string>

struct ExecHost {
    void* module = nullptr;        // the library's handle, as its table holds it
    ExecDLLTable* table = nullptr; // from the library's LoadExecDLL
    ExecDLLStruct* run = nullptr;  // the run structure, made by the library
    std::string output;            // the data of every record drained, in order
    uint32_t records = 0;          // number of records drained (of any kind)
};

// Loads the library and binds its table. False, with `error` set, when it cannot be loaded or an
// export is missing.
bool exechost_load(ExecHost* h, const std::string& path, std::string* error);
// Creates the run structure from argv and envp (null-ended; either may be null) and starts it.
bool exechost_start(ExecHost* h, const char* const* argv, const char* const* envp);
// Pops every record from "stdout", then from "stderr", keeps the data of data records and
// destroys every record through the library.
void exechost_drain(ExecHost* h);
// Pushes a key press (a data record with the key code in its length word) on "stdkbd".
bool exechost_push_key(ExecHost* h, uint32_t code);
// Drains every `step_ms` until the running word is 0; false when `timeout_ms` passes first.
bool exechost_wait_end(ExecHost* h, uint32_t timeout_ms, uint32_t step_ms = 20);
// Drains until `text` appears in the output; false when `timeout_ms` passes first.
bool exechost_wait_output(ExecHost* h, const std::string& text, uint32_t timeout_ms);
// Destroys the run structure, frees the table and releases the library. A program still running
// is left alone (destroying it would wait for ever): false then, and nothing is released.
bool exechost_close(ExecHost* h);
