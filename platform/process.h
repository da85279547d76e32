#pragma once
// Child processes with pipes: a program started from an argument vector (never through a shell),
// in its own process group with default signal dispositions, with pipes on its standard input
// and output whose parent ends are non-blocking and close-on-exec; the child's standard error is
// the parent's. Termination is SIGKILL to the child's group. The exit status is read once without
// waiting and kept; every child is reaped when its record is freed.
#include <cstddef>
#include <cstdint>

struct Process;

// Which pipes process_spawn makes.
enum : uint32_t {
    PROCESS_PIPE_INPUT = 1,  // the child's standard input is a pipe written with process_write
    PROCESS_PIPE_OUTPUT = 2, // the child's standard output is a pipe read with process_read
};

// Starts `program` (a path: it is not looked up on PATH) with `argv` (null-ended; argv[0] is what
// the child sees as its name; null gives {program}), the environment `envp` (null-ended
// "NAME=value" strings; null gives an empty environment) and the working folder `cwd` (null:
// the caller's). Standard input and output are pipes as `pipes` asks, else the caller's.
// Returns the new record (the caller frees it with process_free), or null when the program could
// not be started; `error` (when given) then receives the system's error number.
Process* process_spawn(const char* program, const char* const* argv, const char* const* envp,
                       const char* cwd, uint32_t pipes, int* error);

// Writes what the input pipe takes now, without waiting. Returns the number of bytes taken
// (0 when the pipe is full), or -1 when the pipe is closed or the child has closed its end.
int64_t process_write(Process* p, const void* bytes, size_t length);
// Closes the parent's end of the input pipe (the child then reads the end of its input).
void process_close_input(Process* p);

// Bytes waiting in the output pipe now (0 when none), or -1 when the pipe is closed.
int64_t process_available(Process* p);
// Reads what the output pipe holds now, up to `size` bytes, without waiting. Returns the number
// of bytes read (> 0), 0 at the end of the output (every writer has closed the pipe), -1 when
// nothing is waiting now, -2 on failure or when the pipe is closed.
int64_t process_read(Process* p, void* buffer, size_t size);
// Closes the parent's end of the output pipe (a child that still writes gets a broken pipe).
void process_close_output(Process* p);

// 1 once the child has ended (the status is read once without waiting and kept), else 0.
int process_ended(Process* p);
// The child's exit code once it ended normally; 128 + the signal number when a signal ended it;
// -1 while it runs.
int process_exit_code(const Process* p);
// Sends SIGKILL to the child's process group (nothing once the child has been reaped; never to a
// pid <= 0).
void process_kill(Process* p);
// Waits at most `ms` milliseconds for the child to end. 1 once it has ended, else 0.
int process_wait(Process* p, uint32_t ms);
// The child's process id (> 0).
int64_t process_id(const Process* p);

// Closes both pipes; a child that has not ended is killed (its group) and reaped; frees the
// record. Null is ignored.
void process_free(Process* p);

// The value of the environment variable `name` of this process, or null when it is not set.
// The text belongs to the environment.
const char* process_environment(const char* name);
