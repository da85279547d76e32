// The module connection handler: the server side of the module protocol over the Unified RFC
// Protocol framing. Greeting, the module's identity, a challenge login with an MD5 answer, then
// "Transaction" commands through which the module offers capacity and reports output while the
// server hands out requests and says which are over; a "Transaction" that finds nothing to send
// is held until there is something (long poll).
#include "engine/module_server.h"

#include "engine/context.h"
#include "engine/server_config.h"
#include "support/ascii.h"
#include "support/digest.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/thread.h"
#include "support/url.h"
#include "support/urp.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// ---- Texts --------------------------------------------------------------------------------------

constexpr char REPLY_START[] = "OK Start command valid.  Welcome message follows.";
constexpr char WELCOME[] = "Welcome to the Tamberlyn Works Module Server!\r\n"
                           "This server is one-hundred percent Unified RFC Protocol compliant.\r\n"
                           "Enjoy your stay!\r\n";
constexpr char REPLY_RETRIEVE[] = "OK RetrieveCommands command valid.  Data follows.";
constexpr char REPLY_INFO[] = "OK GetServerInfo command valid.  Server information follows.";
constexpr char SERVER_INFO[] =
    "Server Name:  Zarnevo Module Server\r\n"
    "Server Type:  Remote Processing Module under the Unified RFC Protocol\r\n"
    "Max Header:  255\r\nMax Command:  255\r\nMax Data:  4096\r\n";
constexpr char REPLY_HELP[] = "OK HELP command valid.  Details follow.";
constexpr char REPLY_HELP_ERROR[] =
    "ERR HELP command invalid.  Reason:  Unknown command name or invalid state.";
constexpr char REPLY_SERVER_INFO_SET[] = "OK SetServerInfo command valid.  You may now log in.";
constexpr char REPLY_START_LOGIN[] =
    "OK StartLogin command valid.  Unique hash follows (Base64 Encoded).";
constexpr char REPLY_LOGIN[] = "OK Login command valid.  Authentication successful.";
constexpr char REPLY_TRANSACTION[] = "OK Transaction command valid.  Data follows.";
constexpr char REPLY_FLUSH[] = "OK FlushTransaction command valid.";
constexpr char REPLY_QUIT[] = "OK Quit command valid.  Exiting.";
constexpr char REPLY_INVALID[] =
    "ERR Command invalid.  Reason:  Unknown command name or invalid state.";

// The commands RetrieveCommands lists, by protocol state 1 to 4.
constexpr const char* COMMAND_LISTS[] = {
    "RetrieveCommands\r\nGetServerInfo\r\nSetServerInfo\r\n",
    "RetrieveCommands\r\nGetServerInfo\r\nStartLogin\r\n",
    "RetrieveCommands\r\nGetServerInfo\r\nLogin\r\n",
    "RetrieveCommands\r\nGetServerInfo\r\nTransaction\r\n",
};

struct HelpText {
    const char* name;
    const char* text;
};

constexpr HelpText HELP_TEXTS[] = {
    {"RetrieveCommands",
     "RetrieveCommands obtains a list of allowed commands at a specific state.\r\n"
     "All states (except during the initial handshake) support the RetrieveCommands command.\r\n"},
    {"GetServerInfo",
     "GetServerInfo obtains information about the server as well as important configuration "
     "settings to avoid getting kicked off the server.\r\n"
     "All states (except during the initial handshake) support the GetServerInfo command.\r\n"},
    {"SetServerInfo",
     "SetServerInfo tells the server what the client expects the server to act as and possibly "
     "what the client will act as.\r\n"
     "This command is not supported during the initial handshake and server-specific states.\r\n"},
    {"Help", "Help obtains help on a command.\r\n"
             "All states (except during the initial handshake) support the Help command.\r\n"},
    {"StartLogin",
     "StartLogin starts the login process.\r\n"
     "When sent, the server will reply with 50-bytes of unique Base64 Encoded data.\r\n"
     "This command is only available immediately after the initial handshake.\r\n"},
    {"Login", "Login logs into the module server.\r\n"
              "The additional data section must consist of a MD5 hash of "
              "'username:password:uniquehash'.\r\n"},
    {"Transaction", "Transaction performs a data transaction on zero or more modules.\r\n"
                    "The server optionally sends back data to the module server client.\r\n"},
    {"Quit", "Quit is used to tell the server that the client is exiting.\r\n"
             "This method is the cleanest method and guarantees flushing of all data buffers.\r\n"
             "All states (except during the initial handshake) support the Quit command.\r\n"},
};
static_assert(sizeof HELP_TEXTS / sizeof HELP_TEXTS[0] == 8);

