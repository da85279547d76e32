/*
 * Keeps a module logged in to its server and exchanges "Transaction" commands for replies until a
 * key stops it or the connection is lost. client_run connects, logs in and then repeats pass,
 * which sends offers and reports and hands the entries of the replies to the hooks. The shared
 * state is one Controller: login creates the map of active transactions and the stream of held
 * reports, and end_session frees both. A protocol failure in pass clears the connected flag, which
 * ends the pass loop; client_run then goes to connect_loop unless a key has already asked for the
 * stop.
 */
#include "modules/client/controller.h"

#include "modules/client/client.h"
#include "platform/clock.h"
#include "support/ascii.h"
#include "support/digest.h"
#include "support/map.h"
#include "support/urp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t INF = 4294967295u;
// One pass: at most this long for the socket to become writable, then readable, then a sleep.
constexpr uint32_t PASS_WAIT_MS = 50;
// Turns of the connect loop.
constexpr uint32_t RETRY_MS = 500;
// The flush after the loop is bounded: a server that stops reading cannot hold the module.
constexpr uint32_t FLUSH_LIMIT_MS = 10000;
// Reports waiting for a server that does not read stop growing here: no more output is taken
// from the transactions until they have been sent, so the programs wait on their full pipes.
constexpr uint32_t HELD_LIMIT = 8u << 20;

struct Controller {
    const ClientSettings* settings;
    const ClientHooks* hooks;
    Connection* c = nullptr;
    MemFile* err = nullptr;      // error lines of the protocol functions since the last renewal
    bool connected = false;      // logged in and usable
    bool stopping = false;       // the first key has arrived
    bool forced = false;         // a second key has arrived
    uint32_t outstanding = 0;    // "Transaction" commands sent whose reply has not been read
    uint32_t offer = 0;          // the offer of the last pass
    StringMap* active = nullptr; // id -> the hooks' transaction record
    MemFile* held = nullptr;     // reports made and not yet sent
};

MemFile* new_stream()
{
    return mem_open(nullptr, "w+b", 0);
}

void print_errors(Controller* ctl)
{
    if (ctl->err && ctl->err->size)
        ctl->hooks->write(ctl->hooks->context, ctl->err->buffer, ctl->err->size);
}

void renew_errors(Controller* ctl)
{
    mem_free(ctl->err);
    ctl->err = new_stream();
}

// Only the first two characters of the reply line count, in either case: "OK" and "ok 12" both
// pass. A missing session or reply line counts as a refusal.
bool reply_ok(const Connection* c)
{
    auto* s = static_cast<const UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
    return s && s->command_line && ascii_ncasecmp(s->command_line, "OK", 2) == 0;
}

const char* reply_line(const Connection* c)
{
    auto* s = static_cast<const UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
    return s && s->command_line ? s->command_line : "";
}

bool wait_writable(Connection* c, uint32_t ms)
{
    if (!c->open || !c->socket)
        return false;
    NetSocketSet write;
    net_set_zero(&write);
    net_set_add(c->socket->handle, &write);
    timeval limit{long(ms / 1000), long(ms % 1000) * 1000};
    return c->api->select(0, nullptr, &write, nullptr, &limit) > 0 &&
           net_set_contains(c->socket->handle, &write);
}

// Tries every half second until connected, a key arrives or ServerTimeout has passed.
bool connect_loop(Controller* ctl)
{
    const uint32_t timeout = ctl->settings->server_timeout;
    // Both 0 and INF switch the deadline off. With 30, the loop gives up after the first failed
    // attempt that ends 30 or more seconds from here; the check follows the attempt, so at least
    // one is made.
    const bool limited = timeout != 0 && timeout != INF;
    const time_t deadline = time(nullptr) + time_t(timeout);
    const ClientMessages form =
        ctl->hooks->short_connect_messages ? CLIENT_MESSAGES_SHORT : CLIENT_MESSAGES_LONG;
    for (;;) {
        clock_sleep_ms(RETRY_MS);
        bool ok = urp_connect(nullptr, ctl->c, form) == 1;
        bool key = ctl->hooks->key(ctl->hooks->context) != 0;
        if (key) {
            if (ok)
                urp_quit(ctl->c);
            return false;
        }
        if (ok)
            return true;
        if (limited && time(nullptr) >= deadline)
            return false;
    }
}

// Sends one command and reads its reply. False after printing why.
bool exchange(Controller* ctl, const char* command, const void* data, uint32_t length)
{
    if (!urp_send(ctl->err, ctl->c, command, data, length) ||
        !urp_receive_message(ctl->err, ctl->c)) {
        print_errors(ctl);
        return false;
    }
    if (!reply_ok(ctl->c)) {
        client_printf(ctl->hooks, "Error:  Expected an OK response.  Received %s.\n",
                      reply_line(ctl->c));
        return false;
    }
    return true;
}

