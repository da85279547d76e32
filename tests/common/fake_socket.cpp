/*
 * Stands in for a socket library with queues of scripted steps: the push functions add steps for a
 * handle or a function, and the table's functions take them off in order, falling back to a fixed
 * default when a queue is empty. Both sides meet in one Script behind one mutex, so a test may
 * script from one thread while the code under test runs on another. Calls, sent bytes, closes and
 * selects are recorded there too, for the test to read back. Nothing here blocks for an event, so
 * a caller that waits must do so by calling again.
 */
#include "fake_socket.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace {

// A step with bytes stays at the front of its queue until `bytes` is used up; `result` keeps the
// original length and serves only to tell data from a close or an error.
struct RecvStep {
    int result; // > 0 bytes, 0 closed, -1 error
    std::string bytes;
    int error;
};

struct SendStep {
    int taken; // >= 0 at most this many; -1 error
    int error;
};

struct IntStep {
    int result;
    int error;
};

// Everything the fake knows, guarded by `lock`. Receives, sends and accepts are queued per handle,
// `results` per function, and `selects` for the whole process, so a scripted select goes to
// whichever caller comes next.
struct Script {
    std::mutex lock;
    SocketHandle next_handle = 1000;
    std::map<SocketHandle, std::deque<RecvStep>> recvs;
    std::map<SocketHandle, std::deque<SendStep>> sends;
    std::map<SocketHandle, std::deque<SocketHandle>> accepts;
    std::map<SocketHandle, std::string> sent;
    std::map<SocketHandle, int> closed;
    std::set<SocketHandle> readable;
    std::set<SocketHandle> not_writable;
    std::deque<IntStep> selects;
    std::map<FakeCall, std::deque<IntStep>> results;
    std::map<FakeCall, int> calls;
    std::vector<FakeSelectCall> select_log;
};

// Built on first use, which C++ makes safe between threads, so a test may script before or after
// asking for the table.
Script& script()
{
    static Script s;
    return s;
}

// Counts the call; returns a scripted result for int functions when one is queued.
bool take_result(Script& s, FakeCall call, int* result)
{
    // The caller must hold the lock. The call is counted even with nothing queued, and `result` is
    // then left alone, so callers set their default first.
    ++s.calls[call];
    auto& q = s.results[call];
    if (q.empty())
        return false;
    IntStep step = q.front();
    q.pop_front();
    // Only -1 touches the last error; after any other result the caller still sees the earlier
    // one.
    if (step.result == -1)
        net_set_last_error(step.error);
    *result = step.result;
    return true;
}

// The shared body of the functions whose arguments don't matter to the fake: 0 unless a result was
// queued.
int int_call(FakeCall call)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    int result = 0;
    take_result(s, call, &result);
    return result;
}

std::vector<SocketHandle> handles_of(const NetSocketSet* set)
{
    if (!set)
        return {};
    // Copied so that the log keeps its own picture of the set, which select then changes in place.
    // The count is capped at the array's size, so a larger one cannot read past the end.
    return std::vector<SocketHandle>(set->handles, set->handles + std::min(set->count, NET_SET_SIZE));
}

SocketHandle fake_socket(int, int, int)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[FakeCall::Socket];
    return s.next_handle++;
}

int fake_ioctlsocket(SocketHandle, long, unsigned long*)
{
    return int_call(FakeCall::Ioctlsocket);
}

