// Child processes with pipes, against real programs.
#include "platform/clock.h"
#include "platform/process.h"

#include "common/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// Everything the child writes until the end of its output; bounded.
std::string read_all(Process* p, uint32_t ms = 20000)
{
    std::string out;
    // Past the deadline the text so far is returned, so a stuck child shows up as a failed
    // comparison in the caller.
    const uint64_t deadline = clock_ms() + ms;
    char buffer[65536];
    while (clock_ms() < deadline) {
        // A positive result is a byte count, 0 is the end of the output, -2 means there is no
        // output pipe, and -1 means nothing has arrived yet, which is the one case worth retrying.
        int64_t n = process_read(p, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, size_t(n));
        else if (n == 0 || n == -2)
            break;
        else
            clock_sleep_ms(1);
    }
    return out;
}

// Frees the process when the scope ends, also when a fatal assertion leaves the test early, so no
// child outlives its test. A failed spawn leaves null, which process_free accepts.
struct Spawned {
    Process* p = nullptr;
    ~Spawned() { process_free(p); }
};

Process* spawn(const std::vector<const char*>& argv, const std::vector<const char*>& env,
               const char* cwd = nullptr, uint32_t pipes = PROCESS_PIPE_INPUT | PROCESS_PIPE_OUTPUT)
{
    // Both lists are copied to add the null that ends them. Only the pointers are copied, so the
    // strings must last through the call; argv must not be empty, as its first entry is also the
    // program.
    std::vector<const char*> a = argv, e = env;
    a.push_back(nullptr);
    e.push_back(nullptr);
    return process_spawn(a[0], a.data(), e.data(), cwd, pipes, nullptr);
}

} // namespace

TEST(Process, ArgumentsAndEnvironmentReachTheChildExactly)
{
    // Arguments with blanks, quotes and shell characters arrive as they are: no shell is involved.
    Spawned s;
    // With -c the shell takes the first extra argument as $0, so "zero" fills that place and "$@"
    // starts at "a b".
    s.p = spawn({"/bin/sh", "-c", "printf '[%s]' \"$@\"; printf '\\n'; env | sort", "zero",
                 "a b", "\"q\"", "$HOME;x"},
                {"A=1", "B=x y", "C="});
    ASSERT_NE(s.p, nullptr);
    process_close_input(s.p);
    std::string out = read_all(s.p);
    EXPECT_EQ(out.substr(0, out.find('\n')), "[a b][\"q\"][$HOME;x]");
    // The blank printf ends the first line, so each variable has a newline on both sides and a
    // match covers the whole entry.
    EXPECT_NE(out.find("\nA=1\n"), std::string::npos);
    EXPECT_NE(out.find("\nB=x y\n"), std::string::npos);
    EXPECT_NE(out.find("\nC=\n"), std::string::npos);
    // Nothing of the parent's environment is inherited.
    EXPECT_EQ(out.find("HOME="), std::string::npos);
    // The shell may add variables of its own, such as PWD, so the test looks for two names the
    // parent would normally have instead of comparing the full list.
    EXPECT_EQ(out.find("PATH=/"), std::string::npos);
    EXPECT_TRUE(process_wait(s.p, 20000));
    EXPECT_EQ(process_exit_code(s.p), 0);
}

TEST(Process, WorkingFolderAndExitCode)
{
    TempDir dir;
    Spawned s;
    s.p = spawn({"/bin/sh", "-c", "pwd; exit 7"}, {}, dir.path.c_str());
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(read_all(s.p), dir.path + "\n");
    ASSERT_TRUE(process_wait(s.p, 20000));
    EXPECT_EQ(process_exit_code(s.p), 7);
    EXPECT_TRUE(process_ended(s.p));
}

TEST(Process, StartFailuresReportTheSystemError)
{
    // The third program is filled in below, once the file exists. Its pointer refers to the local
    // string, which must outlive the loop.
    struct Case {
        const char* program;
        const char* cwd;
        int error;
    } cases[] = {
        {"/nonexistent/program", nullptr, ENOENT},
        {"/bin/sh", "/nonexistent/folder", ENOENT},
        {nullptr, nullptr, EACCES}, // a file without execute permission
    };
    TempDir dir;
    ASSERT_TRUE(dir.write("plain", "#!/bin/sh\necho\n"));
    std::string plain = dir.file("plain");
    // Without any execute bit even root may not run the file, so EACCES is expected whichever user
    // runs the tests.
    chmod(plain.c_str(), 0644);
    cases[2].program = plain.c_str();
    for (const Case& c : cases) {
        const char* argv[] = {c.program, nullptr};
        int error = 0;
        // A program that cannot be started must give null and the error from the spawn call
        // itself, not a child that exits with some code.
        Process* p = process_spawn(c.program, argv, nullptr, c.cwd,
                                   PROCESS_PIPE_INPUT | PROCESS_PIPE_OUTPUT, &error);
        EXPECT_EQ(p, nullptr) << c.program;
        EXPECT_EQ(error, c.error) << c.program;
        process_free(p);
    }
}

