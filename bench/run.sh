#!/usr/bin/env bash
# Serves one file tree with Zarnevo.so (through the benchmark host), nginx and lighttpd on
# loopback ports and measures all three in the same run. A benchmark, not a test: nothing here
# fails on a figure.
#   bench/run.sh [BUILD_DIR]        (default build; Zarnevo.so and the host are brought up to date)
#
# What it prints, as one table:
# - requests per second with wrk (kept connections) for files of 1 KiB, 100 KiB and 10 MiB at 1,
#   64 and 512 connections, the ratio of Zarnevo to the best of nginx and lighttpd, and each
#   server's CPU time per request: utime+stime from /proc/PID/stat summed over the server's
#   processes (the host process with all its threads; nginx's master and workers; lighttpd),
#   read before and after the run and divided by the requests wrk completed;
# - an HTTPS row: 1 KiB at 64 connections, Zarnevo's HTTPS binding against nginx over TLS, both
#   with one self-signed certificate made here;
# - the 99th percentile latency of a short run at 512 connections on a freshly started server
#   (each server started anew, measured from its first seconds, ended again);
# - memory per idle kept connection: a freshly started server's resident memory before and
#   with IDLE_CONNECTIONS idle connections (bench/idle_clients.py opens them, asks once on each,
#   reads the answer and keeps them open), the difference divided by the connections held;
#   anonymous memory (RssAnon, summed over the server's processes) and, in parentheses, all of
#   VmRSS.
# Every server keeps its shipped defaults apart from ports, roots and logs, with these
# exceptions: nginx and lighttpd keep a connection for any number of requests (as Zarnevo does),
# and for the memory row every server's connection limits (and Zarnevo's poller limit) allow the
# idle connections, and each keeps an idle connection for 60 s.
#
# Environment:
#   DURATION         seconds per wrk run of the table and the HTTPS row (default 10)
#   THREADS          wrk threads (default 4; never more than connections)
#   NGINX_WORKERS    nginx worker processes (default: one per core, nginx's "auto")
#   FRESH_DURATION   seconds of the fresh-server latency run (default 3)
#   IDLE_CONNECTIONS idle connections of the memory row (default 10000)
#   SERVERS          servers to run, of "zarnevo nginx lighttpd" (default all three)
#   ONLY             what to measure, words separated by spaces or commas (default all):
#                    "table" (every file and count), a file ("1k", "100k", "10m"), a count
#                    ("1", "64", "512"), one row ("1k:64"), "https", "p99", "memory".
#   Example: ONLY=1k:64,p99 SERVERS=zarnevo DURATION=4 bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}
workers=${NGINX_WORKERS:-auto}
fresh_duration=${FRESH_DURATION:-3}
idle=${IDLE_CONNECTIONS:-10000}
only=" ${ONLY:-all} "
only=${only//,/ }
servers=" ${SERVERS:-zarnevo nginx lighttpd} "
servers=${servers//,/ }

# wanted WORD...: one of the words (or "all") was asked for in ONLY.
wanted() {
  local w
  for w in all "$@"; do
    case $only in *" $w "*) return 0 ;; esac
  done
  return 1
}
# runs SERVER: the server is one of SERVERS.
runs() {
  case $servers in *" $1 "*) return 0 ;; esac
  return 1
}

