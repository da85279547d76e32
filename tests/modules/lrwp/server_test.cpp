// The LRWP server on loopback: real worker sockets register (split at every byte, both forms,
// refused), take request frames byte for byte, and reply in every length form; the exchanges
// carry what the controller would see.
// ctest-labels: concurrency
#include "modules/lrwp/lrwp.h"
#include "platform/clock.h"

#include "common/error_stream.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using std::string_literals::operator""s;

// Drives an in-process LRWP server through real loopback sockets and stands in for both of its
// neighbours. Worker plays the module program: it registers, receives request frames and sends raw
// reply bytes. Fixture plays the controller: forward() queues an exchange on an application,
// replies() reads what the server reports back, and end() closes the exchange. A typical test
// registers first, since forward() needs the application to exist, then checks the frame at the
// socket and the messages in the reply queue.
struct Worker {
    int fd = -1;
    explicit Worker(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // A successful connect does not mean registered; that takes the fields and the server's
        // "OK" answer. EXPECT is used because ASSERT cannot return from a constructor.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Worker() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Lets tests close early: the destructor then finds -1 and cannot close a descriptor
        // number that has been given out again.
        fd = -1;
    }
    void send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a send to a closed connection into a failed check; otherwise SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Reads until `n` bytes came, the peer closed, or 10 s passed.
    std::string receive(size_t n, bool* closed = nullptr)
    {
        std::string got;
        const uint64_t deadline = clock_ms() + 10000;
        while (got.size() < n && clock_ms() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Short waits, so that the 10 s deadline is checked again even when nothing arrives.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            // Never takes more than the missing bytes; what follows stays in the socket for the
            // next call.
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            // An orderly close and a receive error both count as closed. A timeout leaves the flag
            // alone, which is how closed_by_peer tells silence from a close.
            if (r <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            got.append(buf, size_t(r));
        }
        return got;
    }
    // Registers the application "app" on no host; returns the bridge's answer.
    std::string register_app()
    {
        // Three fields, each closed by 0xFF: the name "app", an empty host and an empty third one.
        // The resulting key is "/app/".
        send("app\xFF\xFF\xFF"s);
        return receive(3);
    }
    // True when the bridge closes the connection within 10 s.
    bool closed_by_peer()
    {
        bool closed = false;
        std::string rest = receive(1, &closed);
        // A byte that arrives before the close makes this false, so it also proves that no answer
        // was sent.
        return closed && rest.empty();
    }
};

struct Fixture : ::testing::Test {
    LrwpServer* server = nullptr;
    uint32_t port = 0;
    std::vector<LrwpExchange*> mine; // exchanges not yet ended by the test