// The login answer: the lower-case hex MD5 of "user:password:" and the challenge bytes.
std::string login_answer(const ClientSettings* settings, const MemFile* challenge)
{
    std::string text = std::string(settings->username) + ":" + settings->password + ":";
    // For user "ann", password "pw" and challenge bytes "xyz" the hashed text is "ann:pw:xyz";
    // without a challenge it ends at the second colon.
    if (challenge && challenge->size)
        text.append(reinterpret_cast<const char*>(challenge->buffer), challenge->size);
    uint8_t* digest = md5_digest(text.data(), uint32_t(text.size()));
    // The password is in `text`; it does not outlive this function.
    std::fill(text.begin(), text.end(), '\0');
    if (!digest)
        return {};
    std::string hex;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    std::free(digest);
    return hex;
}

bool login(Controller* ctl)
{
    std::string host = std::string("Host:  ") + ctl->settings->module_name;
    if (!exchange(ctl, "SetServerInfo", host.data(), uint32_t(host.size())))
        return false;
    if (!exchange(ctl, "StartLogin", nullptr, 0))
        return false;
    auto* s = static_cast<UrpSession*>(connection_get_ext(ctl->c, CONNECTION_EXT_URP));
    std::string first(reinterpret_cast<const char*>(s->data ? s->data : reinterpret_cast<const uint8_t*>("")),
                      s->data_length);
    first = first.substr(0, first.find('\n'));
    MemFile* challenge = base64_decode(first.c_str());
    std::string answer = login_answer(ctl->settings, challenge);
    mem_free(challenge);
    if (answer.empty())
        return false;
    if (!exchange(ctl, "Login", answer.data(), uint32_t(answer.size())))
        return false;
    // The map is given the discard hook, so removing an entry or freeing the map also ends that
    // transaction and frees its record. No separate discard call is needed.
    ctl->active = map_new(ctl->hooks->discard, nullptr, nullptr, MAP_CASE);
    ctl->held = new_stream();
    if (!ctl->active || !ctl->held)
        return false;
    ctl->connected = true;
    ctl->stopping = ctl->forced = false;
    ctl->outstanding = 0;
    ctl->offer = 0;
    client_printf(ctl->hooks,
                  "Remote Module Controller started (Press any key to stop this module)...\n");
    return true;
}

// The entries of an OK "Transaction" reply: starts and ends.
void take_reply(Controller* ctl)
{
    auto* s = static_cast<UrpSession*>(connection_get_ext(ctl->c, CONNECTION_EXT_URP));
    if (!s->data || !s->data_length)
        return;
    // The data is a run of entries: an id line, a command line and, for StartTransaction, three
    // more lines that the start hook reads from this same stream. A hook that read too few would
    // make the next line be taken for an id. An empty id or the end of the data stops the loop.
    MemFile* reply = mem_open(s->data, "r", s->data_length);
    if (!reply)
        return;
    for (;;) {
        char* id = mem_getline(reply);
        if (!id || !*id) {
            std::free(id);
            break;
        }
        char* command = mem_getline(reply);
        if (!command) {
            std::free(id);
            break;
        }
        if (ascii_casecmp(command, "StartTransaction") == 0) {
            // An old record under this id is discarded before start runs, so the two are not alive
            // together. If start returns null, the id stays out of the map and a later end for it
            // is ignored.
            map_remove(ctl->active, id);
            void* record = ctl->hooks->start(ctl->hooks->context, id, reply);
            if (record)
                map_set(ctl->active, id, record);
        } else if (MapEntry* e = map_get(ctl->active, id)) {
            if (ctl->hooks->end(ctl->hooks->context, id, e->value))
                map_remove(ctl->active, id);
        }
        std::free(id);
        std::free(command);
    }
    // The stream was opened over the session's data, which the session keeps owning.
    mem_close(reply);
}

// Every active transaction adds its report to the held reports. True when one was added.
bool collect_reports(Controller* ctl)
{
    bool added = false;
    // From 8388608 held bytes on, the report hooks are not called. The test comes before the walk,
    // so a single walk may still carry the stream past the limit.
    if (ctl->held->size >= HELD_LIMIT)
        return false;
    std::vector<std::string> over;
    for (uint32_t i = 0; i < ctl->active->count; ++i) {
        MapEntry* e = ctl->active->entries[i];
        int r = ctl->hooks->report(ctl->hooks->context, e->key, e->value, ctl->held);
        if (r == CLIENT_REPORT_ADDED || r == CLIENT_REPORT_ADDED_REMOVE)
            added = true;
        // Finished ids are only noted here, because removing an entry now would change the array
        // and count the loop is using. A removal without a report leaves `added` false.
        if (r == CLIENT_REPORT_ADDED_REMOVE || r == CLIENT_REPORT_REMOVE)
            over.emplace_back(e->key);
    }
    for (const std::string& id : over)
        map_remove(ctl->active, id.c_str());
    return added;
}

