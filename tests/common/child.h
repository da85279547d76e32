#pragma once
// Child processes for black-box tests: started without a shell in a folder of the test's
// choosing, waited for with a bound, and killed by their own id.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct Child {
    pid_t pid = -1;
    bool ended = false;
    int status = 0; // the wait status once ended

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running when the record goes is killed and reaped.
    ~Child();
};

// The current environment with the `unset` names removed and every "NAME=value" of `set` put in.
std::vector<std::string> child_environment(const std::vector<std::string>& set,
                                           const std::vector<std::string>& unset = {});
// Starts argv[0] (a path) with the arguments and environment, in folder `cwd` (unchanged when
// empty); its standard output and error go to `output` (appended), or stay the test's when empty.
bool child_start(Child* child, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& output = {});
// Waits at most `ms` for the child to end. True once it has ended.
bool child_wait(Child* child, uint32_t ms);
// The exit code of a child that ended normally; -1 while running or when a signal ended it.
int child_exit_code(const Child& child);
// Sends a signal to the running child (never to a pid <= 0). True when sent.
bool child_signal(const Child& child, int sig);
// SIGKILL to a running child and reap it.
void child_kill(Child* child);

// What a program run to its end with child_run left behind.
struct ChildResult {
    bool started = false;   // the program could be spawned
    bool timed_out = false; // it was killed at the deadline
    int exit_code = -1;     // its exit status, or -1 when it ended by a signal
    std::string out;        // everything it wrote on standard output
    std::string err;        // everything it wrote on standard error
};

// Runs argv[0] (looked up on PATH, like a client program: curl, openssl, sqlite3) with `argv`
// and the current environment, writes `input` on its standard input and closes it, and collects
// both outputs until the program ends. When `timeout_ms` passes first the program is killed
// (SIGKILL to its pid) and reaped.
ChildResult child_run(const std::vector<std::string>& argv, const std::string& input = {},
                      uint32_t timeout_ms = 20000);
