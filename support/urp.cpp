#include "support/urp.h"

#include "support/ascii.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char HEADER_LINE[] = "**** UNIFIED RFC PROTOCOL ****";
// The part of the header line the reader checks: everything up to and including the blank.
constexpr size_t HEADER_PREFIX = 26;
static_assert(sizeof HEADER_LINE - 1 == 30);

// The most a queued sender keeps for a peer that does not read.
constexpr uint64_t URP_MAX_UNSENT = 2ull * URP_MAX_DATA;

UrpSession* session_of(const Connection* c)
{
    return static_cast<UrpSession*>(connection_get_ext(c, CONNECTION_EXT_URP));
}

void free_receive_buffer(UrpSession* s)
{
    if (s->receive) {
        mem_free(s->receive);
        s->receive = nullptr;
    }
}

// What urp_send forgets of the message last read.
void forget_received(UrpSession* s)
{
    std::free(s->header_line);
    s->header_line = nullptr;
    std::free(s->command_line);
    s->command_line = nullptr;
    free_receive_buffer(s);
    std::free(s->data);
    s->data = nullptr;
    s->data_length = 0;
    s->state = UrpState::Idle;
}

void free_contents(UrpSession* s)
{
    forget_received(s);
    std::free(s->server_name);
    std::free(s->unsent);
}

char* copy_line(const uint8_t* bytes, size_t length)
{
    char* line = static_cast<char*>(std::malloc(length + 1));
    if (!line)
        return nullptr;
    std::memcpy(line, bytes, length);
    line[length] = '\0';
    return line;
}

bool header_prefix_ok(const uint8_t* bytes, size_t length)
{
    if (length < HEADER_PREFIX)
        return false;
    for (size_t i = 0; i < HEADER_PREFIX; ++i)
        if (ascii_upper(bytes[i]) != ascii_upper(uint8_t(HEADER_LINE[i])))
            return false;
    return true;
}

// A count read the way atoi reads it (leading white space, an optional sign, digits up to the
// first other byte; no digits give 0), without its overflow: large values stop growing past the
// 32-bit range. Negative values stay negative.
int64_t read_count(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= int64_t(UINT32_MAX))
            value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// Whether a count text carries a sign after its leading white space.
bool has_sign(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    return i < text.size() && (text[i] == '+' || text[i] == '-');
}

// Puts the freshly received bytes behind those not yet taken; the taken ones are dropped so the
// buffer never holds more than one unfinished line and one receive.
bool append_received(MemFile* f, const uint8_t* bytes, uint32_t length)
{
    uint32_t pending = f->size - f->position;
    if (uint64_t(pending) + length > MEM_MAX_SIZE)
        return false;
    uint32_t total = pending + length;
    auto* joined = static_cast<uint8_t*>(std::malloc(total ? total : 1));
    if (!joined)
        return false;
    if (pending)
        std::memcpy(joined, f->buffer + f->position, pending);
    std::memcpy(joined + pending, bytes, length);
    std::free(f->buffer);
    f->buffer = joined;
    f->size = f->capacity = total;
    f->position = 0;
    return true;
}

void empty_buffer(MemFile* f)
{
    std::free(f->buffer);
    f->buffer = nullptr;
    f->size = f->position = f->capacity = 0;
}

bool append_data(UrpSession* s, const uint8_t* bytes, uint32_t length)
{
    if (!length)
        return true;
    auto* grown = static_cast<uint8_t*>(std::realloc(s->data, size_t(s->data_length) + length));
    if (!grown)
        return false;
    std::memcpy(grown + s->data_length, bytes, length);
    s->data = grown;
    s->data_length += length;
    return true;
}

enum class LineStep { Need, Done, TooLong };

