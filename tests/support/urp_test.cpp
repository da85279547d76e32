// ctest-labels: concurrency
#include "support/urp.h"

#include "common/error_stream.h"
#include "common/fake_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Includes the line end. The marker itself is 30 characters, of which the reader insists on the
// first 26, up to and including the blank after PROTOCOL, in either letter case.
const std::string HEADER = "**** UNIFIED RFC PROTOCOL ****\r\n";

// Builds the expected wire form of a message with a single chunk. Nothing follows the data, so a
// second frame can be appended directly: frame("Two", "22") ends in "2\r\n22".
std::string frame(const std::string& text, const std::string& data)
{
    return HEADER + text + "\r\n" + std::to_string(data.size()) + "\r\n" + data;
}

// A connection over the fake table on handle h, carrying a session.
struct Session {
    SocketHandle h;
    Connection* c = connection_new();
    explicit Session(SocketHandle handle = 7) : h(handle)
    {
        c->api = fake_socket_api();
        // Allocated with calloc because the connection takes the record over and releases it; the
        // zeroed fields leave just the handle to fill in.
        c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
        c->socket->handle = h;
        c->open = 1;
        // The new session is all zeros and its state is Idle, so a test that wants to read must
        // first set the state to Header.
        urp_init(c);
    }
    ~Session()
    {
        urp_reset(c);
        connection_free(c);
    }
    UrpSession* s() const
    {
        return static_cast<UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
    }
    std::string data() const
    {
        // The pointer is not touched when the length is 0, so a call that delivered no data
        // compares as an empty string.
        return s()->data_length ? std::string(reinterpret_cast<char*>(s()->data), s()->data_length)
                                : std::string();
    }
    std::string buffered() const
    {
        // The unread bytes lie between mark and count; those before mark have already been
        // consumed by the reader.
        return c->count > c->mark
                   ? std::string(reinterpret_cast<char*>(c->buffer) + c->mark, c->count - c->mark)
                   : std::string();
    }
};

struct Urp : ::testing::Test {
    // The scripted receives, sends and call counters are shared by the whole process. The fixture
    // clears them once per test, so tests that loop over cases reset them again for each case.
    void SetUp() override { fake_socket_reset(); }
};

// Frames the reader must accept, with what it must make of them.
struct Sample {
    const char* name;
    std::string wire;
    std::string header, command, data;
};

// A '=' before a count means that another chunk follows; a count without it announces the last
// one. "=3\r\nabc5\r\ndefgh" is therefore "abc" plus "defgh". A chunk of "=0" does not end the
// message. Counts are read leniently: leading blanks and a plus sign are skipped, reading stops at
// the first non-digit, and text without a number counts as 0.
std::vector<Sample> samples()
{
    return {
        {"no data", frame("Start", ""), "**** UNIFIED RFC PROTOCOL ****", "Start", ""},
        {"text data",
         frame("OK Start command valid.  Welcome message follows.", "Welcome!\r\nEnjoy.\r\n"),
         "**** UNIFIED RFC PROTOCOL ****", "OK Start command valid.  Welcome message follows.",
         "Welcome!\r\nEnjoy.\r\n"},
        {"binary data", frame("Login", std::string("a\0b\r\n\n\r\xff", 8)),
         "**** UNIFIED RFC PROTOCOL ****", "Login", std::string("a\0b\r\n\n\r\xff", 8)},
        {"LF alone and runs of CRs", "**** unified rfc protocol ****\nOK\r\r\r\n5\r\r\nabcde",
         "**** unified rfc protocol ****", "OK", "abcde"},
        {"header that only begins right", "**** UNIFIED RFC PROTOCOL v2 and more\r\nX\r\n2\r\nhi",
         "**** UNIFIED RFC PROTOCOL v2 and more", "X", "hi"},
        {"chunks joined", HEADER + "Transaction\r\n=3\r\nabc5\r\ndefgh",
         "**** UNIFIED RFC PROTOCOL ****", "Transaction", "abcdefgh"},
        {"empty and CR chunks", HEADER + "T\r\n=0\r\n=2\r\n\r\n=1\nx3\r\nyz\n",
         "**** UNIFIED RFC PROTOCOL ****", "T", "\r\nxyz\n"},
        {"length that is not a number", HEADER + "Quit\r\nabc\r\n",
         "**** UNIFIED RFC PROTOCOL ****", "Quit", ""},
        {"length read like atoi", HEADER + "C\r\n=\t+2\r\nab 3xyz\r\ncde",
         "**** UNIFIED RFC PROTOCOL ****", "C", "abcde"},
        {"empty command line", HEADER + "\r\n1\r\n!", "**** UNIFIED RFC PROTOCOL ****", "", "!"},
    };
}

