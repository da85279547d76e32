# shellcheck shell=bash
# Shared pieces of the benchmark scripts (sourced by bench/run.sh, bench/cgi.sh, bench/module.sh):
# bringing the programs up to date, a work folder, starting and ending processes by their own pid, free
# loopback ports, bounded waits and reading wrk's output. Every wait here is bounded.

# bench_build BUILD_DIR TARGET...: brings every TARGET up to date (a build that is current costs
# one look), configuring BUILD_DIR first when it has never been configured, so that a run never
# measures programs older than the sources.
bench_build() {
  local build=$1
  shift
  [ -f "$build/build.ninja" ] || cmake --preset default -B "$build" >/dev/null
  cmake --build "$build" --target "$@"
}

# bench_workdir PREFIX: makes the run's work folder ($bench_work, readable by the peers' workers,
# which drop root) and arranges that every tracked process ends and the folder goes on exit.
bench_pids=()
bench_work=""
bench_workdir() {
  bench_work=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$bench_work"
  trap bench_cleanup EXIT
}

# bench_track PID: a process bench_cleanup ends (the last tracked ends first).
bench_track() {
  bench_pids+=("$1")
}

# bench_stop PID: ends one process by its own pid: SIGTERM (the hosts push their two keys, the
# peers stop), a bounded wait, then SIGKILL; then forgets it.
bench_stop() {
  local pid=$1 kept=() p
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  for p in "${bench_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}

bench_cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do bench_stop "${bench_pids[$i]}"; done
  [ -z "$bench_work" ] || rm -rf "$bench_work"
}

# bench_ended: prints the pid of a tracked process that is no longer running and succeeds, or
# fails when all of them run.
bench_ended() {
  local pid
  for pid in "${bench_pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# bench_check_running FILE...: when a tracked process has ended on its own, prints its pid and
# the last 20 lines of each FILE that exists, then ends the run.
bench_check_running() {
  local pid
  if pid=$(bench_ended); then
    echo "a process ended during the run (pid $pid); its last lines:" >&2
    tail -n 20 "$@" >&2 2>/dev/null
    exit 1
  fi
}

# free_port NAME: sets the variable NAME to a loopback port nobody listens on (a refused
# connection means free) that this run has not handed out before. Below the kernel's ephemeral
# range, so no client socket of another program holds it.
bench_ports=" "
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    case $bench_ports in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      bench_ports+="$p "
      printf -v "$1" %s "$p"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

# wait_port PORT: succeeds once something accepts on 127.0.0.1:PORT (10 s at most).
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# wait_text FILE TEXT [SECONDS]: succeeds once FILE holds TEXT (default 20 s at most).
wait_text() {
  local tenths=$((${3:-20} * 10))
  for _ in $(seq 1 "$tenths"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# wrk's latency in milliseconds ("1.23ms", "456.00us", "1.20s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# wrk's transfer rate in MiB per second ("Transfer/sec: 11.33MB").
to_mib() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "B") n /= 1048576; else if (u == "KB") n /= 1024; else if (u == "GB") n *= 1024
    printf "%.2f", n }'
}

# wrk_measure THREADS SECONDS CONNS URL: runs wrk with kept connections (at most one thread per
# connection) and prints "requests-per-second MiB-per-second p50-ms p99-ms errors requests",
# errors being socket errors plus answers other than 2xx or 3xx, requests those wrk completed.
wrk_measure() {
  local t=$1 seconds=$2 conns=$3 url=$4 out rps tps p50 p99 errors requests
  [ "$t" -gt "$conns" ] && t=$conns
  out=$(wrk -t "$t" -c "$conns" -d "${seconds}s" --timeout 10s --latency "$url" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); s = $4 + $6 + $8 + $10} /Non-2xx/ {s += $5} END {print s + 0}' <<<"$out")
  echo "${rps:-0} $(to_mib "${tps:-0B}") $(to_ms "${p50:-0ms}") $(to_ms "${p99:-0ms}") $errors ${requests:-0}"
}
