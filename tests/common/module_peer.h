#pragma once
// A remote module for tests, written from the protocol alone: one blocking TCP connection to a
// module server on 127.0.0.1 that sends and reads Unified RFC Protocol frames, logs in with the
// MD5 answer computed through OpenSSL, and speaks "Transaction" commands. Every wait is bounded.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One frame as it arrived.
struct PeerFrame {
    std::string command; // the command or reply line, without its line end
    std::string data;
};

// One new transaction of a "Transaction" reply, or an id that the server ended.
struct PeerEntry {
    uint32_t id = 0;
    bool start = false;   // "StartTransaction" (else "EndTransaction")
    std::string type;     // StartTransaction: the three request lines, without their CR LF
    std::string variables;
    std::string body;
};

struct ModulePeer {
    int fd = -1;
    std::string pending; // received bytes not yet taken
    std::string error;   // the last failure, for test messages
    uint32_t wait_ms = 10000;
    bool eof = false;    // the server has closed the connection

    ModulePeer() = default;
    ~ModulePeer();
    ModulePeer(const ModulePeer&) = delete;
    ModulePeer& operator=(const ModulePeer&) = delete;

    bool connect(uint16_t port);
    void close();
    bool send_raw(const std::string& bytes);
    // Sends one frame in the writer's form (header line, command line, length line, data).
    bool send(const std::string& command, const std::string& data = {});
    // Reads one whole frame; false on time-out, a closed connection or a malformed frame.
    bool read(PeerFrame& frame, uint32_t ms = 0);
    // Sends a command and reads the reply.
    bool ask(const std::string& command, const std::string& data, PeerFrame& reply);
    // True when the server closes the connection within `ms` (bytes still arriving are read and
    // dropped); false when it is still open then.
    bool closed_within(uint32_t ms);
    // True when nothing arrives within `ms` and the connection stays open.
    bool quiet_for(uint32_t ms);

    // Start, SetServerInfo ("Host:  " + module), StartLogin and Login with the digest of
    // user:password:challenge. False (with `error`) when any step is refused.
    bool login(uint16_t port, const std::string& module, const std::string& user,
               const std::string& password);
    // Start, SetServerInfo and StartLogin; `challenge` gets the decoded 50 bytes.
    bool to_login(uint16_t port, const std::string& module, std::string* challenge);
};

// The 32 lower-case hexadecimal digits of the MD5 digest of user:password:challenge.
std::string peer_login_answer(const std::string& user, const std::string& password,
                              const std::string& challenge);
// Base64 decoding of a challenge text; empty on a malformed text.
std::string peer_base64_decode(const std::string& text);
// The entries of a "Transaction" reply block, in order; false when the block does not parse.
bool peer_parse_block(const std::string& block, std::vector<PeerEntry>& entries);
// A "Transaction" command's data: the offer line and the reports {id, "=n" or "n", bytes}.
struct PeerReport {
    uint32_t id;
    bool more;
    std::string bytes;
};
std::string peer_transaction_data(uint32_t offer, const std::vector<PeerReport>& reports);

// The URL decoding a module applies to the variable and body lines ('+' is a blank).
std::string peer_url_decode(const std::string& text);
// The value of `name` in a decoded-once variable line ("" when absent); `present` tells.
std::string peer_variable(const std::string& variables, const std::string& name,
                          bool* present = nullptr);

// What a test module answers to one request.
struct ModuleAnswer {
    enum class End {
        normal,            // every piece, then the end of the output
        vanish_before,     // the connection closes when the request arrives
        vanish_after_first // the first piece goes out, then the connection closes
    };
    std::vector<std::string> pieces; // each reported as its own piece
    End end = End::normal;
};
using ModuleBehaviour = std::function<ModuleAnswer(const PeerEntry& request)>;

// A remote module on its own thread: logged in, it keeps a "Transaction" open with an offer, and
// answers every request it is given with its behaviour (which may block the module a while).
struct TestModule {
    ModulePeer peer;
    ModuleBehaviour behave;
    std::atomic<uint32_t> offer{4};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> served{0}; // requests answered
    std::atomic<bool> ended{false};  // the thread has ended (stopped, vanished or lost)
    TestModule() = default;
    ~TestModule();
    TestModule(const TestModule&) = delete;
    TestModule& operator=(const TestModule&) = delete;
};
// Logs in (in the calling thread) and starts serving. False with peer.error on failure.
bool test_module_start(TestModule* m, uint16_t port, const std::string& module,
                       const std::string& user, const std::string& password,
                       ModuleBehaviour behave);
// Stops the thread (it closes its connection) and waits for it.
void test_module_stop(TestModule* m);