// Looks for one whole line among the pending bytes. Done: `line` holds it without its LF and the
// CRs before it, and `used` the bytes it took with its line end.
LineStep find_line(const MemFile* f, uint32_t limit, std::string_view* line, uint32_t* used)
{
    const uint8_t* p = f->buffer + f->position;
    uint32_t avail = f->size - f->position;
    const auto* lf = avail ? static_cast<const uint8_t*>(std::memchr(p, '\n', avail)) : nullptr;
    uint32_t length = lf ? uint32_t(lf - p) : avail;
    if (length > limit)
        return LineStep::TooLong;
    if (!lf)
        return LineStep::Need;
    *used = length + 1;
    while (length && p[length - 1] == '\r')
        --length;
    *line = std::string_view(reinterpret_cast<const char*>(p), length);
    return LineStep::Done;
}

uint32_t line_limit(uint32_t configured)
{
    return configured && configured < URP_MAX_LINE ? configured : URP_MAX_LINE;
}

uint64_t data_limit(uint32_t configured)
{
    return configured && configured < URP_MAX_DATA ? configured : URP_MAX_DATA;
}

// Works through the pending bytes as far as they go. 1 when they are used up or the message is
// complete, 0 on an error (reported in err).
int advance(MemFile* err, Connection* c, UrpSession* s)
{
    MemFile* f = s->receive;
    for (;;) {
        std::string_view line;
        uint32_t used = 0;
        switch (s->state) {
        case UrpState::Header: {
            LineStep step = find_line(f, line_limit(s->header_limit), &line, &used);
            if (step == LineStep::TooLong) {
                mem_printf(err, "Error:  Too much data read in.\n");
                return 0;
            }
            // A peer that speaks something else is refused as soon as its first bytes show it.
            uint32_t avail = f->size - f->position;
            if (avail >= HEADER_PREFIX && !header_prefix_ok(f->buffer + f->position, avail)) {
                mem_printf(err, "Error:  Invalid header.\n");
                return 0;
            }
            if (step == LineStep::Need)
                return 1;
            if (!header_prefix_ok(reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
                mem_printf(err, "Error:  Invalid header.\n");
                return 0;
            }
            char* header = copy_line(reinterpret_cast<const uint8_t*>(line.data()), line.size());
            if (!header)
                return 0;
            std::free(s->header_line);
            s->header_line = header;
            std::free(s->command_line);
            s->command_line = nullptr;
            s->announced = 0;
            s->expected = 0;
            f->position += used;
            s->state = UrpState::Command;
            break;
        }
        case UrpState::Command: {
            LineStep step = find_line(f, line_limit(s->command_limit), &line, &used);
            if (step == LineStep::TooLong) {
                mem_printf(err, "Error:  Too much data read in.\n");
                return 0;
            }
            if (step == LineStep::Need)
                return 1;
            char* command = copy_line(reinterpret_cast<const uint8_t*>(line.data()), line.size());
            if (!command)
                return 0;
            std::free(s->command_line);
            s->command_line = command;
            f->position += used;
            s->state = UrpState::Length;
            break;
        }
        case UrpState::Length: {
            LineStep step = find_line(f, URP_MAX_LINE, &line, &used);
            if (step == LineStep::TooLong) {
                mem_printf(err, "Error:  Too much data read in.\n");
                return 0;
            }
            if (step == LineStep::Need)
                return 1;
            bool more = !line.empty() && line[0] == '=';
            std::string_view number = more ? line.substr(1) : line;
            if (s->strict_counts && has_sign(number)) {
                mem_printf(err, "Error:  Too much data on the data channel.\n");
                return 0;
            }
            int64_t count = read_count(number);
            // A negative count stands for a huge one, as it would as an unsigned word.
            uint64_t limit = data_limit(s->data_limit);
            if (count < 0 || uint64_t(count) > limit || s->announced + uint64_t(count) > limit) {
                mem_printf(err, "Error:  Too much data on the data channel.\n");
                return 0;
            }
            f->position += used;
            s->announced += uint64_t(count);
            s->expected = uint32_t(count);
            s->state = more ? UrpState::Chunk : UrpState::LastChunk;
            break;
        }
        case UrpState::Chunk:
        case UrpState::LastChunk: {
            uint32_t avail = f->size - f->position;
            uint32_t take = avail < s->expected ? avail : s->expected;
            if (!append_data(s, f->buffer + f->position, take))
                return 0;
            f->position += take;
            s->expected -= take;
            if (s->expected)
                return 1; // every pending byte was data
            if (s->state == UrpState::Chunk) {
                s->state = UrpState::Length; // the next length line follows directly
                break;
            }
            // What follows the message belongs to the next one: the connection keeps it.
            uint32_t rest = f->size - f->position;
            if (rest && !connection_give_back(c, f->buffer + f->position, rest))
                return 0;
            empty_buffer(f);
            s->state = UrpState::Complete;
            return 1;
        }
        default:
            return 1;
        }
    }
}

// A command line with a line break in it would end early and turn the rest into frame lines.
bool text_fits(const char* text)
{
    return !text || !std::strpbrk(text, "\r\n");
}

// The frame for text and data as one heap block, or null when memory runs out.
uint8_t* build_frame(const char* text, const void* data, uint32_t length, uint32_t* size)
{
    if (!text)
        text = "";
    MemFile* work = mem_open(nullptr, "r+b", 0);
    if (!work)
        return nullptr;
    bool ok = mem_printf(work, "%s\r\n%s\r\n%u\r\n", HEADER_LINE, text, length) >= 0 &&
              (length == 0 || (data && mem_write(data, length, 1, work) == 1));
    uint8_t* frame = work->buffer;
    *size = work->size;
    mem_close(work);
    if (!ok) {
        std::free(frame);
        return nullptr;
    }
    return frame;
}

bool has_socket(const Connection* c)
{
    return c->socket && c->api;
}

void drop_unsent(UrpSession* s)
{
    std::free(s->unsent);
    s->unsent = nullptr;
    s->unsent_size = s->unsent_done = 0;
}

// Hands the socket what it takes now of the kept rest. false when the send failed.
bool send_some_unsent(Connection* c, UrpSession* s)
{
    uint32_t rest = s->unsent_size - s->unsent_done;
    if (!rest)
        return true;
    int64_t taken = socket_send_some(s->unsent + s->unsent_done, rest, c->socket->handle, c->api);
    if (taken < 0)
        return false;
    s->unsent_done += uint32_t(taken);
    if (s->unsent_done == s->unsent_size)
        drop_unsent(s);
    return true;
}

// Keeps a frame (which it takes over and frees in any case) behind the rest not yet sent; the
// sent part of the rest is dropped.
bool keep_unsent(UrpSession* s, uint8_t* frame, uint32_t length)
{
    uint32_t rest = s->unsent_size - s->unsent_done;
    if (uint64_t(rest) + length > URP_MAX_UNSENT) {
        std::free(frame);
        return false;
    }
    if (!rest) {
        std::free(s->unsent);
        s->unsent = frame;
        s->unsent_size = length;
        s->unsent_done = 0;
        return true;
    }
    auto* joined = static_cast<uint8_t*>(std::malloc(size_t(rest) + length));
    if (!joined) {
        std::free(frame);
        return false;
    }
    std::memcpy(joined, s->unsent + s->unsent_done, rest);
    std::memcpy(joined + rest, frame, length);
    std::free(frame);
    std::free(s->unsent);
    s->unsent = joined;
    s->unsent_size = rest + length;
    s->unsent_done = 0;
    return true;
}

// Hands the socket the whole kept rest, waiting as socket_send_all does. false when that failed.
bool send_all_unsent(Connection* c, UrpSession* s)
{
    uint32_t rest = s->unsent_size - s->unsent_done;
    if (!rest)
        return true;
    if (socket_send_all(s->unsent + s->unsent_done, rest, 1, c->socket->handle, c->api) != 1)
        return false;
    drop_unsent(s);
    return true;
}

// urp_send (queued false) and urp_send_queued (true).
int send_frame(MemFile* err, Connection* c, const char* text, const void* data, uint32_t length,
               bool queued)
{
    UrpSession* s = session_of(c);
    if (!s)
        return 0;
    forget_received(s);
    if (!text_fits(text)) {
        mem_printf(err, "Error sending data.");
        return 0;
    }
    uint32_t size = 0;
    uint8_t* frame = build_frame(text, data, length, &size);
    if (!frame)
        return 0;
    bool sent = false;
    if (queued) {
        if (has_socket(c))
            sent = keep_unsent(s, frame, size) && send_some_unsent(c, s);
        else
            std::free(frame);
    } else {
        s->data = frame;
        s->data_length = size;
        // Bytes an earlier queued send kept go first, so frames never interleave.
        sent = has_socket(c) && send_all_unsent(c, s) &&
               socket_send_all(frame, size, 1, c->socket->handle, c->api) == 1;
    }
    if (!sent) {
        mem_printf(err, "Error sending data.");
        return 0;
    }
    s->state = UrpState::Header;
    return 1;
}

} // namespace

