/*
 * Starts programs with posix_spawn and controls them in two ways. A long-running child lives in a
 * Child record: child_start fills it, child_wait alone marks it ended, and the signal, kill and
 * exit code functions all decide by that mark. A program run to its end goes through child_run,
 * which keeps no record and instead feeds input and collects both outputs in one poll loop before
 * reaping. Waiting is done by polling waitpid against a clock deadline.
 */
#include "common/child.h"

#include "platform/clock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

Child::~Child()
{
    child_kill(this);
}

// Inherited entries named in either list are dropped before `set` is appended, so an override
// never leaves two entries of one name. With PATH=/bin inherited and PATH=/x in `set`, only
// PATH=/x remains.
std::vector<std::string> child_environment(const std::vector<std::string>& set,
                                           const std::vector<std::string>& unset)
{
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = name_of(entry);
        bool drop = false;
        for (const std::string& u : unset)
            drop = drop || u == name;
        for (const std::string& s : set)
            drop = drop || name_of(s) == name;
        if (!drop)
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

bool child_start(Child* child, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& output)
{
    if (argv.empty())
        return false;
    // These arrays only borrow the strings' storage, so argv and env must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> args, envs;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they were added, so a relative `output` is opened inside `cwd`.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Duplicating descriptor 1 instead of opening the file twice makes both streams share one
        // open file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default dispositions and an empty signal mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the two signal sets stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0 || pid <= 0)
        return false;
    child->pid = pid;
    child->ended = false;
    child->status = 0;
    return true;
}

// Polls every 5 ms and tests the child before the deadline, so `ms` = 0 still makes one check. The
// reaping happens here, and the raw status is kept for child_exit_code.
bool child_wait(Child* child, uint32_t ms)
{
    // A reaped pid must not be waited for again: an ended child reports true at once, one never
    // started false.
    if (child->pid <= 0 || child->ended)
        return child->ended;
    uint64_t deadline = clock_ms() + ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(child->pid, &st, WNOHANG);
        if (r == child->pid) {
            child->ended = true;
            child->status = st;
            return true;
        }
        if (r < 0 && errno != EINTR)
            return false;
        if (clock_ms() >= deadline)
            return false;
        clock_sleep_ms(5);
    }
}

int child_exit_code(const Child& child)
{
    if (!child.ended || !WIFEXITED(child.status))
        return -1;
    return WEXITSTATUS(child.status);
}

bool child_signal(const Child& child, int sig)
{
    // After reaping, the kernel may give the pid to another process, and a pid of 0 or below would
    // address process groups.
    if (child.pid <= 0 || child.ended)
        return false;
    return kill(child.pid, sig) == 0;
}

// Does nothing for a child that never started or was already reaped, so calling it before the
// destructor runs is harmless. The wait for the reaping is bounded at 10 seconds.
void child_kill(Child* child)
{
    if (child->pid <= 0 || child->ended)
        return;
    kill(child->pid, SIGKILL);
    child_wait(child, 10000);
}

namespace {

// Closes the descriptors it holds on every way out.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes()
    {
        for (int* p : {in, out, err})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0)
                    close(p[i]);
    }
    bool open()
    {
        // Stops at the first failure; the destructor closes whatever was opened. O_CLOEXEC keeps
        // the original pipe ends out of the child, which gets only the duplicates made by the
        // spawn actions.
        return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 &&
               pipe2(err, O_CLOEXEC) == 0;
    }
};

// Resetting to -1 keeps the destructor from closing the number again and tells the poll loop that
// this stream is finished.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

ChildResult child_run(const std::vector<std::string>& argv, const std::string& input,
                      uint32_t timeout_ms)
{
    ChildResult result;
    if (argv.empty())
        return result;
    // A child that closes its input early must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Pipes p;
    if (!p.open())
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the child needs SIGPIPE put back to its
    // default.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0 || pid <= 0)
        return result;
    result.started = true;
    // The parent's copies of the child's ends must go, or reading the outputs would never reach
    // end of file.
    close_fd(p.in[0]);
    close_fd(p.out[1]);
    close_fd(p.err[1]);
    // A blocking write of large input could hang while the child itself waits for its output to be
    // read.
    fcntl(p.in[1], F_SETFL, O_NONBLOCK);

    size_t written = 0;
    if (input.empty())
        close_fd(p.in[1]);
    const uint64_t deadline = clock_ms() + timeout_ms;
    // Runs until both outputs reach end of file and the input is fully written or abandoned.
    while (p.out[0] >= 0 || p.err[0] >= 0 || p.in[1] >= 0) {
        uint64_t now = clock_ms();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        // Each slot points at the descriptor's own variable, so closing through it also updates
        // the loop condition.
        int* slots[3];
        for (int* fd : {&p.out[0], &p.err[0]}) {
            if (*fd >= 0) {
                fds[n] = {*fd, POLLIN, 0};
                slots[n++] = fd;
            }
        }
        if (p.in[1] >= 0) {
            fds[n] = {p.in[1], POLLOUT, 0};
            slots[n++] = &p.in[1];
        }
        int ready = poll(fds, nfds_t(n), int(deadline - now));
        if (ready < 0 && errno != EINTR)
            break;
        // With `ready` at 0 or below, revents holds nothing to act on, and the outer loop tries
        // again.
        for (int i = 0; i < n && ready > 0; ++i) {
            if (!fds[i].revents)
                continue;
            if (slots[i] == &p.in[1]) {
                ssize_t k = write(p.in[1], input.data() + written, input.size() - written);
                if (k > 0)
                    written += size_t(k);
                // A real write error, such as EPIPE from a child that closed its input, counts as
                // everything written, so the pipe is closed below and output collection goes on.
                if (k < 0 && errno != EAGAIN && errno != EINTR)
                    written = input.size();
                if (written >= input.size())
                    close_fd(p.in[1]);
                continue;
            }
            char buffer[65536];
            ssize_t k = read(*slots[i], buffer, sizeof buffer);
            if (k > 0)
                (slots[i] == &p.out[0] ? result.out : result.err).append(buffer, size_t(k));
            else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                close_fd(*slots[i]);
        }
    }

    int status = 0;
    // Output gathered before the deadline stays in the result, while exit_code keeps its -1.
    if (result.timed_out) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    // Both outputs are closed; the program may still be about to exit.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (r < 0 && errno != EINTR)
            return result;
        // This is the same deadline as above, not a new allowance: with 20000 ms and outputs
        // closed after 19000, 1000 remain for exiting.
        if (clock_ms() >= deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        clock_sleep_ms(2);
    }
}
