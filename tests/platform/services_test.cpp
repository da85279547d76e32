// The service manager's registry and launcher against a registry folder of the test's own: names,
// registrations and their errors, the exec handshake, and the run lock telling a live service
// from a dead one. (The service's side, with controls, is tested through the service host.)
#include "common/tempdir.h"
#include "common/wait.h"
#include "platform/services.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir and a manager opened on a registry folder inside it. The usual
// path is install, then services_start or another call on the handle, then query, with
// services_last_error giving the reason for a refusal. The environment is shared by the whole
// process, so SetUp sets the root again for each test whatever an earlier one left there.
class Registry : public ::testing::Test {
protected:
    // Members are destroyed after TearDown has run, so dir still exists while the manager is being
    // closed.
    TempDir dir;
    ServiceManager* manager = nullptr;
    std::vector<int32_t> started; // processes the tests started through the manager

    void SetUp() override
    {
        // Set before the manager is opened, so that no call of the test can reach the machine's
        // real registry. The final 1 makes setenv replace a value that is already there.
        setenv("ZARNEVO_SCM_ROOT", root().c_str(), 1);
        manager = services_open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        // The pid > 0 test matters because kill takes 0 as the caller's own process group and -1
        // as every process it may signal.
        for (int32_t pid : started)
            if (pid > 0)
                kill(pid, SIGKILL);
        services_close_manager(manager);
    }
    // A folder below dir rather than dir itself, so the programs that tests write with dir.write
    // stand beside the registry and not among its services.
    std::string root() const { return dir.path + "/services"; }

