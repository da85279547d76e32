/*
 * Creates, runs and stops a private PostgreSQL cluster by launching its command-line programs as
 * child processes, and sends SQL to it through psql. The steps build on each other through the
 * PgServer record: pg_init fills in bin and data, pg_start needs both and sets port and pid, and
 * the query helpers need the port of a started server. Query output goes from pg_sql to
 * sql_output_rows, which splits it, and pg_value accepts the result only if it is one field. The
 * server outlives the pg_ctl call that starts it, so stopping works on the process id read from
 * its pid file.
 */
#include "pgserver.h"

#include "corehost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <pwd.h>
#include <thread>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The newest PostgreSQL version folder that holds the server programs.
std::string find_bin()
{
    // Counting down makes the newest installed version win: with 14 and 16 both present, 16 is
    // returned. A folder with psql alone is passed over, since all three programs must be
    // executable.
    for (int version = 20; version >= 11; --version) {
        std::string bin = "/usr/lib/postgresql/" + std::to_string(version) + "/bin";
        if (access((bin + "/initdb").c_str(), X_OK) == 0 &&
            access((bin + "/pg_ctl").c_str(), X_OK) == 0 &&
            access((bin + "/psql").c_str(), X_OK) == 0)
            return bin;
    }
    return {};
}

// The server's programs run as "nobody" when the test runs as root.
std::vector<std::string> as_server_user(std::vector<std::string> argv)
{
    if (geteuid() != 0)
        return argv;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        return argv;
    // setpriv changes the ids and then executes the remaining arguments in its own place, so the
    // exit code seen is that of the wrapped program. It demands a choice about supplementary
    // groups when the group id changes; here root's are dropped.
    std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                        "--regid=" + std::to_string(nobody->pw_gid),
                                        "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// In append mode the text lands after the existing lines, which is how pg_init overrides initdb's
// settings: PostgreSQL uses the last value given for a name.
bool write_file(const std::string& path, const std::string& text, bool append = false)
{
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    // Flushing here lets a write error, such as a full disk, show in the result; the destructor
    // would close the file silently.
    return bool(out.flush());
}

bool alive(int pid)
{
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means that it
    // exists but belongs to another user. The test for pid > 0 is needed because kill takes 0 and
    // negative numbers as process groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Waits at most `ms` for the process to be gone.
bool wait_gone(int pid, uint32_t ms)
{
    for (uint32_t waited = 0; alive(pid); waited += 20) {
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

PgServer::~PgServer()
{
    // The body of a destructor runs before the members are destroyed, so the server is stopped
    // before dir removes the data folder under it.
    if (pid > 0)
        pg_stop(this);
}

bool pg_init(PgServer* pg)
{
    pg->bin = find_bin();
    if (pg->bin.empty()) {
        pg->skip = "PostgreSQL (initdb, pg_ctl, psql under /usr/lib/postgresql/<version>/bin) is "
                   "not installed; scripts/deps.sh installs it";
        return false;
    }
    if (pg->dir.path.empty()) {
        pg->error = "no temporary folder";
        return false;
    }
    // mkdtemp gives the folder to its creator with mode 0700, so initdb running as nobody could
    // not enter it before this change of owner.
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || chown(pg->dir.path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            pg->skip = "PostgreSQL does not run as root and the user nobody cannot own the "
                       "temporary folder";
            return false;
        }
    }
    pg->data = pg->dir.path + "/data";
    std::string pwfile = pg->dir.path + "/pw";
    if (!write_file(pwfile, pg->password + "\n")) {
        pg->error = "cannot write the password file";
        return false;
    }
    // Root created the file, so it is handed over for initdb to read as nobody. The lookup cannot
    // give null at this point unless the user database changed, as the first root branch has
    // already returned in that case.
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (chown(pwfile.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            pg->error = "cannot hand the password file to nobody";
            return false;
        }
    }
    ChildResult made = child_run(
        as_server_user({pg->bin + "/initdb", "-D", pg->data, "-U", pg->user, "--pwfile=" + pwfile,
                        "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                        "--locale=C", "--no-sync", "--no-instructions"}),
        {}, 120000);
    // Removed whether or not initdb succeeded, so the plain password does not stay in the folder.
    unlink(pwfile.c_str());
    if (made.exit_code != 0) {
        pg->error = "initdb failed: " + made.out + made.err;
        return false;
    }
    // Only TCP on the loopback address; small and quick, since it holds test data only.
    if (!write_file(pg->data + "/postgresql.conf",
                    "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = ''\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                    "max_connections = 20\nshared_buffers = 16MB\n",
                    true)) {
        pg->error = "cannot write postgresql.conf";
        return false;
    }
    return true;
}

bool pg_start(PgServer* pg)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port that is already set is kept and gets a single attempt; without one, up to five
        // ports are tried, because another process can take a free port before the server binds
        // it.
        bool chosen = pg->port == 0;
        if (chosen)
            pg->port = corehost_free_port();
        ChildResult started = child_run(
            as_server_user({pg->bin + "/pg_ctl", "-D", pg->data, "-l", pg->dir.path + "/server.log",
                            "-w", "-t", "90", "-o", "-p " + std::to_string(pg->port), "start"}),
            {}, 120000);
        std::string pidfile = tempdir_read_file(pg->data + "/postmaster.pid");
        if (started.exit_code == 0 && !pidfile.empty()) {
            // The first line of postmaster.pid is the server's process id, and atoi stops at the
            // end of that line.
            pg->pid = std::atoi(pidfile.c_str());
            return pg->pid > 0;
        }
        pg->error = "pg_ctl start failed: " + started.out + started.err + "\n" +
                    tempdir_read_file(pg->dir.path + "/server.log");
        // A port taken in the meantime: the first start tries another one.
        if (!chosen)
            return false;
        // Zero makes the next round choose again, and leaves no port in the record when all five
        // attempts fail.
        pg->port = 0;
    }
    return false;
}

bool pg_stop(PgServer* pg)
{
    int pid = pg->pid;
    // Cleared before any signal is sent, so a second call or the destructor cannot signal a number
    // that the system has since given to another process.
    pg->pid = 0;
    if (!alive(pid))
        return false;
    kill(pid, SIGINT); // fast shut-down: sessions are ended, the data is written
    if (wait_gone(pid, 60000))
        return true;
    // The result stays false even if this ends the server, so the caller learns that it did not
    // shut down in order.
    kill(pid, SIGKILL);
    wait_gone(pid, 10000);
    return false;
}

std::string pg_password_setting(const PgServer* pg)
{
    return "PGPASSWORD=" + pg->password;
}

ChildResult pg_sql(const PgServer* pg, const std::string& database, const std::string& sql)
{
    // -X keeps a personal psqlrc from changing the output, and a failing statement gives a
    // non-zero exit code, which pg_rows relies on. Control characters separate fields and rows
    // because ordinary text may contain commas, bars and line breaks.
    return child_run({"env", pg_password_setting(pg), "PGCONNECT_TIMEOUT=10", pg->bin + "/psql",
                      "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e",
                      "-h", "127.0.0.1", "-p", std::to_string(pg->port), "-U", pg->user, "-d",
                      database, "-c", sql},
                     {}, 60000);
}

std::vector<std::vector<std::string>> sql_output_rows(std::string out)
{
    std::vector<std::vector<std::string>> rows;
    // psql ends the last row with a line break instead of the row separator.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    // For "a\x1fb\x1ec\x1fd" the rows are {a, b} and {c, d}. Output that is empty once the final
    // line break is off gives no rows.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\x1e', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            size_t sep = line.find('\x1f', from);
            // A length of npos takes the rest of the line, which is the last field. Empty fields
            // are kept: "a\x1f\x1fb" gives three.
            fields.push_back(line.substr(from, sep == std::string::npos ? sep : sep - from));
            if (sep == std::string::npos)
                break;
            from = sep + 1;
        }
        rows.push_back(fields);
        at = end + 1;
    }
    return rows;
}

std::vector<std::vector<std::string>> pg_rows(const PgServer* pg, const std::string& database,
                                              const std::string& sql)
{
    ChildResult r = pg_sql(pg, database, sql);
    // A failed query looks the same as one without rows; the exit code from pg_sql tells them
    // apart.
    if (r.exit_code != 0)
        return {};
    return sql_output_rows(r.out);
}

std::string pg_value(const PgServer* pg, const std::string& database, const std::string& sql)
{
    auto rows = pg_rows(pg, database, sql);
    // The row count is tested first, so rows[0] is reached only when it exists.
    if (rows.size() != 1 || rows[0].size() != 1)
        return "<no single value>";
    return rows[0][0];
}
