#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tray program ZarnevoGUI with the shipped default
# configuration and sample site in the foreground, and beside it the CGI runner's tray program
# cgirunnergui, which logs in to the core's module server and runs the sample CGI programs, and the
# LRWP bridge lrwpbridge once that server is up. The status files and the bridge's output are
# shown as they grow; Ctrl-C stops all three cleanly (the modules first). Without a display the
# tray icons live in the headless stand-in notification area (sockets: ZARNEVO_SHELL_SOCKET,
# default build/run/shell.sock, and build/run/cgi-shell.sock).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
# The service hosts and their controllers are built too, for running the same programs as services.
cmake --build build -j "$(nproc)" --target ZarnevoGUI Zarnevo zarnevo_site \
  cgirunnergui cgirunner lrwpbridge ZarnevoSvc ZarnevoSvcGUI cgirunnersvc cgirunnersvcgui

bin=$PWD/build/bin
ssl=$bin/ssl
if [ ! -s "$ssl/server.crt" ] || [ ! -s "$ssl/server.key" ]; then
  mkdir -p "$ssl"
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$ssl/server.key" -out "$ssl/server.crt" 2>/dev/null
  chmod 600 "$ssl/server.key"
  echo "Made a self-signed certificate in $ssl"
fi

# The tray programs write their status files into their current folder.
run=$PWD/build/run
mkdir -p "$run"
cd "$run"
shell_socket=${ZARNEVO_SHELL_SOCKET:-$run/shell.sock}
: > zarnevogui.txt
: > cgirunnergui.txt
: > lrwpbridge.txt
ZARNEVO_SHELL_SOCKET=$shell_socket "$bin/ZarnevoGUI" &
gui=$!
# The CGI runner waits for the core's module server to come up (ServerTimeout 0 in its file).
ZARNEVO_SHELL_SOCKET=$run/cgi-shell.sock "$bin/cgirunnergui" &
cgi=$!
# The LRWP bridge does not wait for the module server: it starts once the core's status file says
# that Modules_Local has its configuration (its logins). Its keys are signals here, so its input
# is not the terminal.
bridge=
for _ in $(seq 1 200); do
  if grep -q "Module server Modules_Local received configuration." zarnevogui.txt; then
    "$bin/lrwpbridge" < /dev/null > lrwpbridge.txt 2>&1 &
    bridge=$!
    break
  fi
  kill -0 "$gui" 2>/dev/null || break
  sleep 0.1
done
[ -n "$bridge" ] || echo "The module server did not come up: the LRWP bridge is not started."
tail -n +1 -f zarnevogui.txt cgirunnergui.txt lrwpbridge.txt &
tailer=$!
# Ends a module: one signal is one key (a module with requests still open finishes them), a second
# one forces it.
stop_module() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
}
stop() {
  # The modules first: once the core is gone they would wait for it to come back.
  stop_module "$bridge"
  stop_module "$cgi"
  kill -TERM "$gui" 2>/dev/null || true
}
trap stop INT TERM
echo "Zarnevo is starting: browse http://127.0.0.1:8080/ and https://127.0.0.1:8443/;"
echo "the sample CGI form is http://127.0.0.1:8080/cgi/form.pl (Ctrl-C stops all)"
status=0
while kill -0 "$gui" 2>/dev/null; do
  wait "$gui" && status=0 || status=$?
done
# The core ended by itself: the modules have nothing left to serve.
stop_module "$bridge"
stop_module "$cgi"
wait 2>/dev/null "$cgi" ${bridge:+"$bridge"} || true
sleep 0.3
kill "$tailer" 2>/dev/null || true
wait "$tailer" 2>/dev/null || true
echo "ZarnevoGUI ended (exit code $status); the status files are $run/zarnevogui.txt and" \
     "$run/cgirunnergui.txt, the LRWP bridge's output $run/lrwpbridge.txt"
exit "$status"
