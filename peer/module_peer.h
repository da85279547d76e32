#pragma once
// A remote module's side of the module protocol, written from the protocol alone: one blocking TCP
// connection to a module server on 127.0.0.1 that sends and reads Unified RFC Protocol frames, logs
// in with the MD5 answer computed through OpenSSL, and speaks "Transaction" commands. Every wait is
// bounded.
#include <cstdint>
#include <string>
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

// The connection and what it has received; a remote module is one of these.
struct ModulePeer {
    int fd = -1;
    std::string pending; // received bytes not yet taken
    std::string error;   // the last failure, for messages
    uint32_t wait_ms = 10000;
    bool eof = false;    // the server has closed the connection
    bool malformed = false; // the last read met a frame that does not parse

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
