/*
 * Runs a library program as a service and, given a single known command, installs, removes, starts
 * or stops that service instead. A command opens its manager handles, makes its request and prints
 * the outcome. Otherwise the dispatcher calls the service main function, which registers the
 * control handler, opens the output file and polls the program, copying its output until it ends
 * or a stop is asked for. Handler and service thread meet in one status record under a lock: the
 * handler only marks the stop, and the polling loop sees the mark and carries the stop out.
 */
#include "hosts/service/svchost.h"

#include "hosts/binding/execdll_host.h"
#include "platform/clock.h"
#include "platform/loader.h"
#include "platform/services.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef SVCHOST_CGI
#error "SVCHOST_CGI must be defined to 0 or 1"
#endif

namespace {

// The tray controller (hosts/servicetray/svctray.cpp) repeats the service name and the output file
// name of both builds; a change here has to be made there too.
constexpr SvcHostBuild core_build = {"Zarnevo", "Zarnevo Web Server", "Zarnevo.so",
                                     "zarnevosvc.txt"};
constexpr SvcHostBuild cgi_build = {"ZarnevoCgiRunner", "Zarnevo (CGI Remote Module)",
                                    "cgirunner.so", "cgirunnersvc.txt"};

constexpr const char* syntax_line = "Syntax:  ZarnevoSvc -install | -remove | -start | -stop\n";
constexpr uint32_t PENDING_HINT = 3000;  // ms, with every pending report
constexpr uint32_t SERVICE_TYPE = SERVICE_WIN32;

// ---- Failure reports -----------------------------------------------------------------------------

struct ErrorText {
    uint32_t code;
    const char* text;
};

// Texts used by several of the tables below. Each text ends its own line, because report_failure
// adds no newline after it.
constexpr const char* access_denied = "ERROR_ACCESS_DENIED - Permission denied.\n";
constexpr const char* invalid_parameter =
    "ERROR_INVALID_PARAMETER - Internal error, specified parameter is invalid.\n";
constexpr const char* invalid_handle =
    "ERROR_INVALID_HANDLE - Service control manager handle is invalid.\n";
constexpr const char* invalid_name = "ERROR_INVALID_NAME - Service/Display name is invalid.\n";

// There is one table per step, so a code can be worded to suit the step:
// ERROR_SERVICE_REQUEST_TIMEOUT speaks of a service that failed to call functions after a start,
// and of a control code that timed out after a stop.
constexpr ErrorText manager_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_PARAMETER, invalid_parameter},
    {ERROR_DATABASE_DOES_NOT_EXIST,
     "ERROR_DATABASE_DOES_NOT_EXIST - Local database name does not exist.\n"},
};

constexpr ErrorText install_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_DUP_NAME,
     "ERROR_DUP_NAME - Service/Display name already exists in the service database.\n"},
    {ERROR_INVALID_PARAMETER, invalid_parameter},
    {ERROR_INVALID_NAME, invalid_name},
    {ERROR_INVALID_SERVICE_ACCOUNT, "ERROR_INVALID_SERVICE_ACCOUNT - User account does not exist.\n"},
    {ERROR_CIRCULAR_DEPENDENCY,
     "ERROR_CIRCULAR_DEPENDENCY - Service would have a circular dependency.\n"},
    {ERROR_SERVICE_EXISTS,
     "ERROR_SERVICE_EXISTS - The specified service already exists in the database.\n"},
};

// Used by open_handles, and so shared by the remove, start and stop commands.
constexpr ErrorText open_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_INVALID_NAME, invalid_name},
    {ERROR_SERVICE_DOES_NOT_EXIST,
     "ERROR_SERVICE_DOES_NOT_EXIST - The specified service does not exist in the database.\n"},
};

constexpr ErrorText remove_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_SERVICE_MARKED_FOR_DELETE,
     "ERROR_SERVICE_MARKED_FOR_DELETE - The service is already marked for deletion in the "
     "database.\n"},
};

