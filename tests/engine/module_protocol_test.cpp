// ctest-labels: concurrency
// The module server's protocol over loopback, with the real server thread, pollers and handler:
// every command in every state with its exact reply, the login, the registry, and the grammar of
// "Transaction" commands and replies with the long poll.
#include "module_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cctype>
#include <thread>
#include <vector>

using namespace moduletest;

namespace {

// These texts are compared byte for byte with what the server sends, so the double blanks and the
// CRLFs count. The "OK" or "ERR" line is the reply's command, and texts such as WELCOME are its
// data.
const std::string WELCOME_REPLY = "OK Start command valid.  Welcome message follows.";
const std::string WELCOME = "Welcome to the Tamberlyn Works Module Server!\r\n"
                            "This server is one-hundred percent Unified RFC Protocol compliant.\r\n"
                            "Enjoy your stay!\r\n";
const std::string INVALID = "ERR Command invalid.  Reason:  Unknown command name or invalid state.";
const std::string HELP_OK = "OK HELP command valid.  Details follow.";
const std::string HELP_ERROR =
    "ERR HELP command invalid.  Reason:  Unknown command name or invalid state.";
const std::string RETRIEVE = "OK RetrieveCommands command valid.  Data follows.";
const std::string INFO_REPLY = "OK GetServerInfo command valid.  Server information follows.";
const std::string INFO = "Server Name:  Zarnevo Module Server\r\n"
                         "Server Type:  Remote Processing Module under the Unified RFC Protocol\r\n"
                         "Max Header:  255\r\nMax Command:  255\r\nMax Data:  4096\r\n";
const std::string SET_OK = "OK SetServerInfo command valid.  You may now log in.";
const std::string LOGIN_OK = "OK Login command valid.  Authentication successful.";
const std::string TRANSACTION_OK = "OK Transaction command valid.  Data follows.";
const std::string FLUSH_OK = "OK FlushTransaction command valid.";
const std::string QUIT_OK = "OK Quit command valid.  Exiting.";
const std::string HELP_LOGIN = "Login logs into the module server.\r\n"
                               "The additional data section must consist of a MD5 hash of "
                               "'username:password:uniquehash'.\r\n";
const std::string HELP_QUIT =
    "Quit is used to tell the server that the client is exiting.\r\n"
    "This method is the cleanest method and guarantees flushing of all data buffers.\r\n"
    "All states (except during the initial handshake) support the Quit command.\r\n";
const std::string HELP_HELP =
    "Help obtains help on a command.\r\n"
    "All states (except during the initial handshake) support the Help command.\r\n";

// The first two commands are the same in states 1 to 4; after them comes the one that moves the
// connection on, or Transaction once logged in. Help, Quit and FlushTransaction are accepted
// without being listed.
const std::string LIST1 = "RetrieveCommands\r\nGetServerInfo\r\nSetServerInfo\r\n";
const std::string LIST2 = "RetrieveCommands\r\nGetServerInfo\r\nStartLogin\r\n";
const std::string LIST3 = "RetrieveCommands\r\nGetServerInfo\r\nLogin\r\n";
const std::string LIST4 = "RetrieveCommands\r\nGetServerInfo\r\nTransaction\r\n";

// Data tokens replaced by the login answer for the challenge just received.
const std::string ANSWER = "<answer>";         // lower-case hex of alice's digest
const std::string ANSWER_UPPER = "<ANSWER>";   // the same in upper case
const std::string ANSWER_BOB = "<answer bob>"; // bob's digest (the second login)
const std::string ANSWER_15 = "<answer 15>";   // 15 bytes of the right digest
const std::string ANSWER_17 = "<answer 17>";   // the right digest and one byte more
const std::string ANSWER_WRONG = "<wrong>";    // alice with a wrong password

// A reply of "" means the connection must close without any reply.
struct Step {
    std::string command;
    std::string data;
    std::string reply;
    std::string reply_data;
    bool closes = false; // the connection closes after the reply
};

struct Case {
    const char* name;
    // Equals the number of moves bring_to makes: 0 is a bare connection, 1 follows Start, 2
    // SetServerInfo, 3 StartLogin and 4 the Login.
    int state; // the protocol state the connection is brought to first (0 to 4)
    std::vector<Step> steps;
};

// The empty reply is what makes the test wait for the close and check that no byte came; the
// closes flag is not looked at in that case.
Step closes_silently(const std::string& command, const std::string& data = {})
{
    return {command, data, "", "", true};
}

Step invalid(const std::string& command, const std::string& data = {})
{
    return {command, data, INVALID, "", true};
}

// SetServerInfo data of exactly `size` bytes: filler lines, then the Host line.
std::string info_of_size(size_t size)
{
    // For size 100 the Host line takes 12 bytes, "X: " and its CRLF take 5, and 83 filler
    // characters make up the rest. A size below 17 would make the subtraction wrap.
    std::string host = "Host:  CGI\r\n";
    std::string filler = "X: " + std::string(size - host.size() - 5, 'f') + "\r\n";
    return filler + host;
}

// The steps of one case share a connection, while cases do not, so a case may end with a close
// without disturbing the next. A refused command has three outcomes: a silent close (anything but
// Start in state 0, bad SetServerInfo data, a failed login), INVALID and a close (wrong state or
// unknown name), and HELP_ERROR with the connection kept (a HELP topic that is missing or not
// known).
std::vector<Case> cases()
{
    // The two sizes stand on both sides of the limit for SetServerInfo data: 100 bytes are
    // accepted and 101 close the connection, though the Host line is valid in both.
    std::string info100 = info_of_size(100);
    std::string info101 = info_of_size(101);
    return {
        // State 0: only "Start", in any case.
        {"start", 0, {{"Start", "", WELCOME_REPLY, WELCOME}}},
        {"start lower case", 0, {{"start", "", WELCOME_REPLY, WELCOME}}},
        {"start with data", 0, {{"Start", "ignored", WELCOME_REPLY, WELCOME}}},
        {"retrieve before start", 0, {closes_silently("RetrieveCommands")}},
        {"help before start", 0, {closes_silently("HELP Login")}},
        {"quit before start", 0, {closes_silently("Quit")}},
        {"setserverinfo before start", 0, {closes_silently("SetServerInfo", "Host:  CGI\r\n")}},
        // State 1.
        {"retrieve 1", 1, {{"RetrieveCommands", "", RETRIEVE, LIST1}}},
        {"retrieve lower case", 1, {{"retrievecommands", "", RETRIEVE, LIST1}}},
        {"server info 1", 1, {{"GetServerInfo", "", INFO_REPLY, INFO}}},
        {"help login", 1, {{"HELP Login", "", HELP_OK, HELP_LOGIN}}},
        {"help login any case", 1, {{"help LOGIN", "", HELP_OK, HELP_LOGIN}}},
        {"help blanks quit", 1, {{"HELP   quit", "", HELP_OK, HELP_QUIT}}},
        {"help help", 1, {{"HELP Help", "", HELP_OK, HELP_HELP}}},
        {"help alone keeps the connection", 1,
         {{"HELP", "", HELP_ERROR, ""}, {"RetrieveCommands", "", RETRIEVE, LIST1}}},
        {"help start", 1, {{"HELP Start", "", HELP_ERROR, ""}, {"GetServerInfo", "", INFO_REPLY, INFO}}},
        {"help trailing blank", 1, {{"HELP Login ", "", HELP_ERROR, ""}}},
        {"help flush", 1, {{"HELP FlushTransaction", "", HELP_ERROR, ""}}},
        {"set server info", 1, {{"SetServerInfo", "Host:  CGI\r\n", SET_OK, ""}}},
        {"set server info other case", 1, {{"SetServerInfo", "host:cgi\n", SET_OK, ""}}},
        {"set server info after other lines", 1,
         {{"SetServerInfo", "Client: test\r\nHost:  Other\r\n", SET_OK, ""}}},
        {"set server info 100 bytes", 1, {{"SetServerInfo", info100, SET_OK, ""}}},
        {"set server info 101 bytes", 1, {closes_silently("SetServerInfo", info101)}},
        {"set server info unknown module", 1, {closes_silently("SetServerInfo", "Host:  Nope\r\n")}},
        {"set server info trailing character", 1,
         {closes_silently("SetServerInfo", "Host:  CGI.\r\n")}},
        {"set server info no host", 1, {closes_silently("SetServerInfo", "Client: x\r\n")}},
        {"set server info host after empty line", 1,
         {closes_silently("SetServerInfo", "\r\nHost:  CGI\r\n")}},
        {"start login in state 1", 1, {invalid("StartLogin")}},
        {"login in state 1", 1, {invalid("Login", "00")}},
        {"transaction in state 1", 1, {invalid("Transaction", "1\r\n")}},
        {"flush in state 1", 1, {invalid("FlushTransaction")}},
        {"start again", 1, {invalid("Start")}},
        {"unknown command", 1, {invalid("Frobnicate")}},
        {"quit 1", 1, {{"Quit", "", QUIT_OK, "", true}}},
        // State 2.
        {"retrieve 2", 2, {{"RetrieveCommands", "", RETRIEVE, LIST2}}},
        {"server info 2", 2, {{"GetServerInfo", "", INFO_REPLY, INFO}}},
        {"help 2", 2, {{"Help Quit", "", HELP_OK, HELP_QUIT}}},
        {"set server info again", 2, {invalid("SetServerInfo", "Host:  CGI\r\n")}},
        {"login in state 2", 2, {invalid("Login", "00")}},
        {"transaction in state 2", 2, {invalid("Transaction", "1\r\n")}},
        {"quit 2", 2, {{"quit", "", QUIT_OK, "", true}}},
        // State 3.
        {"retrieve 3", 3, {{"RetrieveCommands", "", RETRIEVE, LIST3}}},
        {"server info 3", 3, {{"GetServerInfo", "", INFO_REPLY, INFO}}},
        {"login", 3, {{"Login", ANSWER, LOGIN_OK, ""}}},
        {"login lower case command", 3, {{"login", ANSWER, LOGIN_OK, ""}}},
        {"login upper-case hex", 3, {{"Login", ANSWER_UPPER, LOGIN_OK, ""}}},
        {"login second user", 3, {{"Login", ANSWER_BOB, LOGIN_OK, ""}}},
        {"login wrong password", 3, {closes_silently("Login", ANSWER_WRONG)}},
        {"login 15 bytes", 3, {closes_silently("Login", ANSWER_15)}},
        {"login 17 bytes", 3, {closes_silently("Login", ANSWER_17)}},
        {"login 101 bytes", 3, {closes_silently("Login", std::string(101, '0'))}},
        {"login empty", 3, {closes_silently("Login", "")}},
        {"start login again", 3, {invalid("StartLogin")}},
        {"transaction in state 3", 3, {invalid("Transaction", "1\r\n")}},
        {"quit 3", 3, {{"Quit", "", QUIT_OK, "", true}}},
        // State 4.
        {"retrieve 4", 4, {{"RetrieveCommands", "", RETRIEVE, LIST4}}},
        {"server info 4", 4, {{"GetServerInfo", "", INFO_REPLY, INFO}}},
        {"help 4", 4, {{"HELP transaction", "", HELP_OK,
                        "Transaction performs a data transaction on zero or more modules.\r\n"
                        "The server optionally sends back data to the module server client.\r\n"}}},
        {"flush", 4, {{"FlushTransaction", "", FLUSH_OK, ""}, {"flushtransaction", "", FLUSH_OK, ""}}},
        {"unknown report", 4, {{"Transaction", "0\r\n77\r\n3\r\nabc", TRANSACTION_OK,
                                "77\r\nEndTransaction\r\n"}}},
        {"login again", 4, {invalid("Login", "00")}},
        {"start login in state 4", 4, {invalid("StartLogin")}},
        {"quit 4", 4, {{"Quit", "", QUIT_OK, "", true}}},
    };
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Looks at the data as a whole: a token is replaced by the answer computed for this connection's
// challenge, and other data passes through as it is. Before StartLogin the challenge is empty, and
// the table uses no token there.
std::string substitute(const std::string& data, const std::string& challenge)
{
    std::string right = peer_login_answer("alice", "secret", challenge);
    if (data == ANSWER)
        return right;
    if (data == ANSWER_UPPER)
        return upper(right);
    if (data == ANSWER_BOB)
        return peer_login_answer("bob", "hunter2", challenge);
    // Two hex digits stand for a byte: 30 digits are 15 bytes, one short of the MD5 digest's 16.
    // ANSWER_17 adds "ab" for a 17th.
    if (data == ANSWER_15)
        return right.substr(0, 30);
    if (data == ANSWER_17)
        return right + "ab";
    // The password differs in the case of one letter, so this also shows that passwords are
    // compared with case.
    if (data == ANSWER_WRONG)
        return peer_login_answer("alice", "Secret", challenge);
    return data;
}

// Brings a fresh connection to `state` the standard way (module CGI, login alice).
::testing::AssertionResult bring_to(ModulePeer& peer, uint16_t port, int state,
                                    std::string* challenge)
{
    if (!peer.connect(port))
        return ::testing::AssertionFailure() << peer.error;
    PeerFrame r;
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"Start", ""}, {"SetServerInfo", "Host:  CGI\r\n"}, {"StartLogin", ""}, {"Login", ANSWER}};
    // One move per state, so state 0 leaves the bare connection. The reply texts are not compared
    // here; a move fails when no reply can be read, as after a refused login, which closes
    // silently.
    for (int i = 0; i < state; ++i) {
        std::string data = substitute(moves[size_t(i)].second, *challenge);
        if (!peer.ask(moves[size_t(i)].first, data, r))
            return ::testing::AssertionFailure() << "step " << i << ": " << peer.error;
        // The reply to StartLogin carries the challenge in Base64, and the login answer is
        // computed from the decoded bytes. The next move needs it, and so do the caller's own
        // Login steps, which is why it goes out through the pointer.
        if (i == 2)
            *challenge = peer_base64_decode(r.data);
    }
    return ::testing::AssertionSuccess();
}

