/*
 * Keeps a registry of services as folders on disk and plays both sides of it: controllers that
 * create, start, query, control and delete services, and the started process itself. A folder
 * holds the config, the last status, a run lock, and at times a control socket and a delete mark.
 * The flock on run.lock decides whether a service runs: services_start takes it and hands the open
 * descriptor through fork and exec to the program. There services_dispatch finds the folder
 * through environment variables, answers the control socket and keeps the lock until the end.
 * Failing calls leave a code in the thread's last_error.
 */
#include "platform/services.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Kept per thread, so a failure in one thread does not overwrite the code another is about to
// read. Successful calls do not reset it.
thread_local uint32_t last_error = ERROR_SUCCESS;

constexpr const char* env_root = "ZARNEVO_SCM_ROOT";
constexpr const char* env_service = "ZARNEVO_SCM_SERVICE";
constexpr const char* env_lock = "ZARNEVO_SCM_LOCK_FD";
// The first number after the three standard streams, so launch_child can close everything from 4
// up apart from its pipe.
constexpr int service_lock_fd = 3;       // where the service process finds its run lock
constexpr size_t max_record = 64 * 1024; // config and status files are small
constexpr size_t max_name = 256;
constexpr uint32_t start_wait_hint = 5000;      // the starter's START_PENDING until the service reports
constexpr uint32_t launch_timeout_ms = 30000;   // for the exec handshake
constexpr uint32_t control_timeout_ms = 30000;  // for a control's answer
constexpr uint32_t stopping_lock_wait_ms = 5000; // a stopped service still releasing its lock
constexpr uint32_t control_read_ms = 2000;      // for a controller to send its request

// Rights beyond these need root or the service's account.
constexpr uint32_t query_rights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | 0x20000;

// Lets a failing function end in one return statement. T comes from the argument, so callers pass
// nullptr, 0 or an empty string to suit their own return type.
template <typename T>
T fail(uint32_t code, T value)
{
    last_error = code;
    return value;
}

// A descriptor closed on every way out unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor to the caller, who must close it from then on; the destructor then
    // finds -1 and does nothing.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Error numbers outside the list, 0 included, come out as ERROR_INVALID_DATA.
uint32_t win32_from_errno(int e)
{
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return ERROR_INVALID_DATA;
    }
}

// Changes ASCII letters alone; bytes of a UTF-8 sequence stay as they are, so two names that
// differ in the case of an accented letter count as different.
char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool same_without_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i]))
            return false;
    return true;
}

// A text that fits on one line of a record file.
bool one_line(const char* text, size_t max)
{
    // Refusing control characters keeps a newline out of the config file, where it would start a
    // line of its own. The length is checked at each character: a text of exactly max bytes
    // passes, one more is refused. The unsigned cast lets UTF-8 bytes through.
    size_t n = 0;
    for (const char* p = text; *p; ++p, ++n)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f || n >= max)
            return false;
    return true;
}

// Service names become folder names: no separators, no leading dot.
bool valid_name(const char* name)
{
    // The ban on a leading dot also shuts out "." and "..", and keeps service names apart from the
    // registry's own ".install." and ".removed." folders.
    if (!name || !*name || name[0] == '.' || !one_line(name, max_name))
        return false;
    return !std::strchr(name, '/') && !std::strchr(name, '\\');
}

bool parse_u32(const std::string& text, uint32_t* out)
{
    // The digit check refuses signs and blanks, which strtoull would accept. Ten digits can still
    // be too large: 4294967295 passes, 4294967296 is stopped by the range check below. On failure
    // the output is left alone.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull)
        return false;
    *out = uint32_t(v);
    return true;
}

bool parse_i32(const std::string& text, int32_t* out)
{
    // Takes 0 to 2147483647; a text with a minus sign already fails in parse_u32.
    uint32_t v = 0;
    if (!parse_u32(text, &v) || v > 0x7FFFFFFF)
        return false;
    *out = int32_t(v);
    return true;
}

// Reads a whole small file of the folder. False (errno set) when it cannot be read or is too big.
bool read_at(int dir, const char* name, std::string* out)
{
    // With O_NOFOLLOW a symbolic link under this name fails to open instead of leading to a file
    // elsewhere.
    Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0)
        return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, size_t(n));
        // Checked after each chunk, so a file of exactly 65536 bytes still passes and little more
        // than that is ever held in memory.
        if (out->size() > max_record) {
            errno = EFBIG;
            return false;
        }
    }
}

bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // A short write goes on from where it stopped. A return of 0 counts as failure, so the
        // loop cannot spin without progress.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Replaces the file `name` of the folder whole: written beside it and renamed over it. Under root
// the file gets the folder's owner, so the service's account can replace it in turn.
bool write_at(int dir, const char* name, const std::string& content, mode_t mode)
{
    // The process id and the counter keep the temporary names of two processes or two threads
    // apart: the first write of "status" by process 1234 goes to ".status.1234.1".
    static std::atomic<uint32_t> counter{0};
    char temp[128];
    std::snprintf(temp, sizeof temp, ".%s.%d.%u", name, int(getpid()), unsigned(++counter));
    Fd fd(openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.fd < 0)
        return false;
    struct stat folder {};
    // The mode given to openat was cut down by the umask, so it is set again here. Owner and mode
    // must be right before the rename, since readers can open the file from that moment on.
    bool ok = write_all(fd.fd, content) && fchmod(fd.fd, mode) == 0;
    if (ok && geteuid() == 0 && fstat(dir, &folder) == 0)
        ok = fchown(fd.fd, folder.st_uid, folder.st_gid) == 0;
    // Kept before close and unlinkat can change errno, because callers turn it into the reported
    // error.
    int saved = errno;
    close(fd.release());
    // The rename swaps the files in one step: a reader gets the whole old record or the whole new
    // one.
    if (ok && renameat(dir, temp, dir, name) == 0)
        return true;
    saved = ok ? errno : saved;
    unlinkat(dir, temp, 0);
    errno = saved;
    return false;
}

// "key value" lines; the value is the rest of the line.
template <typename F>
void each_line(const std::string& text, F take)
{
    // Splits at the first space, so "display_name My Service" gives the key "display_name" and the
    // value "My Service". A line without a space is passed on with an empty value. The last line
    // needs no newline.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        size_t space = line.find(' ');
        if (space != std::string::npos)
            take(line.substr(0, space), line.substr(space + 1));
        else
            take(line, std::string());
        at = end + 1;
    }
}

