// Runs a library program the way a host does, for the benchmark script: loads it by its absolute
// path, starts it with this program's own path as argv[0] and the remaining arguments, writes
// what it prints on "stdout" and "stderr" to standard output every 100 ms, and stops it with two
// space keys on SIGINT or SIGTERM. Exits 0 once the program has ended and has been unloaded.
//   build/bench/zarnevo_bench_host build/bin/Zarnevo.so -Config=/tmp/x/Zarnevo.cfg
#include "hosts/binding/execdll_host.h"
#include "platform/clock.h"
#include "platform/loader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_asked = 0;

void on_signal(int)
{
    stop_asked = 1;
}

void flush_output(ExecDLLTable* table, ExecDLLStruct* run)
{
    std::string out;
    execdll_host_drain(table, run, &out);
    if (!out.empty()) {
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LIBRARY [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    char* absolute = realpath(argv[1], nullptr);
    if (!absolute) {
        fprintf(stderr, "Error loading '%s' or one of its functions.\n", argv[1]);
        return 1;
    }
    std::string library = absolute;
    free(absolute);

    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::string error;
    ExecDLLTable* table = execdll_host_load(library.c_str(), &error);
    if (!table) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string self = loader_self_path();
    std::vector<const char*> args{self.c_str()};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    extern char** environ;
    ExecDLLStruct* run = execdll_host_start(table, args.data(), environ);
    if (!run) {
        fprintf(stderr, "The library program did not start.\n");
        return 1;
    }
    bool keys_sent = false;
    while (table->retrieve_status(run) != 0) {
        flush_output(table, run);
        if (stop_asked && !keys_sent) {
            execdll_host_push_stop(table, run);
            keys_sent = true;
        }
        clock_sleep_ms(100);
    }
    flush_output(table, run);
    table->destroy_struct(run);
    return execdll_host_unload(table) == 1 ? 0 : 1;
}