// One turn: build the command with the offer line first and the held reports after it, send it if
// there is a reason to, read at most one reply, sleep, then look at the keys. The three 50 ms
// limits make a quiet turn last up to about 150 ms, besides the time spent in the hooks.
void pass(Controller* ctl)
{
    MemFile* data = new_stream();
    bool report = false;
    if (!ctl->stopping) {
        // A last offer of 0 means there was no room, so room that has opened up is a reason to
        // send even while a reply is owed. For offers of 0, 3 and 2 in a row, only the step to 3
        // sets `report`; the 2 waits for another reason.
        if (ctl->offer == 0)
            report = true;
        uint32_t offer = ctl->hooks->offer(ctl->hooks->context, ctl->active->count);
        if (offer == 0)
            report = false;
        ctl->offer = offer;
        mem_printf(data, "%u\r\n", offer);
    } else {
        mem_printf(data, "0\r\n");
    }
    if (collect_reports(ctl))
        report = true;
    // Reports of a pass whose command could not be sent wait here for the next one: their bytes
    // have left the programs already.
    if (ctl->held->size)
        report = true;

    bool writable = wait_writable(ctl->c, PASS_WAIT_MS);
    // With nothing to report, one unanswered command is enough, and the next goes out after its
    // reply. Reports do not wait for that, so `outstanding` can rise above 1. If the socket is not
    // writable, the reports stay in `held`.
    if ((report || ctl->outstanding == 0) && ctl->connected && writable) {
        bool ok = data && (ctl->held->size == 0 ||
                           mem_write(ctl->held->buffer, 1, ctl->held->size, data) == ctl->held->size);
        if (ok && data->size <= UINT32_MAX &&
            urp_send(ctl->err, ctl->c, "Transaction", data->buffer, data->size)) {
            // The held reports are dropped only once urp_send has succeeded. After a failure the
            // connection counts as lost, and end_session frees what was still held.
            ctl->outstanding++;
            mem_free(ctl->held);
            ctl->held = new_stream();
        } else {
            print_errors(ctl);
            ctl->connected = false;
        }
    }
    mem_free(data);

    if (ctl->connected &&
        connection_wait_readable(ctl->c, 0, long(PASS_WAIT_MS) * 1000)) {
        if (!urp_receive_message(ctl->err, ctl->c)) {
            print_errors(ctl);
            ctl->connected = false;
        } else if (!reply_ok(ctl->c)) {
            client_printf(ctl->hooks, "Error:  Expected an OK response.  Received %s.\n",
                          reply_line(ctl->c));
            ctl->connected = false;
        } else {
            if (ctl->outstanding)
                ctl->outstanding--;
            take_reply(ctl);
        }
    }
    clock_sleep_ms(PASS_WAIT_MS);

    if (ctl->hooks->key(ctl->hooks->context)) {
        // The first key turns the offer to 0 and lets running transactions finish; a second, seen
        // in a later turn, makes client_run leave them. With none active the first key already
        // ends the loop, so no message is printed.
        if (!ctl->stopping) {
            if (ctl->active->count)
                client_printf(ctl->hooks, "%s", ctl->hooks->draining_message);
            ctl->stopping = true;
        } else {
            ctl->forced = true;
        }
    }
}

// "FlushTransaction" and the replies still owed, all within the flush limit.
void flush(Controller* ctl)
{
    const uint64_t deadline = clock_ms() + FLUSH_LIMIT_MS;
    if (!wait_writable(ctl->c, FLUSH_LIMIT_MS))
        return;
    if (!urp_send(nullptr, ctl->c, "FlushTransaction", nullptr, 0))
        return;
    // The bound is inclusive because FlushTransaction has a reply of its own: with 2 outstanding,
    // three replies are read. Each wait gets what remains of the limit, so 4000 ms already spent
    // leave 6000.
    for (uint32_t i = 0; i <= ctl->outstanding; ++i) {
        uint64_t now = clock_ms();
        if (now >= deadline || !urp_receive_message(nullptr, ctl->c, uint32_t(deadline - now)))
            return;
    }
}

void end_session(Controller* ctl)
{
    // Freeing the map discards the records still in it. The pointers are set to null because this
    // also runs after a login that failed before creating new ones, and old pointers would then be
    // freed twice.
    map_free(ctl->active);
    ctl->active = nullptr;
    mem_free(ctl->held);
    ctl->held = nullptr;
}

} // namespace

