#include "common/child.h"

#include "platform/clock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

Child::~Child()
{
    child_kill(this);
}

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
    std::vector<char*> args, envs;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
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

bool child_wait(Child* child, uint32_t ms)
{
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
    if (child.pid <= 0 || child.ended)
        return false;
    return kill(child.pid, sig) == 0;
}

void child_kill(Child* child)
{
    if (child->pid <= 0 || child->ended)
        return;
    kill(child->pid, SIGKILL);
    child_wait(child, 10000);
}