// Reads one message to its end, collecting each call's data. false when a call fails or the
// message does not end within `calls` calls.
bool read_message(Session& t, std::string* data, int calls,
                  std::vector<uint32_t>* lengths = nullptr)
{
    // The caller sets the state to Header first. Each call replaces the session's data with its
    // own share, so it must be appended before the next call. The bound on calls keeps a reader
    // that makes no progress from looping forever.
    for (int i = 0; i < calls && t.s()->state != UrpState::Complete; ++i) {
        if (urp_receive(nullptr, t.c) != 1)
            return false;
        *data += t.data();
        if (lengths)
            lengths->push_back(t.s()->data_length);
    }
    return t.s()->state == UrpState::Complete;
}

} // namespace

TEST_F(Urp, WholeFrameInOneReceiveCompletesInOneCall)
{
    for (const Sample& k : samples()) {
        SCOPED_TRACE(k.name);
        fake_socket_reset();
        Session t;
        t.s()->state = UrpState::Header;
        // The complete frame arrives as one receive, so a single call has to walk through header,
        // command, length and data without returning in between.
        fake_recv_push(t.h, k.wire);
        ASSERT_EQ(urp_receive(nullptr, t.c), 1);
        EXPECT_EQ(t.s()->state, UrpState::Complete);
        EXPECT_STREQ(t.s()->header_line, k.header.c_str());
        EXPECT_STREQ(t.s()->command_line, k.command.c_str());
        EXPECT_EQ(t.data(), k.data);
        EXPECT_EQ(t.s()->data_length, k.data.size());
        EXPECT_EQ(connection_has_buffered(t.c), 0);
        // A complete message takes nothing more until the state is set again.
        EXPECT_EQ(urp_receive(nullptr, t.c), 0);
        // Still one receive after the second call: the refusal is decided from the state, before
        // the socket is asked for anything.
        EXPECT_EQ(fake_calls(FakeCall::Recv), 1);
    }
}

TEST_F(Urp, EverySplitPointGivesTheSameMessageAndKeepsWhatFollows)
{
    const std::string next = frame("Next", "zz");
    for (const Sample& k : samples()) {
        // Starts at 1 and stops short of the full size so that neither piece is empty. The cuts
        // fall inside line ends, counts and chunk data alike.
        for (size_t cut = 1; cut < k.wire.size(); ++cut) {
            SCOPED_TRACE(std::string(k.name) + " cut at " + std::to_string(cut));
            fake_socket_reset();
            Session t;
            t.s()->state = UrpState::Header;
            fake_recv_push(t.h, k.wire.substr(0, cut));
            // The rest of the message and the following frame share one receive, so the reader
            // must stop exactly at the message's last byte.
            fake_recv_push(t.h, k.wire.substr(cut) + next);
            std::string data;
            // Two calls are enough because each takes one receive. A cut inside the data spreads
            // it over both, which is why the joined text is compared and not the session's last
            // piece.
            ASSERT_TRUE(read_message(t, &data, 2));
            EXPECT_STREQ(t.s()->header_line, k.header.c_str());
            EXPECT_STREQ(t.s()->command_line, k.command.c_str());
            EXPECT_EQ(data, k.data);
            // The next frame's bytes wait in the connection's read buffer.
            EXPECT_EQ(t.buffered(), next);
        }
    }
}

