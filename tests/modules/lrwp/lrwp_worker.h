#pragma once
// An LRWP worker for tests, a python3 program written from the wire format alone, and a way to
// start it and wait until it has registered.
#include "common/child.h"
#include "common/tempdir.h"
#include "common/wait.h"

#include <string>

// The worker: registers (plain form, or versioned with "versioned"), answers every request with a
// header block and a line naming itself, the script and the body. Modes: "vanish" stops after
// half of its reply; "cut" stops after the header block and half of the line; "overrun" sends
// more than it announced; "slow" sends its reply in two parts with a pause between them; "hold"
// sends the header block and half of the line, prints "held" and sends the rest only once a file
// "release" is in its folder (at most 60 s). Every other mode answers in one piece.
inline const char* LRWP_WORKER = R"PY(
import os, socket, sys, time
port, tag, name, host, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.create_connection(("127.0.0.1", port))
sep = b"\xff"
if mode == "versioned":
    s.sendall(sep + b"2.0" + sep + name.encode() + sep + host.encode() + sep)
else:
    s.sendall(name.encode() + sep + host.encode() + sep + b"unused" + sep)
def exact(n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
assert exact(3) == b"OK" + sep
print("registered", flush=True)
while True:
    env = exact(int(exact(9)))
    body = exact(int(exact(9)))
    pairs = dict(p.split(b"=", 1) for p in env.split(b"\0") if p)
    head = b"Content-Type: text/plain\r\n\r\n"
    line = tag.encode() + b" " + pairs.get(b"SCRIPT_NAME", b"") + b" " + body + b"\n"
    out = head + line
    if mode == "vanish":
        s.sendall(b"%09d" % len(out) + out[:len(out) // 2])
        time.sleep(0.2)
        sys.exit(0)
    if mode == "cut":
        s.sendall(b"%09d" % len(out) + head + line[:len(line) // 2])
        time.sleep(0.2)
        sys.exit(0)
    if mode == "overrun":
        s.sendall(b"%09d" % len(out) + out + b"EXTRA BYTES")
        continue
    if mode == "slow":
        s.sendall(b"%09d" % len(out) + out[:10])
        time.sleep(0.3)
        s.sendall(out[10:])
        continue
    if mode == "hold":
        half = len(head) + len(line) // 2
        s.sendall(b"%09d" % len(out) + out[:half])
        print("held", flush=True)
        deadline = time.time() + 60
        while not os.path.exists("release") and time.time() < deadline:
            time.sleep(0.01)
        s.sendall(out[half:])
        continue
    s.sendall(b"%09d" % len(out) + out)
)PY";

// Starts the worker (`script`: LRWP_WORKER written into a file) in folder `folder` with its
// output in `log`, and waits until it has registered with the LRWP server on `port`. False when
// it could not start or did not register within 20 s.
inline bool lrwp_worker_start(Child* worker, const std::string& script, const std::string& folder,
                              const std::string& log, uint16_t port, const std::string& tag,
                              const std::string& name, const std::string& host,
                              const std::string& mode)
{
    if (!child_start(worker,
                     {"/usr/bin/python3", script, std::to_string(port), tag, name, host, mode},
                     child_environment({}), folder, log))
        return false;
    return wait_until(
        [&] { return tempdir_read_file(log).find("registered") != std::string::npos; }, 20000);
}