int urp_init(Connection* c)
{
    // A session attached again starts empty; what the old one held is released, not lost.
    if (UrpSession* old = session_of(c)) {
        free_contents(old);
        std::memset(old, 0, sizeof *old);
    }
    return connection_attach_ext(c, CONNECTION_EXT_URP, sizeof(UrpSession), urp_ext_free);
}

int urp_reset(Connection* c)
{
    UrpSession* s = session_of(c);
    if (!s)
        return 0;
    free_contents(s);
    std::memset(s, 0, sizeof *s);
    return 1;
}

void urp_ext_free(void* record)
{
    if (!record)
        return;
    free_contents(static_cast<UrpSession*>(record));
    std::free(record);
}

int urp_receive(MemFile* err, Connection* c)
{
    UrpSession* s = session_of(c);
    if (!s || s->state == UrpState::Idle || s->state > UrpState::LastChunk)
        return 0;
    if (!s->receive) {
        s->receive = mem_open(nullptr, "r+b", 0);
        if (!s->receive)
            return 0;
    }
    std::free(s->data);
    s->data = nullptr;
    s->data_length = 0;

    bool raw = s->state == UrpState::Chunk || s->state == UrpState::LastChunk;
    uint32_t n = connection_fill_buffer(c);
    if (n == 0) {
        mem_printf(err, raw ? "Error:  Expected raw data.  Server disconnected.\n"
                            : "Error:  Expected a response.  Server disconnected.\n");
        return 0;
    }
    if (!append_received(s->receive, c->buffer, n))
        return 0;
    return advance(err, c, s);
}

