/*
 * Parses LRWP registrations and nine-character length fields, builds frames of two length-prefixed
 * fields, and manages the pair of queues that make up an exchange. The parsers keep no state
 * between calls, so a registration that was incomplete is simply parsed again from its first byte
 * once more have arrived. Queued messages are heap records whose payload type follows from the
 * queue and the kind, and lrwp_exchange_free depends on that pairing when it drains what is left.
 */
#include "modules/lrwp/lrwp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t SEPARATOR = 0xFF;
// The literal is split because a hex escape takes every hex digit that follows: "\xFF2" would be
// read as one oversized character.
constexpr char VERSION_OPENING[] = "\xFF" "2.0" "\xFF";
constexpr size_t VERSION_OPENING_LENGTH = sizeof VERSION_OPENING - 1;

// The offset of the next separator at or after `from`, or `length` when there is none.
size_t next_separator(const uint8_t* bytes, size_t length, size_t from)
{
    // Callers pass the previous result plus one, which is past the end when no separator was
    // found; without this test `length - from` would wrap around.
    if (from >= length)
        return length;
    const void* at = std::memchr(bytes + from, SEPARATOR, length - from);
    return at ? size_t(static_cast<const uint8_t*>(at) - bytes) : length;
}

// Writes nine decimal digits and then the bytes: 42 bytes give "000000042" and the content, and a
// null file gives "000000000" alone. A size of ten digits fails the width test.
bool write_field(MemFile* frame, const MemFile* f)
{
    uint32_t size = f ? f->size : 0;
    if (mem_printf(frame, "%09u", size) != 9)
        return false;
    return size == 0 || mem_write(f->buffer, 1, size, frame) == size;
}

} // namespace

LrwpParse lrwp_registration_parse(const uint8_t* bytes, size_t length, LrwpRegistration* out)
{
    // Only the first LRWP_REGISTRATION_LIMIT bytes may hold the message.
    const size_t n = length < LRWP_REGISTRATION_LIMIT ? length : LRWP_REGISTRATION_LIMIT;
    // Once the limit is reached more bytes cannot help, so an unfinished message is refused
    // instead of being waited for.
    const LrwpParse incomplete =
        length >= LRWP_REGISTRATION_LIMIT ? LrwpParse::Refused : LrwpParse::Incomplete;
    if (n == 0)
        return incomplete;
    size_t first; // where the name begins
    if (bytes[0] == SEPARATOR) {
        // Compares as much of the opening as has arrived: 0xFF '2' is still incomplete, while 0xFF
        // '3' is refused at once.
        const size_t opening = n < VERSION_OPENING_LENGTH ? n : VERSION_OPENING_LENGTH;
        if (std::memcmp(bytes, VERSION_OPENING, opening) != 0)
            return LrwpParse::Refused;
        if (n < VERSION_OPENING_LENGTH)
            return incomplete;
        first = VERSION_OPENING_LENGTH;
    } else {
        first = 0;
    }
    const size_t s1 = next_separator(bytes, n, first);
    // When the first separator is missing this search also yields `n`, so the single test below
    // covers both.
    const size_t s2 = next_separator(bytes, n, s1 + 1);
    if (s2 >= n)
        return incomplete;
    if (first == 0) {
        // The plain form has a third field that is not used.
        if (next_separator(bytes, n, s2 + 1) >= n)
            return incomplete;
    }
    // Written on success only. For "app" 0xFF "host" 0xFF "x" 0xFF the name is at 0 with length 3
    // and the host at 4 with length 4.
    out->name_start = first;
    out->name_length = s1 - first;
    out->host_start = s1 + 1;
    out->host_length = s2 - s1 - 1;
    return LrwpParse::Complete;
}

// Joins host and name with one slash and ends the key with one, so spellings of the same path
// compare equal: "h" with "a\b" and "h" with "/a/b/" both give "h/a/b/". An empty name gives "h/".
std::string lrwp_application_key(std::string_view host, std::string_view name)
{
    std::string key(host);
    if (name.empty() || (name[0] != '/' && name[0] != '\\'))
        key += '/';
    key += name;
    for (char& ch : key) {
        if (ch == '\\')
            ch = '/';
    }
    if (key.back() != '/')
        key += '/';
    return key;
}