// Each test gets a server of its own, with its thread and port. The rig is a member, so it is
// destroyed, stopping the server, after the peers declared in the test body have gone.
struct ModuleProtocol : ::testing::Test {
    ModuleServerRig rig;
    void SetUp() override { ASSERT_TRUE(rig.start(module_config_text(standard_modules()))); }
};

TEST_F(ModuleProtocol, EveryCommandInEveryState)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ModulePeer peer;
        std::string challenge;
        ASSERT_TRUE(bring_to(peer, rig.port, c.state, &challenge));
        for (const Step& s : c.steps) {
            ASSERT_TRUE(peer.send(s.command, substitute(s.data, challenge))) << peer.error;
            if (s.reply.empty()) {
                // Waits for the close before looking at pending, so that a late reply would be
                // noticed. Nothing more can be asked afterwards, so the case ends here.
                EXPECT_TRUE(peer.closed_within(10000)) << "still open after " << s.command;
                EXPECT_EQ(peer.pending, "") << "a reply came after " << s.command;
                break;
            }
            PeerFrame r;
            ASSERT_TRUE(peer.read(r)) << peer.error;
            EXPECT_EQ(r.command, s.reply);
            EXPECT_EQ(r.data, s.reply_data);
            if (s.closes) {
                EXPECT_TRUE(peer.closed_within(10000)) << "still open after " << s.command;
                break;
            }
        }
    }
}