bash scripts/deps.sh bench
bench_build "$build" Zarnevo zarnevo_bench_host
library=$(realpath "$build/bin/Zarnevo.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
hz=$(getconf CLK_TCK)

bench_workdir zarnevo-bench
work=$bench_work
mkdir -p "$work/site" "$work/tls"
chmod 755 "$work/site"
head -c 1024 /dev/urandom >"$work/site/1k.bin"
head -c $((100 * 1024)) /dev/urandom >"$work/site/100k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/site/10m.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/tls/server.key" -out "$work/tls/server.crt" >/dev/null 2>&1
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Starting servers. Each start_* MODE gets new ports and a folder of its own, starts the server
# as our child, waits until it listens and sets srv_pid, srv_port (HTTP) and srv_sport (HTTPS,
# Zarnevo and nginx). MODE "speed" is the set-up of the table; "idle" that of the memory row.
starts=0
srv_pid=""
srv_port=""
srv_sport=""

start_zarnevo() {
  local dir=$work/zarnevo-$((++starts)) max_threads=25 max_connections=3000 keep_alive=10
  if [ "$1" = idle ]; then
    # A poller serves 64 connections at most, so the idle connections need this many pollers.
    max_threads=$(((idle + 63) / 64 + 8))
    [ "$max_threads" -ge 25 ] || max_threads=25
    [ "$max_threads" -le 200 ] || max_threads=200
    max_connections=$((idle + 100))
    keep_alive=60
  fi
  mkdir -p "$dir"
  free_port srv_port
  free_port srv_sport
  # The shipped defaults for threads, connections and block sizes, no database log.
  cat >"$dir/Zarnevo.cfg" <<EOF
[BaseServer]
  MaxThreads = $max_threads
  MaxConnections = $max_connections
  KeepAlive = $keep_alive
  HTTPTimeout = 10
  StatusUpdate = 60
  ServerName = Zarnevo
  [DataTransfer]
    10 = 65536
    100 = 32768
    1000 = 16384
  [Bindings]
    [Bind]
      Name = Bench
      IP = 127.0.0.1
      Port = $srv_port
      DefaultVirtualHost = localhost
      [VirtualHost]
        VirtualHostName = localhost
        DocumentRoot = $work/site
    [Bind]
      Name = BenchTLS
      IP = 127.0.0.1
      Port = $srv_sport
      Protocol = HTTPS
      SSLCertificateFile = $work/tls/server.crt
      SSLCertificateKeyFile = $work/tls/server.key
      DefaultVirtualHost = localhost
      [VirtualHost]
        VirtualHostName = localhost
        DocumentRoot = $work/site
[Globals]
  SymLinkExt = sym
  [MimeTypes]
    bin = application/octet-stream,Server,
  [AutoSearch]
    1 = index.html
EOF
  "$host" "$library" "-Config=$dir/Zarnevo.cfg" >"$dir/out.log" 2>&1 &
  srv_pid=$!
  bench_track "$srv_pid"
  wait_port "$srv_port" && wait_port "$srv_sport" || { cat "$dir/out.log" >&2; exit 1; }
}

start_nginx() {
  local dir=$work/nginx-$((++starts)) connections=4096
  [ "$1" != idle ] || connections=$((idle + 1024))
  mkdir -p "$dir/logs"
  free_port srv_port
  free_port srv_sport
  # Its own prefix and configuration, in the foreground as our child.
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections $connections; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$srv_port;
    root $work/site;
  }
  server {
    listen 127.0.0.1:$srv_sport ssl;
    ssl_certificate $work/tls/server.crt;
    ssl_certificate_key $work/tls/server.key;
    root $work/site;
  }
}
EOF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout.log" 2>&1 &
  srv_pid=$!
  bench_track "$srv_pid"
  wait_port "$srv_port" && wait_port "$srv_sport" || { cat "$dir/logs/error.log" >&2; exit 1; }
}

start_lighttpd() {
  local dir=$work/lighttpd-$((++starts)) limits=""
  if [ "$1" = idle ]; then
    limits="server.max-fds = $((2 * idle + 256))
server.max-connections = $((idle + 100))
server.max-keep-alive-idle = 60"
  fi
  mkdir -p "$dir"
  free_port srv_port
  srv_sport=""
  cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$work/site"
server.bind = "127.0.0.1"
server.port = $srv_port
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
server.max-keep-alive-requests = 100000000
$limits
EOF
  "$lighttpd_bin" -D -f "$dir/lighttpd.conf" >"$dir/stdout.log" 2>&1 &
  srv_pid=$!
  bench_track "$srv_pid"
  wait_port "$srv_port" || { cat "$dir/error.log" "$dir/stdout.log" >&2; exit 1; }
}

# A server's processes: the one we started and its children (nginx's workers).
server_pids() {
  echo "$1"
  ps -o pid= --ppid "$1" 2>/dev/null || true
}

# CPU clock ticks (utime + stime, every thread) spent so far by a server's processes.
cpu_ticks() {
  local p stat total=0 f
  for p in $(server_pids "$1"); do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    read -r -a f <<<"${stat##*) }"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# "anonymous-KiB resident-KiB" of a server's processes.
memory_kib() {
  local p anon=0 rss=0 key value
  for p in $(server_pids "$1"); do
    while read -r key value _; do
      case $key in
        RssAnon:) anon=$((anon + value)) ;;
        VmRSS:) rss=$((rss + value)) ;;
      esac
    done <"/proc/$p/status"
  done
  echo "$anon $rss"
}

