#pragma once
// Test fixture of the HTTP request handler: a temporary site folder, a generation built from a
// configuration text, and server connections over loopback that the test drives itself, the way
// a poller would, while it plays the client on the other end.
#include <gtest/gtest.h>

#include "engine/context.h"
#include "engine/http.h"
#include "engine/log.h"
#include "engine/server_config.h"
#include "platform/clock.h"
#include "support/config.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"
#include "common/tempdir.h"
#include "common/webclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace httptest {

// A temporary site folder, with files and folders made below it by relative paths.
struct TempSite {
    TempDir dir;

    std::string path(const std::string& relative) const { return dir.file(relative); }
    // Makes the folder and every folder above it.
    void folder(const std::string& relative) const
    {
        for (size_t slash = 0; slash != std::string::npos;) {
            slash = relative.find('/', slash + 1);
            ::mkdir(path(relative.substr(0, slash)).c_str(), 0755);
        }
    }
    void write(const std::string& relative, const std::string& content) const
    {
        size_t slash = relative.rfind('/');
        if (slash != std::string::npos)
            folder(relative.substr(0, slash));
        EXPECT_TRUE(dir.write(relative, content)) << relative;
    }
};

inline std::string take_stream(MemFile* f)
{
    if (!f)
        return {};
    std::string s(reinterpret_cast<const char*>(f->buffer), f->size);
    mem_free(f);
    return s;
}

// The engine context, a generation built from a configuration text, and a loopback listener.
struct Server {
    EngineContext* context = nullptr;
    ConfigSection* tree = nullptr;
    GlobalConfig* global = nullptr;
    ServerRecord* record = nullptr;
    HttpServerConfig* config = nullptr;
    Connection* listener = nullptr;
    uint16_t port = 0;
    std::string messages; // what reading the configuration printed

    Server() { sockets_startup(nullptr); }
    ~Server()
    {
        if (listener) {
            listener_close(listener);
            listener_reset(listener);
            connection_free(listener);
        }
        http_config_free(config);
        server_record_free(record);
        global_config_free(global);
        config_free(tree);
        drop_log_rows();
        engine_context_close(context);
        engine_context_free(context);
        sockets_cleanup();
    }