TEST(Process, ChildRunsInItsOwnGroupWithDefaultSignals)
{
    // The parent ignores SIGPIPE (and the pipes make sure of it); the child must not.
    signal(SIGPIPE, SIG_IGN);
    Spawned s;
    // The fifth field of the stat line is the process group. A child leading its own group prints
    // the same number twice, and it must equal process_id.
    s.p = spawn({"/bin/sh", "-c",
                 "read pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$$ $pgrp\"; "
                 "grep SigIgn /proc/$$/status"},
                {});
    ASSERT_NE(s.p, nullptr);
    std::string out = read_all(s.p);
    std::string pid = std::to_string(process_id(s.p));
    EXPECT_EQ(out.substr(0, out.find('\n')), pid + " " + pid);
    // None of the standard signals is ignored (the C library keeps two real-time signals of its
    // own, above 31, out of reach).
    size_t at = out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << out;
    // The label and its tab are 8 characters, followed by 16 hexadecimal digits. Signal n is bit n
    // - 1, so an ignored SIGPIPE, 13, would show as 0x1000; the mask keeps signals 1 to 31.
    unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << out;
}

TEST(Process, LargeInputFedWithoutBlockingWhileOutputIsRead)
{
    // 1 MiB through cat: neither side may wait for the other.
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    Spawned s;
    s.p = spawn({"/bin/cat"}, {});
    ASSERT_NE(s.p, nullptr);
    std::string out;
    size_t fed = 0;
    char buffer[65536];
    const uint64_t deadline = clock_ms() + 30000;
    bool ended = false;
    while (!ended && clock_ms() < deadline) {
        if (fed < body.size()) {
            // A write may take less than offered, or 0 when the pipe is full, so progress follows
            // the returned count and the rest is offered again next round.
            int64_t n = process_write(s.p, body.data() + fed, std::min<size_t>(8192, body.size() - fed));
            ASSERT_GE(n, 0);
            fed += size_t(n);
            // cat ends only when its input does, so without this close the read below would never
            // report the end.
            if (fed == body.size())
                process_close_input(s.p);
        }
        // Reading happens each round, even when the write took nothing. If the output were left to
        // fill up, cat would block on it, stop reading its input, and neither side would move.
        int64_t r = process_read(s.p, buffer, sizeof buffer);
        if (r > 0)
            out.append(buffer, size_t(r));
        else if (r == 0)
            ended = true;
        else
            clock_sleep_ms(0);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(out.size(), body.size());
    // Comparing inside EXPECT_TRUE keeps two strings of 1 MiB out of the failure message.
    EXPECT_TRUE(out == body);
}

TEST(Process, ChildThatNeverReadsFillsThePipeWithoutBlockingTheParent)
{
    Spawned s;
    s.p = spawn({"/bin/sleep", "30"}, {});
    ASSERT_NE(s.p, nullptr);
    std::string chunk(65536, 'x');
    size_t taken = 0;
    int zero_writes = 0;
    // The child never reads, so the pipe fills and a write soon takes 0, which ends the loop.
    // Reaching all 100 rounds, 6553600 bytes, would mean the data was being buffered without
    // bound.
    for (int i = 0; i < 100 && zero_writes == 0; ++i) {
        int64_t n = process_write(s.p, chunk.data(), chunk.size());
        ASSERT_GE(n, 0);
        taken += size_t(n);
        if (n == 0)
            ++zero_writes;
    }
    EXPECT_EQ(zero_writes, 1);
    EXPECT_LT(taken, size_t(100) * chunk.size());
    EXPECT_EQ(process_available(s.p), 0);
    EXPECT_EQ(process_read(s.p, &chunk[0], 16), -1); // nothing yet, not the end
    EXPECT_FALSE(process_ended(s.p));
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutASignal)
{
    Spawned s;
    // The echo comes after the shell has closed its input, so seeing "closed" proves that no
    // reader is left. Writing sooner could succeed into the pipe's buffer. The final sleep keeps
    // the child alive, so the failure comes from the closed input and not from its exit.
    s.p = spawn({"/bin/sh", "-c", "exec 0<&-; echo closed; sleep 30"}, {});
    ASSERT_NE(s.p, nullptr);
    std::string out;
    char buffer[64];
    const uint64_t deadline = clock_ms() + 20000;
    while (out.find('\n') == std::string::npos && clock_ms() < deadline) {
        int64_t n = process_read(s.p, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, size_t(n));
        else
            clock_sleep_ms(1);
    }
    ASSERT_EQ(out, "closed\n");
    EXPECT_EQ(process_write(s.p, "abc", 3), -1);
}

TEST(Process, KillEndsTheWholeGroupAndTheChildIsReaped)
{
    Spawned s;
    s.p = spawn({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, {});
    ASSERT_NE(s.p, nullptr);
    std::string line;
    char c;
    const uint64_t deadline = clock_ms() + 20000;
    while (line.find('\n') == std::string::npos && clock_ms() < deadline) {
        // Reads just up to the newline: the background sleep keeps the output open, so reading to
        // the end would last until the deadline.
        if (process_read(s.p, &c, 1) == 1)
            line += c;
        else
            clock_sleep_ms(1);
    }
    pid_t grandchild = pid_t(std::stol(line));
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(process_ended(s.p));
    process_kill(s.p);
    ASSERT_TRUE(process_wait(s.p, 20000));
    // Death by a signal is reported the way shells do it, as 128 plus the number: 128 + 9 = 137
    // for SIGKILL.
    EXPECT_EQ(process_exit_code(s.p), 128 + SIGKILL);
    // The grandchild got the same signal (it is reaped by init; wait until it is gone).
    const uint64_t gone_by = clock_ms() + 20000;
    // Signal 0 sends nothing and only asks whether the process exists. A dead one still counts
    // until its new parent has reaped it, hence the loop.
    while (::kill(grandchild, 0) == 0 && clock_ms() < gone_by)
        clock_sleep_ms(5);
    EXPECT_NE(::kill(grandchild, 0), 0);
    // A second kill after the reap sends nothing.
    process_kill(s.p);
}

TEST(Process, FreeKillsAndReapsARunningChild)
{
    Process* p = spawn({"/bin/sleep", "60"}, {});
    ASSERT_NE(p, nullptr);
    // The id is taken first because the process object is gone after the free.
    pid_t pid = pid_t(process_id(p));
    process_free(p);
    // Reaped: no zombie of that id is left for this process to wait for.
    errno = 0;
    // A zombie still answers signal 0 with success, so ESRCH shows that the child was both ended
    // and reaped; 1 stands for still there.
    EXPECT_EQ(::kill(pid, 0) == 0 ? 1 : errno, ESRCH);
}

TEST(Process, APipeEndIsNotInheritedByAnotherChild)
{
    // cat ends once its input's last write end is closed; a second child started meanwhile must
    // not hold a copy of that end.
    Spawned a, b;
    a.p = spawn({"/bin/cat"}, {});
    ASSERT_NE(a.p, nullptr);
    b.p = spawn({"/bin/sleep", "30"}, {});
    ASSERT_NE(b.p, nullptr);
    ASSERT_EQ(process_write(a.p, "hi", 2), 2);
    process_close_input(a.p);
    EXPECT_EQ(read_all(a.p), "hi");
    // If the second child held a copy of the write end, "hi" would still arrive but cat would not
    // end, so this wait is what catches it. The check after it shows the second child is still
    // running.
    EXPECT_TRUE(process_wait(a.p, 20000));
    EXPECT_FALSE(process_ended(b.p));
}

TEST(Process, WithoutPipesTheChildSharesTheCallersStreams)
{
    Spawned s;
    s.p = spawn({"/bin/sh", "-c", "exit 3"}, {}, nullptr, 0);
    ASSERT_NE(s.p, nullptr);
    // Without an output pipe a read gives -2, kept apart from 0 for the end and -1 for nothing
    // yet.
    EXPECT_EQ(process_read(s.p, nullptr, 0), -2);
    EXPECT_EQ(process_write(s.p, "x", 1), -1);
    ASSERT_TRUE(process_wait(s.p, 20000));
    EXPECT_EQ(process_exit_code(s.p), 3);
}

TEST(Process, EnvironmentLookUp)
{
    // The last argument overwrites a value already set, so the result does not depend on the
    // environment the tests start in.
    setenv("ZARNEVO_PROCESS_TEST", "v1", 1);
    ASSERT_NE(process_environment("ZARNEVO_PROCESS_TEST"), nullptr);
    EXPECT_STREQ(process_environment("ZARNEVO_PROCESS_TEST"), "v1");
    EXPECT_EQ(process_environment("ZARNEVO_PROCESS_TEST_UNSET"), nullptr);
    EXPECT_EQ(process_environment(nullptr), nullptr);
}