# Stops the run when a server ended on its own.
check_running() {
  bench_check_running "$work"/*/out.log "$work"/*/logs/error.log "$work"/*/error.log
}

# measure PID URL CONNS SECONDS (call check_running after it): prints "requests-per-second errors cpu-us-per-request p99-ms".
measure() {
  local before after rps p99 errors requests
  before=$(cpu_ticks "$1")
  read -r rps _ _ p99 errors requests <<<"$(wrk_measure "$threads" "$4" "$3" "$2")"
  after=$(cpu_ticks "$1")
  echo "$rps $errors $(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6; else print "-" }') $p99"
}

# Answers a file whole over plain HTTP or TLS, or stops the run.
check_file() {
  if ! curl -sk --max-time 30 "$1/$2" | cmp -s - "$work/site/$2"; then
    echo "$1 does not serve $2 correctly" >&2
    exit 1
  fi
}

# ratio A B C: A over the best of B and C ("-" where a figure is missing).
ratio() {
  awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN {
    best = (b != "-" && b + 0 > 0) ? b + 0 : 0
    if (c != "-" && c + 0 > best) best = c + 0
    if (a != "-" && best > 0) printf "%.2f", a / best; else print "-" }'
}

row_format='%-14s %6s | %11s %11s %11s | %6s | %8s %8s %8s | %s\n'
row() {
  # shellcheck disable=SC2059
  printf "$row_format" "$@"
}

files=(1k.bin 100k.bin 10m.bin)
counts=(1 64 512)
any_row=0
for file in "${files[@]}"; do
  for conns in "${counts[@]}"; do
    label=${file%.bin}
    if wanted table "$label" "$conns" "$label:$conns"; then any_row=1; fi
  done
done
any_https=0
if wanted https; then any_https=1; fi

echo "wrk: $threads threads at most, ${duration}s per run, kept connections; $(nproc) cores;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') ($workers workers)," \
  "lighttpd $("$lighttpd_bin" -v 2>&1 | head -1 | sed 's/ .*//;s/.*\///'), Zarnevo.so"
printf '%-14s %6s | %-35s | %6s | %-26s |\n' "" "" "requests/s" "" "CPU us per request"
row "file" conns zarnevo nginx lighttpd ratio zarnevo nginx lighttpd "errors z n l"

# The table and the HTTPS row: one server of each kind, started once.
declare -A pid port sport
if [ "$any_row" = 1 ] || [ "$any_https" = 1 ]; then
  for server in zarnevo nginx lighttpd; do
    runs "$server" || continue
    "start_$server" speed
    pid[$server]=$srv_pid
    port[$server]=$srv_port
    sport[$server]=$srv_sport
    for f in "${files[@]}"; do check_file "http://127.0.0.1:$srv_port" "$f"; done
    [ -z "$srv_sport" ] || check_file "https://127.0.0.1:$srv_sport" 1k.bin
  done
fi

for file in "${files[@]}"; do
  label=${file%.bin}
  for conns in "${counts[@]}"; do
    wanted table "$label" "$conns" "$label:$conns" || continue
    declare -A rps=() cpu=() err=()
    for server in zarnevo nginx lighttpd; do
      rps[$server]=- cpu[$server]=- err[$server]=-
      runs "$server" || continue
      read -r rps[$server] err[$server] cpu[$server] _ <<<"$(measure "${pid[$server]}" \
        "http://127.0.0.1:${port[$server]}/$file" "$conns" "$duration")"
      check_running
    done
    row "$label" "$conns" "${rps[zarnevo]}" "${rps[nginx]}" "${rps[lighttpd]}" \
      "$(ratio "${rps[zarnevo]}" "${rps[nginx]}" "${rps[lighttpd]}")" \
      "${cpu[zarnevo]}" "${cpu[nginx]}" "${cpu[lighttpd]}" \
      "${err[zarnevo]} ${err[nginx]} ${err[lighttpd]}"
  done
done

if [ "$any_https" = 1 ]; then
  declare -A rps=() cpu=() err=()
  tls=""
  for server in zarnevo nginx; do
    rps[$server]=- cpu[$server]=- err[$server]=-
    runs "$server" || continue
    read -r rps[$server] err[$server] cpu[$server] _ <<<"$(measure "${pid[$server]}" \
      "https://127.0.0.1:${sport[$server]}/1k.bin" 64 "$duration")"
    check_running
    tls+=" $server: $(timeout 10 openssl s_client -brief -connect "127.0.0.1:${sport[$server]}" \
      </dev/null 2>&1 | awk -F': ' '/^Protocol version|^Ciphersuite/ {printf "%s ", $2}')"
  done
  row "https 1k" 64 "${rps[zarnevo]}" "${rps[nginx]}" - \
    "$(ratio "${rps[zarnevo]}" "${rps[nginx]}" -)" "${cpu[zarnevo]}" "${cpu[nginx]}" - \
    "${err[zarnevo]} ${err[nginx]} -"
fi
for server in zarnevo nginx lighttpd; do
  [ -z "${pid[$server]:-}" ] || bench_stop "${pid[$server]}"
done

# The first seconds of a fresh server: each started anew, measured at once, ended.
if wanted p99; then
  declare -A p99=() err=()
  for server in zarnevo nginx lighttpd; do
    p99[$server]=- err[$server]=-
    runs "$server" || continue
    "start_$server" speed
    read -r _ err[$server] _ p99[$server] <<<"$(measure "$srv_pid" \
      "http://127.0.0.1:$srv_port/1k.bin" 512 "$fresh_duration")"
    check_running
    bench_stop "$srv_pid"
  done
  row "fresh p99 ms" 512 "${p99[zarnevo]}" "${p99[nginx]}" "${p99[lighttpd]}" - - - - \
    "${err[zarnevo]} ${err[nginx]} ${err[lighttpd]}"
fi

# Memory per idle kept connection, on a fresh server: resident memory after a few answers (so
# the code that answers is paged in), then with the idle connections held.
if wanted memory; then
  declare -A per=()
  notes=""
  for server in zarnevo nginx lighttpd; do
    per[$server]=-
    runs "$server" || continue
    "start_$server" idle
    for _ in 1 2 3; do check_file "http://127.0.0.1:$srv_port" 1k.bin; done
    sleep 1
    read -r anon0 rss0 <<<"$(memory_kib "$srv_pid")"
    rm -f "$work/idle.in" "$work/idle.out"
    mkfifo "$work/idle.in"
    python3 bench/idle_clients.py "$srv_port" "$idle" /1k.bin 120 \
      <"$work/idle.in" >"$work/idle.out" 2>&1 &
    client=$!
    bench_track "$client"
    exec 7>"$work/idle.in"
    wait_text "$work/idle.out" "^held" 150 || exit 1
    sleep 1
    read -r anon1 rss1 <<<"$(memory_kib "$srv_pid")"
    echo >&7
    exec 7>&-
    wait_text "$work/idle.out" "^open" 60 || exit 1
    held=$(awk '/^held/ {print $2}' "$work/idle.out")
    open=$(awk '/^open/ {print $2}' "$work/idle.out")
    bench_stop "$client"
    check_running
    bench_stop "$srv_pid"
    per[$server]=$(awk -v a=$((anon1 - anon0)) -v r=$((rss1 - rss0)) -v n="$held" \
      'BEGIN { if (n > 0) printf "%.2f(%.2f)", a / n, r / n; else print "-" }')
    if [ "$held" != "$idle" ] || [ "$open" != "$held" ]; then
      notes+=" $server held $held of $idle, $open still open;"
    fi
  done
  row "idle KiB/conn" "$idle" "${per[zarnevo]}" "${per[nginx]}" "${per[lighttpd]}" - - - - \
    "${notes:-all held}"
fi
echo "ratio: Zarnevo's requests/s over the best of nginx and lighttpd (https: over nginx)."
echo "errors: wrk's socket errors and answers other than 2xx/3xx, per server."
if wanted p99; then
  echo "fresh p99 ms: 99th percentile latency, 1 KiB, 512 connections, the first" \
    "${fresh_duration}s of a newly started server."
fi
if wanted memory; then
  echo "idle KiB/conn: (memory with the idle connections - before) / connections held," \
    "anonymous (RssAnon), in parentheses resident (VmRSS)."
fi
[ -z "${tls:-}" ] || echo "TLS:$tls"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
