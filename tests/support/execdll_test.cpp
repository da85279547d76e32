// ctest-labels: concurrency
#include "support/execdll.h"

#include "common/exechost.h"
#include "common/wait.h"
#include "platform/clock.h"
#include "platform/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string fixture = ZARNEVO_TEST_BIN_DIR "/execfixture.so";

// True while the library at `path` is mapped in this process (asks without loading it).
bool library_loaded(const std::string& path)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(ExecDll, LibraryExportsExactlyTheFourteenNames)
{
    std::string command = "nm -D --defined-only '" + fixture + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char address[64], kind[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3)
            names.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    std::set<std::string> expected(std::begin(EXECDLL_EXPORT_NAMES), std::end(EXECDLL_EXPORT_NAMES));
    EXPECT_EQ(names, expected);
}

TEST(ExecDll, FixtureRunsTakesTwoKeysEndsAndUnloads)
{
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    const std::string self = loader_self_path();
    const char* argv[] = {self.c_str(), "alpha", "two words", nullptr};
    const char* envp[] = {"ZARNEVO_TEST=1", nullptr};
    ASSERT_TRUE(exechost_start(&h, argv, envp));
    EXPECT_EQ(h.table->retrieve_status(h.run), 1u);
    ASSERT_TRUE(exechost_wait_output(&h, "ready\n", 5000)) << h.output;
    EXPECT_EQ(h.output, "argc=3\nargv[0]=" + self + "\nargv[1]=alpha\nargv[2]=two words\nready\n");

    // None of these is a key: the placeholder the channel started with is already there, a
    // fresh record (kind 3), and a data record whose length word says "no key".
    ExecDLLCommStruct* fresh = h.table->create_comm();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(h.table->push(h.run, "stdkbd", fresh), 1);
    EXPECT_TRUE(exechost_push_key(&h, EXECDLL_NO_KEY));
    EXPECT_TRUE(exechost_push_key(&h, 'q'));
    ASSERT_TRUE(exechost_wait_output(&h, "key 113\n", 5000)) << h.output;
    clock_sleep_ms(50);
    exechost_drain(&h);
    EXPECT_EQ(h.table->retrieve_status(h.run), 1u); // one key is not enough
    EXPECT_EQ(count_of(h.output, "key "), 1u);

    EXPECT_TRUE(exechost_push_key(&h, 32));
    ASSERT_TRUE(exechost_wait_end(&h, 5000)) << h.output;
    EXPECT_NE(h.output.find("key 113\nkey 32\nbye\n"), std::string::npos) << h.output;
    EXPECT_EQ(count_of(h.output, "key "), 2u);
    EXPECT_TRUE(exechost_close(&h));
    // The program thread was joined, so nothing kept the library: it is really gone.
    EXPECT_FALSE(library_loaded(fixture));
}

