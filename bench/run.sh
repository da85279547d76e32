#!/usr/bin/env bash
# Serves one file tree with Zarnevo.so (through the benchmark host) and with nginx on loopback
# ports and runs wrk against both in the same run: files of 1 KiB, 100 KiB and 10 MiB, kept
# connections, 1, 64 and 512 connections. Prints requests per second, transfer rate and the
# ratio of Zarnevo to nginx. A benchmark, not a test: nothing here fails on a figure.
#   bench/run.sh [BUILD_DIR]        (default build; Zarnevo.so and the host are built when missing)
# Environment: DURATION (seconds per run, default 10), THREADS (wrk threads, default 4),
#              NGINX_WORKERS (default: one per core, nginx's "auto").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}
workers=${NGINX_WORKERS:-auto}

bash scripts/deps.sh bench
if [ ! -f "$build/bin/Zarnevo.so" ] || [ ! -x "$build/bench/zarnevo_bench_host" ]; then
  [ -f "$build/build.ninja" ] || cmake --preset default -B "$build" >/dev/null
  cmake --build "$build" --target Zarnevo zarnevo_bench_host
fi
library=$(realpath "$build/bin/Zarnevo.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/zarnevo-bench-XXXXXX)
zarnevo_pid=""
nginx_pid=""
cleanup() {
  # Each server is ended by its own pid: SIGTERM (the host pushes its two keys; nginx stops),
  # then a bounded wait, then SIGKILL.
  for pid in $zarnevo_pid $nginx_pid; do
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

# A loopback port nobody listens on (a refused connection means free).
free_port() {
  local p
  for _ in $(seq 1 200); do
    # Below the kernel's ephemeral range, so no client socket of another program holds it.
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

# The file tree both servers serve (readable by nginx's workers, which drop root).
mkdir -p "$work/site" "$work/nginx/logs"
chmod 755 "$work" "$work/site"
head -c 1024 /dev/urandom >"$work/site/1k.bin"
head -c $((100 * 1024)) /dev/urandom >"$work/site/100k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/site/10m.bin"

zport=$(free_port)
nport=$(free_port)
while [ "$nport" = "$zport" ]; do nport=$(free_port); done

# Zarnevo: the shipped defaults for threads, connections and block sizes, no database log.
cat >"$work/Zarnevo.cfg" <<EOF
[BaseServer]
  MaxThreads = 25
  MaxConnections = 3000
  KeepAlive = 10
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
      Port = $zport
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

# nginx: its own prefix and configuration, in the foreground as our child.
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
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
  }
}
EOF

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$host" "$library" "-Config=$work/Zarnevo.cfg" >"$work/zarnevo.out" 2>&1 &
zarnevo_pid=$!
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
wait_port "$zport" || { cat "$work/zarnevo.out"; exit 1; }
wait_port "$nport" || { cat "$work/nginx/logs/error.log"; exit 1; }

# Checks that both answer a file whole before measuring.
for f in 1k.bin 100k.bin 10m.bin; do
  for port in "$zport" "$nport"; do
    if ! curl -s --max-time 30 "http://127.0.0.1:$port/$f" | cmp -s - "$work/site/$f"; then
      echo "port $port does not serve $f correctly" >&2
      exit 1
    fi
  done
done

# wrk's transfer rate in MiB per second ("Transfer/sec: 11.33MB").
to_mib() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "B") n /= 1048576; else if (u == "KB") n /= 1024; else if (u == "GB") n *= 1024
    printf "%.2f", n }'
}

# Runs wrk and prints "requests-per-second MiB-per-second errors".
measure() {
  local port=$1 file=$2 conns=$3 t=$threads out rps tps errors
  [ "$t" -gt "$conns" ] && t=$conns
  out=$(wrk -t "$t" -c "$conns" -d "${duration}s" --timeout 10s "http://127.0.0.1:$port/$file" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); s = $4 + $6 + $8 + $10} /Non-2xx/ {s += $5} END {print s + 0}' <<<"$out")
  echo "${rps:-0} $(to_mib "${tps:-0B}") $errors"
}

echo "Zarnevo.so on 127.0.0.1:$zport, nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') ($workers workers) on 127.0.0.1:$nport"
echo "wrk: $threads threads at most, ${duration}s per run, kept connections; $(nproc) cores"
printf '%-9s %6s | %12s %10s %6s | %12s %10s %6s | %8s\n' file conns \
  "zarnevo r/s" "MiB/s" errors "nginx r/s" "MiB/s" errors ratio
for file in 1k.bin 100k.bin 10m.bin; do
  for conns in 1 64 512; do
    read -r zr zt ze <<<"$(measure "$zport" "$file" "$conns")"
    read -r nr nt ne <<<"$(measure "$nport" "$file" "$conns")"
    for pid in $zarnevo_pid $nginx_pid; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "a server ended during the run (pid $pid); Zarnevo's last lines:" >&2
        tail -n 20 "$work/zarnevo.out" >&2
        exit 1
      fi
    done
    ratio=$(awk -v a="$zr" -v b="$nr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-9s %6s | %12s %10s %6s | %12s %10s %6s | %8s\n' "$file" "$conns" \
      "$zr" "$zt" "$ze" "$nr" "$nt" "$ne" "$ratio"
  done
done
