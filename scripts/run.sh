#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tray program ZarnevoGUI with the shipped default
# configuration and sample site in the foreground. Its status file is shown as it grows; Ctrl-C
# stops the server cleanly. Without a display the tray icon lives in the headless stand-in
# notification area (its socket: ZARNEVO_SHELL_SOCKET, default build/run/shell.sock).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target ZarnevoGUI Zarnevo zarnevo_site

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

# The tray program writes its status file into its current folder.
run=$PWD/build/run
mkdir -p "$run"
cd "$run"
export ZARNEVO_SHELL_SOCKET=${ZARNEVO_SHELL_SOCKET:-$run/shell.sock}
: > zarnevogui.txt
"$bin/ZarnevoGUI" &
gui=$!
tail -n +1 -f zarnevogui.txt &
tailer=$!
stop() { kill -TERM "$gui" 2>/dev/null || true; }
trap stop INT TERM
echo "Zarnevo is starting: browse http://127.0.0.1:8080/ and https://127.0.0.1:8443/ (Ctrl-C stops it)"
status=0
while kill -0 "$gui" 2>/dev/null; do
  wait "$gui" && status=0 || status=$?
done
sleep 0.3
kill "$tailer" 2>/dev/null || true
wait "$tailer" 2>/dev/null || true
echo "ZarnevoGUI ended (exit code $status); its status file is $run/zarnevogui.txt"
exit "$status"
