#!/usr/bin/env bash
# CGI requests through three servers running the same /bin/sh script, in one run, on loopback:
#   Zarnevo.so + cgirunner.so  (HTTP -> core -> module server -> CGI runner -> one process each)
#   lighttpd with mod_cgi
#   nginx with fcgiwrap        (FastCGI -> fcgiwrap -> one process each)
# wrk with kept connections at 1 and 32 connections; prints requests per second and the 50th and
# 99th latency percentiles of each. A benchmark, not a test: nothing here fails on a figure.
#   bench/cgi.sh [BUILD_DIR]        (default build; what is missing is built)
# Environment: DURATION (seconds per run, default 10), THREADS (wrk threads, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}

bash scripts/deps.sh bench
if [ ! -f "$build/bin/Zarnevo.so" ] || [ ! -f "$build/bin/cgirunner.so" ] ||
   [ ! -x "$build/bench/zarnevo_bench_host" ]; then
  [ -f "$build/build.ninja" ] || cmake --preset default -B "$build" >/dev/null
  cmake --build "$build" --target Zarnevo cgirunner zarnevo_bench_host
fi
core=$(realpath "$build/bin/Zarnevo.so")
runner=$(realpath "$build/bin/cgirunner.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
fcgiwrap_bin=$(command -v fcgiwrap || echo /usr/sbin/fcgiwrap)

work=$(mktemp -d /tmp/zarnevo-cgi-bench-XXXXXX)
pids=()
cleanup() {
  # Each process is ended by its own pid: SIGTERM (the hosts push their two keys), a bounded
  # wait, then SIGKILL. The CGI runner goes first, so it does not wait for a core that is gone.
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

wait_text() {
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# The script every server runs, and the page that names it.
mkdir -p "$work/site" "$work/nginx/logs" "$work/lighttpd"
chmod 755 "$work" "$work/site"
cat >"$work/site/hello.sh" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nHello from CGI: %s\n' "$QUERY_STRING"
EOF
chmod 755 "$work/site/hello.sh"

zport=$(free_port)
mport=$(free_port)
lport=$(free_port)
nport=$(free_port)

cat >"$work/Zarnevo.cfg" <<EOF
[BaseServer]
  MaxThreads = 25
  MaxConnections = 3000
  KeepAlive = 10
  HTTPTimeout = 10
  StatusUpdate = 60
  ServerName = Zarnevo
  [Bindings]
    [Bind]
      Name = Bench
      IP = 127.0.0.1
      Port = $zport
      DefaultVirtualHost = localhost
      [VirtualHost]
        VirtualHostName = localhost
        DocumentRoot = $work/site
    [Bind]
      Name = Modules
      IP = 127.0.0.1
      Port = $mport
      Protocol = MODULE
      [Module]
        ModuleName = CGI
        [Login]
          bench = bench
[Globals]
  [MimeTypes]
    sh = ,Module,CGI
EOF
cat >"$work/cgirunner.cfg" <<EOF
[CGI]
  ModuleName = CGI
  Server = 127.0.0.1
  ServerPort = $mport
  ServerTimeout = 0
  ServerUsername = bench
  ServerPassword = bench
  CGIBuffer = ${CGIBUFFER:-20}
  CGITimeout = 30
  [MimeTypes]
    sh = /bin/sh
EOF

cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.document-root = "$work/site"
server.bind = "127.0.0.1"
server.port = $lport
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.errorlog = "$work/lighttpd/error.log"
server.modules = ("mod_cgi")
server.max-keep-alive-requests = 100000000
cgi.assign = (".sh" => "/bin/sh")
EOF

cat >"$work/nginx/nginx.conf" <<EOF
user root root;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/site;
    location ~ \.sh\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fcgiwrap.sock;
    }
  }
}
EOF

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$host" "$core" "-Config=$work/Zarnevo.cfg" >"$work/zarnevo.out" 2>&1 &
pids+=($!)
"$lighttpd_bin" -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/stdout.log" 2>&1 &
pids+=($!)
"$fcgiwrap_bin" -c 32 -s "unix:$work/fcgiwrap.sock" >"$work/fcgiwrap.log" 2>&1 &
pids+=($!)
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/logs/stdout.log" 2>&1 &
pids+=($!)
wait_port "$zport" || { cat "$work/zarnevo.out"; exit 1; }
wait_port "$mport" || { cat "$work/zarnevo.out"; exit 1; }
"$host" "$runner" "-Config=$work/cgirunner.cfg" >"$work/cgirunner.out" 2>&1 &
pids+=($!)
wait_text "$work/cgirunner.out" "Remote Module Controller started"
wait_port "$lport" || { cat "$work/lighttpd/error.log"; exit 1; }
wait_port "$nport" || { cat "$work/nginx/logs/error.log"; exit 1; }

# Every server answers the script before anything is measured.
for port in "$zport" "$lport" "$nport"; do
  body=$(curl -s --max-time 30 "http://127.0.0.1:$port/hello.sh?check")
  if [ "$body" != "Hello from CGI: check" ]; then
    echo "port $port answers '$body'" >&2
    tail -n 20 "$work/zarnevo.out" "$work/cgirunner.out" "$work/lighttpd/error.log" \
      "$work/nginx/logs/error.log" >&2
    exit 1
  fi
done

# wrk's latency in milliseconds ("1.23ms", "456.00us", "1.20s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# Runs wrk and prints "requests-per-second p50-ms p99-ms errors".
measure() {
  local port=$1 conns=$2 t=$threads out rps p50 p99 errors
  [ "$t" -gt "$conns" ] && t=$conns
  out=$(wrk -t "$t" -c "$conns" -d "${duration}s" --timeout 10s --latency \
    "http://127.0.0.1:$port/hello.sh?bench" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); s = $4 + $6 + $8 + $10} /Non-2xx/ {s += $5} END {print s + 0}' <<<"$out")
  echo "${rps:-0} $(to_ms "${p50:-0ms}") $(to_ms "${p99:-0ms}") $errors"
}

echo "The same /bin/sh CGI script, one process per request; wrk: $threads threads at most," \
     "${duration}s per run, kept connections; $(nproc) cores"
echo "Zarnevo.so + cgirunner.so (CGIBuffer ${CGIBUFFER:-20}) on 127.0.0.1:$zport," \
     "lighttpd $("$lighttpd_bin" -v 2>&1 | head -1 | sed 's/ .*//;s/.*\///') (mod_cgi)" \
     "on :$lport, nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') + fcgiwrap on :$nport"
printf '%-8s %6s | %10s %9s %9s %6s\n' server conns "r/s" "p50 ms" "p99 ms" errors
for conns in 1 32; do
  for server in zarnevo lighttpd nginx; do
    case $server in
      zarnevo) port=$zport ;;
      lighttpd) port=$lport ;;
      nginx) port=$nport ;;
    esac
    read -r r p50 p99 e <<<"$(measure "$port" "$conns")"
    for pid in "${pids[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "a server ended during the run (pid $pid); last lines:" >&2
        tail -n 20 "$work/zarnevo.out" "$work/cgirunner.out" >&2
        exit 1
      fi
    done
    printf '%-8s %6s | %10s %9s %9s %6s\n' "$server" "$conns" "$r" "$p50" "$p99" "$e"
  done
done