std::string config_text(const ServiceConfig& c)
{
    std::string t = "display_name " + c.display_name + "\n";
    t += "service_type " + std::to_string(c.service_type) + "\n";
    t += "start_type " + std::to_string(c.start_type) + "\n";
    t += "account_uid " + std::to_string(c.account_uid) + "\n";
    t += "account_name " + c.account_name + "\n";
    // One line for each argument, in order, the program's path first. An argument with spaces
    // survives because a value runs to the end of its line.
    for (const std::string& p : c.program)
        t += "program " + p + "\n";
    return t;
}

bool read_config(int dir, ServiceConfig* c)
{
    std::string text;
    if (!read_at(dir, "config", &text))
        return false;
    *c = ServiceConfig{};
    // The display name, a valid account_uid and at least one program line are required, and the
    // first program line must be an absolute path. Missing type lines leave the fields as a fresh
    // ServiceConfig has them, and unknown keys are skipped. Once a type number fails to parse,
    // fine stays false.
    bool display = false, account = false, fine = true;
    each_line(text, [&](const std::string& key, const std::string& value) {
        if (key == "display_name") {
            c->display_name = value;
            display = true;
        } else if (key == "service_type") {
            fine = fine && parse_u32(value, &c->service_type);
        } else if (key == "start_type") {
            fine = fine && parse_u32(value, &c->start_type);
        } else if (key == "account_uid") {
            account = parse_u32(value, &c->account_uid);
        } else if (key == "account_name") {
            c->account_name = value;
        } else if (key == "program") {
            c->program.push_back(value);
        }
    });
    return fine && display && account && !c->program.empty() && c->program[0].rfind('/', 0) == 0;
}

// What the status file holds: the service's own report plus the process that wrote it, 0 when
// there is none.
struct StatusRecord {
    ServiceStatus status;
    int32_t pid;
};

// Value initialisation leaves the process id, the accepted controls, the checkpoint and the wait
// hint at 0, as suits a service with no process.
StatusRecord stopped_record(uint32_t type, uint32_t win32_exit_code)
{
    StatusRecord r{};
    r.status.service_type = type;
    r.status.current_state = SERVICE_STOPPED;
    r.status.win32_exit_code = win32_exit_code;
    return r;
}

// The keys must match the ones read_status looks for; it skips those it does not know, so a
// renamed key would be lost without an error.
std::string status_text(const StatusRecord& r)
{
    const ServiceStatus& s = r.status;
    std::string t = "service_type " + std::to_string(s.service_type) + "\n";
    t += "current_state " + std::to_string(s.current_state) + "\n";
    t += "controls_accepted " + std::to_string(s.controls_accepted) + "\n";
    t += "win32_exit_code " + std::to_string(s.win32_exit_code) + "\n";
    t += "service_exit_code " + std::to_string(s.service_exit_code) + "\n";
    t += "checkpoint " + std::to_string(s.checkpoint) + "\n";
    t += "wait_hint " + std::to_string(s.wait_hint) + "\n";
    t += "pid " + std::to_string(r.pid) + "\n";
    return t;
}

// The status file, or a stopped record when there is none (a service never started).
bool read_status(int dir, uint32_t type, StatusRecord* r)
{
    std::string text;
    *r = stopped_record(type, 0);
    // The record was set to stopped just above, so keys absent from the file keep those values. A
    // missing file is success; other read errors are failures with errno set.
    if (!read_at(dir, "status", &text))
        return errno == ENOENT;
    bool fine = true;
    each_line(text, [&](const std::string& key, const std::string& value) {
        ServiceStatus& s = r->status;
        if (key == "service_type")
            fine = fine && parse_u32(value, &s.service_type);
        else if (key == "current_state")
            fine = fine && parse_u32(value, &s.current_state);
        else if (key == "controls_accepted")
            fine = fine && parse_u32(value, &s.controls_accepted);
        else if (key == "win32_exit_code")
            fine = fine && parse_u32(value, &s.win32_exit_code);
        else if (key == "service_exit_code")
            fine = fine && parse_u32(value, &s.service_exit_code);
        else if (key == "checkpoint")
            fine = fine && parse_u32(value, &s.checkpoint);
        else if (key == "wait_hint")
            fine = fine && parse_u32(value, &s.wait_hint);
        else if (key == "pid")
            fine = fine && parse_i32(value, &r->pid);
    });
    // Relies on the state numbers running without a break from SERVICE_STOPPED to SERVICE_PAUSED.
    // errno is set because parsing does not set it and callers may report it.
    if (!fine || r->status.current_state < SERVICE_STOPPED || r->status.current_state > SERVICE_PAUSED) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool write_status(int dir, const StatusRecord& r)
{
    // Readable by everyone, so accounts without control rights can still query the state.
    return write_at(dir, "status", status_text(r), 0644);
}

// Makes every missing folder of an absolute path.
bool make_folders(const std::string& path, mode_t mode)
{
    // Stops at each slash and at the end of the path: "/var/lib/x" is cut at 4, 8 and 10, giving
    // "/var", "/var/lib" and the whole. Starting at 1 skips the leading slash. Folders that
    // already exist keep their mode.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) == 0)
            chmod(part.c_str(), mode); // whatever the umask: anyone may query
        else if (errno != EEXIST)
            return false;
    }
    // mkdir reports EEXIST for a plain file too, so the finished path is checked to be a folder.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Removes every entry of the folder (no sub-folders are made there).
void empty_folder(int dir)
{
    // closedir closes the descriptor given to fdopendir, so a copy is used and the caller's stays
    // open.
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return;
    }
    // The names are gathered first, so that removing files does not disturb the walk through the
    // folder.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names)
        unlinkat(dir, n.c_str(), 0);
}

// Takes the registration out of the registry (renamed first, so the name is free at once), then
// removes its files.
void remove_registration(const std::string& root, const std::string& name, int dir)
{
    // dir must be open on this registration's folder. It goes on pointing there after the rename,
    // so the files removed are the old ones even if the name has been registered anew. When the
    // rename fails nothing is touched and the caller is not told.
    std::string path = root + "/" + name;
    std::string gone = root + "/.removed." + name + "." + std::to_string(getpid());
    if (rename(path.c_str(), gone.c_str()) != 0)
        return;
    empty_folder(dir);
    rmdir(gone.c_str());
}

bool marked_for_delete(int dir)
{
    // The mark is the mere presence of the file; services_delete writes it empty. A failed check
    // for whatever reason reads as not marked.
    return faccessat(dir, "delete", F_OK, 0) == 0;
}

