#!/usr/bin/env python3
"""Holds idle kept connections to a server on loopback, for the memory figure of bench/run.sh.

  idle_clients.py PORT COUNT PATH [SECONDS]

Opens COUNT connections to 127.0.0.1:PORT (a few hundred being set up at a time), asks for PATH
once on each, reads each answer whole and keeps the connection open. Prints "held N failed F"
once every connection has its answer or failed (or SECONDS, default 120, have passed), then
waits for a line on standard input (or its end), prints "open K", the connections the server
still keeps open at that moment, closes them all and exits.
"""
import resource
import selectors
import socket
import sys
import time

IN_FLIGHT = 256


class Pending:
    def __init__(self, sock):
        self.sock = sock
        self.connected = False
        self.answer = b""


def answer_complete(data):
    """True when data holds a whole answer with a Content-Length body."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= end + 4 + length


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

    selector = selectors.DefaultSelector()
    held, started, pending, failed = [], 0, 0, 0
    deadline = time.monotonic() + seconds

    def fail(p):
        nonlocal pending, failed
        selector.unregister(p.sock)
        p.sock.close()
        pending -= 1
        failed += 1

    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and pending < IN_FLIGHT:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            selector.register(sock, selectors.EVENT_WRITE, Pending(sock))
            started += 1
            pending += 1
        for key, _ in selector.select(timeout=1.0):
            p = key.data
            if not p.connected:
                if p.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    fail(p)
                    continue
                p.connected = True
                p.sock.send(request)
                selector.modify(p.sock, selectors.EVENT_READ, p)
                continue
            try:
                data = p.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                fail(p)
                continue
            p.answer += data
            if answer_complete(p.answer):
                selector.unregister(p.sock)
                held.append(p.sock)
                p.answer = b""
                pending -= 1
    for key in list(selector.get_map().values()):
        fail(key.data)

    print(f"held {len(held)} failed {failed}", flush=True)
    sys.stdin.readline()
    still = 0
    for sock in held:
        try:
            if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                still += 1
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    print(f"open {still}", flush=True)
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
