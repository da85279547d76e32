#pragma once
// The module server: the server thread of a MODULE binding, the records of its connections, the
// engine-wide module registry and the transactions that carry one HTTP request to a remote module
// and its output back.
//
// A request's road: the HTTP side (an HTTP poller thread) makes a ModuleTransaction under the
// registry lock and puts it on the pending queue of the module's registry entry; a logged-in
// connection of that module (a module server poller thread) takes it in reply to a "Transaction"
// command and sends it to the module; the module's output comes back as data messages on the
// transaction's reply queue; when the HTTP side is done it says so once on the request queue, and
// the module side tells the module "EndTransaction" and frees the transaction.
//
// Locks: the registry lock guards the registry map, every change of an entry's connection count
// and every test of it for 0, the decision to queue a transaction on an entry, and the transaction
// counter. Only queue locks (always innermost) are taken inside it, and nobody waits for another
// thread while holding it.
#include <atomic>
#include <cstdint>

struct Connection;
struct EngineContext;
struct MapEntry;
struct MemFile;
struct ModuleServerConfig;
struct Queue;

// Kinds of a TransactionMessage.
enum TransactionKind : uint32_t {
    // request queue: the request text (heap string); reply queue: the module side has taken it
    TRANSACTION_REQUEST = 0,
    // request queue: the HTTP side is done; reply queue: the module connection is gone
    TRANSACTION_END = 1,
    TRANSACTION_DATA = 2,   // reply queue: a MemFile at position 0 holding one piece of output
    TRANSACTION_OUTPUT_END = 3, // reply queue: the module has reported its last piece
};

// One message on a transaction's queue. The pushing side allocates it; whoever pops it frees it
// with transaction_message_free.
struct TransactionMessage {
    uint32_t kind;  // TransactionKind
    void* payload;  // the request text, a MemFile (data) or null
};

// One HTTP request handed to a module. Made by the HTTP side, freed only by the module side after
// it has popped the HTTP side's end message from the request queue.
struct ModuleTransaction {
    uint32_t id;    // the transaction counter after its increment
    Queue* requests; // HTTP side -> module side
    Queue* replies;  // module side -> HTTP side
};

// The registry value of one module name: exists while at least one logged-in connection of the
// module is counted. Made and removed under the registry lock; released with free() once its
// queue has been emptied and freed.
struct ModuleEntry {
    std::atomic<uint32_t> connections; // changed under the registry lock; read without it when an
                                       // offer is divided (at least 1 while the reader is counted)
    Queue* pending;                    // ModuleTransactions not yet taken, oldest first
};

// What a module server shares with the handlers of its connections. Made by the server thread.
struct ModuleServerShared {
    std::atomic<uint32_t> active_transactions; // handed to a module and not yet ended; written by
                                               // the pollers and the server thread
    std::atomic<uint8_t> stopping;             // 1 once the stop has begun (server thread writes);
                                               // connections then take no new transactions
};

// Bounds of what a module may send: a header or command line, and one message's data.
constexpr uint32_t MODULE_MAX_LINE = 255;
constexpr uint32_t MODULE_MAX_DATA = 64u << 20;
// The most "SetServerInfo" and "Login" data a connection may send.
constexpr uint32_t MODULE_MAX_LOGIN_DATA = 100;
// Bytes of the "StartLogin" challenge.
constexpr uint32_t MODULE_CHALLENGE_SIZE = 50;

// The state of one accepted module connection (the ClientExt's handler record). Served by one
// poller thread at a time; freed by the server thread with module_connection_free.
struct ModuleConnection {
    ModuleServerConfig* config; // the generation it was accepted under; not owned
    ModuleServerShared* shared; // the server's shared words; not owned
    MapEntry* module;           // the configured module named by "SetServerInfo" (key: the name as
                                // configured; value: its login map); points into config
    ModuleEntry* entry;         // the registry entry it is counted in; null until "Login"
    ModuleTransaction** active; // taken and not yet ended, in the order taken
    uint32_t active_count;
    uint32_t active_capacity;
    uint8_t* challenge;         // the "StartLogin" bytes; null until then
    uint32_t last_offer;        // the offer of the last "Transaction" command
    MemFile* input;             // the data of the command being received ("r+b")
    Connection* protocol;       // second record over the accepted socket, carrying the UrpSession
};

// Protocol states (the ClientExt's handler state).
enum class ModuleState : uint32_t {
    AwaitStart = 0,
    AwaitServerInfo = 1,
    AwaitStartLogin = 2,
    AwaitLogin = 3,
    LoggedIn = 4,
    LongPoll = 5,
    Quitting = 6,
};

// Thread entry of a MODULE binding, started by the controller with
// thread_create(module_server_thread, record, 0). Talks to the controller only through the
// record's message queue and its Thread's stages; ends with thread_exit.
void module_server_thread(void* server_record);

// Sets up an accepted connection for the module handler: a new ModuleConnection of `config`
// (input buffer, protocol connection over the accepted socket with its session bounded), and the
// ClientExt: readable, deadline now + ModuleRequestTimeout, state AwaitStart. Returns the record,
// or null when memory runs out (the connection is then unchanged).
ModuleConnection* module_connection_new(Connection* accepted, ModuleServerConfig* config,
                                        ModuleServerShared* shared);

// Ends the connection's transactions (waiting, in 50 ms steps and without limit, for the HTTP
// side's end message of each), takes it out of the registry (ending the module's pending
// transactions when it was the last connection), and frees the record. The accepted connection
// itself is left for the caller to close. Null is ignored.
void module_connection_free(ModuleConnection* mc);

// The connection handler of module connections (the ClientExt's handler record is the
// ModuleConnection). Non-zero keeps the connection; 0 has it finished.
int module_connection_handler(Connection* accepted);

// The help text of the command named by `text` (leading blanks skipped, the rest compared without
// case), or null.
const char* urp_help_text(const char* text);

// ---- Transactions -------------------------------------------------------------------------------

// Queues a new message (at the front when `front`). 1, or 0 when it cannot be queued (the message
// is not made then; the payload stays the caller's).
int transaction_message_push(Queue* q, uint32_t kind, void* payload, bool front = false);
// Frees a popped message and its payload. Null is ignored.
void transaction_message_free(TransactionMessage* m);

// The HTTP side's hand-over: when a logged-in connection of `module_name` (with case) is counted
// in the registry, makes a transaction carrying `request_text` (taken over) with the next id and
// queues it for the module; returns it. Otherwise returns null and frees the text.
ModuleTransaction* module_transaction_make(EngineContext* context, const char* module_name,
                                           char* request_text);
// The HTTP side is done with the transaction: its end message is queued. After this call the
// transaction belongs to the module side and must not be touched. Null is ignored.
void module_transaction_release(ModuleTransaction* t);
