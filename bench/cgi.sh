#!/usr/bin/env bash
# CGI requests through three servers running the same /bin/sh script, in one run, on loopback:
#   Zarnevo.so + cgirunner.so  (HTTP -> core -> module server -> CGI runner -> one process each)
#   lighttpd with mod_cgi
#   nginx with fcgiwrap        (FastCGI -> fcgiwrap -> one process each)
# wrk with kept connections at 1 and 32 connections; prints requests per second and the 50th and
# 99th latency percentiles of each. A benchmark, not a test: nothing here fails on a figure.
#   bench/cgi.sh [BUILD_DIR]        (default build; its programs are brought up to date)
# Environment: DURATION (seconds per run, default 10), THREADS (wrk threads, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
duration=${DURATION:-10}
threads=${THREADS:-4}

bash scripts/deps.sh bench
bench_build "$build" Zarnevo cgirunner zarnevo_bench_host
core=$(realpath "$build/bin/Zarnevo.so")
runner=$(realpath "$build/bin/cgirunner.so")
host=$(realpath "$build/bench/zarnevo_bench_host")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
fcgiwrap_bin=$(command -v fcgiwrap || echo /usr/sbin/fcgiwrap)

# Every process is tracked and ended by its own pid, the last started first: the CGI runner goes
# before the core, so it does not wait for a core that is gone.
bench_workdir zarnevo-cgi-bench
work=$bench_work

# The script every server runs, and the page that names it.
mkdir -p "$work/site" "$work/nginx/logs" "$work/lighttpd"
chmod 755 "$work/site"
cat >"$work/site/hello.sh" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nHello from CGI: %s\n' "$QUERY_STRING"
EOF
chmod 755 "$work/site/hello.sh"

free_port zport
free_port mport
free_port lport
free_port nport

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
bench_track $!
"$lighttpd_bin" -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/stdout.log" 2>&1 &
bench_track $!
"$fcgiwrap_bin" -c 32 -s "unix:$work/fcgiwrap.sock" >"$work/fcgiwrap.log" 2>&1 &
bench_track $!
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/logs/stdout.log" 2>&1 &
bench_track $!
wait_port "$zport" || { cat "$work/zarnevo.out"; exit 1; }
wait_port "$mport" || { cat "$work/zarnevo.out"; exit 1; }
"$host" "$runner" "-Config=$work/cgirunner.cfg" >"$work/cgirunner.out" 2>&1 &
bench_track $!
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

# Runs wrk and prints "requests-per-second p50-ms p99-ms errors".
measure() {
  local rps p50 p99 errors
  read -r rps _ p50 p99 errors _ <<<"$(wrk_measure "$threads" "$duration" "$2" \
    "http://127.0.0.1:$1/hello.sh?bench")"
  echo "$rps $p50 $p99 $errors"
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
    bench_check_running "$work/zarnevo.out" "$work/cgirunner.out"
    printf '%-8s %6s | %10s %9s %9s %6s\n' "$server" "$conns" "$r" "$p50" "$p99" "$e"
  done
done
