// The module client functions: connecting, the opening exchange, whole replies, Base64 and query
// pairs, against raw servers on loopback.
#include "modules/client/client.h"
#include "modules/client/controller.h"
#include "support/urp.h"

#include "common/corehost.h"
#include "common/error_stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A server that accepts one connection, reads what comes, and sends scripted byte pieces with
// pauses between them.
struct RawServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    // Holds what the first recv returned. It is written before the first piece goes out, so a
    // client that has had a reply is past that write.
    std::string received;

    // The pause keeps the pieces apart on the wire, so that the client meets them in separate
    // reads.
    explicit RawServer(std::vector<std::string> pieces, uint32_t pause_ms = 20)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        // The address was bound with port 0, which lets the system pick a free one; getsockname
        // reads the choice back. Listening starts before the constructor returns, so a client can
        // connect at once.
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        // The pieces are copied into the thread because it outlives the constructor's argument. It
        // also uses this, which stays valid because the destructor joins.
        thread = std::thread([this, pieces, pause_ms] {
            int c = ::accept(listener, nullptr, nullptr);
            // Taken when the destructor shuts the listener down before a client has connected.
            if (c < 0)
                return;
            char buffer[4096];
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n > 0)
                received.assign(buffer, size_t(n));
            // Pieces go out by the clock after the first read, without waiting for further
            // requests.
            for (const std::string& p : pieces) {
                ::send(c, p.data(), p.size(), MSG_NOSIGNAL);
                usleep(pause_ms * 1000);
            }
            // Hold the connection until the client closes it.
            while (::recv(c, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept. A thread that has a client ends once
    // that client closes, so a test declares its Client after the RawServer: the Client is then
    // destroyed first and the join can finish.
    ~RawServer()
    {
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(listener);
    }
};

struct Client {
    Connection* c = connection_new();
    // Prepares the connection without opening it; the tests call urp_connect themselves.
    Client(uint16_t port)
    {
        urp_init(c);
        urp_set_server(c, "127.0.0.1", port);
    }
    // The reset works on the connection, so it has to come before the free.
    ~Client()
    {
        urp_reset(c);
        connection_free(c);
    }
    UrpSession* s() const
    {
        return static_cast<UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
    }
};

// A failed startup is a fatal failure in SetUp, so the test body is skipped.
struct Sockets : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(sockets_startup(nullptr)); }
    void TearDown() override { sockets_cleanup(); }
};

// The last header line gives the body length: 5 for "Hello". No line break follows the body, so
// the next reply begins directly after the "o".
const std::string WELCOME =
    "**** UNIFIED RFC PROTOCOL ****\r\nOK Start command valid.  Welcome message follows.\r\n"
    "5\r\nHello";

} // namespace

using ClientFunctions = Sockets;