TEST_F(ModuleProtocol, ChallengeIsFiftyFreshBytesInBase64)
{
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ModulePeer peer;
        std::string challenge;
        ASSERT_TRUE(bring_to(peer, rig.port, 2, &challenge));
        PeerFrame r;
        ASSERT_TRUE(peer.ask("StartLogin", "", r)) << peer.error;
        EXPECT_EQ(r.command, "OK StartLogin command valid.  Unique hash follows (Base64 Encoded).");
        // 50 bytes make 17 groups of three, the last one padded, and each group gives 4
        // characters: 17 * 4 = 68.
        EXPECT_EQ(r.data.size(), 68u);
        EXPECT_EQ(r.data.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(peer_base64_decode(r.data).size(), 50u);
        seen.push_back(r.data);
    }
    std::sort(seen.begin(), seen.end());
    // Sorting has brought equal challenges together, which std::unique needs to find them; it
    // returns the end when all three differ.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(ModuleProtocol, FramesInPiecesAndPipelinedAndInChunks)
{
    ModulePeer peer;
    std::string challenge;
    ASSERT_TRUE(bring_to(peer, rig.port, 0, &challenge));
    // Two commands in one write: both are answered, in order.
    const std::string h = "**** UNIFIED RFC PROTOCOL ****\r\n";
    // The second command may already have arrived while the first is being answered, and it must
    // be kept. RetrieveCommands is refused before Start, so getting LIST1 also shows that the
    // first was finished before the second was handled.
    ASSERT_TRUE(peer.send_raw(h + "Start\r\n0\r\n" + h + "RetrieveCommands\r\n0\r\n"));
    PeerFrame r;
    ASSERT_TRUE(peer.read(r)) << peer.error;
    EXPECT_EQ(r.command, WELCOME_REPLY);
    ASSERT_TRUE(peer.read(r)) << peer.error;
    EXPECT_EQ(r.data, LIST1);
    // A command sent byte by byte, its data in "=" chunks.
    std::string wire = h + "SetServerInfo\r\n=7\r\nHost:  5\r\nCGI\r\n";
    // "=7" announces a chunk with more to follow, holding "Host:" and two blanks; the plain 5 is
    // the last chunk, "CGI" and CRLF. Together they are the 12 bytes of the usual Host line. With
    // a write per byte, the server cannot count on reading whole lines.
    for (char c : wire)
        ASSERT_TRUE(peer.send_raw(std::string(1, c)));
    ASSERT_TRUE(peer.read(r)) << peer.error;
    EXPECT_EQ(r.command, SET_OK);
}

TEST_F(ModuleProtocol, BoundsOnLinesAndLengths)
{
    const std::string h = "**** UNIFIED RFC PROTOCOL ****\r\n";
    struct Bound {
        const char* name;
        std::string wire; // sent after the connection has been greeted
        bool closes;
    };
    // The line rows sit on the limit: 255 characters pass and 256 do not, the header row being 26
    // characters plus 230 stars. 67108865 is 64 MiB plus one byte, and 99999999999 does not fit in
    // 32 bits. A sign before the length is refused even for zero.
    const Bound bounds[] = {
        {"command line of 255 bytes", h + std::string(255, 'Z') + "\r\n0\r\n", false},
        {"command line of 256 bytes", h + std::string(256, 'Z') + "\r\n0\r\n", true},
        {"header line of 256 bytes", "**** UNIFIED RFC PROTOCOL " + std::string(230, '*') + "\r\n",
         true},
        {"signed length", h + "RetrieveCommands\r\n+0\r\n", true},
        {"negative length", h + "RetrieveCommands\r\n-1\r\n", true},
        {"length past 32 bits", h + "RetrieveCommands\r\n99999999999\r\n", true},
        {"length above 64 MiB", h + "RetrieveCommands\r\n67108865\r\n", true},
        {"length that is no number", h + "RetrieveCommands\r\nabc\r\n", false},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.name);
        ModulePeer peer;
        std::string challenge;
        // State 1 is used because before Start a command other than Start closes the connection
        // anyway, which would hide what the bound does.
        ASSERT_TRUE(bring_to(peer, rig.port, 1, &challenge));
        ASSERT_TRUE(peer.send_raw(b.wire));
        if (b.closes) {
            EXPECT_TRUE(peer.closed_within(10000));
            EXPECT_EQ(peer.pending, "");
        } else {
            PeerFrame r;
            ASSERT_TRUE(peer.read(r)) << peer.error;
            // An unknown 255-byte command is refused with a reply; "abc" counts as 0 bytes.
            EXPECT_TRUE(r.command == INVALID || r.command == RETRIEVE) << r.command;
        }
    }
}

