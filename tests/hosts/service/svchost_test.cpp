// ctest-labels: concurrency
// The service host as a program: a copy of the host beside a fixture library program under the
// library's name, installed into a registry folder of the test's own, started as a detached
// service and driven by its own commands; the test queries the service manager in-process.
#include "common/child.h"
#include "common/tempdir.h"
#include "common/wait.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Variant {
    const char* host;
    const char* library;
    const char* output_file;
    const char* service;
    const char* display;
};

const Variant core = {"ZarnevoSvc", "Zarnevo.so", "zarnevosvc.txt", "Zarnevo", "Zarnevo Web Server"};
const Variant cgi = {"cgirunnersvc", "cgirunner.so", "cgirunnersvc.txt", "ZarnevoCgiRunner",
                     "Zarnevo (CGI Remote Module)"};

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
std::vector<long> proc_stat(int32_t pid)
{
    std::string s = tempdir_read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<long> fields;
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return fields;
    std::istringstream in(s.substr(close_paren + 2));
    std::string state;
    in >> state;
    long v;
    for (int i = 0; i < 3 && in >> v; ++i)
        fields.push_back(v);
    return fields;
}

class ServiceHost {
public:
    TempDir root_dir; // holds the registry folder "services"
    TempDir dir;      // the program's folder
    const Variant& v;

    ServiceHost(const Variant& variant, const std::string& library) : v(variant)
    {
        fs::copy_file(std::string(ZARNEVO_BIN_DIR) + "/" + v.host, dir.file(v.host));
        if (!library.empty())
            fs::copy_file(std::string(ZARNEVO_TEST_BIN_DIR) + "/" + library, dir.file(v.library));
        setenv("ZARNEVO_SCM_ROOT", root().c_str(), 1);
        unsetenv("SERVICEPROGRAM_STOP_MS");
        unsetenv("SERVICEPROGRAM_EXIT");
    }
    // A service still running at the end is killed by its process id and reaped by nobody but
    // the system; the test waits until the manager reports it stopped.
    ~ServiceHost()
    {
        int32_t pid = 0;
        ServiceStatus s = query(&pid);
        if (s.current_state != SERVICE_STOPPED && pid > 0) {
            kill(pid, SIGKILL);
            wait_until([&] { return query().current_state == SERVICE_STOPPED; }, 10000);
        }
    }
    std::string root() const { return root_dir.path + "/services"; }
    std::string output() const { return tempdir_read_file(dir.file(v.output_file)); }

    ChildResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{dir.file(v.host)};
        argv.insert(argv.end(), args.begin(), args.end());
        return child_run(argv, {}, 60000);
    }

    ServiceStatus query(int32_t* pid = nullptr)
    {
        ServiceStatus st{};
        st.current_state = 0;
        ServiceManager* m = services_open_manager(SC_MANAGER_CONNECT);
        Service* s = m ? services_open(m, v.service, SERVICE_QUERY_STATUS) : nullptr;
        if (s && !services_query(s, &st, pid))
            st.current_state = 0;
        services_close(s);
        services_close_manager(m);
        return st;
    }
    bool reaches(uint32_t state, uint32_t ms = 30000)
    {
        return wait_until([&] { return query().current_state == state; }, ms);
    }
    std::string said(const char* what) const
    {
        return std::string("The ") + v.service + " (" + v.display + ") service has been " + what +
               ".\n";
    }
};

const char exists_line[] =
    "Unable to install service.\n"
    "ERROR_SERVICE_EXISTS - The specified service already exists in the database.\n";
const char running_line[] = "Unable to start the service.\n"
                            "ERROR_SERVICE_ALREADY_RUNNING - The service is already running.\n";
const char not_active_line[] = "Unable to stop the service.\n"
                               "ERROR_SERVICE_NOT_ACTIVE - The service has not been started.\n";
const char missing_line[] =
    "Unable to open service.\n"
    "ERROR_SERVICE_DOES_NOT_EXIST - The specified service does not exist in the database.\n";
const char syntax_line[] = "Syntax:  ZarnevoSvc -install | -remove | -start | -stop\n";
const char no_manager_line[] = "Unknown error:  1063 (0x00000427)\n";

