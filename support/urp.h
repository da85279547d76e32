#pragma once
// Unified RFC Protocol framing: the message format between the engine's module server and the
// remote modules, its incremental reader and its writer.
//
// One frame, in either direction:
//   "**** UNIFIED RFC PROTOCOL ****" CR LF
//   command or reply text CR LF
//   number of data bytes in decimal CR LF
//   exactly that many data bytes
// The reader also accepts lines ended by LF alone or by any number of CRs before the LF, a header
// line that only begins with "**** UNIFIED RFC PROTOCOL " (without case), and data in chunks: a
// length line "=n" announces n bytes after which another length line follows; a plain count
// announces the last chunk.
//
// The session state lives in a UrpSession attached to the Connection (extension kind 100). The
// reader never blocks by itself: each urp_receive takes one receive (or the bytes given back to the
// connection) and advances as far as those bytes allow.
#include "support/mem.h"
#include "support/socket.h"

#include <cstddef>
#include <cstdint>

// Receive states, in the order a message passes them.
enum class UrpState : uint8_t {
    Idle = 0,      // no message expected; urp_receive does nothing
    Header = 1,    // awaiting the header line
    Command = 2,   // awaiting the command (or reply) line
    Length = 3,    // awaiting a length line
    Chunk = 4,     // reading a chunk announced with "="; another length line follows it
    LastChunk = 5, // reading the last chunk
    Complete = 6,  // message complete; urp_receive does nothing until the state is set again
};

// Bounds that always apply, whatever the session's own limits say, so that no peer can make a
// reader hold an endless line or an endless message.
constexpr uint32_t URP_MAX_LINE = 4096;       // bytes of one line before its LF (CRs included)
constexpr uint32_t URP_MAX_DATA = 256u << 20; // data bytes of one message, all chunks together

struct UrpSession {
    char* server_name;      // host to connect to; client side only
    UrpState state;         // receive state
    MemFile* receive;       // bytes received and not yet taken start at its position; owned
    char* header_line;      // the last header line read, without its line end
    char* command_line;     // the last command or reply line read, without its line end; set once
                            // the state has passed Command
    uint8_t* data;          // the data taken by the last urp_receive (after urp_send: the frame)
    uint32_t data_length;   // bytes in data
    uint32_t expected;      // bytes of the current chunk still to come
    uint32_t header_limit;  // longest header line; 0 (or above URP_MAX_LINE): URP_MAX_LINE
    uint32_t command_limit; // longest command line; 0 (or above URP_MAX_LINE): URP_MAX_LINE
    uint32_t data_limit;    // most data of one message; 0 (or above URP_MAX_DATA): URP_MAX_DATA
    uint64_t announced;     // data bytes the current message has announced so far
    uint8_t* unsent;        // frame bytes a queued send still has to hand to the socket; owned
    uint32_t unsent_size;   // bytes in unsent
    uint32_t unsent_done;   // how many of them the socket has taken
    uint8_t strict_counts;  // 1: a length line with a sign is an error (a server's choice);
                            // 0: read as atoi reads it
};

// 1 when a zero-filled UrpSession is attached (port reset to 0); 0 when the connection carries
// an extension of another kind or memory runs out.
int urp_init(Connection* c);
// Frees what the session holds (server name, lines, data, receive buffer, unsent bytes) and
// zero-fills it. 1, or 0 without UrpSession.
int urp_reset(Connection* c);
// The extension's free function (connection_free calls it): frees the record and anything it
// still holds. Null is ignored.
void urp_ext_free(void* record);

// Reads what one receive delivers (given-back bytes first) and advances the message.
// 1 when bytes were taken and the message is still incomplete or has just completed (state
// Complete); the session's data then holds only the data bytes taken in this call, which the next
// call frees. Bytes after a complete message go back to the connection's read buffer.
// 0 without UrpSession, in state Idle or Complete, when memory runs out, and on errors (a line in
// err when given): nothing received, a bad header line, a line or message over its limit.
// After an error the session keeps its state and buffers; the caller closes the connection.
int urp_receive(MemFile* err, Connection* c);

// Sends one frame with `text` as its command line and `length` bytes of data (data may be null
// when length is 0), waiting for writability as needed (up to 30 seconds without progress). Bytes
// a queued send left unsent go out first. 1 when the whole frame was handed to the socket; the
// session's data then holds the frame and the state is Header. 0 without UrpSession or when
// memory runs out; 0 with "Error sending data." when text holds a line break (nothing is sent) or
// the send fails. The state is Idle after a failure.
int urp_send(MemFile* err, Connection* c, const char* text, const void* data, uint32_t length);
// urp_send with the length of a NUL-terminated text as data.
int urp_send_text(MemFile* err, Connection* c, const char* text, const char* data);

// The form for callers that must not block (poller handlers): builds the frame like urp_send and
// hands the socket what it takes now; the rest waits in the session (behind any earlier rest) for
// urp_flush. 1 when the frame was handed over or kept; the state is then Header and the session's
// data is empty. 0 like urp_send.
int urp_send_queued(MemFile* err, Connection* c, const char* text, const void* data,
                    uint32_t length);
int urp_send_text_queued(MemFile* err, Connection* c, const char* text, const char* data);
// Hands the socket what it takes now of the kept rest. 1 when that went well (urp_unsent tells
// whether bytes remain), 0 without UrpSession or when the send fails ("Error sending data.").
int urp_flush(MemFile* err, Connection* c);
// Bytes a queued send has not handed to the socket yet; 0 without UrpSession.
uint32_t urp_unsent(const Connection* c);