// The lock is free: nobody runs the service. Takes and returns it when `keep`, else lets go.
int try_lock(int dir, bool keep, int flags = O_RDWR)
{
    // Three kinds of result besides a kept descriptor: -1 when the lock file cannot be opened,
    // with errno telling why; -2 when it opened but the lock was refused; 0 when the lock was free
    // and has been let go again as the guard closes it.
    Fd fd(openat(dir, "run.lock", flags | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0)
        return -1;
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
        return -2;
    if (keep)
        return fd.release();
    return 0;
}

// Takes the run lock and returns its descriptor; -1 with EWOULDBLOCK while the service runs.
// A service that has reported stopped may still be letting go of it: that is waited for.
int take_run_lock(int dir, uint32_t type)
{
    // Waits in steps of 20 ms, at most 250 of them for the 5000 ms limit, and only while the
    // status file says stopped. With any other state the lock counts as held by a live service and
    // the call fails at once. errno is set by hand because close and read_status may have changed
    // it, and callers test for EWOULDBLOCK.
    uint64_t waited = 0;
    for (;;) {
        int fd = openat(dir, "run.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        close(fd);
        StatusRecord r;
        if (waited >= stopping_lock_wait_ms || !read_status(dir, type, &r) ||
            r.status.current_state != SERVICE_STOPPED) {
            errno = EWOULDBLOCK;
            return -1;
        }
        usleep(20000);
        waited += 20;
    }
}

// Paths of the folder through its descriptor: short enough for a socket address wherever the
// registry lies.
std::string path_in(int dir, const char* name)
{
    // With descriptor 12 and "control.sock" the result is "/proc/self/fd/12/control.sock". It
    // holds only in this process and while the descriptor stays open.
    return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

bool socket_address(int dir, sockaddr_un* a)
{
    std::string path = path_in(dir, "control.sock");
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    // The copy below includes the ending zero, so a path that would fill sun_path to the last byte
    // is refused as well.
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string folder_of(const std::string& path)
{
    // "/opt/a/run" gives "/opt/a"; "/run" gives "/", not an empty string.
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The home folder, from the environment or the user database.
std::string home_folder()
{
    // A relative HOME is passed over, since the registry path built on it must be absolute.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
        return pw.pw_dir;
    return "/";
}

// The identity a service takes on, gathered in full before the fork because the child must not
// query the user database.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups;
};

bool account_by_uid(uid_t uid, Account* a)
{
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    a->uid = pw.pw_uid;
    a->gid = pw.pw_gid;
    a->name = pw.pw_name ? pw.pw_name : "";
    a->home = pw.pw_dir ? pw.pw_dir : "/";
    // When the user has more than 64 groups, getgrouplist fails and stores the number needed in
    // count, so the second call has room. If that fails too, the account goes on without extra
    // groups. The final resize trims the list to the groups found.
    int count = 64;
    a->groups.assign(size_t(count), 0);
    if (getgrouplist(a->name.c_str(), a->gid, a->groups.data(), &count) < 0) {
        a->groups.assign(size_t(count), 0);
        if (getgrouplist(a->name.c_str(), a->gid, a->groups.data(), &count) < 0)
            count = 0;
    }
    a->groups.resize(size_t(count));
    return true;
}

bool account_by_name(const char* name, Account* a)
{
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    // Looked up a second time by number, so the stored name is the one the database gives for that
    // uid, even when several names share it.
    return account_by_uid(pw.pw_uid, a);
}

bool may_control(const ServiceConfig& c)
{
    uid_t me = geteuid();
    return me == 0 || me == c.account_uid;
}

} // namespace

// Holds no descriptor, just the path and the rights asked for; services_create checks those
// rights.
struct ServiceManager {
    std::string root;
    uint32_t access;
};

// Owns dir, which services_close closes. The descriptor keeps pointing at the same registration
// even when its folder is renamed away, and config is a copy taken at open.
struct Service {
    std::string root;
    std::string name;
    int dir;
    uint32_t access;
    ServiceConfig config;
};

uint32_t services_last_error()
{
    return last_error;
}

void services_set_last_error(uint32_t code)
{
    last_error = code;
}

std::string services_root()
{
    // The environment variable comes first, then the system folder for root, then the user's state
    // folder. A relative path in the variable is an error rather than a reason to fall back. An
    // empty result means failure.
    std::string root;
    const char* set = std::getenv(env_root);
    if (set && *set) {
        if (set[0] != '/')
            return fail(ERROR_INVALID_PARAMETER, std::string());
        root = set;
    } else if (geteuid() == 0) {
        root = "/var/lib/zarnevo/services";
    } else {
        const char* state = std::getenv("XDG_STATE_HOME");
        root = (state && state[0] == '/') ? std::string(state) : home_folder() + "/.local/state";
        root += "/zarnevo/services";
    }
    // "/srv/reg//" becomes "/srv/reg", while a lone "/" is kept.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

ServiceManager* services_open_manager(uint32_t access)
{
    std::string root = services_root();
    if (root.empty())
        return nullptr;
    struct stat st {};
    // Folders are made only for a caller who asks for the create right. For others a registry that
    // does not exist yet is no error here; services_open then reports the service as missing.
    if (access & SC_MANAGER_CREATE_SERVICE) {
        if (!make_folders(root, 0755))
            return fail(errno == EACCES || errno == EPERM || errno == EROFS
                            ? ERROR_ACCESS_DENIED
                            : ERROR_DATABASE_DOES_NOT_EXIST,
                        nullptr);
    } else if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return fail(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    }
    return new (std::nothrow) ServiceManager{root, access};
}

int services_close_manager(ServiceManager* manager)
{
    if (!manager)
        return fail(ERROR_INVALID_HANDLE, 0);
    delete manager;
    return 1;
}

namespace {

// Another registration that has this display name, or whose name is it.
bool display_name_taken(const std::string& root, const std::string& name, const std::string& display)
{
    // Names and display names share one space, compared without ASCII case: a service named "Mail"
    // blocks another that asks for the display name "mail". Entries with a leading dot are
    // skipped, which covers half-made and removed registrations, and so are folders whose config
    // cannot be read. A registry that cannot be opened has nothing taken.
    DIR* d = opendir(root.c_str());
    if (!d)
        return false;
    bool taken = false;
    while (dirent* e = readdir(d)) {
        std::string other = e->d_name;
        if (other.empty() || other[0] == '.' || other == name)
            continue;
        Fd dir(open((root + "/" + other).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ServiceConfig c;
        if (dir.fd < 0 || !read_config(dir.fd, &c))
            continue;
        if (same_without_case(c.display_name, display) || same_without_case(other, display) ||
            same_without_case(c.display_name, name)) {
            taken = true;
            break;
        }
    }
    closedir(d);
    return taken;
}

} // namespace

// Checks all arguments before anything is written, builds the registration beside its final place,
// and ends in services_open, which reads it back and checks the rights asked for.
Service* services_create(ServiceManager* manager, const char* name, const char* display_name,
                         uint32_t access, uint32_t service_type, uint32_t start_type,
                         const char* const* program, const char* account)
{
    if (!manager)
        return fail(ERROR_INVALID_HANDLE, nullptr);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE))
        return fail(ERROR_ACCESS_DENIED, nullptr);
    if (!valid_name(name))
        return fail(ERROR_INVALID_NAME, nullptr);
    std::string display = display_name && *display_name ? display_name : name;
    if (!one_line(display.c_str(), max_name))
        return fail(ERROR_INVALID_NAME, nullptr);
    // The path must be absolute because folder_of and execve use it as it stands. The start type
    // check relies on the constants from SERVICE_AUTO_START to SERVICE_DISABLED being in numeric
    // order.
    if (!program || !program[0] || program[0][0] != '/' || !(service_type & SERVICE_WIN32_OWN_PROCESS) ||
        start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED)
        return fail(ERROR_INVALID_PARAMETER, nullptr);

    ServiceConfig c;
    c.display_name = display;
    c.service_type = service_type;
    c.start_type = start_type;
    for (const char* const* p = program; *p; ++p) {
        if (!one_line(*p, 4096))
            return fail(ERROR_INVALID_PARAMETER, nullptr);
        c.program.push_back(*p);
    }
    Account who;
    if (account ? !account_by_name(account, &who) : !account_by_uid(geteuid(), &who)) {
        if (account)
            return fail(ERROR_INVALID_SERVICE_ACCOUNT, nullptr);
        who.uid = geteuid(); // a user the database does not know still owns what it installs
        who.gid = getegid();
    }
    // Without root a caller can install only for its own account, since it could neither give the
    // files away nor switch accounts at start.
    if (geteuid() != 0 && who.uid != geteuid())
        return fail(ERROR_ACCESS_DENIED, nullptr);
    c.account_uid = who.uid;
    c.account_name = who.name;

    const std::string path = manager->root + "/" + name;
    {
        // Asked early to give a precise error, including for a service that waits for its removal.
        // Two installers can both pass this point; the rename further down decides between them.
        Fd existing(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (existing.fd >= 0)
            return fail(marked_for_delete(existing.fd) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                       : ERROR_SERVICE_EXISTS,
                        nullptr);
    }
    if (display_name_taken(manager->root, name, display))
        return fail(ERROR_DUP_NAME, nullptr);

    // The registration is made whole in a folder of its own and renamed into place, so a reader
    // never finds half of it and two installers cannot both win.
    const std::string temp = manager->root + "/.install." + name + "." + std::to_string(getpid());
    if (mkdir(temp.c_str(), 0755) != 0)
        return fail(win32_from_errno(errno), nullptr);
    Fd dir(open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool ok = dir.fd >= 0 && chmod(temp.c_str(), 0755) == 0;
    // Must come before the files are written: write_at gives them the folder's owner. Owning the
    // folder is what lets the service's account replace its status and create the control socket
    // there.
    if (ok && geteuid() == 0)
        ok = chown(temp.c_str(), who.uid, who.gid) == 0;
    ok = ok && write_at(dir.fd, "config", config_text(c), 0644) &&
         write_status(dir.fd, stopped_record(service_type, 0));
    if (ok) {
        // Made here so the lock file has the account as its owner from the start. With mode 0600
        // other accounts cannot open it, and services_query has a separate way to judge for them.
        Fd lock(openat(dir.fd, "run.lock", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ok = lock.fd >= 0 && fchmod(lock.fd, 0600) == 0 &&
             (geteuid() != 0 || fchown(lock.fd, who.uid, who.gid) == 0);
    }
    // Keeps the error of the step that failed before the clean-up below can change errno.
    int saved = errno;
    // Renaming onto a folder that has entries fails with EEXIST or ENOTEMPTY, which is how the
    // slower of two installers learns that the name is taken.
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return services_open(manager, name, access);
    bool exists = ok && (errno == EEXIST || errno == ENOTEMPTY);
    if (dir.fd >= 0)
        empty_folder(dir.fd);
    rmdir(temp.c_str());
    return fail(exists ? ERROR_SERVICE_EXISTS : win32_from_errno(ok ? errno : saved), nullptr);
}

Service* services_open(ServiceManager* manager, const char* name, uint32_t access)
{
    if (!manager)
        return fail(ERROR_INVALID_HANDLE, nullptr);
    if (!valid_name(name))
        return fail(ERROR_INVALID_NAME, nullptr);
    Fd dir(open((manager->root + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    ServiceConfig c;
    if (!read_config(dir.fd, &c))
        return fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    // Rights outside the query set need root or the service's account; a plain query is open to
    // whoever can read the config.
    if ((access & ~query_rights) && !may_control(c))
        return fail(ERROR_ACCESS_DENIED, nullptr);
    // A service removed while it ran is taken away once it has stopped.
    if (marked_for_delete(dir.fd) && may_control(c) && try_lock(dir.fd, false) == 0) {
        remove_registration(manager->root, name, dir.fd);
        return fail(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    }
    Service* s = new (std::nothrow) Service{manager->root, name, dir.fd, access, c};
    if (!s)
        return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    // From here the Service owns the descriptor. On the failed allocation above the guard still
    // had it and closed it.
    dir.release();
    return s;
}

int services_close(Service* service)
{
    if (!service)
        return fail(ERROR_INVALID_HANDLE, 0);
    close(service->dir);
    delete service;
    return 1;
}

int services_delete(Service* s)
{
    if (!s)
        return fail(ERROR_INVALID_HANDLE, 0);
    if (!(s->access & SERVICE_DELETE))
        return fail(ERROR_ACCESS_DENIED, 0);
    if (marked_for_delete(s->dir))
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, 0);
    // Can wait up to five seconds for a service that has reported stopped. Once taken, the lock is
    // held through the removal, so that no start can slip in between.
    int lock = take_run_lock(s->dir, s->config.service_type);
    if (lock >= 0 || errno != EWOULDBLOCK) {
        // Nothing runs it (or its lock is gone): it goes at once.
        remove_registration(s->root, s->name, s->dir);
        if (lock >= 0)
            close(lock);
        return 1;
    }
    // A running service looks for this mark at the end of services_dispatch and removes its own
    // registration. If it dies before that, the next services_open by root or the account does it.
    if (!write_at(s->dir, "delete", "", 0644))
        return fail(win32_from_errno(errno), 0);
    // It may have stopped while the mark was written, past the point where it looks for it.
    lock = try_lock(s->dir, true);
    if (lock >= 0) {
        remove_registration(s->root, s->name, s->dir);
        close(lock);
    }
    return 1;
}

int services_query(Service* s, ServiceStatus* status, int32_t* pid)
{
    if (!s || !status)
        return fail(ERROR_INVALID_HANDLE, 0);
    if (!(s->access & SERVICE_QUERY_STATUS))
        return fail(ERROR_ACCESS_DENIED, 0);
    StatusRecord r;
    // A status that cannot be read is shown as stopped with exit code 0 instead of failing the
    // query.
    if (!read_status(s->dir, s->config.service_type, &r))
        r = stopped_record(s->config.service_type, 0);
    // A process that was killed leaves its last state in the file, so a state other than stopped
    // is checked against the run lock. A lock that is free or gone means nobody runs the service;
    // a held one lets the recorded state stand.
    if (r.status.current_state != SERVICE_STOPPED) {
        bool alive = true;
        // Read access is enough for flock. Where the lock file cannot be opened, the recorded
        // process is tested with signal 0, which sends nothing: EPERM still proves that it exists,
        // and a pid of 0, as the starter writes, counts as alive.
        int lock = try_lock(s->dir, false, O_RDONLY);
        if (lock == 0 || (lock == -1 && errno == ENOENT)) {
            alive = false;
        } else if (lock == -1) {
            // The lock is the account's alone; others judge by the recorded process.
            alive = r.pid <= 0 || kill(r.pid, 0) == 0 || errno == EPERM;
        }
        // A service writes its stopped status before it lets go of the lock: read again before
        // calling it died.
        if (!alive && (!read_status(s->dir, s->config.service_type, &r) ||
                       r.status.current_state != SERVICE_STOPPED))
            r = stopped_record(s->config.service_type, ERROR_PROCESS_ABORTED);
    }
    // The record may still carry the id of the process that wrote its last status; a stopped
    // service has none.
    if (r.status.current_state == SERVICE_STOPPED)
        r.pid = 0;
    *status = r.status;
    if (pid)
        *pid = r.pid;
    return 1;
}

// Answers with the copy read when the handle was opened; the config file is not read again.
int services_query_config(Service* s, ServiceConfig* config)
{
    if (!s || !config)
        return fail(ERROR_INVALID_HANDLE, 0);
    if (!(s->access & SERVICE_QUERY_CONFIG))
        return fail(ERROR_ACCESS_DENIED, 0);
    *config = s->config;
    return 1;
}

namespace {

// Everything the service process needs, made before the fork: the child only makes system calls.
struct Launch {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // argv and envp point into the strings of args and env, so those two lists must not change,
    // nor the Launch be copied, once make_launch has filled them.
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string folder;
    bool drop = false; // become the service's account (the starter is root)
    Account account;
};

// When root starts a service for another account, l->account must already be filled in, because
// the user's variables below are taken from it.
void make_launch(const Service* s, Launch* l)
{
    l->args = s->config.program;
    l->folder = folder_of(l->args[0]);
    l->drop = geteuid() == 0 && s->config.account_uid != 0;
    auto name_of = [](const char* e) { return std::string(e, std::strcspn(e, "=")); };
    for (char** e = environ; e && *e; ++e) {
        // The starter's own values are left out and new ones added below, so the program finds one
        // of each. This matters when a service starts another service.
        std::string n = name_of(*e);
        if (n == env_root || n == env_service || n == env_lock)
            continue;
        if (l->drop && (n == "HOME" || n == "USER" || n == "LOGNAME"))
            continue;
        l->env.push_back(*e);
    }
    l->env.push_back(std::string(env_root) + "=" + s->root);
    l->env.push_back(std::string(env_service) + "=" + s->name);
    l->env.push_back(std::string(env_lock) + "=" + std::to_string(service_lock_fd));
    if (l->drop) {
        l->env.push_back("HOME=" + l->account.home);
        l->env.push_back("USER=" + l->account.name);
        l->env.push_back("LOGNAME=" + l->account.name);
    }
    // The pointers are taken after the last push_back, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& a : l->args)
        l->argv.push_back(a.data());
    l->argv.push_back(nullptr);
    for (std::string& e : l->env)
        l->envp.push_back(e.data());
    l->envp.push_back(nullptr);
}

// What the service process tells its starter before it runs the program.
enum LaunchReport : uint32_t {
    launch_pid = 'P',     // the service process id
    launch_session = 'S', // setsid or the second fork failed
    launch_account = 'U', // the account could not be taken on
    launch_folder = 'C',  // the program's folder could not be entered
    launch_exec = 'E',    // the program could not be run
};

void report(int fd, uint32_t kind, uint32_t value)
{
    // Eight bytes fit well within what a pipe takes in one piece, so the starter does not see half
    // a record.
    uint32_t rec[2] = {kind, value};
    ssize_t n;
    do
        n = write(fd, rec, sizeof rec);
    while (n < 0 && errno == EINTR);
}

[[noreturn]] void report_exit(int fd, uint32_t kind, int error)
{
    report(fd, kind, uint32_t(error));
    // Uses _exit because the child is a copy of the starter: exit would run the starter's exit
    // handlers and flush its buffered output a second time.
    _exit(127);
}

// In the forked child: a session of its own, a second fork so the service is nobody's child,
// then the account, the standard streams, the run lock on its descriptor, the folder, and the
// program. Only system calls from here on.
[[noreturn]] void launch_child(const Launch& l, int lock, int pipe_fd)
{
    if (setsid() < 0)
        report_exit(pipe_fd, launch_session, errno);
    // The first child exits at once, so the starter's waitpid returns quickly. The second is not
    // the session leader and so cannot gain a controlling terminal by opening one.
    pid_t second = fork();
    if (second < 0)
        report_exit(pipe_fd, launch_session, errno);
    if (second > 0)
        _exit(0);
    // Ignored signals and the signal mask both survive an exec, so the program would otherwise
    // inherit the starter's. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The order matters: groups first, then the group, the user last, because after setuid the
    // process no longer has the right to change its groups.
    if (l.drop && (setgroups(l.account.groups.size(), l.account.groups.data()) != 0 ||
                   setgid(l.account.gid) != 0 || setuid(l.account.uid) != 0))
        report_exit(pipe_fd, launch_account, errno);
    // Overwrites descriptors 0 to 3, which is why high_fd moved the lock and the pipe to 10 or
    // above. The copies dup2 makes on 0 to 3 from the higher numbers are not close-on-exec, so the
    // lock stays held across the exec.
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        dup2(lock, service_lock_fd) < 0)
        report_exit(pipe_fd, launch_session, errno);
    // Nothing of the starter's stays open in the service but its streams, its lock and the pipe
    // (closed by the exec).
    if (pipe_fd > service_lock_fd + 1)
        close_range(service_lock_fd + 1, unsigned(pipe_fd) - 1, 0);
    // With the pipe on 12, the call above closes 4 to 11 and this one 13 and up. The lock's old
    // descriptor goes too, but its copy on 3 keeps the lock.
    close_range(unsigned(pipe_fd) + 1, ~0u, 0);
    // Done after the change of account, so the folder is entered with the service's rights rather
    // than root's.
    if (chdir(l.folder.c_str()) != 0)
        report_exit(pipe_fd, launch_folder, errno);
    // Sent before execve, which does not return when it works. Success then shows as the end of
    // the pipe, because the exec closes this end; a failure sends a second record.
    report(pipe_fd, launch_pid, uint32_t(getpid()));
    execve(l.argv[0], l.argv.data(), l.envp.data());
    report_exit(pipe_fd, launch_exec, errno);
}

uint32_t launch_error(uint32_t kind, int error)
{
    switch (kind) {
    case launch_account:
        return ERROR_SERVICE_LOGON_FAILED;
    case launch_exec:
    case launch_folder:
        return win32_from_errno(error);
    // Covers launch_session and kinds that are not listed.
    default:
        return ERROR_SERVICE_NO_THREAD;
    }
}

// Moves a descriptor to 10 or above, away from the numbers the child rearranges.
int high_fd(int fd)
{
    // Takes the lowest free number from 10 up. The old descriptor is closed whether or not the
    // copy worked; a flock is not lost, because both numbers share one open file. Gives -1 on
    // failure.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return moved;
}

} // namespace

// Takes the run lock, records START_PENDING, forks, and waits until the program has been executed,
// not until the service reports running. The starter's descriptor of the lock closes on return,
// while the service's copy keeps it held.
int services_start(Service* s)
{
    if (!s)
        return fail(ERROR_INVALID_HANDLE, 0);
    if (!(s->access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED, 0);
    if (marked_for_delete(s->dir))
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, 0);
    if (s->config.start_type == SERVICE_DISABLED)
        return fail(ERROR_SERVICE_DISABLED, 0);
    Launch l;
    // Looked up before the fork, since the child makes nothing but system calls. An account that
    // has left the user database cannot be started as.
    if (geteuid() == 0 && s->config.account_uid != 0 &&
        !account_by_uid(s->config.account_uid, &l.account))
        return fail(ERROR_SERVICE_LOGON_FAILED, 0);
    make_launch(s, &l);

    int taken = take_run_lock(s->dir, s->config.service_type);
    if (taken < 0)
        return fail(errno == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : win32_from_errno(errno), 0);
    Fd lock(high_fd(taken));
    // Written while the lock is held and before the fork, so it cannot overwrite a status the
    // service reports itself. The wait hint covers the time until that first report.
    StatusRecord pending{};
    pending.status.service_type = s->config.service_type;
    pending.status.current_state = SERVICE_START_PENDING;
    pending.status.wait_hint = start_wait_hint;
    if (lock.fd < 0 || !write_status(s->dir, pending))
        return fail(win32_from_errno(errno), 0);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        write_status(s->dir, stopped_record(s->config.service_type, ERROR_SERVICE_NO_THREAD));
        return fail(ERROR_SERVICE_NO_THREAD, 0);
    }
    Fd from_child(high_fd(ends[0]));
    Fd to_starter(high_fd(ends[1]));
    pid_t first = from_child.fd >= 0 && to_starter.fd >= 0 ? fork() : -1;
    if (first == 0)
        launch_child(l, lock.fd, to_starter.fd);
    // The starter must let go of its writing end, or the pipe would never reach its end and the
    // handshake would run into its time limit.
    close(to_starter.release());
    if (first > 0) {
        // Collects the first child, which would stay behind as a zombie; the service process
        // itself is not the starter's child.
        int st = 0;
        while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
        }
    }

    // The handshake: the process id, then either the end of the pipe (the program runs) or why
    // it could not start.
    uint32_t failed_kind = first > 0 ? 0u : uint32_t(launch_session);
    int failed_errno = first > 0 ? 0 : errno;
    bool ran = false, timed_out = false;
    uint64_t waited = 0;
    // Polls in steps of 100 ms, so 300 polls without data reach the 30000 ms limit. In a normal
    // start the first record carries launch_pid and just lets the loop go round again; the next
    // read finds the end of the pipe and sets ran.
    while (first > 0 && !failed_kind) {
        pollfd p{from_child.fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            if ((waited += 100) >= launch_timeout_ms) {
                timed_out = true;
                break;
            }
            continue;
        }
        uint32_t rec[2];
        ssize_t n = read(from_child.fd, rec, sizeof rec);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            ran = true;
            break;
        }
        if (n != ssize_t(sizeof rec)) {
            failed_kind = launch_session;
            break;
        }
        if (rec[0] != launch_pid) {
            failed_kind = rec[0];
            failed_errno = int(rec[1]);
        }
    }
    if (ran)
        return 1;
    // Replaces START_PENDING with a stopped record that carries the code, so later queries show
    // why the start failed.
    uint32_t code = timed_out ? ERROR_SERVICE_REQUEST_TIMEOUT
                              : launch_error(failed_kind ? failed_kind : launch_session, failed_errno);
    write_status(s->dir, stopped_record(s->config.service_type, code));
    return fail(code, 0);
}

namespace {

// The control request and its answer on the control socket:
//   "CONTROL <control>\n"
//   "<error> <type> <state> <accepted> <win32 exit> <service exit> <checkpoint> <hint>\n"
// with error 0 when the service took the control.
std::string answer_text(uint32_t error, const ServiceStatus& s)
{
    // Eight numbers of up to ten digits, seven spaces and the newline make 88 characters, well
    // inside this buffer and the 160 bytes services_control reads.
    char line[160];
    std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u\n", error, s.service_type,
                  s.current_state, s.controls_accepted, s.win32_exit_code, s.service_exit_code,
                  s.checkpoint, s.wait_hint);
    return line;
}

bool parse_answer(const std::string& line, uint32_t* error, ServiceStatus* s)
{
    // The ninth conversion reads the character after the last number, which must be the newline,
    // so an answer that was cut short is refused.
    unsigned v[8];
    char end = 0;
    if (std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7], &end) != 9 ||
        end != '\n')
        return false;
    *error = v[0];
    *s = ServiceStatus{v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    return true;
}

// Reads one line of at most `max` bytes within `ms`. False on timeout, end or overlong line.
bool read_line(int fd, std::string* line, size_t max, uint32_t ms)
{
    line->clear();
    // Grows by 100 for each poll that brings nothing, so 2000 ms stands for twenty of them. Bytes
    // are taken one at a time, which leaves whatever follows the newline unread. The newline stays
    // in the line and counts towards max.
    uint64_t waited = 0;
    while (line->size() < max) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {
            if ((waited += 100) >= ms)
                return false;
            continue;
        }
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        line->push_back(c);
        if (c == '\n')
            return true;
    }
    return false;
}

} // namespace

int services_control(Service* s, uint32_t control, ServiceStatus* status)
{
    if (!s || !status)
        return fail(ERROR_INVALID_HANDLE, 0);
    // Controls other than stop and interrogate are checked against the start right here, then
    // refused as invalid further down once the service is known to be active.
    uint32_t right = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                     : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                              : SERVICE_START; // pause, continue
    if (!(s->access & right))
        return fail(ERROR_ACCESS_DENIED, 0);
    // A copy with the query right of its own, so a caller who asked just for the stop right can
    // still be served. It shares the descriptor with the original and must not be passed to
    // services_close.
    Service query = *s;
    query.access = SERVICE_QUERY_STATUS;
    if (!services_query(&query, status))
        return 0;
    uint32_t state = status->current_state;
    if (state == SERVICE_STOPPED)
        return fail(ERROR_SERVICE_NOT_ACTIVE, 0);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return fail(ERROR_INVALID_SERVICE_CONTROL, 0);
    // Refuses early from the recorded status; deliver repeats the same checks in the service,
    // whose state may have changed by then.
    if (control == SERVICE_CONTROL_STOP) {
        if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
            return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 0);
        if (!(status->controls_accepted & SERVICE_ACCEPT_STOP))
            return fail(ERROR_INVALID_SERVICE_CONTROL, 0);
    }
    sockaddr_un a;
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0 || !socket_address(s->dir, &a))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, 0);
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                      : ERROR_SERVICE_REQUEST_TIMEOUT,
                    0);
    std::string request = "CONTROL " + std::to_string(control) + "\n";
    std::string line;
    if (send(fd.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
        !read_line(fd.fd, &line, 160, control_timeout_ms))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, 0);
    uint32_t error = 0;
    ServiceStatus after{};
    if (!parse_answer(line, &error, &after))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, 0);
    *status = after;
    // The status has been filled in already, so a caller whose control was refused still learns
    // the service's state.
    if (error)
        return fail(error, 0);
    return 1;
}