// The environment goes before the body, and either may be null. The caller owns the returned
// frame; a half-written one is freed here.
MemFile* lrwp_frame_build(const MemFile* environment, const MemFile* body)
{
    if ((environment && environment->size > LRWP_FIELD_MAX) || (body && body->size > LRWP_FIELD_MAX))
        return nullptr;
    MemFile* frame = mem_open(nullptr, "w+b", 0);
    if (!frame)
        return nullptr;
    if (!write_field(frame, environment) || !write_field(frame, body)) {
        mem_free(frame);
        return nullptr;
    }
    return frame;
}

// Accepts blanks, one sign and then digits, and ignores what follows the digits: "      +42" gives
// 42 and "-0" gives 0. Nine characters cannot overflow `v`. On failure `*value` keeps its old
// content.
int lrwp_length_parse(const uint8_t* nine, uint32_t* value)
{
    size_t i = 0;
    while (i < 9 && (nine[i] == ' ' || nine[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < 9 && (nine[i] == '+' || nine[i] == '-')) {
        negative = nine[i] == '-';
        ++i;
    }
    const size_t digits = i;
    uint64_t v = 0;
    while (i < 9 && nine[i] >= '0' && nine[i] <= '9') {
        v = v * 10 + uint64_t(nine[i] - '0');
        ++i;
    }
    if (i == digits || (negative && v != 0) || v > LRWP_FIELD_MAX)
        return 0;
    *value = uint32_t(v);
    return 1;
}

int socket_printf(const SocketApi* api, SocketHandle s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0)
        return 0;
    char* text = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!text)
        return 0;
    // The measuring pass used up the argument list, so it is started afresh for the real one.
    va_start(args, format);
    std::vsnprintf(text, size_t(n) + 1, format, args);
    va_end(args);
    int sent = api->send(s, text, n, 0);
    std::free(text);
    return sent == -1 ? 0 : 1;
}

LrwpExchange* lrwp_exchange_new()
{
    auto* e = static_cast<LrwpExchange*>(std::calloc(1, sizeof(LrwpExchange)));
    if (!e)
        return nullptr;
    e->request = queue_new();
    e->reply = queue_new();
    if (!e->request || !e->reply) {
        queue_free(e->request);
        queue_free(e->reply);
        std::free(e);
        return nullptr;
    }
    return e;
}

void lrwp_request_free(LrwpRequest* request)
{
    if (!request)
        return;
    mem_free(request->environment);
    mem_free(request->body);
    std::free(request);
}

// Payloads are freed only for the kinds named below; for another kind just the record goes.
// Nothing may use either queue any more.
void lrwp_exchange_free(LrwpExchange* exchange)
{
    if (!exchange)
        return;
    while (auto* m = static_cast<LrwpMessage*>(queue_pop(exchange->request))) {
        if (m->kind == LRWP_REQUEST_NEW)
            lrwp_request_free(static_cast<LrwpRequest*>(m->payload));
        std::free(m);
    }
    while (auto* m = static_cast<LrwpMessage*>(queue_pop(exchange->reply))) {
        if (m->kind == LRWP_REPLY_DATA)
            mem_free(static_cast<MemFile*>(m->payload));
        std::free(m);
    }
    queue_free(exchange->request);
    queue_free(exchange->reply);
    std::free(exchange);
}

// On 0 the payload still belongs to the caller; on 1 it travels with the message.
int lrwp_push(Queue* queue, uint32_t kind, void* payload)
{
    auto* m = static_cast<LrwpMessage*>(std::malloc(sizeof(LrwpMessage)));
    if (!m)
        return 0;
    m->kind = kind;
    m->payload = payload;
    if (!queue_push(queue, m)) {
        std::free(m);
        return 0;
    }
    return 1;
}
