/*
 * Opens, runs and ends a framed request/reply session over TCP, and turns Base64 text and query
 * text into bytes and name/value pairs. The session calls share the connection and its attached
 * UrpSession: the server name must be stored before connecting, and connecting drives the session
 * state through the welcome message step by step. Later replies are gathered piece by piece into
 * one buffer that becomes the session's data. Waits for the server go through a bounded wait
 * before each read, so the socket can stay blocking. The pair functions stand apart from the
 * session: one parser builds a linked list, and the look-ups walk it from the front.
 */
#include "modules/client/client.h"

#include "support/ascii.h"
#include "support/url.h"
#include "support/urp.h"

#include <cstdlib>
#include <cstring>

namespace {

// The functions that take a connection from outside test this result for null; receive_until does
// not, so its callers must have tested it first.
UrpSession* session_of(const Connection* c)
{
    return static_cast<UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
}

// Closes the socket and frees the record unless the connect succeeds.
struct SocketGuard {
    const SocketApi* api;
    SocketRecord* record;
    ~SocketGuard()
    {
        if (!record)
            return;
        // The handle stays at the invalid marker until a socket exists, so a failed name lookup
        // frees just the record.
        if (record->handle != NET_INVALID_SOCKET)
            api->closesocket(record->handle);
        std::free(record);
    }
    SocketRecord* release()
    {
        SocketRecord* r = record;
        // With the record cleared the destructor does nothing, and the caller becomes the owner of
        // both the record and its open socket.
        record = nullptr;
        return r;
    }
};

bool wait_writable(const SocketApi* api, SocketHandle s, uint32_t ms)
{
    NetSocketSet write;
    net_set_zero(&write);
    net_set_add(s, &write);
    // Splits milliseconds into seconds and microseconds: 5000 gives 5 and 0, 1500 would give 1 and
    // 500000.
    timeval limit{long(ms / 1000), long(ms % 1000) * 1000};
    return api->select(0, nullptr, &write, nullptr, &limit) > 0 && net_set_contains(s, &write);
}

// Starts the connect without blocking and waits for its outcome at most the connect limit.
// 0 when connected, else the Winsock number of the failure.
int connect_bounded(const SocketApi* api, SocketHandle s, const sockaddr_in& address)
{
    // The result must never be 0 here, since 0 means connected; NET_EINVAL stands in when no error
    // number was recorded.
    if (!socket_set_nonblocking(api, s, 1))
        return net_last_error() ? net_last_error() : NET_EINVAL;
    if (api->connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    // The error number is taken before any other socket call can replace it. The two codes tested
    // next mean that the connect is still under way, not that it failed.
    int error = net_last_error();
    if (error != NET_EWOULDBLOCK && error != NET_EINPROGRESS)
        return error;
    if (!wait_writable(api, s, CLIENT_CONNECT_LIMIT_MS))
        return NET_ETIMEDOUT;
    // A writable socket shows that the attempt has finished; whether it succeeded has to be asked
    // separately.
    return net_connect_outcome(s);
}

// urp_receive until the state reaches `wanted`, each wait for bytes bounded by `stall_ms`.
bool receive_until(MemFile* err, Connection* c, UrpState wanted, uint32_t stall_ms)
{
    // Relies on the UrpState values being ordered as a message advances. If the state has already
    // reached or passed the wanted one, nothing is read. The stall limit starts anew with each
    // wait, so it bounds silence between arrivals and not the total time.
    UrpSession* s = session_of(c);
    while (s->state < wanted) {
        if (!connection_wait_readable(c, long(stall_ms / 1000), long(stall_ms % 1000) * 1000)) {
            mem_printf(err, "Error:  The server stopped answering.\n");
            return false;
        }
        if (!urp_receive(err, c))
            return false;
    }
    return true;
}

// A null text counts as no match, so a line that was never received fails the check instead of
// being read.
bool starts_with_nocase(const char* text, const char* prefix)
{
    return text && ascii_ncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Also used by make_param on a half-built pair, whose unset fields are still null from calloc. The
// raw texts are plain heap strings, while the decoded ones are streams released together with
// their buffers.
void free_param(QueryParam* p)
{
    std::free(p->raw_name);
    std::free(p->raw_value);
    mem_free(p->decoded_name);
    mem_free(p->decoded_value);
    std::free(p);
}

// One pair from `length` bytes at `bytes`, or null when memory runs out.
QueryParam* make_param(const uint8_t* bytes, size_t length)
{
    auto* p = static_cast<QueryParam*>(std::calloc(1, sizeof(QueryParam)));
    if (!p)
        return nullptr;
    // The first '=' splits the pair: "a=b=c" gives the name "a" and the value "b=c", and "flag"
    // gives the name "flag" and an empty value. The search stays within the given length because
    // the bytes are not NUL-terminated at the end of the pair.
    const void* eq = std::memchr(bytes, '=', length);
    size_t name_length = eq ? size_t(static_cast<const uint8_t*>(eq) - bytes) : length;
    p->raw_name = mem_copy_text(bytes, name_length);
    p->raw_value = eq ? mem_copy_text(bytes + name_length + 1, length - name_length - 1)
                      : mem_copy_text("", 0);
    if (p->raw_name && p->raw_value) {
        p->decoded_name = url_decode(p->raw_name);
        p->decoded_value = url_decode(p->raw_value);
    }
    // One test covers every failure, because the decoded fields stay null when a raw copy failed.
    if (!p->decoded_name || !p->decoded_value) {
        free_param(p);
        return nullptr;
    }
    return p;
}

// The first pair of `list` whose decoded name is exactly `name`; P is QueryParam or const
// QueryParam, so the const and the mutable look-ups share one walk.
template <typename P>
P* find_decoded(P* list, const char* name)
{
    // Decoded names carry a size and no NUL, so lengths are compared before bytes. An empty name
    // matches a pair with an empty name, such as the one in "=x"; a null name matches nothing.
    size_t length = name ? std::strlen(name) : 0;
    for (P* p = list; p && name; p = p->next)
        if (p->decoded_name->size == length &&
            (length == 0 || std::memcmp(p->decoded_name->buffer, name, length) == 0))
            return p;
    return nullptr;
}

} // namespace

SocketRecord* socket_connect(const SocketApi* api, MemFile* err, int32_t family, int32_t type,
                             int32_t protocol, uint8_t nonblocking, const char* host, int32_t port,
                             ClientMessages form)
{
    if (!api || !host)
        return nullptr;
    auto* record = static_cast<SocketRecord*>(std::calloc(1, sizeof(SocketRecord)));
    if (!record)
        return nullptr;
    SocketGuard guard{api, record};
    record->family = family;
    record->type = type;
    record->protocol = protocol;
    record->nonblocking = nonblocking;
    // Set before the first early return: the zero left by calloc is not the invalid marker, and
    // the guard would otherwise close handle 0.
    record->handle = NET_INVALID_SOCKET;

    uint32_t address = net_inet_addr(host);
    if (address == INADDR_NONE) {
        const hostent* entry = net_gethostbyname(host);
        if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
            // Saved before the message is printed, so that printing cannot change the number
            // reported.
            int error = net_last_error();
            if (form == CLIENT_MESSAGES_SHORT)
                mem_printf(err, "Error getting IP address for %s.\n", host);
            else
                mem_printf(err,
                           "Error getting IP address for %s.  Socket error number:  %i (0x%08X).\n",
                           host, error, unsigned(error));
            return nullptr;
        }
        // The lookup result belongs to the socket library and may be overwritten by a later
        // lookup, so the first address is copied out at once.
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    }
    if (family == AF_INET) {
        record->address.sin_family = AF_INET;
        // Only the low 16 bits count: 65616 becomes port 80.
        record->address.sin_port = net_htons(uint16_t(port & 0xFFFF));
        record->address.sin_addr.s_addr = address;
    }
    record->handle = api->socket(family, type, protocol);
    if (record->handle == NET_INVALID_SOCKET) {
        mem_printf(err, "Error creating socket.\n");
        return nullptr;
    }
    if (family != AF_INET) {
        mem_printf(err, "Only the AF_INET option is supported.\n");
        return nullptr;
    }
    int error = connect_bounded(api, record->handle, record->address);
    if (error != 0) {
        if (form == CLIENT_MESSAGES_SHORT)
            mem_printf(err, "Error connecting to remote server.\n");
        else
            mem_printf(err,
                       "Error connecting to remote server.  Socket error number:  %i (0x%08X).\n",
                       error, unsigned(error));
        return nullptr;
    }
    // The bounded connect left the socket non-blocking, so the mode is set in both cases, not just
    // when non-blocking was asked for.
    if (!socket_set_nonblocking(api, record->handle, nonblocking == 1 ? 1 : 0)) {
        mem_printf(err, nonblocking == 1 ? "Error switching socket to non-blocking mode.\n"
                                         : "Error switching socket to blocking mode.\n");
        return nullptr;
    }
    return guard.release();
}

int urp_set_server(Connection* c, const char* host, uint32_t port)
{
    UrpSession* s = session_of(c);
    if (!s || !host)
        return 0;
    // Copied before the old name is freed, so running out of memory keeps the former server and
    // port, and `host` may even be the session's own current name.
    char* copy = strdup(host);
    if (!copy)
        return 0;
    std::free(s->server_name);
    s->server_name = copy;
    c->port = port;
    return 1;
}

int urp_connect(MemFile* err, Connection* c, ClientMessages form)
{
    UrpSession* s = session_of(c);
    if (!s || !s->server_name)
        return 0;
    if (c->open)
        connection_close_socket(c);
    // Bytes left in the read buffer belong to the connection that was lost.
    c->mark = c->count = 0;
    SocketRecord* record = socket_connect(c->api, err, AF_INET, SOCK_STREAM, 0, 0, s->server_name,
                                          int32_t(c->port), form);
    if (!record)
        return 0;
    // From here the connection owns the record, and every later failure must go through the
    // closing lambda.
    c->socket = record;
    c->open = 1;
    auto fail = [&]() {
        connection_close_socket(c);
        return 0;
    };
    if (!urp_send(err, c, "Start", nullptr, 0))
        return fail();
    // The welcome is checked in stages, each as soon as its line is complete: first the header
    // line, then the command line, which must begin with OK, and last the remaining data. A wrong
    // peer is thus dropped without waiting for the rest of its message.
    if (!receive_until(err, c, UrpState::Command, CLIENT_REPLY_LIMIT_MS))
        return fail();
    if (!starts_with_nocase(s->header_line, "**** UNIFIED RFC PROTOCOL"))
        return fail();
    if (!receive_until(err, c, UrpState::Length, CLIENT_REPLY_LIMIT_MS))
        return fail();
    if (!starts_with_nocase(s->command_line, "OK"))
        return fail();
    if (!receive_until(err, c, UrpState::Complete, CLIENT_REPLY_LIMIT_MS))
        return fail();
    return 1;
}

int urp_receive_message(MemFile* err, Connection* c, uint32_t stall_ms)
{
    UrpSession* s = session_of(c);
    if (!s)
        return 0;
    // The lines and partial input of the previous message are dropped and the state goes back to
    // the start; a state still at Complete would end the loop below before anything was read.
    std::free(s->header_line);
    s->header_line = nullptr;
    std::free(s->command_line);
    s->command_line = nullptr;
    if (s->receive) {
        mem_free(s->receive);
        s->receive = nullptr;
    }
    s->state = UrpState::Header;

    MemFile* work = mem_open(nullptr, "w+b", 0);
    if (!work)
        return 0;
    bool ok = true;
    while (ok && s->state != UrpState::Complete) {
        if (!connection_wait_readable(c, long(stall_ms / 1000), long(stall_ms % 1000) * 1000)) {
            mem_printf(err, "Error:  The server stopped answering.\n");
            ok = false;
            break;
        }
        ok = urp_receive(err, c) == 1;
        // One message can arrive over several receives, so whatever data the session holds after
        // each of them is appended to the work stream. A short write counts as a failure.
        if (ok && s->data_length && mem_write(s->data, 1, s->data_length, work) != s->data_length)
            ok = false;
    }
    if (!ok) {
        mem_free(work);
        return 0;
    }
    // The gathered buffer replaces the session's data without a copy. Closing the stream leaves
    // that buffer alive, whereas the failure path above frees both.
    std::free(s->data);
    s->data = work->buffer;
    s->data_length = work->size;
    mem_close(work);
    return 1;
}

int urp_quit(Connection* c)
{
    UrpSession* s = session_of(c);
    if (!s)
        return 0;
    // The outcome of the exchange is not looked at, and the close below runs even when the
    // connection was not open or the server stayed silent.
    if (c->open && urp_send(nullptr, c, "Quit", nullptr, 0))
        receive_until(nullptr, c, UrpState::Complete, CLIENT_QUIT_LIMIT_MS);
    connection_close_socket(c);
    return 1;
}

MemFile* base64_decode(const char* text)
{
    static constexpr int8_t values[80] = {
        // '+' (43) to 'z' (122); -1 for the characters between that are not in the alphabet.
        62, -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1,
        -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
        20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34,
        35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
    };
    static_assert(sizeof values == 'z' - '+' + 1);
    if (!text)
        text = "";
    size_t length = std::strlen(text);
    // Decoding never yields more bytes than there are characters, and the extra byte keeps the
    // request above zero for empty text.
    auto* out = static_cast<uint8_t*>(std::malloc(length + 1));
    if (!out)
        return nullptr;
    uint32_t size = 0, group = 0, bits = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // The range tests come first because they keep the table index within 0 to 79.
        if (*p < '+' || *p > 'z' || values[*p - '+'] < 0)
            continue;
        // Each character adds six bits, and four of them make three bytes. Skipped characters do
        // not count towards the four, so a line break inside a group does no harm.
        group = (group << 6) | uint32_t(values[*p - '+']);
        if (++bits == 4) {
            out[size++] = uint8_t(group >> 16);
            out[size++] = uint8_t(group >> 8);
            out[size++] = uint8_t(group);
            group = bits = 0;
        }
    }
    // A short last group holds spare low bits that are shifted away. "TQ==" leaves 1232, and 1232
    // >> 4 is 77, 'M'. "TWE=" leaves 79236, whose shifts by 10 and 2 give 77 and 97, "Ma". A
    // single leftover character has only six bits and yields nothing.
    if (bits == 2) {
        out[size++] = uint8_t(group >> 4);
    } else if (bits == 3) {
        out[size++] = uint8_t(group >> 10);
        out[size++] = uint8_t(group >> 2);
    }
    MemFile* f = mem_open(out, "r+b", size);
    if (!f)
        std::free(out);
    return f;
}