TEST(ExecDll, ChannelsOfAFreshRunStructure)
{
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    ExecDLLTable* t = h.table;
    ExecDLLStruct* run = t->create_struct(nullptr, nullptr);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->argc, 0u);
    ASSERT_NE(run->argv, nullptr);
    EXPECT_EQ(run->argv[0], nullptr);
    ASSERT_NE(run->envp, nullptr);
    EXPECT_EQ(run->envp[0], nullptr);
    EXPECT_EQ(run->thread.load(), nullptr);
    EXPECT_EQ(t->retrieve_status(run), 0u);

    // Each channel starts with one placeholder; then it is empty. Names ignore case.
    for (const char* name : {"stdin", "STDOUT", "Stderr", "stdkbd"}) {
        ExecDLLCommStruct* r = t->pop(run, name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(r->kind, EXECDLL_KIND_PLACEHOLDER);
        EXPECT_EQ(r->data, nullptr);
        EXPECT_EQ(r->length, 0u);
        t->destroy_comm(r);
        EXPECT_EQ(t->pop(run, name), nullptr) << name;
    }
    EXPECT_EQ(t->pop(run, "nosuch"), nullptr);

    // Text, an empty text and bytes, in the order pushed.
    EXPECT_EQ(t->dll_fprintf(run, "STDOUT", "%s-%d", "x", 42), 1);
    EXPECT_EQ(t->dll_fprintf(run, "stdout", "%s", ""), 1);
    const char bytes[] = {'a', '\0', 'b'};
    EXPECT_EQ(t->dll_fwrite(bytes, 1, 3, run, "stdout"), 3u);
    ExecDLLCommStruct* r = t->pop(run, "stdout");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, EXECDLL_KIND_DATA);
    EXPECT_EQ(r->length, 4u);
    EXPECT_STREQ(static_cast<char*>(r->data), "x-42");
    t->destroy_comm(r);
    r = t->pop(run, "stdout");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 0u);
    ASSERT_NE(r->data, nullptr);
    EXPECT_EQ(static_cast<char*>(r->data)[0], '\0');
    t->destroy_comm(r);
    r = t->pop(run, "stdout");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 3u);
    EXPECT_EQ(std::memcmp(r->data, bytes, 3), 0);
    t->destroy_comm(r);

    // A long text is formatted whole (the second pass works on its own copy of the arguments).
    std::string longer(5000, 'z');
    EXPECT_EQ(t->dll_fprintf(run, "stdout", "%s|%s|%d", longer.c_str(), "end", 7), 1);
    r = t->pop(run, "stdout");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(r->data)), longer + "|end|7");
    t->destroy_comm(r);

    // An unknown channel swallows the record and still reports success; a null run structure
    // leaves the record with the caller.
    EXPECT_EQ(t->push(run, "nosuch", t->create_comm()), 1);
    EXPECT_EQ(t->dll_fprintf(run, "nosuch", "lost"), 1);
    ExecDLLCommStruct* mine = t->create_comm();
    EXPECT_EQ(mine->kind, EXECDLL_KIND_NEW);
    EXPECT_EQ(t->push(nullptr, "stdout", mine), 0);
    mine->kind = EXECDLL_KIND_DATA;
    mine->data = t->comm_malloc(3);
    std::memcpy(mine->data, "hi", 3);
    mine->length = 2;
    EXPECT_EQ(t->push(run, "stdout", mine), 1);

    // Re-creating a channel replaces it: the records left in it are destroyed.
    t->create_channel(run, "Stdout");
    r = t->pop(run, "stdout");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, EXECDLL_KIND_PLACEHOLDER);
    t->destroy_comm(r);
    EXPECT_EQ(t->pop(run, "stdout"), nullptr);

    // Nulls.
    EXPECT_EQ(t->pop(nullptr, "stdout"), nullptr);
    EXPECT_EQ(t->retrieve_status(nullptr), 0u);
    EXPECT_EQ(t->start_struct(nullptr), 0);
    EXPECT_EQ(t->dll_fprintf(nullptr, "stdout", "x"), 0);
    EXPECT_EQ(t->dll_fwrite("x", 1, 1, nullptr, "stdout"), 0u);
    t->create_channel(nullptr, "x");
    t->destroy_comm(nullptr);
    t->destroy_struct(nullptr);

    // Records still queued go with the run structure (ASan reports a leak otherwise).
    EXPECT_EQ(t->dll_fprintf(run, "stderr", "left behind"), 1);
    t->destroy_struct(run);
    EXPECT_TRUE(exechost_close(&h));
}

TEST(ExecDll, LoadExecDllRejectsNullAndIncompleteModules)
{
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    EXPECT_EQ(h.table->load(nullptr), nullptr);
    EXPECT_EQ(h.table->unload(nullptr), nullptr);
    // A library without the interface: its LoadExecDLL lookups fail, nothing is made.
    void* libm = loader_open("libm.so.6");
    ASSERT_NE(libm, nullptr);
    EXPECT_EQ(h.table->load(libm), nullptr);
    loader_close(libm);
    // A table made for a module holds it, and unloading hands it back.
    ExecDLLTable* again = h.table->load(h.module);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->module, h.module);
    EXPECT_EQ(again->unload(again), h.module);
    EXPECT_TRUE(exechost_close(&h));

    EXPECT_FALSE(exechost_load(&h, "/nonexistent/execfixture.so", &error));
    EXPECT_FALSE(error.empty());
}

