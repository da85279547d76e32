#include "platform/process.h"

#include "platform/clock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

struct Process {
    pid_t pid = -1;
    int input = -1;   // parent's write end of the child's standard input
    int output = -1;  // parent's read end of the child's standard output
    bool reaped = false;
    int status = 0;   // the wait status once reaped
};

namespace {

void close_fd(int* fd)
{
    if (*fd >= 0) {
        // close() releases the descriptor even when it reports EINTR; never retry it.
        ::close(*fd);
        *fd = -1;
    }
}

// A child that has closed its input must not kill the parent with SIGPIPE on the next write;
// the socket layer ignores SIGPIPE process-wide for the same reason.
void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Both ends close-on-exec: a child started by another thread at the same moment inherits neither.
bool make_pipe(int fds[2])
{
    fds[0] = fds[1] = -1;
    return pipe2(fds, O_CLOEXEC) == 0;
}

// Reads the status once without waiting. True once the child has been reaped.
bool reap(Process* p, int options)
{
    if (p->reaped)
        return true;
    if (p->pid <= 0)
        return false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(p->pid, &status, options);
        if (r == p->pid) {
            p->reaped = true;
            p->status = status;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ECHILD) {
            // Someone else reaped it (a SIGCHLD handler set to SIG_IGN): it has ended all the
            // same, with an unknown status.
            p->reaped = true;
            p->status = 0;
            return true;
        }
        return false;
    }
}

struct SpawnGuard {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int child_in = -1;
    int child_out = -1;
    SpawnGuard()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnGuard()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close_fd(&child_in);
        close_fd(&child_out);
    }
};

} // namespace

Process* process_spawn(const char* program, const char* const* argv, const char* const* envp,
                       const char* cwd, uint32_t pipes, int* error)
{
    if (error)
        *error = 0;
    if (!program || !*program) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    Process* p = new (std::nothrow) Process;
    if (!p) {
        if (error)
            *error = ENOMEM;
        return nullptr;
    }
    SpawnGuard g;
    auto fail = [&](int e) -> Process* {
        if (error)
            *error = e;
        close_fd(&p->input);
        close_fd(&p->output);
        delete p;
        return nullptr;
    };
    if (pipes)
        ignore_sigpipe();
    if (pipes & PROCESS_PIPE_INPUT) {
        int fds[2];
        if (!make_pipe(fds))
            return fail(errno);
        g.child_in = fds[0];
        p->input = fds[1];
        if (!set_nonblocking(p->input))
            return fail(errno);
        posix_spawn_file_actions_adddup2(&g.actions, g.child_in, 0);
    }
    if (pipes & PROCESS_PIPE_OUTPUT) {
        int fds[2];
        if (!make_pipe(fds))
            return fail(errno);
        p->output = fds[0];
        g.child_out = fds[1];
        if (!set_nonblocking(p->output))
            return fail(errno);
        posix_spawn_file_actions_adddup2(&g.actions, g.child_out, 1);
    }
    if (cwd && *cwd)
        posix_spawn_file_actions_addchdir_np(&g.actions, cwd);

    // Its own process group, so that termination reaches everything it started; every signal at
    // its default (the parent ignores SIGPIPE) and none blocked (the parent's threads may block
    // some).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&g.attributes, 0);
    posix_spawnattr_setsigdefault(&g.attributes, &all);
    posix_spawnattr_setsigmask(&g.attributes, &none);
    posix_spawnattr_setflags(&g.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const char* default_argv[] = {program, nullptr};
    const char* empty_env[] = {nullptr};
    pid_t pid = -1;
    int r = posix_spawn(&pid, program, &g.actions, &g.attributes,
                        const_cast<char* const*>(argv ? argv : default_argv),
                        const_cast<char* const*>(envp ? envp : empty_env));
    if (r != 0 || pid <= 0)
        return fail(r ? r : ECHILD);
    p->pid = pid;
    return p;
}

int64_t process_write(Process* p, const void* bytes, size_t length)
{
    if (!p || p->input < 0)
        return -1;
    if (length == 0)
        return 0;
    for (;;) {
        ssize_t n = ::write(p->input, bytes, length);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

void process_close_input(Process* p)
{
    if (p)
        close_fd(&p->input);
}

int64_t process_available(Process* p)
{
    if (!p || p->output < 0)
        return -1;
    int waiting = 0;
    if (ioctl(p->output, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

int64_t process_read(Process* p, void* buffer, size_t size)
{
    if (!p || p->output < 0)
        return -2;
    for (;;) {
        ssize_t n = ::read(p->output, buffer, size);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        return -2;
    }
}

void process_close_output(Process* p)
{
    if (p)
        close_fd(&p->output);
}

int process_ended(Process* p)
{
    return p && reap(p, WNOHANG) ? 1 : 0;
}

int process_exit_code(const Process* p)
{
    if (!p || !p->reaped)
        return -1;
    if (WIFEXITED(p->status))
        return WEXITSTATUS(p->status);
    if (WIFSIGNALED(p->status))
        return 128 + WTERMSIG(p->status);
    return -1;
}

void process_kill(Process* p)
{
    // After the reap the id may belong to someone else.
    if (!p || p->pid <= 0 || p->reaped)
        return;
    ::kill(-p->pid, SIGKILL);
}

int process_wait(Process* p, uint32_t ms)
{
    if (!p)
        return 0;
    const uint64_t deadline = clock_ms() + ms;
    uint32_t step = 1;
    while (!reap(p, WNOHANG)) {
        if (clock_ms() >= deadline)
            return 0;
        clock_sleep_ms(step);
        if (step < 20)
            step *= 2;
    }
    return 1;
}

int64_t process_id(const Process* p)
{
    return p ? p->pid : -1;
}

void process_free(Process* p)
{
    if (!p)
        return;
    close_fd(&p->input);
    close_fd(&p->output);
    if (!reap(p, WNOHANG)) {
        process_kill(p);
        reap(p, 0);
    }
    delete p;
}

const char* process_environment(const char* name)
{
    return name ? getenv(name) : nullptr;
}