constexpr ErrorText start_errors[] = {
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND - The service binary file does not exist.\n"},
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "ERROR_SERVICE_REQUEST_TIMEOUT - Service started but failed to call functions in a timely "
     "manner.\n"},
    {ERROR_SERVICE_NO_THREAD,
     "ERROR_SERVICE_NO_THREAD - Primary thread could not be created for the service.\n"},
    {ERROR_SERVICE_DATABASE_LOCKED,
     "ERROR_SERVICE_DATABASE_LOCKED - The service database is locked.\n"},
    {ERROR_SERVICE_ALREADY_RUNNING,
     "ERROR_SERVICE_ALREADY_RUNNING - The service is already running.\n"},
    {ERROR_SERVICE_DISABLED, "ERROR_SERVICE_DISABLED - The service has been disabled.\n"},
    {ERROR_SERVICE_DEPENDENCY_FAIL,
     "ERROR_SERVICE_DEPENDENCY_FAIL - The service depends on a service that failed to start.\n"},
    {ERROR_SERVICE_LOGON_FAILED,
     "ERROR_SERVICE_LOGON_FAILED - Logon credentials do not have the \"Log on as a service\" "
     "right.\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE,
     "ERROR_SERVICE_MARKED_FOR_DELETE - The service has been marked for deletion.\n"},
    {ERROR_SERVICE_DEPENDENCY_DELETED,
     "ERROR_SERVICE_DEPENDENCY_DELETED - The service depends on a service that does not exist or "
     "is marked for deletion.\n"},
};

constexpr ErrorText query_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
};

constexpr ErrorText stop_errors[] = {
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_INVALID_PARAMETER, invalid_parameter},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "ERROR_DEPENDENT_SERVICES_RUNNING - Dependent services upon this service are still "
     "running.\n"},
    {ERROR_INVALID_SERVICE_CONTROL,
     "ERROR_INVALID_SERVICE_CONTROL - The requested control code is invalid or unacceptable to "
     "the service.\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "ERROR_SERVICE_REQUEST_TIMEOUT - The service is started, but the requested control code "
     "timed out.\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "ERROR_SERVICE_CANNOT_ACCEPT_CTRL - The requested control code because the state of the "
     "service is in limbo.\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE - The service has not been started.\n"},
    {ERROR_SHUTDOWN_IN_PROGRESS, "ERROR_SHUTDOWN_IN_PROGRESS - The system is shutting down.\n"},
};

// Printed without a heading, as run_as_service passes null for it.
constexpr ErrorText dispatcher_errors[] = {
    {ERROR_INVALID_DATA,
     "ERROR_INVALID_DATA - The service dispatch table contains entries that are invalid.\n"},
    {ERROR_SERVICE_ALREADY_RUNNING,
     "ERROR_SERVICE_ALREADY_RUNNING - The process has already called "
     "'StartServiceCtrlDispatcher'.\n"},
};

// Prints the heading (when given) and the explanation of the last error, read at once, as the
// step's table has it; every other code is printed as a number. Returns the exit code 1.
template <size_t N>
int report_failure(const char* heading, const ErrorText (&table)[N])
{
    // Callers return this function's result while their Handles object still exists, so the code
    // is read before the destructor's close calls could replace it.
    const uint32_t code = services_last_error();
    if (heading)
        printf("%s", heading);
    for (const ErrorText& e : table) {
        if (e.code == code) {
            printf("%s", e.text);
            return 1;
        }
    }
    // The code is shown in decimal and in hex: 1234 gives "1234 (0x000004D2)".
    printf("Unknown error:  %lu (0x%08X)\n", static_cast<unsigned long>(code),
           static_cast<unsigned>(code));
    return 1;
}

// Closes the handles a command opened, whatever way it leaves.
struct Handles {
    // Null means not opened, and the destructor skips it. The object is handed on by pointer and
    // must not be copied, since both copies would close the same handles.
    ServiceManager* manager = nullptr;
    Service* service = nullptr;
    ~Handles()
    {
        // The service goes first because it was opened through the manager.
        if (service)
            services_close(service);
        if (manager)
            services_close_manager(manager);
    }
};

// Opens the manager and, when `service_access` is not 0, the service. 0, or the exit code of
// the failure already reported.
int open_handles(Handles* h, uint32_t manager_access, uint32_t service_access)
{
    // The handle is stored in the caller's object at once, so when opening the service fails
    // below, the caller's early return still closes the manager.
    h->manager = services_open_manager(manager_access);
    if (!h->manager)
        return report_failure("Error opening the service manager.\n", manager_errors);
    if (!service_access)
        return 0;
    h->service = services_open(h->manager, svchost_build().service_name, service_access);
    if (!h->service)
        return report_failure("Unable to open service.\n", open_errors);
    return 0;
}

// ---- The commands --------------------------------------------------------------------------------

