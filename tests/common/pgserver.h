#pragma once
// A real PostgreSQL server for one test, made and started by the test itself: initdb into a
// temporary folder, the server listening on a free port of 127.0.0.1 only (no local socket),
// host logins by password (scram-sha-256). PostgreSQL refuses to run as root, so when the test
// runs as root the server's programs run as the user "nobody", who owns the folder. The server
// is stopped by its own process id (fast shut-down, then SIGKILL when it does not go), also
// when the record goes.
#include "common/child.h"
#include "common/tempdir.h"

#include <cstdint>
#include <string>
#include <vector>

struct PgServer {
    TempDir dir;
    std::string bin;      // folder of initdb, pg_ctl and psql
    std::string data;     // dir.path + "/data"
    std::string user = "zarnevo";
    std::string password = "pw'\\\"; -- x"; // the superuser's, with characters that need care
    uint16_t port = 0;
    int pid = 0;          // the server's process id while it runs
    std::string skip;     // why PostgreSQL cannot run here; empty when it can
    std::string error;    // what went wrong in the last failed step

    PgServer() = default;
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;
    ~PgServer();
};

// Finds the PostgreSQL programs and makes the cluster (its superuser `user` with `password`).
// False with `skip` set when PostgreSQL is not installed, with `error` set when initdb failed.
bool pg_init(PgServer* pg);
// Starts the server on `port` (a free one is chosen the first time and kept for restarts) and
// waits until it accepts logins. False with `error` set.
bool pg_start(PgServer* pg);
// Stops the running server by its process id and waits until it is gone. False when it was not
// running or did not end.
bool pg_stop(PgServer* pg);
// Runs SQL with psql on `database` as the superuser; the output is unaligned, fields separated
// by 0x1F and rows by 0x1E, without headers.
ChildResult pg_sql(const PgServer* pg, const std::string& database, const std::string& sql);
// Rows of a query's output with fields separated by 0x1F and rows by 0x1E (as psql -A -F -R and
// sqlite3 -separator -newline write them), each a list of its fields.
std::vector<std::vector<std::string>> sql_output_rows(std::string out);
// The rows of a query, each a list of its fields (empty when the query failed).
std::vector<std::vector<std::string>> pg_rows(const PgServer* pg, const std::string& database,
                                              const std::string& sql);
// The single field of a query that gives one row of one field; "<no single value>" otherwise.
std::string pg_value(const PgServer* pg, const std::string& database, const std::string& sql);
// The environment settings a client program needs to log in: "PGPASSWORD=...".
std::string pg_password_setting(const PgServer* pg);