    // Builds the generation of the first Bind of `text` and opens the listener. The Bind's Port
    // is ignored: the listener takes a free port, which the generation's record then holds.
    bool start(const std::string& text)
    {
        context = engine_context_new();
        if (!context || !engine_context_open(context))
            return false;
        MemFile* in = mem_open(nullptr, "r+b", 0);
        mem_write(text.data(), 1, text.size(), in);
        mem_seek(in, 0, 0);
        tree = config_parse(in, "//", 0, 0);
        take_stream(in);
        MemFile* out = mem_open(nullptr, "r+b", 0);
        global = tree ? global_config_read(tree, out) : nullptr;
        ConfigSection* bind = global ? global_config_first_bind(global) : nullptr;
        record = bind ? server_record_from_bind(bind, context) : nullptr;
        config = record ? http_config_build(global, bind, record, out) : nullptr;
        messages = take_stream(out);
        if (!config)
            return false;
        listener = connection_new();
        listener_init(listener);
        listener_set_address(listener, htonl(INADDR_LOOPBACK), 0);
        if (!listener_open(nullptr, listener))
            return false;
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(int(listener->socket->handle), reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        record->port = port;
        return true;
    }

    // Pops every queued log row; the caller frees them with log_row_free.
    std::vector<LogRow*> log_rows()
    {
        std::vector<LogRow*> rows;
        while (auto* row = static_cast<LogRow*>(queue_pop(context->log_queue)))
            rows.push_back(row);
        return rows;
    }
    void drop_log_rows()
    {
        if (context && context->log_queue)
            for (LogRow* row : log_rows())
                log_row_free(row);
    }
};

// One answer taken from the bytes a client received.
struct Answer {
    std::string head;   // status line and header lines as LF-ended lines, the Date line left out
    std::string body;
    std::string date;   // the value of the Date line
    size_t wire_head = 0; // bytes of the header block as sent, its empty line included
    std::string status() const { return head.substr(0, head.find('\n')); }
    // The value of the first header line of that name ("" when there is none).
    std::string header(const std::string& name) const
    {
        size_t at = head.find('\n');
        while (at != std::string::npos && at + 1 < head.size()) {
            size_t end = head.find('\n', at + 1);
            std::string line = head.substr(at + 1, end - at - 1);
            if (line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
            at = end;
        }
        return {};
    }
    bool has_header(const std::string& name) const
    {
        return head.find("\n" + name + ": ") != std::string::npos;
    }
};

// The head of an answer from its received header block (up to and including its empty line),
// whose form is checked on the way (web_head_fault).
inline Answer answer_head(const std::string& block)
{
    if (std::string fault = web_head_fault(block); !fault.empty())
        ADD_FAILURE() << fault << " in:\n" << block;
    Answer a;
    a.wire_head = block.size();
    for (size_t at = 0; at < block.size();) {
        size_t lf = block.find('\n', at);
        std::string line = block.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = lf + 1;
        if (line.empty())
            break;
        if (line.compare(0, 6, "Date: ") == 0)
            a.date = line.substr(6);
        else
            a.head += line + "\n";
    }
    return a;
}

// Takes one complete answer (its header block and Content-Length bytes of body) from the front of
// `bytes`. False while it is incomplete. The header block ends at its first empty line, whatever
// its line end, and its form is checked on the way (answer_head), so every handler test also
// checks the line ends and the Date line.
inline bool take_answer(std::string& bytes, Answer& answer)
{
    size_t used = 0;
    WebResponse w = web_parse(bytes, &used);
    if (!w.complete)
        return false;
    Answer a = answer_head(w.head);
    a.body = w.body;
    bytes.erase(0, used);
    answer = a;
    return true;
}

// One accepted connection with its request, served by calling the handler whenever its socket is
// ready for the wait mode it asked for, and the client socket at the other end.
struct Session {
    Server& server;
    Connection* connection = nullptr;
    HttpRequest* request = nullptr;
    int client = -1;
    std::string received;      // what the client has read and not yet taken
    bool finished = false;     // the handler (or its deadline) has finished the connection
    bool timed_out = false;    // it was finished by its deadline
    bool client_eof = false;   // the client has seen the connection close
    uint32_t calls = 0;

    // receive_buffer > 0 shrinks the client's receive buffer.
    Session(Server& s, uint32_t block_limit = 8192, int receive_buffer = 0) : server(s)
    {
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect: " << strerror(errno);
        fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
        connection = listener_accept(nullptr, s.listener, 2000000);
        EXPECT_NE(connection, nullptr);
        request = request_new(s.config, block_limit);
        if (ClientExt* x = ext()) {
            x->wait_mode = POLLER_WAIT_READABLE;
            x->deadline = int64_t(time(nullptr)) + s.config->http_timeout;
            x->skip = 0;
            x->handler_state = 0;
            x->handler_record = request;
        }
    }
    ~Session()
    {
        collect();
        if (client >= 0)
            close(client);
    }

    ClientExt* ext() const
    {
        return static_cast<ClientExt*>(connection_get_ext(connection, CONNECTION_EXT_CLIENT));
    }
    uint32_t state() const { return ext() ? ext()->handler_state : 99; }
    uint8_t mode() const { return ext() ? ext()->wait_mode : 99; }

    // What the server thread does when the connection comes back: log an unfinished request,
    // free the request, close the socket.
    void collect()
    {
        if (!connection)
            return;
        http_log_request(request, connection_address(connection), 0);
        request_free(request);
        request = nullptr;
        connection_close_socket(connection);
        connection_free(connection);
        connection = nullptr;
        finished = true;
    }