QueryParam* query_params_parse(const MemFile* text)
{
    if (!text || !text->buffer || text->size == 0)
        return nullptr;
    QueryParam* head = nullptr;
    // Points at the link to fill next, so pairs are appended in text order without walking the
    // list or treating the first one specially.
    QueryParam** tail = &head;
    const uint8_t* p = text->buffer;
    const uint8_t* end = p + text->size;
    while (p < end) {
        const void* amp = std::memchr(p, '&', size_t(end - p));
        const uint8_t* stop = amp ? static_cast<const uint8_t*>(amp) : end;
        QueryParam* pair = make_param(p, size_t(stop - p));
        if (!pair) {
            query_params_free(head);
            return nullptr;
        }
        *tail = pair;
        tail = &pair->next;
        // "a=1&&b=2" gives three pairs, the middle one empty. For "a=1&" this step lands on the
        // end and the loop stops after one pair.
        p = amp ? stop + 1 : end;
    }
    return head;
}

QueryParam* query_params_parse_text(const char* text)
{
    if (!text)
        return nullptr;
    // A read-only stream over the text itself: query_params_parse never writes through it.
    auto* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    MemFile* stream = mem_open(bytes, "r", uint32_t(std::strlen(text)));
    if (!stream)
        return nullptr;
    QueryParam* pairs = query_params_parse(stream);
    // Closes just the stream; the text stays the caller's, and the pairs hold their own copies.
    mem_close(stream);
    return pairs;
}

