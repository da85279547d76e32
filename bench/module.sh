#!/usr/bin/env bash
# The cost of the module road: one Zarnevo.so (through the benchmark host) serves the same 1 KiB
# file statically and through a remote module (bench/module_bench, logged in over loopback), and
# wrk asks for each at 1 and 64 kept connections in the same run. Prints requests per second and
# the 50th and 99th percentile latency side by side. A benchmark, not a test.
#   bench/module.sh [BUILD_DIR]        (default build; what is missing is built)
# Environment: DURATION (seconds per run, default 10), THREADS (wrk threads, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}

bash scripts/deps.sh bench
if [ ! -f "$build/bin/Zarnevo.so" ] || [ ! -x "$build/bench/zarnevo_bench_host" ] ||
   [ ! -x "$build/bench/module_bench" ]; then
  [ -f "$build/build.ninja" ] || cmake --preset default -B "$build" >/dev/null
  cmake --build "$build" --target Zarnevo zarnevo_bench_host module_bench
fi
library=$(realpath "$build/bin/Zarnevo.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
module=$(realpath "$build/bench/module_bench")

work=$(mktemp -d /tmp/zarnevo-module-bench-XXXXXX)
zarnevo_pid=""
module_pid=""
cleanup() {
  # Each process is ended by its own pid: SIGTERM, a bounded wait, then SIGKILL.
  for pid in $module_pid $zarnevo_pid; do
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

mkdir -p "$work/site"
head -c 1024 /dev/urandom >"$work/site/1k.bin"
cp "$work/site/1k.bin" "$work/site/1k.mod"
hport=$(free_port)
mport=$(free_port)
while [ "$mport" = "$hport" ]; do mport=$(free_port); done
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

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
  [Bindings]
    [Bind]
      Name = Bench
      IP = 127.0.0.1
      Port = $hport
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
        ModuleName = Bench
        [Login]
          bench = $password
[Globals]
  [MimeTypes]
    bin = application/octet-stream,Server,
    mod = ,Module,Bench
EOF

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$host" "$library" "-Config=$work/Zarnevo.cfg" >"$work/zarnevo.out" 2>&1 &
zarnevo_pid=$!
wait_port "$hport" || { cat "$work/zarnevo.out"; exit 1; }
wait_port "$mport" || { cat "$work/zarnevo.out"; exit 1; }
"$module" "$mport" Bench bench "$password" "$work/site/1k.bin" >"$work/module.out" 2>&1 &
module_pid=$!
for _ in $(seq 1 100); do grep -q "logged in" "$work/module.out" && break; sleep 0.1; done

for f in 1k.bin 1k.mod; do
  if ! curl -s --max-time 30 "http://127.0.0.1:$hport/$f" | cmp -s - "$work/site/1k.bin"; then
    echo "$f is not served correctly" >&2
    cat "$work/module.out" >&2
    exit 1
  fi
done

# wrk's latency in milliseconds ("50%  1.23ms", "99%  45.00us").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# Runs wrk and prints "requests-per-second p50-ms p99-ms errors".
measure() {
  local file=$1 conns=$2 t=$threads out rps p50 p99 errors
  [ "$t" -gt "$conns" ] && t=$conns
  out=$(wrk -t "$t" -c "$conns" -d "${duration}s" --timeout 10s --latency \
        "http://127.0.0.1:$hport/$file" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); s = $4 + $6 + $8 + $10} /Non-2xx/ {s += $5} END {print s + 0}' <<<"$out")
  echo "${rps:-0} $(to_ms "${p50:-0ms}") $(to_ms "${p99:-0ms}") $errors"
}

echo "Zarnevo.so on 127.0.0.1:$hport, module server on 127.0.0.1:$mport, one test module"
echo "wrk: $threads threads at most, ${duration}s per run, kept connections; $(nproc) cores"
printf '%6s | %10s %8s %8s %6s | %10s %8s %8s %6s | %6s\n' conns \
  "static r/s" "p50 ms" "p99 ms" errors "module r/s" "p50 ms" "p99 ms" errors ratio
for conns in 1 64; do
  read -r sr s50 s99 se <<<"$(measure 1k.bin "$conns")"
  read -r mr m50 m99 me <<<"$(measure 1k.mod "$conns")"
  for pid in $zarnevo_pid $module_pid; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "a process ended during the run (pid $pid); last lines:" >&2
      tail -n 20 "$work/zarnevo.out" "$work/module.out" >&2
      exit 1
    fi
  done
  ratio=$(awk -v a="$mr" -v b="$sr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%6s | %10s %8s %8s %6s | %10s %8s %8s %6s | %6s\n' "$conns" \
    "$sr" "$s50" "$s99" "$se" "$mr" "$m50" "$m99" "$me" "$ratio"
done