TEST_F(ClientFunctions, ConnectByDottedAddressAndByName)
{
    // Two servers, because a RawServer accepts a single connection.
    RawServer a({}), b({});
    for (auto [host, port] : {std::pair<const char*, uint16_t>{"127.0.0.1", a.port},
                              std::pair<const char*, uint16_t>{"localhost", b.port}}) {
        ErrorStream err;
        SocketRecord* r =
            socket_connect(sockets_plain_api(), err.f, AF_INET, SOCK_STREAM, 0, 0, host, port);
        ASSERT_NE(r, nullptr) << host << err.text();
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(ntohs(r->address.sin_port), port);
        EXPECT_EQ(r->address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // The caller owns both the handle and the record. Closing the handle also ends the server
        // thread's reading loop, which its destructor waits for.
        sockets_plain_api()->closesocket(r->handle);
        free(r);
    }
}

TEST_F(ClientFunctions, ConnectFailuresAreReportedInBothForms)
{
    // Nothing listens on this port, so connecting is refused. The long form reports that as
    // Winsock's number 10061, which is 0x274D, also on this platform.
    uint16_t closed = corehost_free_port();
    struct Case {
        const char* host;
        ClientMessages form;
        std::string expected;
    } cases[] = {
        {"127.0.0.1", CLIENT_MESSAGES_LONG,
         "Error connecting to remote server.  Socket error number:  10061 (0x0000274D).\n"},
        {"127.0.0.1", CLIENT_MESSAGES_SHORT, "Error connecting to remote server.\n"},
        {"no-such-host.invalid", CLIENT_MESSAGES_SHORT,
         "Error getting IP address for no-such-host.invalid.\n"},
    };
    for (const Case& c : cases) {
        ErrorStream err;
        EXPECT_EQ(socket_connect(sockets_plain_api(), err.f, AF_INET, SOCK_STREAM, 0, 0, c.host,
                                 closed, c.form),
                  nullptr);
        EXPECT_EQ(err.text(), c.expected);
    }
    // The long form of a failed look-up names the look-up's error number.
    ErrorStream err;
    // The form is left out here, and the default is the long one.
    EXPECT_EQ(socket_connect(sockets_plain_api(), err.f, AF_INET, SOCK_STREAM, 0, 0,
                             "no-such-host.invalid", closed),
              nullptr);
    // rfind from position 0 tests for a prefix. The last digit of the number is left open, so
    // 11001 and 11002, for instance, both match.
    EXPECT_EQ(err.text().rfind("Error getting IP address for no-such-host.invalid.  Socket error "
                               "number:  1100",
                               0),
              0u)
        << err.text();
}

TEST_F(ClientFunctions, OpeningExchange)
{
    // The second case cuts the reply between the length 5 and its line break, and again inside
    // "Hello". The third has the right header but an ERR status; the fourth lacks the header
    // altogether.
    struct Case {
        std::vector<std::string> pieces;
        int result;
    } cases[] = {
        {{WELCOME}, 1},
        // The header line is compared without case, and pieces may split anything.
        {{"**** unified rfc protocol ****\r\nok Start\r\n5", "\r\nHel", "lo"}, 1},
        {{"**** UNIFIED RFC PROTOCOL ****\r\nERR no\r\n0\r\n"}, 0},
        {{"HTTP/1.0 200 OK\r\n\r\n"}, 0},
    };
    for (const Case& c : cases) {
        RawServer server(c.pieces);
        Client client(server.port);
        ErrorStream err;
        EXPECT_EQ(urp_connect(err.f, client.c), c.result) << c.pieces[0];
        // The open flag must agree with the result, so a refused exchange may not leave the
        // connection marked open.
        EXPECT_EQ(client.c->open, c.result);
        if (c.result) {
            // The header is 30 characters and its line break 2, hence 32.
            EXPECT_EQ(server.received.substr(0, 32), "**** UNIFIED RFC PROTOCOL ****\r\n");
            EXPECT_NE(server.received.find("\r\nStart\r\n0\r\n"), std::string::npos);
        }
    }
}

TEST_F(ClientFunctions, WholeReplyFromChunksAndTwoRepliesInOneSegment)
{
    // The second reply comes in the same segment as the first: it must be read from the buffer.
    RawServer server({WELCOME,
                      "**** UNIFIED RFC PROTOCOL ****\r\nOK one\r\n=3\r\nabc",
                      "5\r\ndefgh**** UNIFIED RFC PROTOCOL ****\r\nOK two\r\n2\r\nxy"});
    Client client(server.port);
    ASSERT_EQ(urp_connect(nullptr, client.c), 1);
    ASSERT_EQ(urp_send(nullptr, client.c, "Transaction", "1\r\n", 3), 1);
    ErrorStream err;
    ASSERT_EQ(urp_receive_message(err.f, client.c), 1) << err.text();
    EXPECT_STREQ(client.s()->command_line, "OK one");
    // "=3" marks a chunk with more to follow and the plain 5 is the last one, so 3 + 5 = 8 bytes
    // are joined. The bytes after "defgh" belong to the next reply and must not be taken in.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(client.s()->data), client.s()->data_length),
              "abcdefgh");
    // Reading the second reply ran ahead with the first, so a wait on the socket alone would miss
    // it.
    ASSERT_TRUE(connection_has_buffered(client.c));
    // The session is reused: the second reply replaces the command line and data rather than
    // adding to them.
    ASSERT_EQ(urp_receive_message(err.f, client.c), 1);
    EXPECT_STREQ(client.s()->command_line, "OK two");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(client.s()->data), client.s()->data_length), "xy");
    // The script has run out by now, so quitting has to succeed without an answer.
    EXPECT_EQ(urp_quit(client.c), 1);
    EXPECT_EQ(client.c->open, 0);
}

TEST_F(ClientFunctions, AStalledReplyFailsWithinItsBound)
{
    // The reply announces 10 bytes and delivers 3, then the server holds the connection open. No
    // end of stream comes to the client's aid, so the 300 ms bound has to end the wait.
    RawServer server({WELCOME, "**** UNIFIED RFC PROTOCOL ****\r\nOK one\r\n10\r\nabc"});
    Client client(server.port);
    ASSERT_EQ(urp_connect(nullptr, client.c), 1);
    ErrorStream err;
    EXPECT_EQ(urp_receive_message(err.f, client.c, 300), 0);
    EXPECT_EQ(err.text(), "Error:  The server stopped answering.\n");
}

TEST(ClientText, Base64Decode)
{
    // Four characters carry 24 bits, or three bytes. In "TQ==", T is 19 and Q is 16, giving 19 * 4
    // + 1 = 77, "M". A lone "T" has 6 bits, too few for a byte.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"T", ""},                 // a single trailing character gives nothing
        {"TW Fu\r\nTW E=", "ManMa"}, // blanks, line breaks and '=' are skipped
        {"A/+z", std::string("\x03\xff\xb3", 3)},
        {"~!TWFu}", "Man"},
    };
    for (const Case& c : cases) {
        MemFile* f = base64_decode(c.text);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(mem_text(f), c.bytes) << c.text;
        // The result comes back positioned at its start, ready to be read; the caller frees it.
        EXPECT_EQ(f->position, 0u);
        mem_free(f);
    }
}

