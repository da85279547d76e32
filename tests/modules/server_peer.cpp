/*
 * Plays the server side of the module protocol on one background thread. server_start opens the
 * listener and starts server_thread, which accepts one connection at a time and runs serve on it,
 * a state machine that goes from greeting through registration and challenge login to
 * transactions. Test threads reach it through the ServerPeer under its lock: they queue requests,
 * ends and drops, which serve picks up by polling, and they wait on the condition variable for
 * what serve records. Reports come in through take_transaction, and reply_block builds what goes
 * out.
 */
#include "server_peer.h"

#include "modules/client/client.h"
#include "platform/clock.h"
#include "support/ascii.h"
#include "support/digest.h"
#include "support/socket.h"
#include "support/url.h"
#include "support/urp.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Needs a connection that went through urp_init, as server_thread does before it calls serve.
UrpSession* session(Connection* c)
{
    return static_cast<UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
}

std::string data_of(Connection* c)
{
    UrpSession* s = session(c);
    // The copy goes by length, so zero bytes in the data survive.
    return s->data_length ? std::string(reinterpret_cast<char*>(s->data), s->data_length) : "";
}

// A null line matches no command, so a message without a command line falls through to the ERR
// answer in serve.
bool is(const char* line, const char* command)
{
    return line && ascii_casecmp(line, command) == 0;
}