int urp_send(MemFile* err, Connection* c, const char* text, const void* data, uint32_t length)
{
    return send_frame(err, c, text, data, length, false);
}

int urp_send_text(MemFile* err, Connection* c, const char* text, const char* data)
{
    size_t length = data ? std::strlen(data) : 0;
    return length <= UINT32_MAX ? urp_send(err, c, text, data, uint32_t(length)) : 0;
}

int urp_send_queued(MemFile* err, Connection* c, const char* text, const void* data,
                    uint32_t length)
{
    return send_frame(err, c, text, data, length, true);
}

int urp_send_text_queued(MemFile* err, Connection* c, const char* text, const char* data)
{
    size_t length = data ? std::strlen(data) : 0;
    return length <= UINT32_MAX ? urp_send_queued(err, c, text, data, uint32_t(length)) : 0;
}

int urp_flush(MemFile* err, Connection* c)
{
    UrpSession* s = session_of(c);
    if (!s)
        return 0;
    if (s->unsent_size == s->unsent_done)
        return 1;
    if (!has_socket(c) || !send_some_unsent(c, s)) {
        mem_printf(err, "Error sending data.");
        return 0;
    }
    return 1;
}

uint32_t urp_unsent(const Connection* c)
{
    const UrpSession* s = session_of(c);
    return s ? s->unsent_size - s->unsent_done : 0;
}