TEST_F(Urp, DataSpreadOverManyReceivesArrivesPieceByPiece)
{
    for (const Sample& k : samples()) {
        SCOPED_TRACE(k.name);
        fake_socket_reset();
        Session t;
        t.s()->state = UrpState::Header;
        // One receive per byte is the slowest delivery possible: every state, and every line end,
        // has to survive a return to the caller.
        for (char b : k.wire)
            fake_recv_push(t.h, std::string(1, b));
        std::string data;
        std::vector<uint32_t> lengths;
        ASSERT_TRUE(read_message(t, &data, int(k.wire.size()), &lengths));
        EXPECT_EQ(data, k.data);
        // Every call took one byte, so no call's data can hold more than that byte.
        for (uint32_t n : lengths)
            EXPECT_LE(n, 1u);
        // One receive for each byte means that a call returns after a single read and does not go
        // on asking the socket until the message is complete.
        EXPECT_EQ(fake_calls(FakeCall::Recv), int(k.wire.size()));
        EXPECT_EQ(connection_has_buffered(t.c), 0);
    }
}

TEST_F(Urp, SecondFrameOfOneReceiveIsReadWithoutTheSocket)
{
    Session t;
    t.s()->state = UrpState::Header;
    fake_recv_push(t.h, frame("One", "111") + frame("Two", "22"));
    ASSERT_EQ(urp_receive(nullptr, t.c), 1);
    EXPECT_EQ(t.s()->state, UrpState::Complete);
    EXPECT_STREQ(t.s()->command_line, "One");
    EXPECT_EQ(t.data(), "111");
    EXPECT_EQ(connection_has_buffered(t.c), 1);
    // The fake socket has nothing more to give, yet the wait reports readable at once because
    // bytes are buffered. Without that, a caller would sit waiting on the socket with a whole
    // frame already in memory.
    EXPECT_EQ(connection_wait_readable(t.c, 0, 0), 1);

    // Setting the state back to Header is what allows the next message to be read; the buffered
    // bytes are then used before any receive.
    t.s()->state = UrpState::Header;
    ASSERT_EQ(urp_receive(nullptr, t.c), 1);
    EXPECT_EQ(t.s()->state, UrpState::Complete);
    EXPECT_STREQ(t.s()->command_line, "Two");
    EXPECT_EQ(t.data(), "22");
    EXPECT_EQ(fake_calls(FakeCall::Recv), 1);
    EXPECT_EQ(connection_has_buffered(t.c), 0);
}

TEST_F(Urp, StatesFollowTheMessage)
{
    Session t;
    t.s()->state = UrpState::Header;
    const struct {
        std::string bytes;
        UrpState after;
        // The bytes of the current chunk still to come. After "=3" and "ab" one is missing; "c"
        // completes that chunk and the count 10 opens the last one; "0123" leaves 6, and the final
        // six bring it to 0 and the state to Complete.
        uint32_t expected;
        std::string data;
    } steps[] = {
        {"**** UNIFIED RFC", UrpState::Header, 0, ""},
        {" PROTOCOL ****\r\nTransac", UrpState::Command, 0, ""},
        {"tion\r\n=3", UrpState::Length, 0, ""},
        {"\r\nab", UrpState::Chunk, 1, "ab"},
        {"c10\r\n", UrpState::LastChunk, 10, "c"},
        {"0123", UrpState::LastChunk, 6, "0123"},
        {"456789", UrpState::Complete, 0, "456789"},
    };
    for (const auto& k : steps) {
        SCOPED_TRACE(k.bytes);
        fake_recv_push(t.h, k.bytes);
        ASSERT_EQ(urp_receive(nullptr, t.c), 1);
        EXPECT_EQ(t.s()->state, k.after);
        EXPECT_EQ(t.s()->expected, k.expected);
        EXPECT_EQ(t.data(), k.data);
        // The command line is there exactly once the state has passed Command.
        EXPECT_EQ(t.s()->command_line != nullptr, k.after > UrpState::Command);
    }
}