// ---- Commands -----------------------------------------------------------------------------------

enum class Command {
    Invalid,
    Start,
    RetrieveCommands,
    GetServerInfo,
    Help,
    SetServerInfo,
    StartLogin,
    Login,
    Transaction,
    FlushTransaction,
    Quit,
};

// The command each of the states 1 to 4 adds to the common ones.
constexpr Command STATE_COMMANDS[] = {Command::SetServerInfo, Command::StartLogin, Command::Login,
                                      Command::Transaction};
constexpr const char* STATE_COMMAND_NAMES[] = {"SetServerInfo", "StartLogin", "Login",
                                               "Transaction"};

bool is(const char* line, const char* name)
{
    return ascii_casecmp(line, name) == 0;
}

// What a command line means in a state; a command of another state is invalid.
Command classify(ModuleState state, const char* line)
{
    if (state == ModuleState::AwaitStart)
        return is(line, "Start") ? Command::Start : Command::Invalid;
    uint32_t index = uint32_t(state) - 1;
    if (index > 3)
        return Command::Invalid;
    if (is(line, "RetrieveCommands"))
        return Command::RetrieveCommands;
    if (is(line, "GetServerInfo"))
        return Command::GetServerInfo;
    if (ascii_ncasecmp(line, "HELP", 4) == 0)
        return Command::Help;
    if (is(line, STATE_COMMAND_NAMES[index]))
        return STATE_COMMANDS[index];
    if (state == ModuleState::LoggedIn && is(line, "FlushTransaction"))
        return Command::FlushTransaction;
    if (is(line, "Quit"))
        return Command::Quit;
    return Command::Invalid;
}

bool takes_data(Command c)
{
    return c == Command::SetServerInfo || c == Command::Login || c == Command::Transaction;
}

// ---- Helpers ------------------------------------------------------------------------------------

UrpSession* session_of(const ModuleConnection* mc)
{
    return static_cast<UrpSession*>(connection_get_ext(mc->protocol, CONNECTION_EXT_URP));
}

ModuleState state_of(const ClientExt* x)
{
    return ModuleState(x->handler_state);
}

void set_state(ClientExt* x, ModuleState state)
{
    x->handler_state = uint32_t(state);
}

void renew(ClientExt* x, const ModuleConnection* mc)
{
    x->deadline = int64_t(time(nullptr)) + int64_t(mc->config->module_request_timeout);
}

// Only a logged-in module keeps its connection alive by sending: before the login the deadline
// set at the accept stands, so no peer holds an unauthenticated connection open.
bool logged_in(ModuleState state)
{
    return state == ModuleState::LoggedIn || state == ModuleState::LongPoll;
}

// The wait mode the connection needs next: writable while a reply is still being sent or in the
// states that act on writability; every pass when the next message is already buffered.
void settle(ClientExt* x, const ModuleConnection* mc)
{
    ModuleState state = state_of(x);
    if (urp_unsent(mc->protocol) || state == ModuleState::LongPoll ||
        state == ModuleState::Quitting)
        x->wait_mode = POLLER_WAIT_WRITABLE;
    else if (connection_has_buffered(mc->protocol))
        x->wait_mode = POLLER_WAIT_EVERY_PASS;
    else
        x->wait_mode = POLLER_WAIT_READABLE;
}

bool reply(ModuleConnection* mc, const char* text, const void* data = nullptr,
           uint32_t length = 0)
{
    return urp_send_queued(nullptr, mc->protocol, text, data, length) == 1;
}

bool reply_text(ModuleConnection* mc, const char* text, const char* data)
{
    return urp_send_text_queued(nullptr, mc->protocol, text, data) == 1;
}

