#pragma once
// The service manager: services installed, started, stopped, queried and removed by name, without
// a daemon of its own.
//
// The registry is a folder: ZARNEVO_SCM_ROOT when set (an absolute path), else
// /var/lib/zarnevo/services for root and ${XDG_STATE_HOME:-~/.local/state}/zarnevo/services for
// everyone else. Each service has a folder of its own there:
//   config        display name, start type, account, and the program as an argument list
//   status        the last status the service reported, with its process id; always replaced
//                 whole (written beside and renamed), so readers never see half a record
//   run.lock      held with flock by the service process for its whole life (mode 0600)
//   control.sock  the service's control socket (mode 0600; the peer's credentials are checked)
//   delete        present when the service was removed while running; it goes when it stops
//
// A service runs as the account recorded at installation (the installing user unless root named
// another); only root and that account may start, stop or remove it, anyone may query it.
// Starting double-forks a detached process (its own session, standard streams on /dev/null,
// current folder the program's folder) that holds the run lock; a close-on-exec pipe tells the
// starter whether the program could be run. A query that finds the lock free under any state but
// stopped reports the process as died: stopped with exit code 1067. SIGTERM to the service
// process is taken as a stop control.
//
// Every function that fails leaves a Win32 error number in the calling thread's last error.
#include <cstdint>
#include <string>
#include <vector>

// Service types.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32 = 0x30;
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

// States.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls, and the controls a service accepts.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

// Access rights.
constexpr uint32_t SC_MANAGER_CONNECT = 0x1;
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x1;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x4;
constexpr uint32_t SERVICE_START = 0x10;
constexpr uint32_t SERVICE_STOP = 0x20;
constexpr uint32_t SERVICE_INTERROGATE = 0x80;
constexpr uint32_t SERVICE_DELETE = 0x10000;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Win32 error numbers.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_DUP_NAME = 52;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_CIRCULAR_DEPENDENCY = 1059;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_SERVICE_DEPENDENCY_DELETED = 1075;
constexpr uint32_t ERROR_SHUTDOWN_IN_PROGRESS = 1115;

struct ServiceStatus {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_exit_code;
    uint32_t checkpoint;
    uint32_t wait_hint;
};

struct ServiceConfig {
    std::string display_name;
    std::vector<std::string> program; // absolute program path, then its arguments
    uint32_t service_type;
    uint32_t start_type;
    uint32_t account_uid;     // the account the service runs as
    std::string account_name; // its user name (may be empty when unknown)
};

struct ServiceManager; // an open registry
struct Service;        // an open service

// A service's main function, run on a thread of its own by services_dispatch; argv[0] is the
// service name.
using ServiceMain = void (*)(uint32_t argc, char** argv);
// A service's control handler, called on the dispatcher's thread.
using ServiceControlHandler = void (*)(uint32_t control);
// What services_register_handler returns: the service's side of services_set_status.
struct ServiceStatusHandle;

// The calling thread's last error.
uint32_t services_last_error();
void services_set_last_error(uint32_t code);

// The registry folder in force for this process (see above); empty, with the last error set,
// when ZARNEVO_SCM_ROOT is not an absolute path.
std::string services_root();

// Opens the registry. SC_MANAGER_CREATE_SERVICE makes the folder when it is missing. Null on
// failure (ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_DATABASE_DOES_NOT_EXIST).
ServiceManager* services_open_manager(uint32_t access);
// Closes a registry handle; null is ignored. 1, or 0 with ERROR_INVALID_HANDLE for null.
int services_close_manager(ServiceManager* manager);

// Installs a service: `program` is a null-ended argument list whose first entry is the program's
// absolute path. `account` null means the calling user; naming another user needs root. The new
// service is stopped. Returns it opened with `access`, or null (ERROR_SERVICE_EXISTS,
// ERROR_DUP_NAME, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER, ERROR_INVALID_SERVICE_ACCOUNT,
// ERROR_ACCESS_DENIED, ERROR_SERVICE_MARKED_FOR_DELETE).
Service* services_create(ServiceManager* manager, const char* name, const char* display_name,
                         uint32_t access, uint32_t service_type, uint32_t start_type,
                         const char* const* program, const char* account);
// Opens an installed service. Any right beyond the two query rights needs root or the service's
// account. Null on failure (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_INVALID_NAME,
// ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE).
Service* services_open(ServiceManager* manager, const char* name, uint32_t access);
// Closes a service handle. 1, or 0 with ERROR_INVALID_HANDLE for null.
int services_close(Service* service);

// Removes the service: at once when it is stopped, else when it stops. 1, or 0
// (ERROR_ACCESS_DENIED, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_INVALID_HANDLE).
int services_delete(Service* service);
// Starts the service's program as a detached process and returns once the program runs (the
// service then reports its own status). 1, or 0 (ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SERVICE_DISABLED, ERROR_SERVICE_LOGON_FAILED,
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_NO_THREAD, ...).
int services_start(Service* service);
// Sends a control (SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE) and fills `status` with
// the service's status after it. 1, or 0 (ERROR_SERVICE_NOT_ACTIVE, ERROR_INVALID_SERVICE_CONTROL,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_ACCESS_DENIED); `status`
// is filled also when the service is not active or cannot take the control now.
int services_control(Service* service, uint32_t control, ServiceStatus* status);
// The service's current status, and (when `pid` is given) its process id, 0 when stopped.
// 1, or 0 (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
int services_query(Service* service, ServiceStatus* status, int32_t* pid = nullptr);
// The service's registration. 1, or 0 (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
int services_query_config(Service* service, ServiceConfig* config);

// Run by the service's program: connects to the service manager (the process must have been
// started by services_start), runs `main` on a new thread and serves controls on the calling
// thread until `main` has returned. 1 then, or 0 at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when not started as a service, ERROR_SERVICE_ALREADY_RUNNING when called a second time,
// ERROR_INVALID_DATA for a null name or function).
int services_dispatch(const char* name, ServiceMain main);
// Called by the service main function first: registers its control handler. Null on failure
// (ERROR_SERVICE_DOES_NOT_EXIST outside services_dispatch, ERROR_INVALID_DATA).
ServiceStatusHandle* services_register_handler(const char* name, ServiceControlHandler handler);
// Reports the service's status (from the service main thread or the handler; the two are kept
// apart by a lock). 1, or 0 (ERROR_INVALID_HANDLE, ERROR_INVALID_DATA, or the error of writing
// the status file).
int services_set_status(ServiceStatusHandle* handle, const ServiceStatus* status);