// ---- The service's side -------------------------------------------------------------------------

namespace {
struct Dispatcher;
}

// Lives inside its Dispatcher on the stack of services_dispatch, so it must not be used after that
// call returns.
struct ServiceStatusHandle {
    Dispatcher* dispatcher;
};

namespace {

// Shared by two threads: the one in services_dispatch, which serves controls, and the one running
// the service's main function. The handler is atomic and the status has its lock; the other fields
// are set before the second thread starts and stay unchanged until it has been joined.
struct Dispatcher {
    std::string name;
    std::string root;
    int dir = -1;
    int lock = -1;
    uint32_t account_uid = 0;
    uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    std::atomic<ServiceControlHandler> handler{nullptr}; // written by the service main thread
    std::mutex status_lock;                              // guards status
    ServiceStatus status{};
    ServiceStatusHandle handle{};
};

std::atomic<Dispatcher*> active{nullptr}; // set while services_dispatch runs
// Claimed at the very start of services_dispatch to keep a second call out, whereas active is set
// only once the dispatcher is ready for use.
std::atomic<bool> dispatched{false};

bool write_service_status(Dispatcher* d, const ServiceStatus& s)
{
    StatusRecord r{s, int32_t(getpid())};
    return write_status(d->dir, r);
}

ServiceStatus current_status(Dispatcher* d)
{
    std::lock_guard<std::mutex> hold(d->status_lock);
    return d->status;
}

// Checks a control against the service's state and hands it to the handler.
uint32_t deliver(Dispatcher* d, uint32_t control)
{
    // Works on a copy, so status_lock is free again when the handler runs. A handler normally
    // calls services_set_status, which takes that lock and would otherwise block for good.
    ServiceStatus s = current_status(d);
    if (s.current_state == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return ERROR_INVALID_SERVICE_CONTROL;
    if (control == SERVICE_CONTROL_STOP) {
        if (s.current_state == SERVICE_START_PENDING || s.current_state == SERVICE_STOP_PENDING)
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (!(s.controls_accepted & SERVICE_ACCEPT_STOP))
            return ERROR_INVALID_SERVICE_CONTROL;
    }
    // Null until the service's main function has registered a handler.
    ServiceControlHandler h = d->handler.load();
    if (!h)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Runs on the thread of services_dispatch, so a slow handler holds up further controllers and
    // signals.
    h(control);
    return ERROR_SUCCESS;
}

// One controller on the control socket: root or the service's account may control.
void serve_controller(Dispatcher* d, int listener)
{
    Fd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.fd < 0)
        return;
    ucred peer{};
    socklen_t len = sizeof peer;
    std::string line;
    // A peer of another account gets this answer without its request being read.
    uint32_t error = ERROR_ACCESS_DENIED;
    if (getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
        (peer.uid == 0 || peer.uid == d->account_uid)) {
        uint32_t control = 0;
        error = ERROR_INVALID_SERVICE_CONTROL;
        // Cuts off the eight characters of "CONTROL " and the newline: "CONTROL 1\n" has 10
        // characters, so one is left, "1". With no digits the rest is empty and parse_u32 refuses
        // it.
        if (read_line(fd.fd, &line, 64, control_read_ms) && line.rfind("CONTROL ", 0) == 0 &&
            parse_u32(line.substr(8, line.size() - 9), &control))
            error = deliver(d, control);
    }
    // Read after the handler has run, so a stop-pending status it set is already in the answer.
    std::string answer = answer_text(error, current_status(d));
    send(fd.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

int open_control_socket(int dir)
{
    sockaddr_un a;
    if (!socket_address(dir, &a))
        return -1;
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0)
        return -1;
    // A service that was killed leaves its socket behind, and bind would fail on the existing
    // name. Holding the run lock means no live service is using it.
    unlinkat(dir, "control.sock", 0);
    // Masking 0177 out of 0777 leaves 0600. The umask belongs to the whole process, so this has to
    // happen before the service's own thread starts.
    mode_t old = umask(0177); // the socket is born 0600
    int bound = bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (bound != 0 || fchmodat(dir, "control.sock", 0600, 0) != 0 || listen(fd.fd, 16) != 0)
        return -1;
    return fd.release();
}

// The process was started by services_start for this registry: its run lock is the one on the
// service's run.lock.
bool connect_to_manager(Dispatcher* d)
{
    const char* name = std::getenv(env_service);
    const char* lock = std::getenv(env_lock);
    d->root = services_root();
    uint32_t fd = 0;
    if (!name || !valid_name(name) || !lock || d->root.empty() || !parse_u32(lock, &fd) || fd > 0xFFFF)
        return false;
    d->name = name;
    d->dir = open((d->root + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The inherited descriptor must have the same device and inode as this registration's
    // run.lock. The flock succeeds when the lock is already held through that very descriptor and
    // fails when another opening of the file holds it.
    struct stat held {}, file {};
    ServiceConfig c;
    if (d->dir < 0 || fstat(int(fd), &held) != 0 || fstatat(d->dir, "run.lock", &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != file.st_dev || held.st_ino != file.st_ino ||
        flock(int(fd), LOCK_EX | LOCK_NB) != 0 || !read_config(d->dir, &c))
        return false;
    // Stored only after the checks, so close_dispatcher leaves a descriptor alone that turned out
    // not to be the lock.
    d->lock = int(fd);
    // The program's own children must not keep the service looking alive.
    fcntl(d->lock, F_SETFD, FD_CLOEXEC);
    d->account_uid = c.account_uid;
    d->service_type = c.service_type;
    // Removed so that programs started by the service do not take themselves for it.
    unsetenv(env_service);
    unsetenv(env_lock);
    return true;
}

// Copes with a half-finished setup: descriptors still at -1 are skipped, and both are reset so
// that a second call does nothing.
void close_dispatcher(Dispatcher* d)
{
    if (d->dir >= 0)
        close(d->dir);
    if (d->lock >= 0)
        close(d->lock);
    d->dir = d->lock = -1;
}

} // namespace

// Runs the service's main function on a thread of its own while the calling thread serves
// controls, and returns once that function has returned. The name is only checked for null; the
// one in use comes from the environment set by services_start.
int services_dispatch(const char* name, ServiceMain main)
{
    if (!name || !main)
        return fail(ERROR_INVALID_DATA, 0);
    if (dispatched.exchange(true))
        return fail(ERROR_SERVICE_ALREADY_RUNNING, 0);
    Dispatcher d;
    d.handle.dispatcher = &d;
    if (!connect_to_manager(&d)) {
        close_dispatcher(&d);
        dispatched = false;
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 0);
    }
    {
        // Set in memory only, because the starter has already written the same state to the file.
        std::lock_guard<std::mutex> hold(d.status_lock);
        d.status.service_type = d.service_type;
        d.status.current_state = SERVICE_START_PENDING;
        d.status.wait_hint = start_wait_hint;
    }
    // SIGTERM is read here as a stop control; every thread started from now on keeps it blocked.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    signal(SIGHUP, SIG_IGN);
    // A signalfd delivers a signal only while it is blocked, hence the mask change first;
    // unblocked, SIGTERM would end the process by default.
    Fd signals(signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
    Fd listener(open_control_socket(d.dir));
    if (listener.fd < 0 || signals.fd < 0) {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        close_dispatcher(&d);
        dispatched = false;
        return fail(ERROR_SERVICE_NO_THREAD, 0);
    }
    // Must be set before the thread starts, since the main function's first calls look the
    // dispatcher up here.
    active = &d;

    std::atomic<bool> done{false};
    std::string service_name = d.name;
    std::thread service([&] {
        char* argv[] = {service_name.data(), nullptr};
        main(1, argv);
        done = true;
    });
    bool stop_asked = false;
    while (!done) {
        // The 50 ms limit bounds how long the end of the main function goes unnoticed and how soon
        // a waiting stop is tried again.
        pollfd p[2] = {{listener.fd, POLLIN, 0}, {signals.fd, POLLIN, 0}};
        int ready = poll(p, 2, 50);
        if (ready > 0 && (p[0].revents & POLLIN))
            serve_controller(&d, listener.fd);
        if (ready > 0 && (p[1].revents & POLLIN)) {
            signalfd_siginfo info;
            while (read(signals.fd, &info, sizeof info) == ssize_t(sizeof info))
                stop_asked = true;
        }
        // A stop asked by signal waits until the service can take it.
        if (stop_asked) {
            // A request is dropped once the service is stopping or stopped. While it is starting,
            // has no handler or does not accept a stop, the flag stays set and the next round
            // tries again.
            ServiceStatus s = current_status(&d);
            if (s.current_state == SERVICE_STOPPED || s.current_state == SERVICE_STOP_PENDING)
                stop_asked = false;
            else if (s.current_state != SERVICE_START_PENDING &&
                     deliver(&d, SERVICE_CONTROL_STOP) == ERROR_SUCCESS)
                stop_asked = false;
        }
    }
    service.join();
    active = nullptr;

    // When the main function returned without reporting stopped, that is written for it, with the
    // exit codes it last set. Otherwise a query would find the lock free and report
    // ERROR_PROCESS_ABORTED.
    ServiceStatus last = current_status(&d);
    if (last.current_state != SERVICE_STOPPED) {
        last.current_state = SERVICE_STOPPED;
        last.controls_accepted = 0;
        last.checkpoint = last.wait_hint = 0;
        write_service_status(&d, last);
    }
    // The order of the end matters: the stopped status is on disk first, then the socket goes,
    // then a marked registration, and the lock last. Queries and starters that find the lock free
    // can therefore rely on the rest being done.
    close(listener.release());
    unlinkat(d.dir, "control.sock", 0);
    if (marked_for_delete(d.dir))
        remove_registration(d.root, d.name, d.dir);
    close_dispatcher(&d); // lets go of the run lock: the service has ended
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    dispatched = false;
    return 1;
}

ServiceStatusHandle* services_register_handler(const char* name, ServiceControlHandler handler)
{
    // Set only while services_dispatch runs, so registering before or after it fails. A later call
    // replaces the handler, and the name is checked for null alone.
    Dispatcher* d = active.load();
    if (!d || !name)
        return fail(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    if (!handler)
        return fail(ERROR_INVALID_DATA, nullptr);
    d->handler = handler;
    return &d->handle;
}

int services_set_status(ServiceStatusHandle* handle, const ServiceStatus* status)
{
    if (!handle || !handle->dispatcher || handle->dispatcher != active.load())
        return fail(ERROR_INVALID_HANDLE, 0);
    if (!status || status->current_state < SERVICE_STOPPED || status->current_state > SERVICE_PAUSED)
        return fail(ERROR_INVALID_DATA, 0);
    Dispatcher* d = handle->dispatcher;
    // Held across the file write too, so reports from two threads reach memory and the file in the
    // same order.
    std::lock_guard<std::mutex> hold(d->status_lock);
    // Changed before the write, so the control loop goes by the new state even when the file could
    // not be replaced.
    d->status = *status;
    if (!write_service_status(d, *status))
        return fail(win32_from_errno(errno), 0);
    return 1;
}