void free_stream(MemFile* f)
{
    mem_free(f);
}

// A decimal number as the offer and report lines write it: leading blanks, an optional sign,
// digits up to the first other character; no digits give 0. Negative numbers give 0 and large
// ones stop at the 32-bit maximum.
uint32_t read_number(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= UINT32_MAX)
            value = value * 10 + uint64_t(*text - '0');
    if (negative)
        return 0;
    return value > UINT32_MAX ? UINT32_MAX : uint32_t(value);
}

// Equal without an early exit, so the time taken tells nothing about where they differ.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// ---- Transactions -------------------------------------------------------------------------------

// Makes room in the active list for one more transaction. false when memory runs out.
bool active_reserve(ModuleConnection* mc)
{
    if (mc->active_count < mc->active_capacity)
        return true;
    uint32_t capacity = mc->active_capacity ? mc->active_capacity * 2 : 8;
    auto* grown = static_cast<ModuleTransaction**>(
        std::realloc(mc->active, capacity * sizeof(ModuleTransaction*)));
    if (!grown)
        return false;
    mc->active = grown;
    mc->active_capacity = capacity;
    return true;
}

ModuleTransaction* active_find(const ModuleConnection* mc, uint32_t id)
{
    for (uint32_t i = 0; i < mc->active_count; ++i)
        if (mc->active[i]->id == id)
            return mc->active[i];
    return nullptr;
}

// Ends every active transaction whose HTTP side is done: "EndTransaction" for each, in list
// order; the transaction is freed and leaves the list.
void collect_ended(ModuleConnection* mc, MemFile* block)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < mc->active_count; ++i) {
        ModuleTransaction* t = mc->active[i];
        auto* m = static_cast<TransactionMessage*>(queue_pop(t->requests));
        if (!m) {
            mc->active[kept++] = t;
            continue;
        }
        transaction_message_free(m);
        mem_printf(block, "%u\r\nEndTransaction\r\n", t->id);
        while (auto* r = static_cast<TransactionMessage*>(queue_pop(t->replies)))
            transaction_message_free(r);
        queue_free(t->requests);
        queue_free(t->replies);
        std::free(t);
        if (mc->shared)
            mc->shared->active_transactions.fetch_sub(1);
    }
    mc->active_count = kept;
}

// Takes up to (offer / connections of the module) + 1 pending transactions, each sent as a
// "StartTransaction" entry with its request text. None once the server has begun to stop.
void hand_out(ModuleConnection* mc, MemFile* block, uint32_t offer)
{
    if (offer == 0 || !mc->entry || (mc->shared && mc->shared->stopping.load()))
        return;
    uint32_t connections = mc->entry->connections.load();
    uint64_t take = uint64_t(offer) / (connections ? connections : 1) + 1;
    for (uint64_t n = 0; n < take; ++n) {
        // Room in the list comes first, so a popped transaction always has a place.
        if (!active_reserve(mc))
            return;
        auto* t = static_cast<ModuleTransaction*>(queue_pop(mc->entry->pending));
        if (!t)
            return;
        mc->active[mc->active_count++] = t;
        if (mc->shared)
            mc->shared->active_transactions.fetch_add(1);
        auto* request = static_cast<TransactionMessage*>(queue_pop(t->requests));
        const char* text = request && request->payload ? static_cast<char*>(request->payload) : "";
        mem_printf(block, "%u\r\nStartTransaction\r\n%s", t->id, text);
        transaction_message_free(request);
        transaction_message_push(t->replies, TRANSACTION_REQUEST, nullptr);
    }
}