TEST(ClientText, QueryParams)
{
    struct Pair {
        std::string raw_name, raw_value, name, value;
    };
    // A pair splits at its first "=", so "a=b=c" has the value "b=c", and a missing "=" means an
    // empty value. An empty stretch between two "&" yields an empty pair, but a trailing "&"
    // yields none. Empty text gives a null list.
    struct Case {
        std::string text;
        std::vector<Pair> pairs; // in the text's order
    } cases[] = {
        {"A=1&B=&C", {{"A", "1", "A", "1"}, {"B", "", "B", ""}, {"C", "", "C", ""}}},
        {"x=X%20Y+Z", {{"x", "X%20Y+Z", "x", "X Y Z"}}},
        {"=v&a=b=c", {{"", "v", "", "v"}, {"a", "b=c", "a", "b=c"}}},
        {"a&&b&", {{"a", "", "a", ""}, {"", "", "", ""}, {"b", "", "b", ""}}},
        {"n%41me=%00z", {{"n%41me", "%00z", "nAme", std::string("\0z", 2)}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The memory file is opened over this copy, so the copy must outlive it.
        std::string buffer = c.text;
        MemFile* text = mem_open(reinterpret_cast<uint8_t*>(buffer.data()), "r", uint32_t(buffer.size()));
        QueryParam* list = query_params_parse(text);
        std::vector<Pair> got;
        for (QueryParam* p = list; p; p = p->next)
            got.push_back({p->raw_name, p->raw_value, mem_text(p->decoded_name),
                           mem_text(p->decoded_value)});
        // Fatal on a mismatch, because the loop below indexes both lists by the same count.
        ASSERT_EQ(got.size(), c.pairs.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].raw_name, c.pairs[i].raw_name) << c.text;
            EXPECT_EQ(got[i].raw_value, c.pairs[i].raw_value) << c.text;
            EXPECT_EQ(got[i].name, c.pairs[i].name) << c.text;
            EXPECT_EQ(got[i].value, c.pairs[i].value) << c.text;
        }
        // Parsing and decoding must leave the source text as it was.
        EXPECT_EQ(buffer, c.text);
        query_params_free(list);
        mem_close(text);
    }
}

TEST(ClientText, QueryParamLookUps)
{
    // SCRIPT_NAME occurs twice with another value each time, and its lower-case twin stands
    // between them, so a wrong choice of match shows in the value.
    std::string buffer = "SCRIPT_NAME=s&QUERY_STRING=a%3D1&script_name=t&V=ab%00cd&SCRIPT_NAME=u";
    MemFile* text = mem_open(reinterpret_cast<uint8_t*>(buffer.data()), "r", uint32_t(buffer.size()));
    QueryParam* list = query_params_parse(text);
    // The decoded name with case; the first occurrence wins.
    ASSERT_NE(query_params_find(list, "SCRIPT_NAME"), nullptr);
    EXPECT_EQ(mem_text(query_params_find(list, "SCRIPT_NAME")->decoded_value), "s");
    EXPECT_EQ(mem_text(query_params_find(list, "script_name")->decoded_value), "t");
    // The whole name has to match; a leading part is not enough.
    EXPECT_EQ(query_params_find(list, "SCRIPT"), nullptr);
    // The raw name without case.
    EXPECT_EQ(mem_text(query_params_find_raw(list, "Script_Name")->decoded_value), "s");
    // Returns a C string that the caller frees. The value decodes to "ab", a zero byte and "cd",
    // so as a C string it ends after "ab".
    char* cut = query_param_text(query_params_find(list, "V"));
    EXPECT_STREQ(cut, "ab");
    free(cut);
    query_params_free(list);
    mem_close(text);
}

TEST(ClientOffer, HalvedCapacity)
{
    // The offer is half the free places, rounded up: 20 with 19 active leaves 1 and offers 1, and
    // 20 with 1 active leaves 19 and offers 10. With active at or above capacity it is 0; the
    // counts are unsigned, so a plain 20 - 21 would wrap to a huge number.
    struct Case {
        uint32_t capacity, active, offer;
    } cases[] = {{20, 0, 10}, {20, 1, 10}, {20, 18, 1}, {20, 19, 1}, {20, 20, 0},
                 {20, 21, 0}, {20, 30, 0}, {1, 0, 1},   {1, 1, 0},   {200, 0, 100}};
    for (const Case& c : cases)
        EXPECT_EQ(client_offer_halved(c.capacity, c.active), c.offer)
            << c.capacity << " " << c.active;
}