    // Returns null when the registration is refused, with the reason in services_last_error;
    // otherwise the caller closes the handle with services_close. The display name falls back to
    // the name. The account is passed as null, which registers the service for the user running
    // the test.
    Service* install(const char* name, std::vector<const char*> program,
                     uint32_t start_type = SERVICE_AUTO_START, const char* display = nullptr)
    {
        // services_create gets no argument count, so the list has to end in a null pointer. An
        // empty program thus arrives as a list holding just the null, which the "None" row relies
        // on. The vector is a copy, so the caller's row stays as it was.
        program.push_back(nullptr);
        return services_create(manager, name, display ? display : name, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, start_type, program.data(), nullptr);
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one. If the query fails, the test is marked as failed and goes on with
    // whatever st holds, zeros at the start.
    ServiceStatus query(Service* s, int32_t* pid = nullptr)
    {
        ServiceStatus st{};
        EXPECT_EQ(services_query(s, &st, pid), 1);
        return st;
    }
};

TEST(ServicesRoot, FollowsTheSettingOrTheDefault)
{
    // An empty root together with error 0 means that the path is not compared: for an ordinary
    // user the default depends on the environment.
    struct Case {
        const char* setting; // null: unset
        std::string root;
        uint32_t error;
    };
    // Trailing slashes are cut, so "/srv/registry///" gives "/srv/registry". A relative path is
    // refused with an empty result, and an empty setting behaves like an unset one.
    const Case cases[] = {
        {"/srv/registry", "/srv/registry", 0},
        {"/srv/registry///", "/srv/registry", 0},
        {"relative/registry", "", ERROR_INVALID_PARAMETER},
        {"", geteuid() == 0 ? "/var/lib/zarnevo/services" : "", 0},
        {nullptr, geteuid() == 0 ? "/var/lib/zarnevo/services" : "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting)
            setenv("ZARNEVO_SCM_ROOT", c.setting, 1);
        else
            unsetenv("ZARNEVO_SCM_ROOT");
        // Cleared first, so the error compared below comes from this call; without it the rows
        // expecting 0 could see the error left by the relative path.
        services_set_last_error(0);
        std::string root = services_root();
        if (!c.root.empty() || c.error) {
            EXPECT_EQ(root, c.root);
        }
        EXPECT_EQ(services_last_error(), c.error);
    }
    // With no setting, an ordinary user's registry lies under XDG_STATE_HOME, while the superuser
    // gets the fixed folder from the table.
    if (geteuid() != 0) {
        unsetenv("ZARNEVO_SCM_ROOT");
        setenv("XDG_STATE_HOME", "/state", 1);
        EXPECT_EQ(services_root(), "/state/zarnevo/services");
    }
}

// Alpha is registered first and stays until the end, because the duplicate rows, the restricted
// handles and the file checks all need it.
TEST_F(Registry, RegistrationsAndTheirErrors)
{
    Service* s = install("Alpha", {"/bin/true", "-x", "two words"}, SERVICE_AUTO_START, "Alpha Service");
    ASSERT_NE(s, nullptr);
    ServiceConfig c;
    ASSERT_EQ(services_query_config(s, &c), 1);
    EXPECT_EQ(c.display_name, "Alpha Service");
    // The arguments come back as separate strings: "two words" is still one element and has not
    // been split at its blank.
    EXPECT_EQ(c.program, (std::vector<std::string>{"/bin/true", "-x", "two words"}));
    EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
    EXPECT_EQ(c.account_uid, uint32_t(geteuid()));
    EXPECT_EQ(query(s).current_state, SERVICE_STOPPED);
    services_close(s);

    struct Case {
        const char* name;
        const char* display;
        std::vector<const char*> program;
        uint32_t start_type;
        uint32_t error;
    };
    // Each row breaks one rule. A taken service name gives ERROR_SERVICE_EXISTS, a clashing
    // display name ERROR_DUP_NAME. Display names are compared without case, and with service names
    // too: "ALPHA" clashes with the service Alpha although that one is displayed as "Alpha
    // Service".
    const Case cases[] = {
        {"Alpha", "Other", {"/bin/true"}, SERVICE_AUTO_START, ERROR_SERVICE_EXISTS},
        {"Beta", "alpha service", {"/bin/true"}, SERVICE_AUTO_START, ERROR_DUP_NAME},
        {"Beta", "ALPHA", {"/bin/true"}, SERVICE_AUTO_START, ERROR_DUP_NAME},
        {"", "Empty", {"/bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_NAME},
        {".hidden", "Hidden", {"/bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_NAME},
        {"a/b", "Slash", {"/bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_NAME},
        {"..", "Up", {"/bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_NAME},
        {"Line", "two\nlines", {"/bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_NAME},
        {"Rel", "Rel", {"bin/true"}, SERVICE_AUTO_START, ERROR_INVALID_PARAMETER},
        {"None", "None", {}, SERVICE_AUTO_START, ERROR_INVALID_PARAMETER},
        {"Arg", "Arg", {"/bin/true", "a\nb"}, SERVICE_AUTO_START, ERROR_INVALID_PARAMETER},
        {"Type", "Type", {"/bin/true"}, 9, ERROR_INVALID_PARAMETER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(install(k.name, k.program, k.start_type, k.display), nullptr);
        EXPECT_EQ(services_last_error(), k.error);
    }
    const char* program[] = {"/bin/true", nullptr};
    // Called directly, since install has no parameter for the account.
    EXPECT_EQ(services_create(manager, "Who", "Who", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, program, "no-such-user-here"),
              nullptr);
    EXPECT_EQ(services_last_error(), ERROR_INVALID_SERVICE_ACCOUNT);

    // Opening: missing and malformed names; a manager opened without the create right.
    EXPECT_EQ(services_open(manager, "Gamma", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(services_open(manager, "a/b", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(services_last_error(), ERROR_INVALID_NAME);
    // This manager holds the connect right alone: creating through it is denied, but opening a
    // service for queries works.
    ServiceManager* reader = services_open_manager(SC_MANAGER_CONNECT);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(services_create(reader, "Delta", "Delta", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, program, nullptr),
              nullptr);
    EXPECT_EQ(services_last_error(), ERROR_ACCESS_DENIED);
    // A handle opened for queries only cannot start or remove.
    Service* q = services_open(reader, "Alpha", SERVICE_QUERY_STATUS);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(services_start(q), 0);
    EXPECT_EQ(services_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(services_delete(q), 0);
    EXPECT_EQ(services_last_error(), ERROR_ACCESS_DENIED);
    services_close(q);
    services_close_manager(reader);

    // The files of a registration, and what removing it leaves.
    struct stat st {};
    // The configuration can be read by everyone, but the lock file only by its owner. All three
    // modes are compared exactly, so a umask that altered them would show up here.
    ASSERT_EQ(stat((root() + "/Alpha/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((root() + "/Alpha/run.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Opened anew because the first handle was closed above and q had no right to delete. No
    // process runs for Alpha, so the removal takes effect at once, unlike that of the running
    // Sleeper.
    s = services_open(manager, "Alpha", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(services_delete(s), 1);
    services_close(s);
    EXPECT_EQ(services_open(manager, "Alpha", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(fs::is_empty(root())); // nothing of it left, no temporary folders either
}

// A program that cannot be executed makes services_start itself return 0 with the reason, and the
// same code is then kept as the exit code of the stopped service.
TEST_F(Registry, ProgramThatCannotRunFailsTheStartThroughTheHandshake)
{
    // Exec needs at least one execute bit even for the superuser, so the NoExec row does not
    // depend on who runs the tests.
    ASSERT_TRUE(dir.write("not-executable", "#!/bin/sh\n"));
    const std::string text_file = dir.file("not-executable");
    const std::string gone = dir.file("no-such-program");
    struct Case {
        const char* name;
        std::string program;
        uint32_t start_type;
        uint32_t error;
    };
    const Case cases[] = {
        {"Missing", gone, SERVICE_AUTO_START, ERROR_PATH_NOT_FOUND},
        {"NoExec", text_file, SERVICE_AUTO_START, ERROR_ACCESS_DENIED},
        {"Disabled", "/bin/true", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service* s = install(c.name, {c.program.c_str()}, c.start_type);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(services_start(s), 0);
        EXPECT_EQ(services_last_error(), c.error);
        ServiceStatus st = query(s);
        EXPECT_EQ(st.current_state, SERVICE_STOPPED);
        // /bin/true could have run, so the Disabled row has no exec failure to record and its exit
        // code is not compared.
        if (c.start_type != SERVICE_DISABLED) {
            EXPECT_EQ(st.win32_exit_code, c.error);
        }
        services_close(s);
    }
}

// Follows one process from start to forced end. It never reports a state itself, so every state
// seen here is the manager's own conclusion.
TEST_F(Registry, LockTellsARunningProcessFromADeadOne)
{
    // A program that never connects to the manager stays start-pending while it lives.
    Service* s = install("Sleeper", {"/bin/sleep", "60"});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(services_start(s), 1);
    int32_t pid = 0;
    ServiceStatus st = query(s, &pid);
    EXPECT_EQ(st.current_state, SERVICE_START_PENDING);
    EXPECT_GT(st.wait_hint, 0u);
    // Its process id is not known to the starter's status; the process is found by its lock.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            // Process folders have purely numeric names; entries such as "self" or "meminfo" are
            // passed over, which also keeps std::stoi from throwing.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code ec;
            // With an error code, read_symlink returns an empty path instead of throwing when the
            // process has ended, has no descriptor 3 or belongs to another user. An empty path
            // does not match the lock.
            if (fs::read_symlink(e.path() / "fd" / "3", ec) == fs::path(root() + "/Sleeper/run.lock")) {
                pid = std::stoi(name);
                return true;
            }
        }
        return false;
    }));
    // Recorded as soon as it is known, so TearDown ends the process even if a later assertion
    // leaves the test early.
    started.push_back(pid);
    EXPECT_EQ(services_start(s), 0);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_ALREADY_RUNNING);
    ServiceStatus after{};
    // The control is refused while the start is pending, yet the status is still filled in.
    EXPECT_EQ(services_control(s, SERVICE_CONTROL_STOP, &after), 0);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(after.current_state, SERVICE_START_PENDING);
    // Removed while it runs: it is only marked, and goes once it has ended.
    EXPECT_EQ(services_delete(s), 1);
    EXPECT_EQ(services_delete(s), 0);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // The same call gave ERROR_SERVICE_ALREADY_RUNNING before the removal: the mark is reported
    // ahead of the running process.
    EXPECT_EQ(services_start(s), 0);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);

    // SIGKILL cannot be caught, so the process has no chance to report that it stopped.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // kill returns before the process is gone and its lock released, so the state is polled.
    ASSERT_TRUE(wait_until([&] { return query(s).current_state == SERVICE_STOPPED; }, 10000));
    EXPECT_EQ(query(s).win32_exit_code, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(services_control(s, SERVICE_CONTROL_STOP, &after), 0);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_NOT_ACTIVE);
    services_close(s);
    // The marked service still answered queries through the open handle; once that is closed, its
    // name can no longer be opened.
    EXPECT_EQ(services_open(manager, "Sleeper", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServicesDispatch, RefusesAProcessNotStartedAsAService)
{
    // The variable marks a process as started by the manager. It is removed so that the test
    // process does not pass for a service because of the environment it was run in.
    unsetenv("ZARNEVO_SCM_SERVICE");
    EXPECT_EQ(services_dispatch("Zarnevo", [](uint32_t, char**) {}), 0);
    EXPECT_EQ(services_last_error(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(services_dispatch(nullptr, nullptr), 0);
    EXPECT_EQ(services_last_error(), ERROR_INVALID_DATA);
    EXPECT_EQ(services_register_handler("Zarnevo", [](uint32_t) {}), nullptr);
    EXPECT_EQ(services_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The status describes a plausible running service, so the null handle is what the call
    // objects to.
    ServiceStatus st{SERVICE_WIN32, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_EQ(services_set_status(nullptr, &st), 0);
    EXPECT_EQ(services_last_error(), ERROR_INVALID_HANDLE);
}

} // namespace