TEST(ServiceHost, CommandTable)
{
    for (const Variant* v : {&core, &cgi}) {
        SCOPED_TRACE(v->host);
        ServiceHost h(*v, "serviceprogram.so");
        struct Step {
            std::vector<std::string> args;
            int exit_code;
            std::string out;
            uint32_t then; // the state to wait for afterwards, 0 none
        };
        const std::vector<Step> steps = {
            {{"-install"}, 0, h.said("installed"), SERVICE_STOPPED},
            {{"-INSTALL"}, 1, exists_line, 0},
            {{"-stop"}, 1, not_active_line, 0},
            {{"-start"}, 0, h.said("started"), SERVICE_RUNNING},
            {{"-Start"}, 1, running_line, 0},
            {{"-stop"}, 0, h.said("stopped"), SERVICE_STOPPED},
            {{"-stop"}, 1, not_active_line, 0},
            {{"-start"}, 0, h.said("started"), SERVICE_RUNNING},
            {{"-stop"}, 0, h.said("stopped"), SERVICE_STOPPED},
            {{"-remove"}, 0, h.said("removed"), 0},
            {{"-remove"}, 1, missing_line, 0},
            {{"-start"}, 1, missing_line, 0},
            {{"-stop"}, 1, missing_line, 0},
            {{"-?"}, 1, syntax_line, 0},
            {{"/?"}, 1, syntax_line, 0},
            {{"?"}, 1, syntax_line, 0},
            {{}, 1, no_manager_line, 0},
            {{"-bogus"}, 1, no_manager_line, 0},
            {{"-start", "-stop"}, 1, no_manager_line, 0},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.args.empty() ? std::string("(none)") : s.args[0]);
            ChildResult r = h.run(s.args);
            ASSERT_TRUE(r.started);
            EXPECT_EQ(r.exit_code, s.exit_code);
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(r.err, "");
            if (s.then) {
                EXPECT_TRUE(h.reaches(s.then));
            }
        }
        // Every start emptied the output file; the last run printed its whole story. argv[0] is
        // the host's absolute path.
        EXPECT_EQ(h.output(), "argc=1\nargv[0]=" + h.dir.file(v->host) +
                                  "\nready\nkey 32\nkey 32\nbye\n");
        EXPECT_FALSE(fs::exists(h.root() + "/" + v->service));
    }
}