// The reports of a "Transaction" command, read from the input buffer's position: pieces go to
// their transactions' reply queues; a report for an id that is not active here is answered with
// "EndTransaction".
void take_reports(ModuleConnection* mc, MemFile* block)
{
    MemFile* in = mc->input;
    for (;;) {
        char* id_line = mem_getline(in);
        if (!id_line || !*id_line) {
            std::free(id_line);
            return;
        }
        uint32_t id = read_number(id_line);
        std::free(id_line);
        char* length_line = mem_getline(in);
        if (!length_line)
            return;
        bool more = length_line[0] == '=';
        uint32_t count = read_number(more ? length_line + 1 : length_line);
        std::free(length_line);
        uint32_t remaining = in->size - in->position;
        if (count > remaining)
            count = remaining;
        if (ModuleTransaction* t = active_find(mc, id)) {
            if (count) {
                MemFile* piece = mem_open(nullptr, "r+b", 0);
                if (piece && mem_write(in->buffer + in->position, 1, count, piece) == count) {
                    mem_seek(piece, 0, 0);
                    if (!transaction_message_push(t->replies, TRANSACTION_DATA, piece))
                        free_stream(piece);
                } else {
                    free_stream(piece);
                }
            }
            if (!more)
                transaction_message_push(t->replies, TRANSACTION_OUTPUT_END, nullptr);
        } else {
            mem_printf(block, "%u\r\nEndTransaction\r\n", id);
        }
        in->position += count;
    }
}

// ---- Command steps ------------------------------------------------------------------------------

// "SetServerInfo": the first "Host:" line before an empty line names the module, which must be
// one the binding lists. 0 finishes the connection without a reply.
int set_server_info(ClientExt* x, ModuleConnection* mc)
{
    mem_seek(mc->input, 0, 0);
    for (;;) {
        if (mc->input->position >= mc->input->size)
            return 0;
        char* line = mem_getline(mc->input);
        if (!line || !*line) {
            std::free(line);
            return 0;
        }
        if (ascii_ncasecmp(line, "Host:", 5) == 0) {
            const char* name = line + 5;
            while (*name == ' ')
                ++name;
            MapEntry* module = map_get(mc->config->modules, name);
            std::free(line);
            if (!module)
                return 0;
            mc->module = module;
            if (!reply(mc, REPLY_SERVER_INFO_SET))
                return 0;
            set_state(x, ModuleState::AwaitStartLogin);
            return 1;
        }
        std::free(line);
    }
}

int start_login(ClientExt* x, ModuleConnection* mc)
{
    std::free(mc->challenge);
    mc->challenge = static_cast<uint8_t*>(std::malloc(MODULE_CHALLENGE_SIZE));
    if (!mc->challenge || !random_bytes(mc->challenge, MODULE_CHALLENGE_SIZE))
        return 0;
    char* text = base64_encode(mc->challenge, MODULE_CHALLENGE_SIZE, "");
    bool sent = text && reply_text(mc, REPLY_START_LOGIN, text);
    std::free(text);
    if (!sent)
        return 0;
    set_state(x, ModuleState::AwaitLogin);
    return 1;
}

// Whether the 16 answer bytes are the digest of "user:password:" and the challenge for one of
// the module's logins. Every login is tried, so the time does not tell which one matched.
bool login_matches(const ModuleConnection* mc, const uint8_t* answer)
{
    auto* logins = static_cast<StringMap*>(mc->module->value);
    bool matched = false;
    for (uint32_t i = 0; logins && i < logins->count; ++i) {
        const char* user = logins->entries[i]->key;
        const char* password = static_cast<const char*>(logins->entries[i]->value);
        MemFile* text = mem_open(nullptr, "r+b", 0);
        if (!text)
            continue;
        mem_printf(text, "%s:%s:", user, password ? password : "");
        mem_write(mc->challenge, 1, MODULE_CHALLENGE_SIZE, text);
        uint8_t* digest = md5_digest(text->buffer, text->size);
        // The text holds the password: it is cleared before it is freed.
        std::memset(text->buffer, 0, text->size);
        free_stream(text);
        if (digest && same_bytes(digest, answer, 16))
            matched = true;
        std::free(digest);
    }
    return matched;
}

