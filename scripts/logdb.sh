#!/usr/bin/env bash
# Makes a ready log database for the server core and its ODBC data source, without root, and
# prints the three configuration lines that point the server at it.
#
#   scripts/logdb.sh sqlite   [--file PATH] [--dsn NAME]
#       A SQLite database file (default build/run/zarnevo_log.db): the embedded default, for one
#       server on this machine.
#   scripts/logdb.sh postgres --host HOST --port PORT --database NAME --user USER [--dsn NAME]
#       A database on a running PostgreSQL server, for one or several servers. The database is
#       made when it does not exist yet (the user then needs the right to make databases). The
#       password is never taken on the command line, where other users could see it: give it in
#       PGPASSWORD, or keep it in ~/.pgpass (then the server reads it from there too and the
#       printed LogPassword stays empty).
#
# The tables come from dist/logdb/schema.sql (applying it again changes nothing). The data source
# (default name zarnevo_log) is written into the user's data source file: $ODBCINI when set, else
# ~/.odbc.ini, replacing a data source of the same name. It names the driver library by its
# path, so no system file is touched, and it holds no password.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
schema=$root/dist/logdb/schema.sql

usage() {
  sed -n '5,14s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
fail() {
  echo "logdb: $*" >&2
  exit 1
}

[ $# -ge 1 ] || usage
road=$1
shift
case "$road" in sqlite | postgres) ;; *) usage ;; esac

dsn=zarnevo_log
file=$root/build/run/zarnevo_log.db
host= port= database= user=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --dsn) dsn=$2 ;;
    --file) file=$2 ;;
    --host) host=$2 ;;
    --port) port=$2 ;;
    --database) database=$2 ;;
    --user) user=$2 ;;
    *) usage ;;
  esac
  shift 2
done
# A name that ends the ini line or section early would make a broken or different data source.
for value in "$dsn" "$file" "$host" "$port" "$database" "$user"; do
  case "$value" in *[$'\n\r[]']*) fail "names must not hold line breaks or brackets: $value" ;; esac
done
case "$dsn" in '' | *[!A-Za-z0-9_.-]*) fail "the data source name may hold only letters, digits, _ . -: $dsn" ;; esac

# The driver library of a Debian package, by path.
driver_path() {
  local package=$1 library=$2 path
  path=$(dpkg -L "$package" 2>/dev/null | grep "/$library\$" | head -n 1 || true)
  if [ -z "$path" ]; then
    for path in /usr/lib/*/odbc/"$library" /usr/lib/odbc/"$library" /usr/local/lib/"$library"; do
      [ -r "$path" ] && break
    done
  fi
  [ -r "$path" ] || fail "the ODBC driver $library ($package) is not installed: run scripts/deps.sh"
  echo "$path"
}

case "$road" in
  sqlite)
    command -v sqlite3 >/dev/null || fail "sqlite3 is not installed: run scripts/deps.sh"
    driver=$(driver_path libsqliteodbc libsqlite3odbc.so)
    case "$file" in /*) ;; *) file=$PWD/$file ;; esac
    mkdir -p "$(dirname "$file")"
    # The rows name clients and what they asked for: the file is the user's alone.
    (umask 077 && sqlite3 -batch -bail "$file" < "$schema") ||
      fail "the schema could not be applied to $file"
    # Write-ahead journal: the server's inserts do not wait for a reader, nor a reader for them.
    section="[$dsn]
Description = Zarnevo log database (SQLite)
Driver = $driver
Database = $file
Timeout = 5000
JournalMode = WAL
SyncPragma = NORMAL"
    where="the SQLite file $file"
    ;;
  postgres)
    [ -n "$host" ] && [ -n "$port" ] && [ -n "$database" ] && [ -n "$user" ] || usage
    case "$port" in *[!0-9]*) fail "the port must be a number: $port" ;; esac
    command -v psql >/dev/null || fail "psql is not installed: run scripts/deps.sh"
    driver=$(driver_path odbc-postgresql psqlodbca.so)
    export PGCONNECT_TIMEOUT=${PGCONNECT_TIMEOUT:-10} PGOPTIONS="-c client_min_messages=warning"
    psql_to() { psql -X -q -v ON_ERROR_STOP=1 -h "$host" -p "$port" -U "$user" "$@"; }
    if ! errors=$(psql_to -d "$database" -c 'SELECT 1' 2>&1 >/dev/null); then
      case "$errors" in
        *"does not exist"*)
          # SQL_ASCII keeps every byte a client sent (a User-Agent that is no UTF-8, say) as it
          # came; a UTF-8 database refuses such a row.
          createdb -h "$host" -p "$port" -U "$user" --encoding=SQL_ASCII --locale=C \
            --template=template0 "$database" ||
            fail "the database $database could not be made on $host:$port" ;;
        *) fail "cannot connect to $database on $host:$port as $user: $errors" ;;
      esac
    fi
    psql_to -d "$database" -f "$schema" ||
      fail "the schema could not be applied to $database on $host:$port"
    # The ANSI driver without any character conversion: the texts reach the database as the
    # bytes the clients sent (the driver would otherwise take them for text in this process's
    # locale and convert them).
    section="[$dsn]
Description = Zarnevo log database (PostgreSQL)
Driver = $driver
Servername = $host
Port = $port
Database = $database
Username = $user
ConnSettings = SET client_encoding TO 'SQL_ASCII'"
    where="the database $database on $host:$port"
    ;;
esac

# The user's data source file, with this data source put in place of one of the same name.
ini=${ODBCINI:-$HOME/.odbc.ini}
mkdir -p "$(dirname "$ini")"
old=$(umask)
umask 077
next=$ini.new.$$
{
  if [ -f "$ini" ]; then
    awk -v name="[$dsn]" '
      /^[ \t]*\[/ { line = $0; gsub(/[ \t]/, "", line); skip = (tolower(line) == tolower(name)) }
      !skip { print; last = $0 }
      END { if (last != "") print "" }' "$ini"
  fi
  printf '%s\n\n' "$section"
} > "$next"
mv "$next" "$ini"
umask "$old"

cat <<EOF
Log database ready: $where, data source "$dsn" in $ini.
Put these lines in the [BaseServer] section of the configuration:
  LogDatabase = $dsn
EOF
case "$road" in
  sqlite)
    printf '  LogUsername =\n  LogPassword =\n' ;;
  postgres)
    printf '  LogUsername = %s\n' "$user"
    if [ -n "${PGPASSWORD:-}" ]; then
      printf '  LogPassword = %s\n' "$PGPASSWORD"
    else
      printf '  LogPassword =\n'
    fi ;;
esac