TEST(ServiceHost, ServiceOutlivesItsStarterInASessionOfItsOwn)
{
    ServiceHost h(core, "serviceprogram.so");
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    // The output file lies in the program's folder, whatever folder the starter is in (the test
    // runs in the build's tests folder), and is emptied when the service starts.
    ASSERT_TRUE(h.dir.write(core.output_file, "from an earlier run\n"));
    ChildResult r = h.run({"-start"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    int32_t pid = 0;
    ServiceStatus s = h.query(&pid);
    EXPECT_EQ(s.current_state, SERVICE_RUNNING);
    EXPECT_EQ(s.controls_accepted, SERVICE_ACCEPT_STOP);
    ASSERT_GT(pid, 0);
    std::vector<long> fields = proc_stat(pid);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_NE(fields[0], long(getpid())); // not the test's child
    EXPECT_NE(fields[2], long(getsid(0))); // in a session of its own, which it does not lead,
    EXPECT_NE(fields[2], long(pid));       // so it can never take a terminal
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path(h.dir.path));
    EXPECT_TRUE(wait_until([&] { return h.output().find("ready\n") != std::string::npos; }));
    EXPECT_EQ(h.output().find("earlier"), std::string::npos);
    // The registry's files keep their modes.
    struct stat st {};
    ASSERT_EQ(stat(std::string(h.root() + "/Zarnevo/control.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(std::string(h.root() + "/Zarnevo/run.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(std::string(h.root() + "/Zarnevo/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(h.run({"-stop"}).exit_code, 0);
    EXPECT_TRUE(h.reaches(SERVICE_STOPPED));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(h.root() + "/Zarnevo/control.sock"); }));
}

TEST(ServiceHost, SlowStopShowsStopPendingWithRisingCheckpoints)
{
    ServiceHost h(core, "serviceprogram.so");
    setenv("SERVICEPROGRAM_STOP_MS", "2000", 1);
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    ASSERT_EQ(h.run({"-start"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return h.output().find("ready\n") != std::string::npos; }));
    ChildResult r = h.run({"-stop"});
    EXPECT_EQ(r.out, h.said("stopped"));
    // A second stop while it stops is refused: the service is in limbo.
    ChildResult again = h.run({"-stop"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "Unable to stop the service.\nERROR_SERVICE_CANNOT_ACCEPT_CTRL - The "
                         "requested control code because the state of the service is in limbo.\n");
    std::vector<uint32_t> checkpoints;
    ServiceStatus s{};
    ASSERT_TRUE(wait_until(
        [&] {
            s = h.query();
            if (s.current_state == SERVICE_STOP_PENDING) {
                EXPECT_EQ(s.wait_hint, 3000u) << s.checkpoint;
                EXPECT_EQ(s.controls_accepted, 0u);
                if (checkpoints.empty() || checkpoints.back() != s.checkpoint)
                    checkpoints.push_back(s.checkpoint);
            }
            return s.current_state == SERVICE_STOPPED;
        },
        30000));
    EXPECT_EQ(s.win32_exit_code, 0u);
    // About eight steps in two seconds; a loaded machine may hide some of them from the sampling.
    ASSERT_GE(checkpoints.size(), 4u);
    for (size_t i = 1; i < checkpoints.size(); ++i)
        EXPECT_GT(checkpoints[i], checkpoints[i - 1]);
    EXPECT_NE(h.output().find("ready\nkey 32\nstopping\nkey 32\nbye\n"), std::string::npos)
        << h.output();
}

TEST(ServiceHost, KilledServiceIsStoppedWithExitCode1067AndStartsAgain)
{
    ServiceHost h(core, "serviceprogram.so");
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    ASSERT_EQ(h.run({"-start"}).exit_code, 0);
    int32_t pid = 0;
    ASSERT_EQ(h.query(&pid).current_state, SERVICE_RUNNING);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(h.reaches(SERVICE_STOPPED));
    EXPECT_EQ(h.query().win32_exit_code, 1067u);
    ChildResult stop = h.run({"-stop"});
    EXPECT_EQ(stop.out, not_active_line);
    ChildResult start = h.run({"-start"});
    EXPECT_EQ(start.out, h.said("started"));
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(h.query().win32_exit_code, 0u);
}

TEST(ServiceHost, TermSignalStopsTheServiceLikeTheStopCommand)
{
    ServiceHost h(core, "serviceprogram.so");
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    ASSERT_EQ(h.run({"-start"}).exit_code, 0);
    int32_t pid = 0;
    ASSERT_EQ(h.query(&pid).current_state, SERVICE_RUNNING);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(h.reaches(SERVICE_STOPPED));
    EXPECT_EQ(h.query().win32_exit_code, 0u);
    EXPECT_NE(h.output().find("key 32\nkey 32\nbye\n"), std::string::npos) << h.output();
}

TEST(ServiceHost, ProgramEndingByItselfStopsTheService)
{
    ServiceHost h(core, "serviceprogram.so");
    setenv("SERVICEPROGRAM_EXIT", "1", 1);
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    h.run({"-start"}); // running or already stopped when it looks
    ASSERT_TRUE(h.reaches(SERVICE_STOPPED));
    EXPECT_EQ(h.query().win32_exit_code, 0u);
    EXPECT_NE(h.output().find("ready\nbye\n"), std::string::npos) << h.output();
}

TEST(ServiceHost, MissingLibraryEndsStoppedWithTheLoadLineAndStartFails)
{
    for (const Variant* v : {&core, &cgi}) {
        SCOPED_TRACE(v->host);
        ServiceHost h(*v, "");
        ASSERT_EQ(h.run({"-install"}).exit_code, 0);
        ChildResult r = h.run({"-start"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, std::string("Error starting the ") + v->service + " (" + v->display +
                             ") service.\n");
        EXPECT_TRUE(h.reaches(SERVICE_STOPPED));
        EXPECT_EQ(h.output(),
                  std::string("Error loading '") + v->library + "' or one of its functions.\n");
    }
}

TEST(ServiceHost, AnotherUserMayQueryButNotControl)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs commands as another user with setpriv, which needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is needed";
    ServiceHost h(core, "serviceprogram.so");
    ASSERT_EQ(h.run({"-install"}).exit_code, 0);
    ASSERT_EQ(h.run({"-start"}).exit_code, 0);
    ASSERT_EQ(h.query().current_state, SERVICE_RUNNING);
    // The other user can reach the folders (the temporary ones are the test's alone).
    for (const std::string& d : {h.root_dir.path, h.dir.path})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    fs::copy_file(std::string(ZARNEVO_TEST_BIN_DIR) + "/scmpeer", h.dir.file("scmpeer"));
    auto as_nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "--"});
        return child_run(args, {}, 60000);
    };
    const std::string denied = "Unable to open service.\nERROR_ACCESS_DENIED - Permission denied.\n";
    for (const char* command : {"-stop", "-start", "-remove"}) {
        SCOPED_TRACE(command);
        ChildResult r = as_nobody({h.dir.file("ZarnevoSvc"), command});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, denied);
    }
    ChildResult q = as_nobody({h.dir.file("scmpeer"), "query", "Zarnevo"});
    EXPECT_EQ(q.out, "state 4 exit 0\n");
    // The control socket itself refuses the other user: by its mode, and by the peer's
    // credentials when the mode is opened up.
    const std::string socket = h.root() + "/Zarnevo/control.sock";
    ChildResult raw = as_nobody({h.dir.file("scmpeer"), "control", socket});
    EXPECT_EQ(raw.out, "connect errno 13\n");
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    raw = as_nobody({h.dir.file("scmpeer"), "control", socket});
    EXPECT_EQ(raw.out.rfind("5 ", 0), 0u) << raw.out;
    EXPECT_EQ(h.query().current_state, SERVICE_RUNNING);
    // The status file cannot be replaced by the other user either.
    ChildResult write = as_nobody({"/bin/sh", "-c", "echo x > " + h.root() + "/Zarnevo/status"});
    EXPECT_NE(write.exit_code, 0);
    ChildResult stop = h.run({"-stop"});
    EXPECT_EQ(stop.out, h.said("stopped"));
    EXPECT_TRUE(h.reaches(SERVICE_STOPPED));
}

} // namespace