// Counts the connection in the registry under the module name as the configuration spells it.
bool register_connection(ModuleConnection* mc)
{
    EngineContext* context = mc->config->server->context;
    bool ok = true;
    mutex_lock(context->registry_lock);
    MapEntry* e = map_get(context->registry, mc->module->key);
    auto* entry = e ? static_cast<ModuleEntry*>(e->value) : nullptr;
    if (entry) {
        entry->connections.fetch_add(1);
    } else {
        entry = static_cast<ModuleEntry*>(std::calloc(1, sizeof(ModuleEntry)));
        if (entry)
            entry->pending = queue_new();
        if (!entry || !entry->pending) {
            std::free(entry);
            entry = nullptr;
            ok = false;
        } else {
            entry->connections.store(1);
            map_set(context->registry, mc->module->key, entry);
            MapEntry* stored = map_get(context->registry, mc->module->key);
            if (!stored || stored->value != entry) {
                // map_set released the entry when it could not store it.
                entry = nullptr;
                ok = false;
            }
        }
    }
    mutex_unlock(context->registry_lock);
    mc->entry = entry;
    return ok;
}

int login(ClientExt* x, ModuleConnection* mc)
{
    mem_seek(mc->input, 0, 0);
    char* line = mem_getline(mc->input);
    MemFile* answer = line ? hex_decode(line) : nullptr;
    std::free(line);
    bool ok = answer && answer->size == 16 && mc->challenge && mc->module &&
              login_matches(mc, answer->buffer);
    free_stream(answer);
    if (!ok || !register_connection(mc) || !reply(mc, REPLY_LOGIN))
        return 0;
    set_state(x, ModuleState::LoggedIn);
    renew(x, mc);
    return 1;
}

// The reply block of the ended and the new transactions, for a "Transaction" or its long poll.
MemFile* ended_and_new(ModuleConnection* mc)
{
    MemFile* block = mem_open(nullptr, "r+b", 0);
    if (!block)
        return nullptr;
    collect_ended(mc, block);
    hand_out(mc, block, mc->last_offer);
    return block;
}

int transaction(ClientExt* x, ModuleConnection* mc)
{
    mem_seek(mc->input, 0, 0);
    char* offer = mem_getline(mc->input);
    if (!offer)
        return 0;
    mc->last_offer = read_number(offer);
    std::free(offer);
    MemFile* block = ended_and_new(mc);
    if (!block)
        return 0;
    take_reports(mc, block);
    bool ok = true;
    if (block->size) {
        ok = reply(mc, REPLY_TRANSACTION, block->buffer, block->size);
    } else {
        set_state(x, ModuleState::LongPoll);
    }
    free_stream(block);
    return ok ? 1 : 0;
}

// A complete command in states 0 to 4. 0 finishes the connection.
int run_command(ClientExt* x, ModuleConnection* mc, Command command, const char* line)
{
    ModuleState state = state_of(x);
    switch (command) {
    case Command::Start:
        if (!reply_text(mc, REPLY_START, WELCOME))
            return 0;
        set_state(x, ModuleState::AwaitServerInfo);
        return 1;
    case Command::RetrieveCommands:
        return reply_text(mc, REPLY_RETRIEVE, COMMAND_LISTS[uint32_t(state) - 1]) ? 1 : 0;
    case Command::GetServerInfo:
        return reply_text(mc, REPLY_INFO, SERVER_INFO) ? 1 : 0;
    case Command::Help: {
        const char* text = urp_help_text(line + 4);
        return (text ? reply_text(mc, REPLY_HELP, text) : reply(mc, REPLY_HELP_ERROR)) ? 1 : 0;
    }
    case Command::SetServerInfo:
        return set_server_info(x, mc);
    case Command::StartLogin:
        return start_login(x, mc);
    case Command::Login:
        return login(x, mc);
    case Command::Transaction:
        return transaction(x, mc);
    case Command::FlushTransaction:
        return reply(mc, REPLY_FLUSH) ? 1 : 0;
    case Command::Quit:
    case Command::Invalid:
        // The reply goes out before the connection is finished (state 6, when writable).
        if (!reply(mc, command == Command::Quit ? REPLY_QUIT : REPLY_INVALID))
            return 0;
        set_state(x, ModuleState::Quitting);
        return 1;
    }
    return 0;
}

void replace_input(ModuleConnection* mc)
{
    MemFile* fresh = mem_open(nullptr, "r+b", 0);
    if (!fresh) {
        // Emptied in place instead; the next command starts from nothing all the same.
        std::free(mc->input->buffer);
        mc->input->buffer = nullptr;
        mc->input->size = mc->input->position = 0;
        return;
    }
    free_stream(mc->input);
    mc->input = fresh;
}