    void SetUp() override
    {
        ASSERT_EQ(sockets_startup(nullptr), 1);
        LrwpStart why;
        // Asks for port 0 and gets the port actually in use through the last argument.
        server = lrwp_server_start(0, nullptr, nullptr, &why, &port);
        ASSERT_NE(server, nullptr);
        ASSERT_NE(port, 0u);
    }
    void TearDown() override
    {
        // Exchanges are still listed here when a test stopped early. They get their end message
        // before the server stops, as the controller would send it.
        for (LrwpExchange* e : mine)
            lrwp_push(e->request, LRWP_REQUEST_END, nullptr);
        lrwp_server_stop(server);
        sockets_cleanup();
    }
    uint32_t workers(const std::string& key)
    {
        mutex_lock(server->applications_lock);
        LrwpApplication* app = lrwp_application_find(server, key);
        // Zero means either no such application or one without workers; callers cannot tell which.
        uint32_t n = app ? app->workers : 0;
        mutex_unlock(server->applications_lock);
        return n;
    }
    // Routes a request to the application under `key`, as the controller does.
    LrwpExchange* forward(const std::string& key, const std::string& env, const std::string& body)
    {
        LrwpExchange* e = lrwp_exchange_new();
        auto* r = static_cast<LrwpRequest*>(std::calloc(1, sizeof(LrwpRequest)));
        r->environment = mem_open(nullptr, "w+b", 0);
        r->body = mem_open(nullptr, "w+b", 0);
        mem_write(env.data(), 1, env.size(), r->environment);
        mem_write(body.data(), 1, body.size(), r->body);
        // The request goes into the exchange before the exchange goes into the pending queue, so a
        // server thread that picks it up finds the request there.
        lrwp_push(e->request, LRWP_REQUEST_NEW, r);
        mutex_lock(server->applications_lock);
        LrwpApplication* app = lrwp_application_find(server, key);
        EXPECT_NE(app, nullptr);
        if (app)
            queue_push(app->pending, e);
        mutex_unlock(server->applications_lock);
        // Recorded even when the application was missing; the failed check above reports that, and
        // TearDown still ends the exchange.
        mine.push_back(e);
        return e;
    }
    void end(LrwpExchange* e)
    {
        lrwp_push(e->request, LRWP_REQUEST_END, nullptr);
        // Taken off the list so that TearDown does not send a second end. Tests do not touch the
        // exchange after this.
        std::erase(mine, e);
    }
};

// What the controller reads from a reply queue until the end of data or the worker's end:
// "T" taken, "G" gone, "E" end, data pieces as their bytes in brackets.
std::string replies(LrwpExchange* e, uint32_t ms = 10000)
{
    std::string seen;
    const uint64_t deadline = clock_ms() + ms;
    while (clock_ms() < deadline) {
        // Null means that nothing is queued yet. If time runs out, the text so far is returned
        // without "G" or "E", which a test of an unfinished reply relies on.
        auto* m = static_cast<LrwpMessage*>(queue_pop(e->reply));
        if (!m) {
            clock_sleep_ms(2);
            continue;
        }
        // Copied because the message is freed before the loop decides whether to stop.
        uint32_t kind = m->kind;
        if (kind == LRWP_REPLY_TAKEN) {
            seen += "T";
        } else if (kind == LRWP_REPLY_DATA) {
            // The reader owns the data file and the message, and frees both.
            auto* f = static_cast<MemFile*>(m->payload);
            seen += "[" + mem_text(f) + "]";
            mem_free(f);
        } else {
            seen += kind == LRWP_REPLY_GONE ? "G" : "E";
        }
        std::free(m);
        if (kind == LRWP_REPLY_GONE || kind == LRWP_REPLY_END)
            break;
    }
    return seen;
}

// Data pieces joined; the kinds kept.
std::string joined(const std::string& seen)
{
    // How many pieces a reply arrives in depends on the socket reads, so tests compare the joined
    // form: "T[abc][def]E" becomes "<T>abcdef<E>". Reply data must not contain "]", which would
    // end a piece too early.
    std::string out;
    bool in = false;
    for (char ch : seen) {
        if (ch == '[' && !in)
            in = true;
        else if (ch == ']' && in)
            in = false;
        else if (in)
            out += ch;
        else
            out += std::string("<") + ch + ">";
    }
    return out;
}

TEST_F(Fixture, RegistrationAtEverySplitPoint)
{
    // The first form is name, host and a third field that does not enter the key. The second
    // starts with 0xFF and a version, and its backslashes become slashes. The literal is split
    // after "\xFF" because a following digit would be read as part of the hex escape.
    const struct {
        std::string bytes;
        std::string key;
    } forms[] = {
        {"app\xFFHost1\xFFx\xFF"s, "host1/app/"},
        {"\xFF" "2.0\xFF\\cgi\\app\xFF\xFF"s, "/cgi/app/"},
    };
    for (const auto& form : forms) {
        for (size_t k = 1; k < form.bytes.size(); ++k) {
            Worker w{uint16_t(port)};
            w.send(form.bytes.substr(0, k));
            // The pause makes it likely that the server reads the two parts separately, so its
            // parser has to keep state between reads.
            clock_sleep_ms(5);
            w.send(form.bytes.substr(k));
            EXPECT_EQ(w.receive(3), "OK\xFF"s) << k;
            EXPECT_TRUE(wait_until([&] { return workers(form.key) == 1; })) << k;
            w.close();
            // The next round expects exactly one worker, so this one must be gone first.
            EXPECT_TRUE(wait_until([&] { return workers(form.key) == 0; })) << k;
        }
    }
}

TEST_F(Fixture, RefusedRegistrationsGetNoAnswer)
{
    // One has an unknown version, the other an empty one.
    const std::string refused[] = {
        "\xFF" "2.1\xFF" "app\xFFh\xFF"s,
        "\xFF\xFF" "app\xFFh\xFF"s,
    };
    for (const std::string& bytes : refused) {
        Worker w{uint16_t(port)};
        w.send(bytes);
        EXPECT_TRUE(w.closed_by_peer());
    }
    mutex_lock(server->applications_lock);
    // A refused registration must not leave an application entry behind that requests could be
    // routed to.
    EXPECT_EQ(server->applications->count, 0u);
    mutex_unlock(server->applications_lock);
}

TEST_F(Fixture, KeysWithoutCaseShareOneApplication)
{
    Worker a{uint16_t(port)}, b{uint16_t(port)};
    a.send("app\xFFHost1\xFF\xFF"s);
    b.send("app\xFFhost1\xFF\xFF"s);
    EXPECT_EQ(a.receive(3), "OK\xFF"s);
    EXPECT_EQ(b.receive(3), "OK\xFF"s);
    // The lookup uses a third spelling, and both workers must be counted under it.
    EXPECT_TRUE(wait_until([&] { return workers("HOST1/APP/") == 2; }));
}

TEST_F(Fixture, RequestFrameAndReplyLengthForms)
{
    Worker w{uint16_t(port)};
    ASSERT_EQ(w.register_app(), "OK\xFF"s);
    // A length field is nine characters wide. It may be filled with zeros, with leading spaces and
    // a plus sign, or with trailing spaces; all three forms here give 5. A length of zero produces
    // no data, only taken and end. One worker serves all cases, so each reply must be consumed
    // exactly.
    const struct {
        std::string reply;
        std::string seen;
    } cases[] = {
        {"000000005hello", "<T>hello<E>"},
        {"    +0005hello", "<T>hello<E>"},
        {"5        hello", "<T>hello<E>"},
        {"000000000", "<T><E>"},
    };
    for (const auto& c : cases) {
        LrwpExchange* e = forward("/app/", "A=1\0B=2\0"s, "body");
        // 9 + 8 + 9 + 4 = 30 bytes: the environment's length, two pairs with their NULs, the
        // body's length and the body. The literal is split because digits after "\0" would join
        // the octal escape.
        EXPECT_EQ(w.receive(30), "000000008A=1\0B=2\0" "000000004body"s);
        w.send(c.reply);
        EXPECT_EQ(joined(replies(e)), c.seen) << c.reply;
        end(e);
    }
    // A reply in many small pieces.
    LrwpExchange* e = forward("/app/", "", "");
    EXPECT_EQ(w.receive(18), "000000000000000000");
    // Cuts the length field itself: "00000" and "0006" make 6, and the data then comes as "abc"
    // and "def".
    w.send("00000");
    clock_sleep_ms(5);
    w.send("0006abc");
    clock_sleep_ms(5);
    w.send("def");
    EXPECT_EQ(joined(replies(e)), "<T>abcdef<E>");
    end(e);
}

TEST_F(Fixture, BadLengthsAndOverrunsEndTheWorker)
{
    // A negative length or text without a number ends the exchange as gone, with no data. In the
    // overrun the three announced bytes still count as a complete reply, and only the connection
    // is lost. Each case needs its own worker for that reason.
    const struct {
        std::string reply;
        std::string seen;
    } cases[] = {
        {"-00000001x", "<T><G>"},
        {"abcdefghi", "<T><G>"},
        {"000000003abcdef", "<T>abc<E>"},
    };
    for (const auto& c : cases) {
        Worker w{uint16_t(port)};
        ASSERT_EQ(w.register_app(), "OK\xFF"s);
        LrwpExchange* e = forward("/app/", "", "");
        EXPECT_EQ(w.receive(18).size(), 18u);
        w.send(c.reply);
        EXPECT_EQ(joined(replies(e)), c.seen) << c.reply;
        EXPECT_TRUE(w.closed_by_peer()) << c.reply;
        end(e);
    }
}

TEST_F(Fixture, WorkerVanishingMidReplyEndsItsExchange)
{
    Worker w{uint16_t(port)};
    ASSERT_EQ(w.register_app(), "OK\xFF"s);
    LrwpExchange* e = forward("/app/", "", "");
    EXPECT_EQ(w.receive(18).size(), 18u);
    w.send("000000010abc");
    // Gives the server time to read the partial reply before the close, so that "abc" is passed on
    // ahead of the end.
    clock_sleep_ms(20);
    w.close();
    // Ends with G and not E, since only 3 of the 10 announced bytes came.
    EXPECT_EQ(joined(replies(e)), "<T>abc<G>");
    EXPECT_TRUE(wait_until([&] { return workers("/app/") == 0; }));
    end(e);
}

TEST_F(Fixture, RestOfAnEndedReplyNeverReachesTheNextRequest)
{
    Worker w{uint16_t(port)};
    ASSERT_EQ(w.register_app(), "OK\xFF"s);
    LrwpExchange* first = forward("/app/", "", "");
    EXPECT_EQ(w.receive(18).size(), 18u);
    w.send("000000010abc");
    // No end can come yet, so this waits out the full 300 ms and returns what has arrived.
    EXPECT_EQ(joined(replies(first, 300)).substr(0, 6), "<T>abc");
    end(first); // the HTTP side is gone
    w.send("d");
    clock_sleep_ms(20);
    LrwpExchange* second = forward("/app/", "", "2");
    // Completes the old reply: 3 + 1 + 6 = 10 bytes. The second request is already queued by now,
    // and none of these bytes may be taken as its answer.
    w.send("efghij");
    // 9 + 0 + 9 + 1 = 19 bytes: an empty environment, then a body of length 1 holding "2".
    EXPECT_EQ(w.receive(19), "0000000000000000012");
    w.send("000000004next");
    EXPECT_EQ(joined(replies(second)), "<T>next<E>");
    end(second);
}

TEST_F(Fixture, IdleInputEndsWorkerAndPendingRequestsGetGone)
{
    Worker w{uint16_t(port)};
    ASSERT_EQ(w.register_app(), "OK\xFF"s);
    LrwpExchange* busy = forward("/app/", "", "");
    EXPECT_EQ(w.receive(18).size(), 18u);
    LrwpExchange* waiting = forward("/app/", "", "");
    w.close();
    EXPECT_EQ(joined(replies(busy)), "<T><G>");
    // This exchange was never handed to the worker, so it gets G without a T before it.
    EXPECT_EQ(joined(replies(waiting)), "<G>");
    // Checked without waiting: the count must already be zero once the waiting exchange has been
    // told.
    EXPECT_EQ(workers("/app/"), 0u);
    end(busy);
    end(waiting);

    Worker idle{uint16_t(port)};
    ASSERT_EQ(idle.register_app(), "OK\xFF"s);
    // A worker may only speak in reply to a request, so a single byte while idle costs it the
    // connection.
    idle.send("x");
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(wait_until([&] { return workers("/app/") == 0; }));
}

TEST_F(Fixture, LargeFrameIsSentWhole)
{
    Worker w{uint16_t(port)};
    ASSERT_EQ(w.register_app(), "OK\xFF"s);
    std::string body(4 << 20, 'b');
    // Varies the filler at intervals, so that a lost, repeated or misplaced chunk changes the text
    // and not just its length.
    for (size_t i = 0; i < body.size(); i += 997)
        body[i] = char('a' + i % 26);
    LrwpExchange* e = forward("/app/", "N=v\0"s, body);
    // The body is 4194304 bytes, more than one socket write can be expected to take, so the server
    // has to carry on after partial sends.
    std::string frame = w.receive(9 + 4 + 9 + body.size());
    EXPECT_EQ(frame, "000000004N=v\0"s + "004194304" + body);
    w.send("000000002ok");
    EXPECT_EQ(joined(replies(e)), "<T>ok<E>");
    end(e);
}

} // namespace