int command_install()
{
    const SvcHostBuild& b = svchost_build();
    Handles h;
    // No service is opened here, as it does not exist yet; services_create fills h.service later,
    // and the destructor then closes that handle as well.
    if (int failed = open_handles(&h, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, 0))
        return failed;
    // The registration holds the running program's absolute path, as an argument list of one.
    std::string self = loader_self_path();
    // The list points into `self`, which therefore has to stay alive and unchanged until
    // services_create has returned.
    const char* program[] = {self.c_str(), nullptr};
    if (self.empty()) {
        // No service call has failed at this point, so the code is set by hand; otherwise
        // report_failure would read whatever an earlier call left behind.
        services_set_last_error(ERROR_PATH_NOT_FOUND);
        return report_failure("Unable to install service.\n", install_errors);
    }
    // SERVICE_AUTO_START makes the manager start the service with the system. Installing does not
    // start it now; that takes the -start command.
    h.service = services_create(h.manager, b.service_name, b.display_name, SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                SERVICE_AUTO_START, program, nullptr);
    if (!h.service)
        return report_failure("Unable to install service.\n", install_errors);
    printf("The %s (%s) service has been installed.\n", b.service_name, b.display_name);
    return 0;
}

// Asks only for the deletion and sends no stop control first, so stopping a running service is a
// separate command.
int command_remove()
{
    const SvcHostBuild& b = svchost_build();
    Handles h;
    if (int failed = open_handles(&h, SC_MANAGER_CONNECT, SERVICE_DELETE | SERVICE_INTERROGATE))
        return failed;
    if (!services_delete(h.service))
        return report_failure("Unable to remove the service.\n", remove_errors);
    printf("The %s (%s) service has been removed.\n", b.service_name, b.display_name);
    return 0;
}

// Starts the service and then polls until it leaves the start-pending state. The exit code is 0
// only when the last status read says running.
int command_start()
{
    const SvcHostBuild& b = svchost_build();
    Handles h;
    if (int failed = open_handles(&h, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS))
        return failed;
    if (!services_start(h.service))
        return report_failure("Unable to start the service.\n", start_errors);
    ServiceStatus status{};
    if (!services_query(h.service, &status))
        return report_failure("Unable to query the service.\n", query_errors);
    // Wait while the service reports progress: a checkpoint that stands still for longer than
    // the wait hint ends the wait.
    uint32_t checkpoint = status.checkpoint;
    uint64_t changed = clock_ms();
    while (status.current_state == SERVICE_START_PENDING) {
        uint32_t pause = status.wait_hint / 10;
        // A tenth of the wait hint, kept between 1 and 10 seconds: a hint of 3000 gives 300 and is
        // raised to 1000, one of 200000 gives 20000 and is lowered to 10000.
        clock_sleep_ms(pause < 1000 ? 1000 : pause > 10000 ? 10000 : pause);
        if (!services_query(h.service, &status))
            break;
        // Every change of the checkpoint restarts the time allowed. With a hint of 3000 and polls
        // 1000 ms apart, a checkpoint that stands still ends the wait at about the third or fourth
        // poll.
        if (status.checkpoint != checkpoint) {
            checkpoint = status.checkpoint;
            changed = clock_ms();
        } else if (clock_ms() - changed > status.wait_hint) {
            break;
        }
    }
    // The loop also ends on a failed query or a stalled checkpoint, and the state is then still
    // pending. Every state but running is reported as an error, including that of a service that
    // has already stopped again.
    if (status.current_state != SERVICE_RUNNING) {
        printf("Error starting the %s (%s) service.\n", b.service_name, b.display_name);
        return 1;
    }
    printf("The %s (%s) service has been started.\n", b.service_name, b.display_name);
    return 0;
}

int command_stop()
{
    const SvcHostBuild& b = svchost_build();
    Handles h;
    if (int failed = open_handles(&h, SC_MANAGER_CONNECT, SERVICE_STOP))
        return failed;
    // The control call needs somewhere to put a status, but its content is not looked at: the
    // call's result alone decides what is printed.
    ServiceStatus status{};
    if (!services_control(h.service, SERVICE_CONTROL_STOP, &status))
        return report_failure("Unable to stop the service.\n", stop_errors);
    // The service may still be stopping; the stop has been taken.
    printf("The %s (%s) service has been stopped.\n", b.service_name, b.display_name);
    return 0;
}

// Folds only the letters a to z, by subtracting 32, so 'i' (105) becomes 'I' (73). Other bytes are
// compared as they are, whatever the locale.
bool same_without_case(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? char(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? char(*b - 32) : *b;
        if (x != y)
            return false;
    }
    // The loop stops at the end of the shorter string, so the strings match only if both end here:
    // "-stop" against "-stopx" compares the final zero with 'x' and fails.
    return *a == *b;
}