// How many receives one call takes at most while the socket has more at once.
constexpr int RECEIVES_PER_CALL = 16;

// States 0 to 4: reads what has arrived and handles the command once it is complete.
int receive_step(ClientExt* x, ModuleConnection* mc)
{
    UrpSession* s = session_of(mc);
    for (int n = 1;; ++n) {
        if (!urp_receive(nullptr, mc->protocol))
            return 0;
        ModuleState state = state_of(x);
        if (logged_in(state))
            renew(x, mc);
        if (s->command_line) {
            Command command = classify(state, s->command_line);
            if (state == ModuleState::AwaitStart && command != Command::Start)
                return 0;
            if (takes_data(command) && s->data_length &&
                mem_write(s->data, 1, s->data_length, mc->input) != s->data_length)
                return 0;
            if ((command == Command::SetServerInfo || command == Command::Login) &&
                mc->input->size > MODULE_MAX_LOGIN_DATA)
                return 0;
            if (s->state == UrpState::Complete) {
                int kept = run_command(x, mc, command, s->command_line);
                replace_input(mc);
                return kept;
            }
            if (command == Command::Invalid)
                return 0; // finished without a reply while the message is incomplete
        }
        if (n >= RECEIVES_PER_CALL || !connection_wait_readable(mc->protocol, 0, 0))
            return 1;
    }
}

// State 5: the "Transaction" reply is held until there is something to send or the module sends.
int long_poll(ClientExt* x, ModuleConnection* mc)
{
    renew(x, mc);
    if (connection_wait_readable(mc->protocol, 0, 1000)) {
        if (!reply(mc, REPLY_TRANSACTION))
            return 0;
        set_state(x, ModuleState::LoggedIn);
        return 1;
    }
    MemFile* block = ended_and_new(mc);
    if (!block)
        return 0;
    bool ok = true;
    if (block->size) {
        ok = reply(mc, REPLY_TRANSACTION, block->buffer, block->size);
        set_state(x, ModuleState::LoggedIn);
    }
    free_stream(block);
    return ok ? 1 : 0;
}

} // namespace

const char* urp_help_text(const char* text)
{
    if (!text)
        return nullptr;
    while (*text == ' ')
        ++text;
    const char* found = nullptr;
    for (const HelpText& h : HELP_TEXTS)
        if (!found && ascii_casecmp(text, h.name) == 0)
            found = h.text;
    return found;
}

int module_connection_handler(Connection* accepted)
{
    auto* x = static_cast<ClientExt*>(connection_get_ext(accepted, CONNECTION_EXT_CLIENT));
    auto* mc = x ? static_cast<ModuleConnection*>(x->handler_record) : nullptr;
    UrpSession* s = mc ? session_of(mc) : nullptr;
    if (!s)
        return 0;

    // The rest of an earlier reply goes out before anything else is read or sent.
    if (uint32_t before = urp_unsent(mc->protocol)) {
        if (!urp_flush(nullptr, mc->protocol))
            return 0;
        uint32_t after = urp_unsent(mc->protocol);
        if (after < before && logged_in(state_of(x)))
            renew(x, mc);
        if (after) {
            x->wait_mode = POLLER_WAIT_WRITABLE;
            return 1;
        }
        if (state_of(x) != ModuleState::Quitting && state_of(x) != ModuleState::LongPoll) {
            settle(x, mc);
            return 1;
        }
    }

    if (s->state == UrpState::Idle)
        s->state = UrpState::Header;
    int kept = 0;
    switch (state_of(x)) {
    case ModuleState::AwaitStart:
    case ModuleState::AwaitServerInfo:
    case ModuleState::AwaitStartLogin:
    case ModuleState::AwaitLogin:
    case ModuleState::LoggedIn:
        kept = receive_step(x, mc);
        break;
    case ModuleState::LongPoll:
        kept = long_poll(x, mc);
        break;
    case ModuleState::Quitting:
        // Finished once the last reply has gone out.
        return 0;
    }
    if (kept)
        settle(x, mc);
    return kept;
}
