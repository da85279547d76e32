#pragma once
// The module client controller: the one engine every remote module runs. It reaches the module
// server, logs in, keeps a continuous exchange of "Transaction" commands going (offering capacity,
// reporting output, taking new requests and ends), survives the loss of the server and stops on
// keys. What differs between the modules comes in through ClientHooks: where messages go, where
// keys come from, whether to wait for the server at start, how much to offer, what the draining
// message says, and what one transaction is (start, report, end, discard).
//
// Everything runs on the caller's thread; the hooks are called on it too.
#include "support/config.h"
#include "support/mem.h"

#include <cstddef>
#include <cstdint>

// The settings every module reads from its section.
struct ClientSettings {
    char* module_name;       // sent in "SetServerInfo"
    char* server;            // host name or dotted address of the module server
    uint32_t server_port;    // 0..65535, default 31768
    uint32_t server_timeout; // seconds to keep trying to connect; 0 and 4294967295: no limit
    char* username;          // login user
    char* password;          // login password; never printed
};

// Reads the six common keys from `section` (null: a missing section, every number at its
// minimum and every string empty). ServerTimeout is clamped to timeout_minimum..INF. 1, or 0 when
// memory runs out (the settings are then freed).
int client_settings_read(ClientSettings* settings, const ConfigSection* section,
                         uint32_t timeout_minimum);
void client_settings_free(ClientSettings* settings);

// What a transaction's report did in one pass.
enum ClientReport : int {
    CLIENT_REPORT_NONE = 0,          // nothing to report
    CLIENT_REPORT_ADDED = 1,         // a report was appended
    CLIENT_REPORT_ADDED_REMOVE = 2,  // a report was appended and the transaction is over
    CLIENT_REPORT_REMOVE = 3,        // nothing appended; the transaction is over
};

struct ClientHooks {
    void* context; // handed to every hook

    // Output sink: writes bytes of a message (messages are complete lines).
    void (*write)(void* context, const void* bytes, size_t length);
    // Key source: 1 when a key press was taken (at most one per call), else 0.
    int (*key)(void* context);

    // Start policy: 1 waits for the server at start (printing the connect errors and trying every
    // half second until ServerTimeout), 0 ends at once when the first connect fails.
    uint8_t wait_for_server;
    // 1 for the short form of the socket connect messages.
    uint8_t short_connect_messages;
    // Offer rule: how many new transactions to offer with `active` of them running.
    uint32_t (*offer)(void* context, uint32_t active);
    // Printed at the first key while transactions are active, e.g. "Remote Module Controller
    // waiting for CGIs to exit (Press any key to force shutdown)...\n".
    const char* draining_message;

    // A "StartTransaction" entry for `id`: reads the entry's three lines (type, variables, body)
    // from `reply` and returns the new transaction record (null: nothing is entered; the lines
    // must still have been read). An active record of the same id has been discarded before.
    void* (*start)(void* context, const char* id, MemFile* reply);
    // Appends the transaction's report for this pass to `out` ("%s\r\n0\r\n", "%s\r\n%u\r\n"
    // and bytes, or "%s\r\n=%u\r\n" and bytes); returns a ClientReport.
    int (*report)(void* context, const char* id, void* record, MemFile* out);
    // Any other reply entry for an active id: 1 when the record is to be discarded now.
    int (*end)(void* context, const char* id, void* record);
    // Ends a transaction at once and frees its record (replacement, a discard after end or
    // report, and every record when the transaction loop is left).
    void (*discard)(void* record);
};

// Prints a formatted message through the hooks' sink.
void client_printf(const ClientHooks* hooks, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The offer of the modules with a capacity: (capacity - active + 1) / 2, and 0 once active
// exceeds the capacity.
uint32_t client_offer_halved(uint32_t capacity, uint32_t active);

// Appends one piece of a transaction's report to `out`: "%s\r\n%u\r\n" (the last piece, its
// bytes ending the output; 0 bytes is the bare end) or "%s\r\n=%u\r\n" (more follows), then
// the `size` bytes.
void client_report_piece(MemFile* out, const char* id, const void* bytes, uint32_t size, bool last);

// Runs the module against the server of `settings` until it stops: "Connecting to Module Server
// (%s:%u)...\n", the first connect (and the wait for the server when the start policy says so),
// the login, the transaction loop, reconnects after a loss, and the end.
void client_run(const ClientSettings* settings, const ClientHooks* hooks);