TEST_F(ModuleProtocol, RegisteredOnlyAfterLoginUnderTheConfiguredSpelling)
{
    ModulePeer peer;
    std::string challenge;
    ASSERT_TRUE(peer.connect(rig.port));
    PeerFrame r;
    ASSERT_TRUE(peer.ask("Start", "", r));
    // The module gives its name in lower case while the configuration says "CGI". The entry must
    // appear under the configured spelling, because the registry is looked up with case.
    ASSERT_TRUE(peer.ask("SetServerInfo", "Host:  cgi\r\n", r));
    ASSERT_EQ(r.command, SET_OK);
    EXPECT_EQ(rig.registered("CGI"), -1);
    // Until the login has succeeded the module is not available to the HTTP side, though the
    // server has already accepted its name.
    EXPECT_EQ(rig.hand_over("CGI", "t\r\nv\r\nb\r\n"), nullptr);
    ASSERT_TRUE(peer.ask("StartLogin", "", r));
    challenge = peer_base64_decode(r.data);
    EXPECT_EQ(rig.registered("CGI"), -1);
    ASSERT_TRUE(peer.ask("Login", peer_login_answer("alice", "secret", challenge), r));
    ASSERT_EQ(r.command, LOGIN_OK);
    EXPECT_EQ(rig.registered("CGI"), 1);
    EXPECT_EQ(rig.registered("cgi"), -1);

    ModulePeer second;
    ASSERT_TRUE(second.login(rig.port, "CGI", "bob", "hunter2")) << second.error;
    EXPECT_EQ(rig.registered("CGI"), 2);
    second.close();
    // The server notices a closed connection in its own time, so this count is waited for. Reading
    // the login counts directly above relies on the entry being updated before the login reply
    // goes out.
    EXPECT_TRUE(rig.wait_registered("CGI", 1));
    ASSERT_TRUE(peer.ask("Quit", "", r));
    // When the last connection goes, the entry itself goes, so the result is -1 and not 0.
    EXPECT_TRUE(rig.wait_registered("CGI", -1));
    EXPECT_EQ(rig.hand_over("CGI", "t\r\nv\r\nb\r\n"), nullptr);
}

