#!/usr/bin/env bash
# The cost of the module road: one Zarnevo.so (through the benchmark host) serves the same 1 KiB
# file statically and through a remote module (bench/module_bench, logged in over loopback), and
# wrk asks for each at 1 and 64 kept connections in the same run. Prints requests per second and
# the 50th and 99th percentile latency side by side. A benchmark, not a test.
#   bench/module.sh [BUILD_DIR]        (default build; its programs are brought up to date)
# Environment: DURATION (seconds per run, default 10), THREADS (wrk threads, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}

bash scripts/deps.sh bench
bench_build "$build" Zarnevo zarnevo_bench_host module_bench
library=$(realpath "$build/bin/Zarnevo.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
module=$(realpath "$build/bench/module_bench")

# Both processes are tracked and ended by their own pid, the module first.
bench_workdir zarnevo-module-bench
work=$bench_work

mkdir -p "$work/site"
head -c 1024 /dev/urandom >"$work/site/1k.bin"
cp "$work/site/1k.bin" "$work/site/1k.mod"
free_port hport
free_port mport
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
bench_track $!
wait_port "$hport" || { cat "$work/zarnevo.out"; exit 1; }
wait_port "$mport" || { cat "$work/zarnevo.out"; exit 1; }
"$module" "$mport" Bench bench "$password" "$work/site/1k.bin" >"$work/module.out" 2>&1 &
bench_track $!
wait_text "$work/module.out" "logged in" 10 || exit 1

for f in 1k.bin 1k.mod; do
  if ! curl -s --max-time 30 "http://127.0.0.1:$hport/$f" | cmp -s - "$work/site/1k.bin"; then
    echo "$f is not served correctly" >&2
    cat "$work/module.out" >&2
    exit 1
  fi
done

# Runs wrk and prints "requests-per-second p50-ms p99-ms errors".
measure() {
  local rps p50 p99 errors
  read -r rps _ p50 p99 errors _ <<<"$(wrk_measure "$threads" "$duration" "$2" \
    "http://127.0.0.1:$hport/$1")"
  echo "$rps $p50 $p99 $errors"
}

echo "Zarnevo.so on 127.0.0.1:$hport, module server on 127.0.0.1:$mport, one test module"
echo "wrk: $threads threads at most, ${duration}s per run, kept connections; $(nproc) cores"
printf '%6s | %10s %8s %8s %6s | %10s %8s %8s %6s | %6s\n' conns \
  "static r/s" "p50 ms" "p99 ms" errors "module r/s" "p50 ms" "p99 ms" errors ratio
for conns in 1 64; do
  read -r sr s50 s99 se <<<"$(measure 1k.bin "$conns")"
  read -r mr m50 m99 me <<<"$(measure 1k.mod "$conns")"
  bench_check_running "$work/zarnevo.out" "$work/module.out"
  ratio=$(awk -v a="$mr" -v b="$sr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%6s | %10s %8s %8s %6s | %10s %8s %8s %6s | %6s\n' "$conns" \
    "$sr" "$s50" "$s99" "$se" "$mr" "$m50" "$m99" "$me" "$ratio"
done