void query_params_free(QueryParam* list)
{
    while (list) {
        QueryParam* next = list->next;
        free_param(list);
        list = next;
    }
}

QueryParam* query_params_find(QueryParam* list, const char* name)
{
    return find_decoded(list, name);
}

QueryParam* query_params_find_raw(QueryParam* list, const char* name)
{
    // Compares the names as written, before decoding, so an escaped spelling such as "%41" does
    // not match "A".
    for (QueryParam* p = list; p && name; p = p->next)
        if (ascii_casecmp(p->raw_name, name) == 0)
            return p;
    return nullptr;
}

char* query_param_text(const QueryParam* pair)
{
    const MemFile* v = pair ? pair->decoded_value : nullptr;
    // A missing pair or value gives an empty string, which leaves null to mean that memory ran
    // out.
    if (!v || !v->buffer)
        return mem_copy_text("", 0);
    // The search is limited by the size because decoded values have no terminator. A value of the
    // bytes 'a', 'b', NUL, 'c' gives "ab".
    const void* nul = std::memchr(v->buffer, '\0', v->size);
    size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - v->buffer) : v->size;
    return mem_copy_text(v->buffer, length);
}

// An absent name and an empty value look the same here; a caller that must tell them apart needs
// query_params_find.
std::string query_param_value(const QueryParam* list, const char* name)
{
    const QueryParam* p = find_decoded(list, name);
    char* text = p ? query_param_text(p) : nullptr;
    std::string value = text ? text : "";
    std::free(text);
    return value;
}