std::string next_line(const std::string& text, size_t* at)
{
    // An empty result means either a blank line or the end of the text; take_transaction stops at
    // both. The position never passes text.size(), which its length arithmetic relies on.
    if (*at >= text.size())
        return {};
    size_t nl = text.find('\n', *at);
    std::string line = text.substr(*at, nl == std::string::npos ? std::string::npos : nl - *at);
    *at = nl == std::string::npos ? text.size() : nl + 1;
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Parses a "Transaction"'s data: the offer, then the reports. Returns the offer. Under the lock.
uint32_t take_transaction(ServerPeer* peer, const std::string& data, std::string* unknown_ends)
{
    size_t at = 0;
    uint32_t offer = uint32_t(std::strtoul(next_line(data, &at).c_str(), nullptr, 10));
    for (;;) {
        std::string id_line = next_line(data, &at);
        if (id_line.empty())
            break;
        std::string length_line = next_line(data, &at);
        // A '=' before the count means more pieces follow; a plain count marks the last one. For
        // "2\r\n7\r\n=5\r\nhello7\r\n0\r\n" the offer is 2, id 7 gains the five bytes of hello as
        // one piece, and the zero count then ends it without adding a piece.
        bool more = !length_line.empty() && length_line[0] == '=';
        size_t count = std::strtoul(length_line.c_str() + (more ? 1 : 0), nullptr, 10);
        // A count beyond the received data is cut to what is left, so the position stays inside
        // the text.
        if (count > data.size() - at)
            count = data.size() - at;
        uint32_t id = uint32_t(std::strtoul(id_line.c_str(), nullptr, 10));
        // Reports for an id that is not handed out on this connection, or that reply_block has
        // ended, are not recorded. Their bytes are skipped and the reply tells the module to end
        // that id.
        if (peer->handed.count(id)) {
            ServerOutput& out = peer->outputs[id];
            if (out.ended)
                out.after_end++;
            if (count) {
                out.bytes.append(data, at, count);
                out.pieces++;
            }
            if (!more)
                out.ended = true;
        } else {
            *unknown_ends += id_line + "\r\nEndTransaction\r\n";
        }
        at += count;
    }
    return offer;
}

// Ended and new transactions for a reply. Under the lock.
std::string reply_block(ServerPeer* peer, uint32_t offer)
{
    std::string block;
    // Ends go before new requests. Erasing the id from handed makes any later report for it count
    // as unknown.
    for (uint32_t id : peer->to_end) {
        block += std::to_string(id) + "\r\nEndTransaction\r\n";
        peer->handed.erase(id);
    }
    peer->to_end.clear();
    if (offer) {
        // An offer of 0 takes no requests; otherwise up to one more than the offer is handed out,
        // so an offer of 3 takes at most four from the queue. The rest stay pending for a later
        // reply.
        uint32_t k = offer + 1;
        while (k-- && !peer->pending.empty()) {
            auto [id, text] = peer->pending.front();
            peer->pending.pop_front();
            peer->handed.insert(id);
            block += std::to_string(id) + "\r\nStartTransaction\r\n" + text;
        }
    }
    return block;
}

void serve(ServerPeer* peer, Connection* c)
{
    enum { GREET, IDENTIFY, LOGIN_START, LOGIN, SERVING } state = GREET;
    uint8_t challenge[50];
    bool holding = false;
    uint32_t last_offer = 0;
    bool paused = false;
    auto send = [&](const char* line, const std::string& data) {
        return urp_send(nullptr, c, line, data.data(), uint32_t(data.size())) == 1;
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            // Stop and drop are looked at before pause, so a paused connection can still be
            // closed. Clearing drop makes it count for one connection only.
            if (peer->stop || peer->drop) {
                peer->drop = false;
                return;
            }
            paused = peer->paused;
        }
        if (paused) {
            clock_sleep_ms(2);
            continue;
        }
        // The last "Transaction" is still unanswered here. If the module sends something else
        // meanwhile, the held one is answered first with no data, and the next turn reads the new
        // message, which keeps the replies in the order of the commands. Otherwise the queues are
        // polled with the remembered offer until there is something to send.
        if (holding) {
            if (connection_wait_readable(c, 0, 1000)) {
                send("OK Transaction command valid.  Data follows.", "");
                holding = false;
                continue;
            }
            std::string block;
            {
                std::lock_guard<std::mutex> guard(peer->lock);
                block = reply_block(peer, last_offer);
            }
            if (!block.empty()) {
                send("OK Transaction command valid.  Data follows.", block);
                holding = false;
            }
            clock_sleep_ms(2);
            continue;
        }
        if (!connection_wait_readable(c, 0, 20000))
            continue;
        if (!urp_receive_message(nullptr, c, 5000))
            return;
        const char* command = session(c)->command_line;
        std::string data = data_of(c);
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            // Recorded before the state is checked, so commands that get refused are listed too.
            peer->commands.push_back(command ? command : "");
        }
        peer->changed.notify_all();
        if (state == GREET && is(command, "Start")) {
            send("OK Start command valid.  Welcome message follows.", "Welcome!\r\n");
            state = IDENTIFY;
        } else if (state == IDENTIFY && is(command, "SetServerInfo")) {
            size_t at = 0;
            std::string line = next_line(data, &at);
            if (ascii_ncasecmp(line.c_str(), "Host:", 5) != 0)
                return;
            std::string name = line.substr(5);
            name.erase(0, name.find_first_not_of(' '));
            // A wrong header or module name ends the connection without an answer.
            if (ascii_casecmp(name.c_str(), peer->module_name.c_str()) != 0)
                return;
            send("OK SetServerInfo command valid.  You may now log in.", "");
            state = LOGIN_START;
        } else if (state == LOGIN_START && is(command, "StartLogin")) {
            for (uint8_t& b : challenge)
                b = uint8_t(std::rand());
            char* text = base64_encode(challenge, sizeof challenge, "");
            send("OK StartLogin command valid.  Unique hash follows (Base64 Encoded).", text);
            std::free(text);
            state = LOGIN;
        } else if (state == LOGIN && is(command, "Login")) {
            // The expected answer is the lowercase hex MD5 of user name, colon, password, colon
            // and the 50 raw challenge bytes, not their Base64 text. With "user" and "secret" that
            // is 12 + 50 = 62 bytes.
            std::string material = peer->username + ":" + peer->password + ":";
            material.append(reinterpret_cast<char*>(challenge), sizeof challenge);
            uint8_t* digest = md5_digest(material.data(), uint32_t(material.size()));
            char hex[33];
            for (int i = 0; i < 16; ++i)
                std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            std::free(digest);
            if (peer->refuse_login || data.substr(0, data.find('\n')) != hex)
                return;
            send("OK Login command valid.  Authentication successful.", "");
            {
                std::lock_guard<std::mutex> guard(peer->lock);
                peer->logins++;
            }
            peer->changed.notify_all();
            state = SERVING;
        } else if (state == SERVING && is(command, "Transaction")) {
            std::string block;
            {
                std::lock_guard<std::mutex> guard(peer->lock);
                peer->transactions.push_back(data);
                std::string unknown;
                last_offer = take_transaction(peer, data, &unknown);
                peer->offers.push_back(last_offer);
                // Reports are taken in before the reply is built, under one lock, so a test sees
                // both steps as one. Ends for unknown ids also make the block non-empty and so
                // prevent holding.
                block = reply_block(peer, last_offer) + unknown;
            }
            peer->changed.notify_all();
            if (!block.empty())
                send("OK Transaction command valid.  Data follows.", block);
            else
                holding = true;
        } else if (state == SERVING && is(command, "FlushTransaction")) {
            send("OK FlushTransaction command valid.", "");
        } else if (state != GREET && is(command, "Quit")) {
            send("OK Quit command valid.  Exiting.", "");
            return;
        } else {
            send("ERR Command invalid.  Reason:  Unknown command name or invalid state.", "");
            return;
        }
    }
}