TEST_F(ModuleProtocol, HostilePeerHoldsNothingPastItsDeadline)
{
    // A rig of its own, because the time-out has to be 3 seconds here; the fixture's runs with 30.
    ModuleServerRig short_rig;
    ASSERT_TRUE(short_rig.start(module_config_text(standard_modules(), 3)));
    // Bytes that never finish a command, sent more often than the time-out, keep no
    // unauthenticated connection open past it; a logged-in one that sends as often stays.
    ModulePeer before_start, greeted, logged;
    std::string challenge;
    ASSERT_TRUE(bring_to(before_start, short_rig.port, 0, &challenge));
    ASSERT_TRUE(bring_to(greeted, short_rig.port, 1, &challenge));
    ASSERT_TRUE(logged.login(short_rig.port, "CGI", "alice", "secret")) << logged.error;
    const std::string h = "**** UNIFIED RFC PROTOCOL ****\r\n";
    const std::string command = h + "RetrieveCommands\r\n";
    bool closed_before_start = false, closed_greeted = false;
    size_t sent = 0;
    const uint64_t until = clock_ms() + 15000;
    while (clock_ms() < until && !(closed_before_start && closed_greeted)) {
        // The header line is 32 characters long with its CRLF. Going round in the first 20 never
        // sends a line end, so not even that line is completed.
        before_start.send_raw(h.substr(sent % 20, 1));
        // Of the command's 50 characters the first 40 hold the header line and "Retrieve", so the
        // first pass stops inside the command name.
        greeted.send_raw(command.substr(sent % 40, 1));
        logged.send_raw(command.substr(sent, 1));
        ++sent;
        // Once a close has been seen, the || skips further waiting on that peer. If both waits run
        // their full 100 ms, a round takes 200 ms and the 3 seconds are some 15 rounds.
        closed_before_start = closed_before_start || before_start.closed_within(100);
        closed_greeted = closed_greeted || greeted.closed_within(100);
    }
    EXPECT_TRUE(closed_before_start);
    EXPECT_TRUE(closed_greeted);
    // The logged-in peer sends its 50 characters in order and must still be in the middle of them
    // here, or there would be no unfinished command to complete below.
    ASSERT_LT(sent, command.size());
    // The logged-in module finishes its command and is answered.
    ASSERT_TRUE(logged.send_raw(command.substr(sent) + "0\r\n"));
    PeerFrame r;
    ASSERT_TRUE(logged.read(r)) << logged.error;
    EXPECT_EQ(r.data, LIST4);
}

// ---- Transactions ---------------------------------------------------------------------------

struct Transactions : ModuleProtocol {
    // Sends a "Transaction" and reads its reply block.
    std::vector<PeerEntry> exchange(ModulePeer& peer, uint32_t offer,
                                    const std::vector<PeerReport>& reports = {})
    {
        // The call waits for the reply, so it suits cases where the server has something to say at
        // once; with nothing to hand out and nothing ended the reply would be held. The checks are
        // EXPECT because a function that returns a value cannot use ASSERT; after a failure the
        // callers may find too few entries.
        PeerFrame r;
        EXPECT_TRUE(peer.ask("Transaction", peer_transaction_data(offer, reports), r))
            << peer.error;
        EXPECT_EQ(r.command, TRANSACTION_OK);
        std::vector<PeerEntry> entries;
        EXPECT_TRUE(peer_parse_block(r.data, entries)) << r.data;
        return entries;
    }
    // The first line is the type, then come the variables, then the body. request(1) reaches the
    // module as type "cgi", variables "A=1" and body "body"; the number tells the requests apart.
    std::string request(int n) { return "cgi\r\nA=" + std::to_string(n) + "\r\nbody\r\n"; }
};

// The number handed out is the smaller of the pending requests and offer / connections + 1 in
// whole numbers. Offer 10 with two connections takes 10 / 2 + 1 = 6 of 20; offer 1 with two still
// takes 0 + 1 = 1; offer 7 with three takes 2 + 1 = 3. With 5 pending, an offer of 10 from one
// connection takes those 5.
TEST_F(Transactions, OfferTakesUpToOfferByConnectionsPlusOne)
{
    struct Row {
        uint32_t connections; // logged-in connections of the module
        uint32_t offer;
        uint32_t pending;
        uint32_t taken;
    };
    const Row rows[] = {
        {1, 1, 3, 2}, {1, 10, 20, 11}, {1, 10, 5, 5}, {2, 10, 20, 6}, {2, 1, 3, 1}, {3, 7, 9, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.connections) + " connections, offer " +
                     std::to_string(row.offer));
        std::vector<std::unique_ptr<ModulePeer>> peers;
        for (uint32_t i = 0; i < row.connections; ++i) {
            peers.push_back(std::make_unique<ModulePeer>());
            ASSERT_TRUE(peers.back()->login(rig.port, "CGI", "alice", "secret"))
                << peers.back()->error;
        }
        // The connection count divides the offer, so it has to be settled before the exchange.
        ASSERT_TRUE(rig.wait_registered("CGI", int(row.connections)));
        std::vector<ModuleTransaction*> made;
        for (uint32_t i = 0; i < row.pending; ++i)
            made.push_back(rig.hand_over("CGI", request(int(i))));
        std::vector<PeerEntry> entries = exchange(*peers[0], row.offer);
        ASSERT_EQ(entries.size(), row.taken);
        // Requests are handed out in the order they were handed over, so the entries match the
        // first ones in `made`.
        for (uint32_t i = 0; i < row.taken; ++i) {
            EXPECT_TRUE(entries[i].start);
            EXPECT_EQ(entries[i].id, made[i]->id);
            EXPECT_EQ(entries[i].type, "cgi");
            EXPECT_EQ(entries[i].variables, "A=" + std::to_string(i));
            EXPECT_EQ(entries[i].body, "body");
            EXPECT_EQ(pop_reply(made[i]).kind, TRANSACTION_REQUEST);
        }
        // The HTTP side lets them all go; every connection ends, and the rest are answered as
        // lost (kind 1) when the module's last connection has gone.
        for (ModuleTransaction* t : made)
            module_transaction_release(t);
        peers.clear();
        // Without this wait the next row could still count connections of this one.
        ASSERT_TRUE(rig.wait_registered("CGI", -1));
    }
}