// ---- The service ---------------------------------------------------------------------------------

// The service's state, shared by the service main thread and the control handler (which runs on
// the dispatcher's thread): every read and write of `status` holds `lock`.
struct ServiceState {
    std::mutex lock;
    ServiceStatus status{};
    ServiceStatusHandle* handle = nullptr; // written before the handler can be called
    std::vector<std::string> argv;         // copies of the process's arguments and environment
    std::vector<std::string> envp;
};

// One global instance, because the control handler is given nothing but the control code and has
// no other way to reach the state.
ServiceState service;

// Reports a new status. False when the manager did not take it.
bool report(uint32_t state, uint32_t accepted, uint32_t checkpoint, uint32_t wait_hint)
{
    // The lock is held across the call to the manager, so statuses go out in the order in which
    // they were stored. The mutex is not recursive: a caller must not hold it already.
    std::lock_guard<std::mutex> hold(service.lock);
    // The whole record is replaced, so each call has to state the accepted controls again; passing
    // 0 withdraws the stop control.
    service.status = {SERVICE_TYPE, state, accepted, 0, 0, checkpoint, wait_hint};
    return services_set_status(service.handle, &service.status) != 0;
}

// Lets the polling loop in run_program see the stop-pending state that the control handler has
// set.
uint32_t current_state()
{
    std::lock_guard<std::mutex> hold(service.lock);
    return service.status.current_state;
}

// Makes a null-ended array that points into the given strings without copying them. It is valid
// only while the vector and its strings stay unchanged; an empty vector gives an array holding
// just the null.
std::vector<const char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<const char*> p;
    for (const std::string& s : strings)
        p.push_back(s.c_str());
    p.push_back(nullptr);
    return p;
}

// Runs the program from start to stop; the output file is open. False when the library could
// not be bound or its program not started (nothing of it is left then).
bool run_program(FILE* out)
{
    const SvcHostBuild& b = svchost_build();
    ExecDLLTable* table = execdll_host_load(b.library);
    // Both arrays live until this function returns, which is after the run has been destroyed, so
    // the pointers stay good for the program's whole life.
    std::vector<const char*> argv = pointers(service.argv), envp = pointers(service.envp);
    ExecDLLStruct* run = table ? execdll_host_start(table, argv.data(), envp.data()) : nullptr;
    // Covers a library that did not load as well as a program that did not start. In the second
    // case execdll_host_start has already destroyed the run, so the table can be unloaded straight
    // away.
    if (!run) {
        if (table)
            execdll_host_unload(table);
        fprintf(out, "Error loading '%s' or one of its functions.\n", b.library);
        fflush(out);
        return false;
    }
    // From here on the stop control is accepted; the start-pending report before it accepted none.
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);

    // Running: output reaches the file within about 100 ms.
    do {
        // The body runs before the first status check, so even a program that ends at once has its
        // output drained.
        clock_sleep_ms(100);
        execdll_host_drain_file(table, run, out);
    } while (table->retrieve_status(run) != 0 && current_state() != SERVICE_STOP_PENDING);

    // Stopping (asked for, or the program ended by itself): two keys 250 ms apart, then wait for
    // the program's end, showing progress every 250 ms.
    uint32_t checkpoint = 1;
    // The checkpoint begins again at 1 and grows with each report, which is how a waiting caller
    // tells progress from a hang: 1, 2 and 3 are reported around the two keys, and 4 on the first
    // turn of the wait loop.
    report(SERVICE_STOP_PENDING, 0, checkpoint, PENDING_HINT);
    // The keys are pushed one at a time because execdll_host_push_stop would send both without the
    // pause between them.
    execdll_host_push_key(table, run, EXECDLL_HOST_STOP_KEY);
    report(SERVICE_STOP_PENDING, 0, ++checkpoint, PENDING_HINT);
    clock_sleep_ms(250);
    report(SERVICE_STOP_PENDING, 0, ++checkpoint, PENDING_HINT);
    execdll_host_push_key(table, run, EXECDLL_HOST_STOP_KEY);
    // Draining goes on during the wait, so what the program prints while it shuts down still
    // reaches the file.
    do {
        clock_sleep_ms(250);
        execdll_host_drain_file(table, run, out);
        report(SERVICE_STOP_PENDING, 0, ++checkpoint, PENDING_HINT);
    } while (table->retrieve_status(run) != 0);
    // Collects what was printed between the loop's last drain and the program's end. It has to
    // come before the run is destroyed, as the records are popped through it.
    execdll_host_drain_file(table, run, out);
    report(SERVICE_STOP_PENDING, 0, ++checkpoint, PENDING_HINT);
    // The run goes before the library: destroying it joins the program's threads, whose code must
    // stay loaded until then.
    table->destroy_struct(run);
    execdll_host_unload(table);
    return true;
}