int fake_select(int, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
                const timeval* limit)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[FakeCall::Select];
    FakeSelectCall record{};
    record.has_read = read != nullptr;
    record.has_write = write != nullptr;
    record.has_error = error != nullptr;
    record.read_in = handles_of(read);
    record.write_in = handles_of(write);
    record.has_limit = limit != nullptr;
    record.seconds = limit ? limit->tv_sec : 0;
    record.microseconds = limit ? limit->tv_usec : 0;

    // Every way out goes through here, after the sets have reached their final state, so that the
    // log shows what the caller gets. It runs with the lock already held.
    auto finish = [&](int result) {
        record.read_out = handles_of(read);
        record.write_out = handles_of(write);
        s.select_log.push_back(record);
        return result;
    };
    auto empty_all = [&] {
        if (read)
            read->count = 0;
        if (write)
            write->count = 0;
        if (error)
            error->count = 0;
    };

    // A scripted step is used up whatever its value. One of 0 or -1 ends the call here with empty
    // sets; a positive one falls through, and the number returned is then the computed total, not
    // the scripted one.
    if (!s.selects.empty()) {
        IntStep step = s.selects.front();
        s.selects.pop_front();
        if (step.result <= 0) {
            empty_all();
            if (step.result == -1)
                net_set_last_error(step.error);
            return finish(step.result);
        }
    }
    uint32_t given = (read ? read->count : 0) + (write ? write->count : 0) +
                     (error ? error->count : 0);
    if (given == 0) {
        net_set_last_error(NET_EINVAL);
        return finish(-1);
    }
    int total = 0;
    // The set is compacted in place: `kept` never passes `i`, so no handle is overwritten before
    // it is looked at. With {1000, 1001, 1002} and only 1001 ready, 1001 moves to slot 0 and the
    // count becomes 1.
    if (read) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < read->count; ++i) {
            SocketHandle h = read->handles[i];
            // A queued close or error makes the handle ready just as bytes do, so that the reader
            // goes on to call recv and meets it.
            bool ready = s.readable.count(h) || !s.recvs[h].empty() || !s.accepts[h].empty();
            if (ready)
                read->handles[kept++] = h;
        }
        read->count = kept;
        total += int(kept);
    }
    if (write) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < write->count; ++i) {
            SocketHandle h = write->handles[i];
            if (!s.not_writable.count(h))
                write->handles[kept++] = h;
        }
        write->count = kept;
        total += int(kept);
    }
    if (error)
        error->count = 0;
    // A handle ready in both sets counts twice: one readable and writable handle given in both
    // returns 2.
    return finish(total);
}

int fake_send(SocketHandle h, const char* bytes, int length, int)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[FakeCall::Send];
    // Without a step the whole length is taken. With a step of 3 and a length of 10, the first 3
    // bytes are recorded and 3 is returned, leaving the caller to send the other 7; a step larger
    // than the length changes nothing.
    int taken = length;
    auto& q = s.sends[h];
    if (!q.empty()) {
        SendStep step = q.front();
        q.pop_front();
        if (step.taken < 0) {
            net_set_last_error(step.error);
            return -1;
        }
        // A step of 0 is reported as a send that would block, and is used up, so the next send
        // moves on.
        if (step.taken == 0) {
            net_set_last_error(NET_EWOULDBLOCK);
            return -1;
        }
        taken = std::min(length, step.taken);
    }
    s.sent[h].append(bytes, size_t(taken));
    return taken;
}

int fake_recv(SocketHandle h, char* buffer, int size, int)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[FakeCall::Recv];
    auto& q = s.recvs[h];
    if (q.empty()) {
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    }
    // `step` refers into the queue, so its result and error are read before pop_front destroys it.
    RecvStep& step = q.front();
    if (step.result <= 0) {
        int result = step.result;
        if (result == -1)
            net_set_last_error(step.error);
        q.pop_front();
        return result;
    }
    // Ten queued bytes read with a size of 4 arrive as 4, 4 and 2. One receive never joins two
    // pushed pieces, so a test decides where the data is split.
    size_t n = std::min(step.bytes.size(), size_t(size));
    std::memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty())
        q.pop_front();
    return int(n);
}

int fake_bind(SocketHandle, const sockaddr*, int)
{
    return int_call(FakeCall::Bind);
}

int fake_listen(SocketHandle, int)
{
    return int_call(FakeCall::Listen);
}

SocketHandle fake_accept(SocketHandle h, sockaddr* address, int* length)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[FakeCall::Accept];
    auto& q = s.accepts[h];
    if (q.empty()) {
        net_set_last_error(NET_EWOULDBLOCK);
        return NET_INVALID_SOCKET;
    }
    SocketHandle client = q.front();
    q.pop_front();
    if (address && length && *length >= int(sizeof(sockaddr_in))) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = net_htons(40000);
        peer.sin_addr.s_addr = net_inet_addr("127.0.0.1");
        std::memcpy(address, &peer, sizeof peer);
        *length = int(sizeof peer);
    }
    return client;
}

