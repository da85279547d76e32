#pragma once
// Runs the server core library program in a test the way a host does: the library is loaded by
// its absolute path, started with argv[0] naming a program in a temporary folder and the
// configuration written there, its "stdout" and "stderr" are drained every 100 ms by a thread of
// the host into one buffer, and it is stopped with space keys on "stdkbd". The folder and
// everything in it go when the CoreHost ends; a program still running then gets two keys first.
#include "common/exechost.h"
#include "common/tempdir.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CoreHost {
    TempDir dir;             // removed last, after the program has ended
    std::string folder;      // dir.path: absolute, without a trailing '/'
    std::string config_path; // folder + "/Zarnevo.cfg"
    std::string program;     // argv[0]: folder + "/ZarnevoHost"
    ExecHost host;
    std::mutex lock;         // guards output
    std::string output;      // every byte drained from "stdout" and "stderr", in order
    std::thread drainer;
    std::atomic<bool> draining{false};

    CoreHost();
    ~CoreHost();
    CoreHost(const CoreHost&) = delete;
    CoreHost& operator=(const CoreHost&) = delete;
};

// folder + "/" + relative.
std::string corehost_path(const CoreHost* h, const std::string& relative);
// Writes `content` into folder/relative (folders on the way are made). The file is written
// beside its place and renamed into it, so a reader never sees half of it. False on failure.
bool corehost_write(CoreHost* h, const std::string& relative, const std::string& content);
// Writes the configuration file (folder/Zarnevo.cfg).
bool corehost_write_config(CoreHost* h, const std::string& text);
// The same with the file's modification time set to `seconds` and `nanoseconds` before it
// takes its place.
bool corehost_write_config_dated(CoreHost* h, const std::string& text, int64_t seconds,
                                 int64_t nanoseconds);

// Loads `library` and starts it with argv = {program, args...} and the process's environment;
// `args` empty means {"-Config=" + config_path}. Starts the draining thread. False with `error`
// set when the library cannot be loaded or started.
bool corehost_start(CoreHost* h, const std::string& library, std::string* error,
                    const std::vector<std::string>& args = {});
// A copy of everything drained so far.
std::string corehost_output(CoreHost* h);
// Waits until `text` appears in the output at or after offset `from`; false when `timeout_ms`
// passes first. `found`, when given, receives the offset just after the text.
bool corehost_wait_output(CoreHost* h, const std::string& text, uint32_t timeout_ms,
                          size_t from = 0, size_t* found = nullptr);
// Pushes one space key on "stdkbd".
bool corehost_key(CoreHost* h);
// True while the program's running word is set.
bool corehost_running(CoreHost* h);
// Waits until the running word falls; false when `timeout_ms` passes first.
bool corehost_wait_end(CoreHost* h, uint32_t timeout_ms);
// Stops the draining thread (draining once more), destroys the run structure and unloads the
// library. False, and nothing released, while the program still runs.
bool corehost_close(CoreHost* h);

// A port on 127.0.0.1 that was free a moment ago: bound with port 0 and closed again. Never one
// this process was given before, so that the ports a test draws one after another all differ.
uint16_t corehost_free_port();
// True when a TCP connection to 127.0.0.1:port is accepted by the kernel.
bool corehost_port_open(uint16_t port);
// Waits until the port's state is `open`; false when `timeout_ms` passes first.
bool corehost_wait_port(uint16_t port, bool open, uint32_t timeout_ms);