    // Writes all of `bytes` from the client (waiting for room, bounded).
    void send(const std::string& bytes)
    {
        size_t sent = 0;
        uint64_t deadline = clock_ms() + 5000;
        while (sent < bytes.size() && clock_ms() < deadline) {
            ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
            } else {
                // Make room: the server may be writing to a client that is not reading.
                pump_once(0, SIZE_MAX);
            }
        }
        ASSERT_EQ(sent, bytes.size());
    }

    // Whether the server side is due: the socket is ready for the wait mode.
    bool server_ready(int wait_ms)
    {
        ClientExt* x = ext();
        if (!x)
            return false;
        if (x->wait_mode == POLLER_WAIT_EVERY_PASS)
            return true;
        if (x->wait_mode == POLLER_WAIT_READABLE && connection_has_buffered(connection))
            return true;
        pollfd p{int(connection->socket->handle),
                 short(x->wait_mode == POLLER_WAIT_READABLE ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        return (p.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
    }

    // One handler call as a poller makes it: a passed deadline finishes the connection without a
    // call. Returns false when the connection was not due within the wait.
    bool step(int wait_ms = 1000)
    {
        if (!connection || finished)
            return false;
        ClientExt* x = ext();
        if (x->skip > 0 && --x->skip > 0)
            return true;
        if ((x->wait_mode == POLLER_WAIT_WRITABLE || x->wait_mode == POLLER_WAIT_READABLE) &&
            int64_t(time(nullptr)) >= x->deadline) {
            timed_out = true;
            collect();
            return true;
        }
        if (!server_ready(wait_ms))
            return false;
        ++calls;
        if (!http_connection_handler(connection))
            collect();
        return true;
    }

    // Reads what the client can take now, at most `budget` bytes.
    void read_client(size_t budget)
    {
        char chunk[65536];
        while (budget > 0 && !client_eof) {
            ssize_t n = recv(client, chunk, std::min(budget, sizeof chunk), 0);
            if (n > 0) {
                received.append(chunk, size_t(n));
                budget -= size_t(n);
            } else if (n == 0) {
                client_eof = true;
            } else {
                break;
            }
        }
    }

    void pump_once(int wait_ms, size_t budget)
    {
        step(wait_ms);
        read_client(budget);
    }

    // Serves and reads until `done()` holds or `ms` pass. A client that reads slowly takes at most
    // `budget` bytes per pass and pauses `pause_ms` after each pass.
    template <typename F>
    bool pump(F done, uint32_t ms = 10000, size_t budget = SIZE_MAX, uint32_t pause_ms = 0)
    {
        uint64_t deadline = clock_ms() + ms;
        while (!done()) {
            if (clock_ms() >= deadline)
                return done();
            pump_once(finished ? 0 : 1, budget);
            if (finished && !client_eof) {
                pollfd p{client, POLLIN, 0};
                poll(&p, 1, 5);
            }
            if (pause_ms)
                clock_sleep_ms(pause_ms);
        }
        return true;
    }

    // Serves until one whole answer has arrived and takes it.
    Answer answer(uint32_t ms = 10000)
    {
        Answer a;
        bool got = pump([&] { return take_answer(received, a) || (client_eof && finished); }, ms);
        EXPECT_TRUE(got) << "no complete answer; received: " << received;
        return a;
    }

    // Serves until the connection has ended and the client has seen it.
    bool runs_to_close(uint32_t ms = 10000)
    {
        return pump([&] { return finished && client_eof; }, ms);
    }

    // Serves until the handler waits for the next request (the connection is kept).
    bool waits_for_next_request(uint32_t ms = 10000)
    {
        return pump([&] { return finished || (state() == 0 && mode() == POLLER_WAIT_READABLE &&
                                               !connection_has_buffered(connection)); },
                    ms) &&
               !finished;
    }

    // Sends a request and returns its answer.
    Answer exchange(const std::string& bytes)
    {
        send(bytes);
        return answer();
    }
};

} // namespace httptest