TEST_F(Urp, ReceiveDoesNothingWithoutAnExpectedMessage)
{
    Session t;
    // A valid frame is waiting, so a call that wrongly went to the socket would succeed and be
    // counted.
    fake_recv_push(t.h, frame("Start", ""));
    EXPECT_EQ(t.s()->state, UrpState::Idle);
    EXPECT_EQ(urp_receive(nullptr, t.c), 0);
    t.s()->state = UrpState::Complete;
    EXPECT_EQ(urp_receive(nullptr, t.c), 0);
    // A connection that was never given a session: receiving, sending and resetting each return 0
    // instead of using the missing extension.
    Connection* bare = connection_new();
    EXPECT_EQ(urp_receive(nullptr, bare), 0);
    EXPECT_EQ(urp_send(nullptr, bare, "Start", nullptr, 0), 0);
    EXPECT_EQ(urp_reset(bare), 0);
    connection_free(bare);
    EXPECT_EQ(urp_receive(nullptr, nullptr), 0);
    EXPECT_EQ(fake_calls(FakeCall::Recv), 0);
}

TEST_F(Urp, BadInputIsRefusedWithItsMessage)
{
    const std::string x5000(5000, 'x');
    const struct {
        const char* name;
        std::vector<std::string> receives; // "" stands for the peer's close
        UrpState start;
        // Zero does not mean that nothing is allowed: ordinary lines pass with it, while a line of
        // 5000 bytes and a count above URP_MAX_DATA are still refused. A nonzero data limit
        // applies to the chunks' sum, so 6 + 6 exceeds 10 although each chunk fits alone.
        uint32_t header_limit, command_limit, data_limit;
        // The text depends on where the reader stood: a close while a line is expected reports a
        // missing response, and a close inside a chunk reports missing raw data.
        const char* message;
    } cases[] = {
        {"header without the blank",
         {"**** UNIFIED RFC PROTOCOL\r\nStart\r\n0\r\n"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Invalid header.\n"},
        {"26 bytes of something else, no line end",
         {"GET /index.html HTTP/1.1 X"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Invalid header.\n"},
        {"short line",
         {"GET / HTTP/1.0\r\n"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Invalid header.\n"},
        {"endless header line",
         {HEADER.substr(0, 26) + x5000},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data read in.\n"},
        {"endless command line",
         {HEADER + x5000},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data read in.\n"},
        {"endless length line",
         {HEADER + "C\r\n" + std::string(5000, '1')},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data read in.\n"},
        {"header over its limit",
         {HEADER},
         UrpState::Header,
         20,
         0,
         0,
         "Error:  Too much data read in.\n"},
        {"command over its limit",
         {HEADER + "Transaction\r\n0\r\n"},
         UrpState::Header,
         0,
         5,
         0,
         "Error:  Too much data read in.\n"},
        {"chunk over the ceiling",
         {HEADER + "C\r\n" + std::to_string(URP_MAX_DATA + 1ull) + "\r\n"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data on the data channel.\n"},
        {"count past 64 bits",
         {HEADER + "C\r\n=99999999999999999999999\r\n"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data on the data channel.\n"},
        {"negative count",
         {HEADER + "C\r\n-1\r\n"},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Too much data on the data channel.\n"},
        {"chunks together over the data limit",
         {HEADER + "C\r\n=6\r\nabcdef6\r\n"},
         UrpState::Header,
         0,
         0,
         10,
         "Error:  Too much data on the data channel.\n"},
        {"peer closes before the header",
         {""},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Expected a response.  Server disconnected.\n"},
        {"nothing waiting on the socket",
         {},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Expected a response.  Server disconnected.\n"},
        {"peer closes inside a length line",
         {HEADER + "C\r\n1", ""},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Expected a response.  Server disconnected.\n"},
        {"peer closes inside the data",
         {HEADER + "C\r\n5\r\nab", ""},
         UrpState::Header,
         0,
         0,
         0,
         "Error:  Expected raw data.  Server disconnected.\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fake_socket_reset();
        Session t;
        ErrorStream err;
        t.s()->state = k.start;
        t.s()->header_limit = k.header_limit;
        t.s()->command_limit = k.command_limit;
        t.s()->data_limit = k.data_limit;
        for (const std::string& r : k.receives) {
            if (r.empty())
                fake_recv_push_closed(t.h);
            else
                fake_recv_push(t.h, r);
        }
        int result = 1;
        // Some cases need more than one call: with "5\r\nab" and then a close, the first call
        // succeeds with two bytes and the second one fails. The bound ends the loop if no call
        // ever fails.
        for (int i = 0; i < 8 && result == 1; ++i)
            result = urp_receive(err.f, t.c);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err.text(), k.message);
        // Nothing waits to be taken as the next message.
        EXPECT_EQ(connection_has_buffered(t.c), 0);
    }
}

TEST_F(Urp, DataLimitCountsEveryChunkOfTheMessage)
{
    Session t;
    t.s()->state = UrpState::Header;
    t.s()->data_limit = 8;
    // The chunks of the first message add up to 3 + 5 = 8, exactly the limit, which is still
    // allowed. The second message uses the full 8 again and arrives in the same receive, so it is
    // read from the buffer.
    fake_recv_push(t.h, HEADER + "C\r\n=3\r\nabc5\r\ndefgh" + HEADER + "D\r\n8\r\n12345678");
    std::string data;
    ASSERT_TRUE(read_message(t, &data, 1));
    EXPECT_EQ(data, "abcdefgh");
    // Each message starts counting afresh.
    t.s()->state = UrpState::Header;
    // read_message appends, so the first message's text must be cleared before the second is
    // collected.
    data.clear();
    ASSERT_TRUE(read_message(t, &data, 1));
    EXPECT_EQ(data, "12345678");
}

TEST_F(Urp, StrictCountsRefuseASignedLength)
{
    struct Row {
        const char* length;
        bool strict;
        bool accepted;
        std::string data;
    };
    // Strict mode refuses a sign in front of the count, even for " -0", whose value would be
    // harmless, and also after the '='. Leading blanks stay allowed, and text without a number
    // still counts as 0, so "x" completes with no data and "ab" is left unread.
    const Row rows[] = {
        {"+2", false, true, "ab"}, {"+2", true, false, ""},  {" -0", true, false, ""},
        {"=+1", true, false, ""},  {" 2", true, true, "ab"}, {"x", true, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.length) + (row.strict ? " strict" : ""));
        fake_socket_reset();
        Session t;
        t.s()->state = UrpState::Header;
        t.s()->strict_counts = row.strict ? 1 : 0;
        fake_recv_push(t.h, HEADER + "C\r\n" + row.length + "\r\nab");
        // Declared inside the loop so that each row's message is compared on its own.
        ErrorStream err;
        int got = urp_receive(err.f, t.c);
        EXPECT_EQ(got == 1, row.accepted);
        if (row.accepted) {
            EXPECT_EQ(t.s()->state, UrpState::Complete);
            EXPECT_EQ(t.data(), row.data);
        } else {
            EXPECT_EQ(err.text(), "Error:  Too much data on the data channel.\n");
        }
    }
}

TEST_F(Urp, WriterSendsTheFrameByteForByte)
{
    const struct {
        const char* text;
        std::string data;
        std::string wire;
    } cases[] = {
        {"Start", "", "**** UNIFIED RFC PROTOCOL ****\r\nStart\r\n0\r\n"},
        {"OK Quit command valid.  Exiting.", "",
         "**** UNIFIED RFC PROTOCOL ****\r\nOK Quit command valid.  Exiting.\r\n0\r\n"},
        {"Login", "0123456789abcdef",
         "**** UNIFIED RFC PROTOCOL ****\r\nLogin\r\n16\r\n0123456789abcdef"},
        {"T", std::string("\0\r\n", 3), HEADER + "T\r\n3\r\n" + std::string("\0\r\n", 3)},
        {"", "x", "**** UNIFIED RFC PROTOCOL ****\r\n\r\n1\r\nx"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        fake_socket_reset();
        Session t;
        ErrorStream err;
        // Put in the middle of a message on purpose: a successful send must drop that and leave
        // the session ready for the reply, in state Header with no command line.
        t.s()->state = UrpState::Command;
        ASSERT_EQ(urp_send(err.f, t.c, k.text, k.data.data(), uint32_t(k.data.size())), 1);
        EXPECT_EQ(fake_sent(t.h), k.wire);
        EXPECT_EQ(t.data(), k.wire); // the frame just sent
        EXPECT_EQ(t.s()->state, UrpState::Header);
        EXPECT_EQ(t.s()->command_line, nullptr);
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(Urp, SendTextSendsTheTextWithoutItsNul)
{
    Session t;
    ASSERT_EQ(urp_send_text(nullptr, t.c, "OK", "Hello\r\n"), 1);
    EXPECT_EQ(fake_sent(t.h), frame("OK", "Hello\r\n"));
    fake_socket_reset();
    // A null text is sent as a message without data, with the count 0.
    ASSERT_EQ(urp_send_text(nullptr, t.c, "OK", nullptr), 1);
    EXPECT_EQ(fake_sent(t.h), frame("OK", ""));
}

TEST_F(Urp, WriterContinuesPartialSends)
{
    Session t;
    const std::string data(10000, 'd');
    // Each value is the number of bytes one send call takes, and 0 means that the socket would
    // block. The script accounts for 108 bytes; after it runs out the fake takes whatever is
    // offered, so the blocking writer must resume at the right offset after each short send.
    for (int taken : {1, 0, 7, 0, 0, 100})
        fake_send_push(t.h, taken);
    ASSERT_EQ(urp_send(nullptr, t.c, "Transaction", data.data(), uint32_t(data.size())), 1);
    EXPECT_EQ(fake_sent(t.h), frame("Transaction", data));
}

TEST_F(Urp, WriterFailuresAreReported)
{
    {
        Session t;
        ErrorStream err;
        // Five bytes are out before the error, so the failure comes in the middle of a frame.
        fake_send_push(t.h, 5);
        fake_send_push_error(t.h, NET_ECONNRESET);
        t.s()->state = UrpState::Complete;
        EXPECT_EQ(urp_send(err.f, t.c, "Start", nullptr, 0), 0);
        EXPECT_EQ(err.text(), "Error sending data.");
        // The state leaves Complete for Idle: after a failed send no reply is expected, and a
        // receive would return 0.
        EXPECT_EQ(t.s()->state, UrpState::Idle);
    }
    fake_socket_reset();
    {
        // A line break in the text would forge frame lines: nothing goes out.
        Session t;
        ErrorStream err;
        EXPECT_EQ(urp_send(err.f, t.c, "OK\r\n0\r\n", nullptr, 0), 0);
        EXPECT_EQ(urp_send_queued(err.f, t.c, "OK\n", nullptr, 0), 0);
        // Each refused call reports once; the message has no line end, so the two run together.
        EXPECT_EQ(err.text(), "Error sending data.Error sending data.");
        EXPECT_EQ(fake_calls(FakeCall::Send), 0);
    }
}

TEST_F(Urp, QueuedSendKeepsWhatTheSocketDoesNotTake)
{
    Session t;
    ErrorStream err;
    const std::string one = frame("OK One", std::string(300, 'a'));
    const std::string two = frame("OK Two", "bb");
    fake_send_push(t.h, 10);
    fake_send_push(t.h, 0); // would block
    // The pointer is the start of the 300 data bytes at the tail of the expected frame. The whole
    // frame is 32 + 8 + 5 + 300 = 345 bytes, so 335 remain after the 10 the socket takes. Keeping
    // them for later counts as success.
    ASSERT_EQ(urp_send_queued(err.f, t.c, "OK One", one.data() + one.size() - 300, 300), 1);
    EXPECT_EQ(fake_sent(t.h), one.substr(0, 10));
    EXPECT_EQ(urp_unsent(t.c), one.size() - 10);
    EXPECT_EQ(t.s()->state, UrpState::Header);

    // A second frame waits behind the first.
    fake_send_push(t.h, 0);
    ASSERT_EQ(urp_send_text_queued(err.f, t.c, "OK Two", "bb"), 1);
    // The second frame is 45 bytes long, so 335 + 45 = 380 are waiting.
    EXPECT_EQ(urp_unsent(t.c), one.size() - 10 + two.size());

    fake_send_push(t.h, 50);
    fake_send_push(t.h, 0);
    // Flushing sends until the socket would block and returns 1 even with bytes left over;
    // urp_unsent tells whether it is done. Here 50 go out, leaving 330.
    ASSERT_EQ(urp_flush(err.f, t.c), 1);
    EXPECT_EQ(urp_unsent(t.c), one.size() - 60 + two.size());
    ASSERT_EQ(urp_flush(err.f, t.c), 1);
    EXPECT_EQ(urp_unsent(t.c), 0u);
    EXPECT_EQ(fake_sent(t.h), one + two);
    EXPECT_EQ(urp_flush(err.f, t.c), 1); // nothing left: nothing to do
    EXPECT_EQ(err.text(), "");
}

TEST_F(Urp, BlockingSendAfterAQueuedOneKeepsTheOrder)
{
    Session t;
    fake_send_push(t.h, 4);
    fake_send_push(t.h, 0);
    ASSERT_EQ(urp_send_queued(nullptr, t.c, "First", nullptr, 0), 1);
    ASSERT_GT(urp_unsent(t.c), 0u);
    // The blocking send must first finish the queued frame. Sending its own bytes at once would
    // put "Second" in the middle of "First", of which four bytes have already gone out.
    ASSERT_EQ(urp_send(nullptr, t.c, "Second", nullptr, 0), 1);
    EXPECT_EQ(urp_unsent(t.c), 0u);
    EXPECT_EQ(fake_sent(t.h), frame("First", "") + frame("Second", ""));
}

TEST_F(Urp, QueuedSendFailureIsReported)
{
    Session t;
    ErrorStream err;
    fake_send_push(t.h, 3);
    fake_send_push(t.h, 0);
    ASSERT_EQ(urp_send_queued(err.f, t.c, "Start", nullptr, 0), 1);
    fake_send_push_error(t.h, NET_ECONNRESET);
    // The queued call itself succeeded, so a connection that breaks later is reported by the flush
    // that meets the error.
    EXPECT_EQ(urp_flush(err.f, t.c), 0);
    EXPECT_EQ(err.text(), "Error sending data.");
    // With a null error stream the failure is still returned, just not written anywhere.
    fake_send_push_error(t.h, NET_ECONNRESET);
    EXPECT_EQ(urp_send_queued(nullptr, t.c, "Again", nullptr, 0), 0);
}

TEST_F(Urp, SessionLifecycle)
{
    Connection* c = connection_new();
    // A nonzero port is set beforehand so that the 0 expected after urp_init shows it was cleared.
    c->port = 31768;
    ASSERT_EQ(urp_init(c), 1);
    EXPECT_EQ(c->port, 0u);
    EXPECT_EQ(c->ext_kind, CONNECTION_EXT_URP);
    UrpSession zero{};
    EXPECT_EQ(memcmp(c->ext, &zero, sizeof zero), 0);
    // A connection carries one kind of extension at a time, so it cannot become a listener while
    // it holds a session. The end of this test checks the opposite order.
    EXPECT_EQ(listener_init(c), 0);

    // Fill the session, then reset it: everything it held is freed (ASan checks) and zeroed.
    auto* s = static_cast<UrpSession*>(c->ext);
    // A heap copy, because the session owns this name and frees it on reset; a literal could not
    // be released.
    s->server_name = strdup("modules.example");
    s->header_limit = 255;
    c->api = fake_socket_api();
    c->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    c->socket->handle = 9;
    c->open = 1;
    fake_send_push(9, 2);
    fake_send_push(9, 0);
    // The socket takes two bytes and then blocks, so the unsent rest stays allocated in the
    // session when the reset comes.
    ASSERT_EQ(urp_send_queued(nullptr, c, "Start", nullptr, 0), 1);
    fake_recv_push(9, HEADER + "OK\r\n5\r\nab");
    // Two of the five data bytes have arrived, so the session now also holds both lines and a
    // piece of data in an unfinished message.
    ASSERT_EQ(urp_receive(nullptr, c), 1);
    ASSERT_EQ(urp_reset(c), 1);
    EXPECT_EQ(memcmp(c->ext, &zero, sizeof zero), 0);

    // A session still holding its buffers is released whole by connection_free, and a second
    // urp_init releases what the first session held.
    s->server_name = strdup("again");
    ASSERT_EQ(urp_init(c), 1);
    EXPECT_EQ(memcmp(c->ext, &zero, sizeof zero), 0);
    // The pointer is fetched again because urp_init may have replaced the session record it
    // pointed to.
    s = static_cast<UrpSession*>(c->ext);
    s->state = UrpState::Header;
    fake_recv_push(9, HEADER + "OK\r\n5\r\nab");
    ASSERT_EQ(urp_receive(nullptr, c), 1);
    connection_free(c);
    urp_ext_free(nullptr);

    Connection* l = connection_new();
    ASSERT_EQ(listener_init(l), 1);
    EXPECT_EQ(urp_init(l), 0);
    connection_free(l);
}

TEST(UrpLoopback, LargeMessageOverARealSocket)
{
    ASSERT_EQ(sockets_startup(nullptr), 1);
    Connection* l = connection_new();
    ASSERT_EQ(listener_init(l), 1);
    // Port 0 lets the system choose a free port, which avoids clashes between runs; getsockname
    // below reads back the one chosen.
    ASSERT_EQ(listener_set_address(l, net_inet_addr("127.0.0.1"), 0), 1);
    ASSERT_EQ(listener_open(nullptr, l), 1);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(int(l->socket->handle), reinterpret_cast<sockaddr*>(&a), &length);

    // The module's side: a blocking socket carrying a session.
    Connection* client = connection_new();
    ASSERT_EQ(urp_init(client), 1);
    client->socket = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    client->socket->handle = net_socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = net_inet_addr("127.0.0.1");
    ASSERT_EQ(net_connect(client->socket->handle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    client->open = 1;

    // The server's side: the accepted connection keeps its ClientExt, so the session lives on a
    // second record that shares the socket.
    Connection* accepted = listener_accept(nullptr, l, 2000000);
    ASSERT_NE(accepted, nullptr);
    Connection* server = connection_new();
    ASSERT_EQ(urp_init(server), 1);
    // Two records now point at the same socket record, so one of them must let go of it before
    // both are freed.
    server->socket = accepted->socket;
    server->open = 1;

    std::string data(1 << 20, '\0');
    // The multiple of 7 repeats every 256 bytes, so i / 4096 is added to make the blocks differ:
    // byte 0 is 0 and byte 4096 is 1. Lost, repeated or swapped blocks therefore show up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4096);
    int sent = 0;
    // The send runs on its own thread because it blocks until the whole mebibyte is taken, which
    // may need the other side to read at the same time. The result in sent is read after the join.
    std::thread writer([&] {
        sent = urp_send(nullptr, client, "Transaction", data.data(), uint32_t(data.size()));
    });

    auto* s = static_cast<UrpSession*>(server->ext);
    s->state = UrpState::Header;
    std::string got;
    ErrorStream err;
    for (int i = 0; i < 100000 && s->state != UrpState::Complete; ++i) {
        // Waits up to five seconds for data, so a stalled transfer ends the loop and fails the
        // checks below instead of hanging.
        if (!connection_wait_readable(server, 5, 0))
            break;
        if (urp_receive(err.f, server) != 1)
            break;
        got.append(reinterpret_cast<char*>(s->data), s->data_length);
    }
    // Joined before the first assertion that can leave the function: destroying a thread that is
    // still joinable terminates the process.
    writer.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(s->state, UrpState::Complete);
    EXPECT_STREQ(s->command_line, "Transaction");
    // Compared as a plain truth value so that a failure does not print two strings of a mebibyte
    // each.
    EXPECT_TRUE(got == data);

    // The answer goes back the same way and the client reads it on its blocking socket.
    ASSERT_EQ(
        urp_send_text(nullptr, server, "OK Transaction command valid.  Data follows.", "5\r\n"), 1);
    auto* cs = static_cast<UrpSession*>(client->ext);
    // The client's own send has already moved its session to Header, so the reply can be read
    // without setting the state.
    ASSERT_EQ(cs->state, UrpState::Header);
    for (int i = 0; i < 100 && cs->state != UrpState::Complete; ++i)
        ASSERT_EQ(urp_receive(nullptr, client), 1);
    EXPECT_STREQ(cs->command_line, "OK Transaction command valid.  Data follows.");

    // The accepted connection keeps the shared socket record. Clearing the pointer here stops
    // connection_free from releasing it a second time through server.
    server->socket = nullptr;
    server->open = 0;
    urp_reset(server);
    connection_free(server);
    connection_free(accepted);
    urp_reset(client);
    connection_free(client);
    listener_close(l);
    listener_reset(l);
    connection_free(l);
    sockets_cleanup();
}