TEST_F(Transactions, IdsGrowByOneAcrossModules)
{
    ModulePeer cgi, other;
    ASSERT_TRUE(cgi.login(rig.port, "CGI", "alice", "secret")) << cgi.error;
    ASSERT_TRUE(other.login(rig.port, "Other", "carol", "pw")) << other.error;
    ModuleTransaction* a = rig.hand_over("CGI", request(1));
    ModuleTransaction* b = rig.hand_over("Other", request(2));
    ModuleTransaction* c = rig.hand_over("CGI", request(3));
    ASSERT_TRUE(a && b && c);
    // The ids come from a counter shared by the modules, so the request for "Other" falls between
    // the two for "CGI". The differences are checked, not the starting value.
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(c->id, b->id + 1);
    for (ModuleTransaction* t : {a, b, c})
        module_transaction_release(t);
}

TEST_F(Transactions, ReportsBecomePiecesAndEnds)
{
    ModulePeer peer;
    ASSERT_TRUE(peer.login(rig.port, "CGI", "alice", "secret")) << peer.error;
    ModuleTransaction* t = rig.hand_over("CGI", request(1));
    ASSERT_NE(t, nullptr);
    std::vector<PeerEntry> got = exchange(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    uint32_t id = got[0].id;
    EXPECT_EQ(pop_reply(t).kind, TRANSACTION_REQUEST);

    const std::string I = std::to_string(id);
    // "=" and plain counts, binary bytes and CRs inside the output.
    std::string output = std::string("Content-Type: text/plain\r\n\r\n\0\r\n\xff", 32);
    PeerFrame r;
    // Three reports for one transaction: "=5" gives a piece with more to come, "=0" gives nothing,
    // and the plain count is the last piece. The output is 32 bytes: 24 of header text, two CRLFs,
    // a NUL, a CRLF and 0xff. Its own line ends must not be taken for the end of the report, so
    // the count alone decides.
    ASSERT_TRUE(peer.send("Transaction", "0\r\n" + I + "\r\n=5\r\nhello" + I + "\r\n=0\r\n" + I +
                                             "\r\n" + std::to_string(output.size()) + "\r\n" +
                                             output + "\r\n"));
    // Nothing ended and offer 0: the reply is held; the pieces have gone to the HTTP side.
    Popped p = pop_reply(t);
    EXPECT_EQ(p.kind, TRANSACTION_DATA);
    EXPECT_EQ(p.data, "hello");
    p = pop_reply(t);
    // The next message is already the 32-byte output, so the "=0" report made no empty piece.
    EXPECT_EQ(p.kind, TRANSACTION_DATA);
    EXPECT_EQ(p.data, output);
    EXPECT_EQ(pop_reply(t).kind, TRANSACTION_OUTPUT_END);
    // The HTTP side is done: the held reply goes out at once with "EndTransaction".
    module_transaction_release(t);
    ASSERT_TRUE(peer.read(r)) << peer.error;
    EXPECT_EQ(r.command, TRANSACTION_OK);
    EXPECT_EQ(r.data, I + "\r\nEndTransaction\r\n");
}

TEST_F(Transactions, ReportGrammarTable)
{
    struct Row {
        const char* name;
        std::string reports;                 // after the offer line; "#" stands for the id
        std::vector<std::string> pieces;     // data messages, in order
        bool ends;                           // an end-of-output message follows them
        std::string block;                   // the reply block; "#" for the id, "" when held
    };
    // A count with "=" leaves the output open, one without ends it, even with zero bytes. A count
    // above the bytes left, such as 50 before "short", is cut to those 5. Lines may end in a lone
    // LF or carry extra CRs. After an empty line the remaining data is not used, so "cd" never
    // arrives. The unknown id is answered at once, which is why that row alone has a block.
    const Row rows[] = {
        {"one last piece", "#\r\n2\r\nhi", {"hi"}, true, ""},
        {"plain zero ends without bytes", "#\r\n0\r\n", {}, true, ""},
        {"= zero reports nothing", "#\r\n=0\r\n", {}, false, ""},
        {"= 5 then plain 12", "#\r\n=5\r\nabcde#\r\n12\r\n0123456789ab", {"abcde", "0123456789ab"},
         true, ""},
        {"count cut to what remains", "#\r\n50\r\nshort", {"short"}, true, ""},
        {"LF alone and CRs", "#\n=3\r\r\nabc#\n1\nz", {"abc", "z"}, true, ""},
        {"unknown id skipped", "999999\r\n3\r\nxyz#\r\n=2\r\nok", {"ok"}, false,
         "999999\r\nEndTransaction\r\n"},
        {"empty line ends the reports", "#\r\n=2\r\nab\r\n#\r\n2\r\ncd", {"ab"}, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModulePeer peer;
        ASSERT_TRUE(peer.login(rig.port, "CGI", "alice", "secret")) << peer.error;
        ModuleTransaction* t = rig.hand_over("CGI", request(1));
        ASSERT_NE(t, nullptr);
        std::vector<PeerEntry> got = exchange(peer, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(pop_reply(t).kind, TRANSACTION_REQUEST);
        // Puts the real id in place of each "#". The loop ends because the digits put in contain
        // no "#".
        auto fill = [&](std::string s) {
            for (size_t at; (at = s.find('#')) != std::string::npos;)
                s.replace(at, 1, std::to_string(got[0].id));
            return s;
        };
        ASSERT_TRUE(peer.send("Transaction", "0\r\n" + fill(row.reports)));
        // An empty block means that the reply is held, so there is nothing to read yet.
        if (!row.block.empty()) {
            PeerFrame r;
            ASSERT_TRUE(peer.read(r)) << peer.error;
            EXPECT_EQ(r.data, fill(row.block));
        }
        for (const std::string& piece : row.pieces) {
            Popped p = pop_reply(t);
            EXPECT_EQ(p.kind, TRANSACTION_DATA);
            EXPECT_EQ(p.data, piece);
        }
        if (row.ends) {
            EXPECT_EQ(pop_reply(t).kind, TRANSACTION_OUTPUT_END);
        }
        // Nothing else arrives for the HTTP side: a further command gets its answer first.
        module_transaction_release(t);
        peer.close();
        ASSERT_TRUE(rig.wait_registered("CGI", -1));
    }
}

TEST_F(Transactions, EndedMeanwhileGivesTwoEndEntries)
{
    ModulePeer peer;
    ASSERT_TRUE(peer.login(rig.port, "CGI", "alice", "secret")) << peer.error;
    ModuleTransaction* t = rig.hand_over("CGI", request(1));
    std::vector<PeerEntry> got = exchange(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    const std::string I = std::to_string(got[0].id);
    module_transaction_release(t); // the client went away
    std::vector<PeerEntry> entries = exchange(peer, 0, {{got[0].id, false, "late"}});
    // The module sent its report on a transaction that the HTTP side had already released. It gets
    // two end entries for the one id, so a module has to put up with an end for a transaction it
    // has already dropped.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].start);
    EXPECT_FALSE(entries[1].start);
    EXPECT_EQ(entries[0].id, got[0].id);
    EXPECT_EQ(entries[1].id, got[0].id);
}

TEST_F(Transactions, LongPoll)
{
    ModulePeer peer;
    ASSERT_TRUE(peer.login(rig.port, "CGI", "alice", "secret")) << peer.error;
    PeerFrame r;

    // Offer 1, nothing pending: held until a request arrives, which is handed out at once.
    ASSERT_TRUE(peer.send("Transaction", "1\r\n"));
    // A quiet 200 ms is taken as the reply being held; an empty block sent at once would fail
    // here.
    ASSERT_TRUE(peer.quiet_for(200));
    ModuleTransaction* a = rig.hand_over("CGI", request(1));
    ASSERT_TRUE(peer.read(r)) << peer.error;
    std::vector<PeerEntry> entries;
    ASSERT_TRUE(peer_parse_block(r.data, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].start);
    EXPECT_EQ(entries[0].id, a->id);

    // Offer 0 while active: a new request is not handed out, but the end of the active one
    // is sent at once.
    ASSERT_TRUE(peer.send("Transaction", "0\r\n"));
    ModuleTransaction* b = rig.hand_over("CGI", request(2));
    ASSERT_TRUE(peer.quiet_for(300));
    module_transaction_release(a);
    ASSERT_TRUE(peer.read(r)) << peer.error;
    // The block has the end of a and nothing on b, which stays pending for the next part.
    EXPECT_EQ(r.data, std::to_string(entries[0].id) + "\r\nEndTransaction\r\n");

    // A second "Transaction" while the first is held releases the first without data, then is
    // handled itself (offer 1 takes the pending request).
    ASSERT_TRUE(peer.send("Transaction", "0\r\n"));
    ASSERT_TRUE(peer.quiet_for(200));
    ASSERT_TRUE(peer.send("Transaction", "1\r\n"));
    ASSERT_TRUE(peer.read(r)) << peer.error;
    EXPECT_EQ(r.command, TRANSACTION_OK);
    // An empty data section marks the reply that was just let go. It belongs to the first command,
    // so the replies keep the order of the commands.
    EXPECT_EQ(r.data, "");
    ASSERT_TRUE(peer.read(r)) << peer.error;
    entries.clear();
    ASSERT_TRUE(peer_parse_block(r.data, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, b->id);
    module_transaction_release(b);
}

TEST_F(Transactions, ConnectionEndEndsItsTransactionsAndTheLastEndsThePending)
{
    ModulePeer first, second;
    ASSERT_TRUE(first.login(rig.port, "CGI", "alice", "secret")) << first.error;
    ASSERT_TRUE(second.login(rig.port, "CGI", "bob", "hunter2")) << second.error;
    ModuleTransaction* active = rig.hand_over("CGI", request(1));
    ASSERT_EQ(exchange(first, 1 /* 1/2+1 = 1 */).size(), 1u);
    EXPECT_EQ(pop_reply(active).kind, TRANSACTION_REQUEST);
    ASSERT_TRUE(first.send("Transaction", "0\r\n" + std::to_string(active->id) + "\r\n=3\r\nabc"));
    EXPECT_EQ(pop_reply(active).data, "abc");
    // Nobody takes these two: the first connection's command is held with offer 0, and the second
    // connection has sent none since its login.
    ModuleTransaction* pending1 = rig.hand_over("CGI", request(2));
    ModuleTransaction* pending2 = rig.hand_over("CGI", request(3));

    // The connection holding the active one goes: the HTTP side learns it (kind 1), and the
    // transaction stays until the HTTP side lets it go; the module is still registered.
    first.close();
    // The kind differs from TRANSACTION_OUTPUT_END: the output was cut off, not completed.
    EXPECT_EQ(pop_reply(active).kind, TRANSACTION_END);
    EXPECT_EQ(rig.registered("CGI"), 2); // the server thread waits for the HTTP side
    // This release is what lets the server finish with the closed connection; the count falls to 1
    // only after it.
    module_transaction_release(active);
    EXPECT_TRUE(rig.wait_registered("CGI", 1));

    // The last connection goes while two are pending: both are ended, the entry is gone.
    second.close();
    // Losing the second connection leaves the module with none, so requests that were never handed
    // out are ended too instead of waiting for a later login.
    EXPECT_EQ(pop_reply(pending1).kind, TRANSACTION_END);
    module_transaction_release(pending1);
    EXPECT_EQ(pop_reply(pending2).kind, TRANSACTION_END);
    module_transaction_release(pending2);
    EXPECT_TRUE(rig.wait_registered("CGI", -1));
    EXPECT_EQ(rig.hand_over("CGI", request(4)), nullptr);
}

TEST_F(Transactions, StopWaitsForActiveTransactionsAndHandsOutNoMore)
{
    ModulePeer peer;
    ASSERT_TRUE(peer.login(rig.port, "CGI", "alice", "secret")) << peer.error;
    ModuleTransaction* active = rig.hand_over("CGI", request(1));
    ASSERT_EQ(exchange(peer, 1).size(), 1u);
    EXPECT_EQ(pop_reply(active).kind, TRANSACTION_REQUEST);
    // The id is kept aside because the transaction must not be touched after its release.
    const uint32_t active_id = active->id;
    ModuleTransaction* pending = rig.hand_over("CGI", request(2));

    std::atomic<bool> stopped{false};
    // stop() returns after the server thread has ended, and that waits for the active transaction.
    // It needs a thread of its own while this one plays the module and the HTTP side.
    std::thread stopper([&] { stopped = rig.stop(); });
    // Once the stop has begun (its status row is written), a further offer takes nothing.
    ASSERT_TRUE(wait_until([&] { return rig.stop_begun(); }, 30000));
    // A request is pending and 5 are offered, so without the stop this would be answered at once.
    ASSERT_TRUE(peer.send("Transaction", "5\r\n"));
    ASSERT_TRUE(peer.quiet_for(300));
    EXPECT_FALSE(stopped.load());
    // The HTTP side ends the active one: only its end goes out, and the stop goes on.
    module_transaction_release(active);
    PeerFrame r;
    ASSERT_TRUE(peer.read(r, 30000)) << peer.error;
    EXPECT_EQ(r.data, std::to_string(active_id) + "\r\nEndTransaction\r\n");
    // The pending one is ended when the connections are dropped at the end of the stop.
    EXPECT_EQ(pop_reply(pending, 30000).kind, TRANSACTION_END);
    // Released before the join, since the server waits for the HTTP side to let ended transactions
    // go, and the stop would wait with it.
    module_transaction_release(pending);
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

// Many requests handed over from several threads while module connections come and go: every
// transaction ends exactly once, and the registry ends empty.
TEST_F(Transactions, ManyHandOversWhileConnectionsComeAndGo)
{
    std::atomic<bool> done{false};
    // Each hand-over adds to exactly one of these, which the sum at the end relies on.
    std::atomic<uint32_t> answered{0}, refused{0}, lost{0};
    // Modules that log in, serve a few transactions and leave, again and again.
    std::vector<std::thread> modules;
    for (int m = 0; m < 3; ++m) {
        modules.emplace_back([&, m] {
            while (!done.load()) {
                ModulePeer peer;
                // Limits the wait on a held command, so that a module thread with nothing to do
                // gives up after 5 seconds and looks at `done` again.
                peer.wait_ms = 5000;
                if (!peer.login(rig.port, "CGI", "alice", "secret"))
                    continue;
                std::vector<PeerReport> reports;
                // 5, 6 or 7 rounds, so the three modules do not all leave after the same number.
                for (int round = 0; round < 5 + m && !done.load(); ++round) {
                    PeerFrame r;
                    if (!peer.ask("Transaction", peer_transaction_data(2, reports), r))
                        break;
                    reports.clear();
                    std::vector<PeerEntry> entries;
                    peer_parse_block(r.data, entries);
                    // Outputs for the requests just taken go out with the next round's command.
                    // Those taken in the last round are never reported: the peer leaves, and the
                    // clients see them as lost.
                    for (const PeerEntry& e : entries)
                        if (e.start)
                            reports.push_back({e.id, false, "out:" + e.variables});
                }
            }
        });
    }
    // The clients start once a module is there, so that they do not spend their 60 tries on
    // refusals. If none comes, no client runs and the expected total is 0.
    const bool up = wait_until([&] { return rig.registered("CGI") > 0; }, 10000);
    EXPECT_TRUE(up);
    std::vector<std::thread> clients;
    for (int c = 0; up && c < 4; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                ModuleTransaction* t = rig.hand_over("CGI", "cgi\r\nN=" + std::to_string(i) +
                                                                "\r\n\r\n");
                // Null means that no module is available at the moment. The try is used up, and
                // the short sleep gives a module time to return.
                if (!t) {
                    ++refused;
                    clock_sleep_ms(2);
                    continue;
                }
                // Read until the output ends or the module is lost.
                for (;;) {
                    // Pieces and the notice that the request was taken just go round the loop
                    // again. Kind 99, nothing within 30 seconds, counts as lost as well.
                    Popped p = pop_reply(t, 30000);
                    if (p.kind == TRANSACTION_OUTPUT_END) {
                        ++answered;
                        break;
                    }
                    if (p.kind == TRANSACTION_END || p.kind == 99) {
                        ++lost;
                        break;
                    }
                }
                // Reached on both ways out of the loop, so the transaction is let go once whatever
                // happened to its module.
                module_transaction_release(t);
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    // Set after the clients have ended: were the modules stopped first, clients could still be
    // waiting for output.
    done = true;
    for (std::thread& t : modules)
        t.join();
    EXPECT_GT(answered.load(), 0u);
    // Four clients with 60 tries each make 240.
    EXPECT_EQ(answered + refused + lost, up ? 240u : 0u);
    EXPECT_TRUE(rig.wait_registered("CGI", -1, 30000));
}

} // namespace