TEST(ExecDll, ThreadsPrintWhileTheHostDrains)
{
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    const char* argv[] = {"/prog", "-threads", "4", nullptr};
    ASSERT_TRUE(exechost_start(&h, argv, nullptr));
    ASSERT_TRUE(exechost_wait_output(&h, "ready\n", 5000));
    ASSERT_TRUE(wait_until([&] {
        exechost_drain(&h);
        return count_of(h.output, "thread ") == 400;
    }, 20000)) << count_of(h.output, "thread ");
    // Every line arrives whole and once, each thread's lines in its order.
    for (int t = 0; t < 4; ++t) {
        size_t last = 0;
        for (int i = 0; i < 100; ++i) {
            std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
            size_t at = h.output.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_GE(at, last);
            last = at;
        }
    }
    EXPECT_TRUE(exechost_push_key(&h, 32));
    EXPECT_TRUE(exechost_push_key(&h, 32));
    ASSERT_TRUE(exechost_wait_end(&h, 5000));
    EXPECT_TRUE(exechost_close(&h));
}

TEST(ExecDll, DestroyWaitsUntilTheProgramThreadIsGone)
{
    char folder[] = "/tmp/zarnevo-execdll-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string mark = std::string(folder) + "/lingered";
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    const char* argv[] = {"/prog", "-linger", mark.c_str(), nullptr};
    ASSERT_TRUE(exechost_start(&h, argv, nullptr));
    EXPECT_TRUE(exechost_push_key(&h, 32));
    EXPECT_TRUE(exechost_push_key(&h, 32));
    ASSERT_TRUE(exechost_wait_end(&h, 5000));
    // The running word is 0 while the thread still runs library code; destroying the run
    // structure must wait for it, or unloading would pull the code from under it.
    EXPECT_TRUE(exechost_close(&h));
    EXPECT_FALSE(library_loaded(fixture));
    struct stat st{};
    EXPECT_EQ(stat(mark.c_str(), &st), 0);
    unlink(mark.c_str());
    rmdir(folder);
}

TEST(ExecDll, ThreadThatCannotBeEndedKeepsItsLibraryLoaded)
{
    char folder[] = "/tmp/zarnevo-execdll-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string mark = std::string(folder) + "/stuck-ended";
    ExecHost h;
    std::string error;
    ASSERT_TRUE(exechost_load(&h, fixture, &error)) << error;
    const char* argv[] = {"/prog", "-stuck", mark.c_str(), nullptr};
    ASSERT_TRUE(exechost_start(&h, argv, nullptr));
    ASSERT_TRUE(exechost_wait_output(&h, "stuck left\n", 10000)) << h.output;
    EXPECT_TRUE(exechost_push_key(&h, 32));
    EXPECT_TRUE(exechost_push_key(&h, 32));
    ASSERT_TRUE(exechost_wait_end(&h, 5000));
    EXPECT_TRUE(exechost_close(&h));
    // The thread still runs the library's code, so releasing the library must not unmap it
    // (the process would crash in the thread otherwise).
    EXPECT_TRUE(library_loaded(fixture));
    struct stat st{};
    EXPECT_TRUE(wait_until([&] { return stat(mark.c_str(), &st) == 0; }, 10000));
    rmdir(mark.c_str());
    rmdir(folder);
}

// The interface linked into a program without a main routine: starting fails cleanly.
TEST(ExecDll, StartWithoutProgramThreadLeavesRunningAtZero)
{
    ExecDLLStruct* run = _CreateExecDLLStruct(nullptr, nullptr);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(_StartExecDLLStruct(run), 0);
    EXPECT_EQ(_RetrieveExecDLLStatus(run), 0u);
    EXPECT_EQ(run->thread.load(), nullptr);
    _DestroyExecDLLStruct(run); // returns at once: nothing runs
}

} // namespace