// Fills the shared argument and environment copies, then gives this thread to the dispatcher until
// the service is over.
int run_as_service(int argc, char** argv, char** envp)
{
    // Copies for the library program; argv[0] is the program's absolute path.
    std::string self = loader_self_path();
    // When the program's path cannot be found, argv[0] is kept as it was passed.
    for (int i = 0; i < argc; ++i)
        service.argv.push_back(i == 0 && !self.empty() ? self : std::string(argv[i]));
    // With an argc of 0 the loop adds nothing, so the list still gets a first entry here, which
    // may be empty.
    if (service.argv.empty())
        service.argv.push_back(self);
    for (char** e = envp; e && *e; ++e)
        service.envp.push_back(*e);
    // The copies must be complete before this call, because the service main thread reads them
    // without the lock. For the same reason they are cleared only after the dispatcher has
    // returned.
    if (!services_dispatch(svchost_build().service_name, svchost_service_main))
        return report_failure(nullptr, dispatcher_errors);
    service.argv.clear();
    service.envp.clear();
    return 0;
}

} // namespace

const SvcHostBuild& svchost_build()
{
    return SVCHOST_CGI ? cgi_build : core_build;
}

// Only marks the stop and returns, so the dispatcher's thread is not held up; run_program sees the
// mark at its next check, about 100 ms later at most while idle. Any other control just has the
// current status reported again.
void svchost_control_handler(uint32_t control)
{
    std::lock_guard<std::mutex> hold(service.lock);
    if (control == SERVICE_CONTROL_STOP) {
        service.status.current_state = SERVICE_STOP_PENDING;
        service.status.controls_accepted = 0;
        // Checkpoint 0 lies below the 1 that run_program reports next, so its first report already
        // shows as progress.
        service.status.checkpoint = 0;
        service.status.wait_hint = PENDING_HINT;
    }
    services_set_status(service.handle, &service.status);
}

// The arguments passed in are ignored; the library program gets the process's own, copied by
// run_as_service.
void svchost_service_main(uint32_t, char**)
{
    const SvcHostBuild& b = svchost_build();
    ServiceStatusHandle* handle =
        services_register_handler(b.service_name, svchost_control_handler);
    if (!handle)
        return;
    {
        // report() hands service.handle to the manager, so the handle has to be stored before the
        // first report.
        std::lock_guard<std::mutex> hold(service.lock);
        service.handle = handle;
    }
    // Pending until the program runs: only then does the service say it is running.
    if (!report(SERVICE_START_PENDING, 0, 1, PENDING_HINT))
        return;
    // The output file lies in the program's folder, whatever folder the service started in.
    std::string path = loader_self_folder() + b.output_file;
    // Without an output file the program is not run at all, and the service goes straight to
    // stopped. The result of run_program is not needed, since it has already written its failure
    // to the file.
    if (FILE* out = fopen(path.c_str(), "w")) {
        run_program(out);
        fclose(out);
    }
    // The last step, after the file is closed: once stopped is reported, the manager may regard
    // the service as finished, so no work should be added behind it.
    report(SERVICE_STOPPED, 0, 0, 0);
}

// A command is recognised only as the sole argument. No argument, more than one, or an unknown
// word runs the service, which passes them on to the library program.
int svchost_main(int argc, char** argv, char** envp)
{
    if (argc == 2) {
        const char* command = argv[1];
        if (same_without_case(command, "-install"))
            return command_install();
        if (same_without_case(command, "-remove"))
            return command_remove();
        if (same_without_case(command, "-start"))
            return command_start();
        if (same_without_case(command, "-stop"))
            return command_stop();
        // These forms are compared exactly, and showing the syntax returns 1 because no command
        // was carried out.
        if (!strcmp(command, "-?") || !strcmp(command, "/?") || !strcmp(command, "?")) {
            printf("%s", syntax_line);
            return 1;
        }
    }
    return run_as_service(argc, argv, envp);
}