int client_settings_read(ClientSettings* settings, const ConfigSection* section,
                         uint32_t timeout_minimum)
{
    *settings = ClientSettings{};
    settings->module_name = config_get_string(section, "ModuleName");
    settings->server = config_get_string(section, "Server");
    settings->server_port = config_get_number(section, "ServerPort", 31768, 0, 65535);
    settings->server_timeout = config_get_number(section, "ServerTimeout", 30, timeout_minimum, INF);
    settings->username = config_get_string(section, "ServerUsername");
    settings->password = config_get_string(section, "ServerPassword");
    if (!settings->module_name || !settings->server || !settings->username ||
        !settings->password) {
        client_settings_free(settings);
        return 0;
    }
    return 1;
}

void client_settings_free(ClientSettings* settings)
{
    if (!settings)
        return;
    std::free(settings->module_name);
    std::free(settings->server);
    std::free(settings->username);
    if (settings->password) {
        std::memset(settings->password, 0, std::strlen(settings->password));
        std::free(settings->password);
    }
    *settings = ClientSettings{};
}

void client_printf(const ClientHooks* hooks, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length without the terminating null, so 511 characters still fit and
    // 512 take the second path. The argument list is started again there because the first call
    // has used it up.
    if (size_t(n) < sizeof small) {
        hooks->write(hooks->context, small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    hooks->write(hooks->context, big.data(), size_t(n));
}

uint32_t client_offer_halved(uint32_t capacity, uint32_t active)
{
    if (active > capacity)
        return 0;
    // Half the free places, rounded up: capacity 10 with 3 active gives (10 - 3 + 1) / 2 = 4, and
    // 10 of 10 gives 0. In 32 bits, capacity 4294967295 with none active would wrap to 0 when 1 is
    // added.
    return uint32_t((uint64_t(capacity) - active + 1) / 2);
}

void client_report_piece(MemFile* out, const char* id, const void* bytes, uint32_t size, bool last)
{
    // For id "12" and 5 bytes the second line is "5" for the last piece and "=5" when more
    // follows. A size of 0 writes these two lines alone, so `bytes` may then be null.
    mem_printf(out, last ? "%s\r\n%u\r\n" : "%s\r\n=%u\r\n", id, unsigned(size));
    if (size)
        mem_write(bytes, 1, size, out);
}

void client_run(const ClientSettings* settings, const ClientHooks* hooks)
{
    Controller ctl;
    ctl.settings = settings;
    ctl.hooks = hooks;
    client_printf(hooks, "Connecting to Module Server (%s:%u)...\n", settings->server,
                  settings->server_port);
    ctl.c = connection_new();
    if (!ctl.c || !urp_init(ctl.c) || !urp_set_server(ctl.c, settings->server, settings->server_port)) {
        connection_free(ctl.c);
        return;
    }
    renew_errors(&ctl);
    const ClientMessages form =
        hooks->short_connect_messages ? CLIENT_MESSAGES_SHORT : CLIENT_MESSAGES_LONG;

    bool go = true;
    if (!urp_connect(ctl.err, ctl.c, form)) {
        if (hooks->wait_for_server) {
            client_printf(hooks, "Error opening connection to remote server:\n");
            print_errors(&ctl);
            client_printf(hooks, "\nWaiting for server to come online:\n");
            go = connect_loop(&ctl);
            if (go) {
                client_printf(hooks, "Connection successful!\n");
                renew_errors(&ctl);
            }
        } else {
            client_printf(hooks, "Error opening connection to remote server.  Exiting.\n");
            go = false;
        }
    }
    while (go) {
        // A failed login ends the run, even after a reconnect; only the loss of a session that had
        // logged in leads back to connect_loop.
        if (!login(&ctl)) {
            end_session(&ctl);
            urp_quit(ctl.c);
            break;
        }
        while (ctl.connected && (!ctl.stopping || (!ctl.forced && ctl.active->count > 0)))
            pass(&ctl);
        if (ctl.connected)
            flush(&ctl);
        end_session(&ctl);
        // A loss after the first key is not repaired. Otherwise the old session's records are
        // already discarded at this point, so the next login begins with no transactions.
        if (!ctl.connected && !ctl.stopping) {
            urp_quit(ctl.c);
            client_printf(hooks, "Server disconnected.  Attempting to reconnect.\n");
            if (!connect_loop(&ctl))
                break;
            client_printf(hooks, "Reconnect successful!\n");
            renew_errors(&ctl);
            continue;
        }
        urp_quit(ctl.c);
        break;
    }
    mem_free(ctl.err);
    urp_reset(ctl.c);
    connection_free(ctl.c);
}