int fake_connect(SocketHandle, const sockaddr*, int)
{
    return int_call(FakeCall::Connect);
}

int fake_shutdown(SocketHandle, int)
{
    return int_call(FakeCall::Shutdown);
}

int fake_closesocket(SocketHandle h)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    // Counted per handle before the scripted result is looked up, so a close made to fail still
    // counts.
    ++s.closed[h];
    int result = 0;
    take_result(s, FakeCall::Closesocket, &result);
    return result;
}

// The entries are matched by position, so their order must follow the fields of SocketApi.
const SocketApi g_fake_api = {
    1,          fake_socket, fake_ioctlsocket, fake_select,  fake_send,     fake_recv,
    fake_bind,  fake_listen, fake_accept,      fake_connect, fake_shutdown, fake_closesocket,
    nullptr, // no sending from files: file bytes go through fake_send
    nullptr, // no kept sets: pollers wait through fake_select, which the tests script
    nullptr, // nothing to hold: the tests see every send as it is made
};

} // namespace

const SocketApi* fake_socket_api()
{
    return &g_fake_api;
}

void fake_socket_reset()
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    // Numbering starts again as well, so a test can rely on its first socket being 1000.
    s.next_handle = 1000;
    s.recvs.clear();
    s.sends.clear();
    s.accepts.clear();
    s.sent.clear();
    s.closed.clear();
    s.readable.clear();
    s.not_writable.clear();
    s.selects.clear();
    s.results.clear();
    s.calls.clear();
    s.select_log.clear();
}

void fake_recv_push(SocketHandle h, const std::string& bytes)
{
    // An empty piece would be stored with result 0, which recv reports as the peer's close.
    if (bytes.empty())
        return;
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recvs[h].push_back(RecvStep{int(bytes.size()), bytes, 0});
}

void fake_recv_push_closed(SocketHandle h)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recvs[h].push_back(RecvStep{0, {}, 0});
}

void fake_recv_push_error(SocketHandle h, int error)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recvs[h].push_back(RecvStep{-1, {}, error});
}

void fake_send_push(SocketHandle h, int taken)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    // A negative count is raised to 0, because -1 in a SendStep marks an error.
    s.sends[h].push_back(SendStep{taken < 0 ? 0 : taken, 0});
}

void fake_send_push_error(SocketHandle h, int error)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sends[h].push_back(SendStep{-1, error});
}

void fake_accept_push(SocketHandle listener, SocketHandle client)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.accepts[listener].push_back(client);
}

void fake_select_push(int result, int error)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.selects.push_back(IntStep{result, error});
}

void fake_result_push(FakeCall call, int result, int error)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    s.results[call].push_back(IntStep{result, error});
}

void fake_set_readable(SocketHandle h, bool readable)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    if (readable)
        s.readable.insert(h);
    else
        s.readable.erase(h);
}

// The exceptions are what is stored: a handle never mentioned is writable, while it is readable
// only once marked or given something to receive or accept.
void fake_set_writable(SocketHandle h, bool writable)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    if (writable)
        s.not_writable.erase(h);
    else
        s.not_writable.insert(h);
}

std::string fake_sent(SocketHandle h)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.sent.find(h);
    return it == s.sent.end() ? std::string() : it->second;
}

int fake_calls(FakeCall call)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    // Summed over the handles' own counts: two closes of 1000 and one of 1001 give 3.
    if (call == FakeCall::Closesocket) {
        int n = 0;
        for (auto& [h, count] : s.closed)
            n += count;
        return n;
    }
    auto it = s.calls.find(call);
    return it == s.calls.end() ? 0 : it->second;
}

int fake_closed(SocketHandle h)
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.closed.find(h);
    return it == s.closed.end() ? 0 : it->second;
}

std::vector<FakeSelectCall> fake_select_log()
{
    Script& s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.select_log;
}
