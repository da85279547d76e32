#pragma once
// A scriptable socket table for deterministic tests of code that runs over a SocketApi
// (connections, pollers, protocol readers, HTTP handlers). It touches no real socket.
//
// The fake keeps one process-wide script (a SocketApi is a table of plain functions, so it has
// no place for a context); fake_socket_reset() clears it at the start of each test. Every call is
// safe from any thread.
//
// Defaults when nothing is scripted:
// - socket: a new handle (1000, 1001, ...); accept: -1 with NET_EWOULDBLOCK
// - recv: -1 with NET_EWOULDBLOCK; send: takes every byte
// - select: a handle stays in the read set when it is marked readable, has scripted receives or
//   (a listener) scripted accepts; it stays in the write set unless marked not writable; the error
//   set always ends empty. Every set null or empty: -1 with NET_EINVAL, like the real one.
//   select never waits.
// - ioctlsocket, bind, listen, connect, shutdown, closesocket: 0
#include "support/socket.h"

#include <cstdint>
#include <string>
#include <vector>

enum class FakeCall {
    Socket,
    Ioctlsocket,
    Select,
    Send,
    Recv,
    Bind,
    Listen,
    Accept,
    Connect,
    Shutdown,
    Closesocket,
};

// One select as the fake saw it.
struct FakeSelectCall {
    bool has_read, has_write, has_error;
    std::vector<SocketHandle> read_in, write_in; // the sets as given
    std::vector<SocketHandle> read_out, write_out; // the sets as left
    bool has_limit;
    long seconds, microseconds;
};

// The table, filled.
const SocketApi* fake_socket_api();
// Clears every script, mark, count and log.
void fake_socket_reset();

// Receives on a handle: bytes (a receive delivers at most its size; the rest stays first in line),
// the peer's close (0), or a failure with a Winsock error.
void fake_recv_push(SocketHandle s, const std::string& bytes);
void fake_recv_push_closed(SocketHandle s);
void fake_recv_push_error(SocketHandle s, int error);
// Sends on a handle: the next send takes at most `taken` bytes (0: -1 with NET_EWOULDBLOCK), or
// fails with a Winsock error.
void fake_send_push(SocketHandle s, int taken);
void fake_send_push_error(SocketHandle s, int error);
// Accepts on a listener handle: the next accept returns this new handle.
void fake_accept_push(SocketHandle listener, SocketHandle client);
// The next select returns this result (and leaves every set empty unless result > 0, in which case
// the sets are computed as usual); error is set when result is -1.
void fake_select_push(int result, int error);
// The next call of an int-returning function (Ioctlsocket, Bind, Listen, Connect, Shutdown,
// Closesocket) returns result; error is set when it is -1.
void fake_result_push(FakeCall call, int result, int error);

void fake_set_readable(SocketHandle s, bool readable);
void fake_set_writable(SocketHandle s, bool writable);

// Every byte the sends on a handle took, in order.
std::string fake_sent(SocketHandle s);
// How often a function was called.
int fake_calls(FakeCall call);
// How often closesocket was called for a handle.
int fake_closed(SocketHandle s);
// Every select so far, in order.
std::vector<FakeSelectCall> fake_select_log();