void server_thread(ServerPeer* peer)
{
    auto* listener = static_cast<Connection*>(peer->listener);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            if (peer->stop)
                return;
        }
        Connection* accepted = listener_accept(nullptr, listener, 20000);
        if (!accepted)
            continue;
        // The accepted connection carries the poller's extension; the session needs its own
        // connection around the same socket.
        Connection* c = connection_new();
        // The socket moves to the new connection. It must be cleared in the accepted one before
        // that is freed, so that only one of them owns it.
        c->socket = accepted->socket;
        c->open = 1;
        accepted->socket = nullptr;
        accepted->open = 0;
        connection_free(accepted);
        urp_init(c);
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            peer->connections++;
            peer->connected = true;
            // A drop asked for while no connection was open must not close this new one.
            peer->drop = false;
        }
        peer->changed.notify_all();
        serve(peer, c);
        urp_reset(c);
        connection_free(c);
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            peer->connected = false;
            // Handed ids and queued ends belong to the connection that just closed. Pending
            // requests and outputs stay, so requests not yet handed out go to the next connection.
            // The state changes after the connection is freed, so a test that sees connected turn
            // false knows it is closed.
            peer->handed.clear();
            peer->to_end.clear();
        }
        peer->changed.notify_all();
    }
}

} // namespace

ServerPeer::~ServerPeer()
{
    server_stop(this);
}

bool server_start(ServerPeer* peer, uint16_t port)
{
    if (!sockets_startup(nullptr))
        return false;
    Connection* l = connection_new();
    listener_init(l);
    listener_set_address(l, htonl(INADDR_LOOPBACK), port);
    if (!listener_open(nullptr, l)) {
        connection_free(l);
        sockets_cleanup();
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port, so the real one is read back from the socket.
    getsockname(int(l->socket->handle), reinterpret_cast<sockaddr*>(&bound), &length);
    peer->port = ntohs(bound.sin_port);
    peer->listener = l;
    // The listener and this flag are set before the thread starts, because the thread reads both
    // at once.
    peer->stop = false;
    peer->thread = std::thread(server_thread, peer);
    return true;
}

void server_stop(ServerPeer* peer)
{
    // A null listener means never started or already stopped, so the destructor may follow an
    // explicit stop and sockets_cleanup runs once per successful start.
    if (!peer->listener)
        return;
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->stop = true;
    }
    // The thread uses the listener until it ends, so it is joined before the listener is closed.
    // It notices stop between its waits, so this can block for a while.
    if (peer->thread.joinable())
        peer->thread.join();
    auto* l = static_cast<Connection*>(peer->listener);
    listener_close(l);
    connection_free(l);
    peer->listener = nullptr;
    sockets_cleanup();
}

std::string server_escape_body(const std::string& body)
{
    std::string out;
    char hex[4];
    for (unsigned char b : body) {
        // A percent sign passes unchanged while a space becomes %20, so "a b" turns into the five
        // bytes "a%20b".
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            std::strchr("%&*+-.=_", b)) {
            out += char(b);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            out += hex;
        }
    }
    return out;
}

uint32_t server_request(ServerPeer* peer, const std::string& type, const std::string& variables,
                      const std::string& body)
{
    // The body is encoded twice: escaped first, then URL-encoded like the values in the variable
    // line. RunnerFixture::request therefore gives the length after the first step as
    // CONTENT_LENGTH.
    char* escaped_body = url_encode(server_escape_body(body).data(), server_escape_body(body).size());
    std::string text = type + "\r\n" + variables + "\r\n" + escaped_body + "\r\n";
    std::free(escaped_body);
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        id = peer->next_id++;
        peer->pending.emplace_back(id, text);
    }
    peer->changed.notify_all();
    return id;
}

void server_end(ServerPeer* peer, uint32_t id)
{
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        // Asking twice before the next reply sends one end. The request is lost if the connection
        // closes first.
        peer->to_end.insert(id);
    }
    peer->changed.notify_all();
}

void server_drop(ServerPeer* peer)
{
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->drop = true;
    }
    peer->changed.notify_all();
}

ServerOutput server_output(ServerPeer* peer, uint32_t id, uint32_t ms)
{
    ServerOutput out;
    // The result of the wait is ignored: after a time-out the returned copy holds whatever pieces
    // arrived so far, with ended false. Looking up an unknown id creates an empty entry.
    server_wait(peer, [&](ServerPeer& p) { return p.outputs[id].ended; }, ms);
    std::lock_guard<std::mutex> guard(peer->lock);
    return peer->outputs[id];
}
