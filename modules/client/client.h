#pragma once
// The client side of a module protocol session, linked only by the remote modules: a bounded TCP
// connect to a named host, the opening "Start" exchange, receiving one whole reply message with a
// bound on stalls, ending the session with "Quit", decoding the Base64 login challenge, and the
// name/value pairs of a request's variable line.
//
// A session is used in this order: connection_new and urp_init, urp_set_server, urp_connect; then
// for every command urp_send followed by urp_receive_message; at the end urp_quit, urp_reset and
// connection_free. After a lost connection the same Connection is reused: urp_connect may be
// called on it again as often as needed.
#include "support/mem.h"
#include "support/socket.h"

#include <cstdint>
#include <string>

// How long a connect may take before it counts as failed.
constexpr uint32_t CLIENT_CONNECT_LIMIT_MS = 5000;
// How long a reply may stall (no byte arriving) before the connection counts as lost.
constexpr uint32_t CLIENT_REPLY_LIMIT_MS = 10000;

// How long "Quit" waits for its reply; the connection closes either way.
constexpr uint32_t CLIENT_QUIT_LIMIT_MS = 3000;

// The forms of the connect messages: the long one names the socket error number, the short one
// (the console modules') ends after its first sentence.
enum ClientMessages : uint8_t {
    CLIENT_MESSAGES_LONG = 0,
    CLIENT_MESSAGES_SHORT = 1,
};

// A new connected socket record through `api` to `host` (a name or dotted IPv4 address) and the
// low 16 bits of `port`, or null with one line in err (when given). The connect is bounded by
// CLIENT_CONNECT_LIMIT_MS; the connected socket is blocking unless `nonblocking` is 1. Nothing is
// left open on failure. The caller frees the record after closing its socket.
SocketRecord* socket_connect(const SocketApi* api, MemFile* err, int32_t family, int32_t type,
                             int32_t protocol, uint8_t nonblocking, const char* host, int32_t port,
                             ClientMessages form = CLIENT_MESSAGES_LONG);

// Sets the server to connect to: a copy of `host` in the session, the port in the connection.
// 1; 0 when the connection has no UrpSession or memory runs out.
int urp_set_server(Connection* c, const char* host, uint32_t port);

// Connects to the session's server and takes the server's welcome message whole. 1 when the
// session is open; 0 otherwise (messages of the socket layer and the framing in err), with the
// connection closed.
int urp_connect(MemFile* err, Connection* c, ClientMessages form = CLIENT_MESSAGES_LONG);

// Receives one whole message; the session's data and data length then hold its whole data (owned
// by the session) and its command line the reply line. Each wait for more bytes is bounded by
// `stall_ms`; a stall counts as a failure ("Error:  The server stopped answering.\n"). 0 on any
// failure, leaving the session's previous data in place.
int urp_receive_message(MemFile* err, Connection* c, uint32_t stall_ms = CLIENT_REPLY_LIMIT_MS);

// Sends "Quit", reads its reply (bounded) and closes the socket; every failure is ignored.
// 1; 0 when the connection has no UrpSession.
int urp_quit(Connection* c);

// Decodes Base64 text (RFC 4648 alphabet; '=', blanks, line breaks and every other byte outside
// the alphabet are skipped). A new stream over a heap buffer of the decoded bytes at position 0
// (the caller frees buffer and stream); null when memory runs out.
MemFile* base64_decode(const char* text);

// One name=value pair of a query-style text.
struct QueryParam {
    char* raw_name;          // exactly as in the text, NUL-terminated
    char* raw_value;         // exactly as in the text; "" when the pair has no '='
    MemFile* decoded_name;   // url_decode of raw_name, position 0, no NUL
    MemFile* decoded_value;  // url_decode of raw_value, position 0, no NUL
    QueryParam* next;        // the pair that follows in the text
};

// The pairs of a text of name=value pairs joined by '&', in the order of the text (first pair
// first). A text ending in '&' has no empty pair after it; "&&" encloses an empty pair. Returns
// null for an empty text or when memory runs out (nothing is left behind then). The text is not
// changed. The caller frees the list with query_params_free.
QueryParam* query_params_parse(const MemFile* text);
// The pairs of the C string `text`, read in place as query_params_parse reads a stream; null for
// a null or empty text or when memory runs out. The text is not changed.
QueryParam* query_params_parse_text(const char* text);
// Frees every pair of the list; null is ignored.
void query_params_free(QueryParam* list);
// The first pair of the list whose decoded name is exactly `name` (bytes and length, with case),
// or null.
QueryParam* query_params_find(QueryParam* list, const char* name);
// The first pair of the list whose raw name equals `name` without case, or null.
QueryParam* query_params_find_raw(QueryParam* list, const char* name);
// A new heap copy of a pair's decoded value up to its first NUL (the caller frees it); null when
// memory runs out.
char* query_param_text(const QueryParam* pair);
// The decoded value of the first pair whose decoded name is exactly `name` (as query_params_find),
// up to its first NUL; "" when there is no such pair or memory runs out.
std::string query_param_value(const QueryParam* list, const char* name);
