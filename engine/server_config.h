#pragma once
// The server core's configuration model: the records a loaded configuration tree is turned into.
//
// One ServerRecord per binding lives as long as the binding's server thread. At every load the
// controller builds a new generation for each binding (HttpServerConfig for HTTP and HTTPS,
// ModuleServerConfig for MODULE) and sends it in a ServerMessage. A generation is a complete
// deep copy: it shares no memory with the tree, the controller or other generations, and nothing
// changes it after it was sent, so its receiver shares it read-only with its pollers.
//
// Reading functions never stop on a configuration problem: they append the problem's message to
// the `out` stream they are given (the controller prints it) and the defaults apply.
#include <atomic>
#include <cstdint>

struct Connection;
struct Thread;
struct Queue;
struct StringMap;
struct ConfigSection;
struct MemFile;
struct EngineContext;
struct LogSource;

// ---------------------------------------------------------------------------------------------
// Bindings and messages

enum ServerProtocol : int8_t {
    SERVER_PROTOCOL_CONTROLLER = -1, // the controller's own record (status rows only)
    SERVER_PROTOCOL_HTTP = 0,
    SERVER_PROTOCOL_HTTPS = 1,
    SERVER_PROTOCOL_MODULE = 2,
};

// Review state of a ServerRecord, kept by the controller.
enum ServerReview : int8_t {
    SERVER_REVIEW_CREATING = 0,   // being created
    SERVER_REVIEW_UNCONFIRMED = 1, // awaiting confirmation by the configuration being applied
    SERVER_REVIEW_CONFIGURED = 2,
    SERVER_REVIEW_STOPPING = 3,
};

// One binding (server). Made by the controller for a Bind with a new Name (and once for the
// controller itself, named "Config_Controller"), freed after the binding's thread has ended.
struct ServerRecord {
    Connection* listener;         // listening socket; SSL socket functions for HTTPS; none for the controller
    std::atomic<Thread*> thread;  // the server thread; stored by the controller, polled by the thread at its start
    Queue* messages;              // ServerMessage records, controller -> server thread
    int8_t review;                // ServerReview; controller only
    char* name;                   // the Bind's Name; compared without case across loads
    char* ip;                     // the Bind's IP as written ("127.0.0.1" for the controller)
    uint32_t port;                // 0 for the controller
    int8_t protocol;              // ServerProtocol
    // HTTPS only, as written ("" when absent); null for other protocols.
    char* ssl_ca_path;
    char* ssl_ca_file;
    char* ssl_certificate_file;
    char* ssl_key_file;
    int64_t start_time;           // time() when the record was made
    std::atomic<uint64_t> bytes_sent; // written by the binding's server thread only
    // Set by the binding's server thread when it begins to stop; read by its pollers' handlers,
    // which then take no further request on a connection.
    std::atomic<uint8_t> stopping;
    EngineContext* context;
};

enum ServerMessageKind : uint32_t {
    SERVER_MESSAGE_CONFIG = 0,   // payload: HttpServerConfig or ModuleServerConfig, now the receiver's
    SERVER_MESSAGE_STOP = 1,     // no payload
    SERVER_MESSAGE_STOP_NOW = 2, // no payload
};

// One message on a ServerRecord's queue. The receiver frees the record with free() and owns the
// payload of kind 0.
struct ServerMessage {
    uint32_t kind;  // ServerMessageKind
    void* payload;  // the generation for kind 0; null otherwise
};

// A new message (malloc'ed), or null when memory runs out.
ServerMessage* server_message_new(uint32_t kind, void* payload);

// ---------------------------------------------------------------------------------------------
// Generations

// ConstrainRule bits of a virtual host.
enum : uint8_t {
    CONSTRAIN_REFERER = 1,    // paths below the top folder need a Referer naming the virtual host
    CONSTRAIN_NO_LISTING = 2, // folders without an index file are not listed
    CONSTRAIN_NO_LINKS = 4,   // no link-extension cut and no link files
};

// Handler kinds of a MimeType.
enum : uint8_t {
    MIME_HANDLER_SERVER = 0,  // the file itself is sent
    MIME_HANDLER_MODULE = 1,  // the request is handed to the remote module `handler_name`
    MIME_HANDLER_UNKNOWN = 2, // the value named no known kind: never sent as static content and
                              // never handed to a module (answered 503); handler_name is ""
};

// One MimeTypes entry.
struct MimeType {
    char* content_type;
    uint8_t handler_kind; // MIME_HANDLER_*
    char* handler_name;   // for a Module entry the module name, compared with case
};

// One VirtualHost section; the value of a generation's virtual host map.
struct VirtualHost {
    char* document_root;  // never empty: a section without one makes no virtual host
    char* symlink_ext;    // extension of link files, without the dot; may be empty
    uint8_t constrain_rule; // CONSTRAIN_* bits, 0 to 15
    StringMap* mime_types;  // extension (without case) -> MimeType
    StringMap* error_pages; // status code text, "header" or "footer" -> file path
    StringMap* auto_search; // any key (natural order) -> index file name, tried in key order
    StringMap* aliases;     // alias (without case) -> folder; never an empty folder
};

// One generation of an HTTP or HTTPS binding.
struct HttpServerConfig {
    uint32_t max_threads;        // most pollers the server may run
    uint32_t max_connections;
    uint32_t keep_alive;         // seconds
    uint32_t http_timeout;       // seconds
    uint32_t http_request_limit; // kept, not acted on
    uint32_t status_update;      // seconds between the binding's status rows
    char* log_escape;            // characters doubled by sql_escape
    char* server_name;           // Server header line and listing footer
    char* default_virtual_host;  // key used when the Host header names no virtual host; may be ""
    ServerRecord* server;        // the binding (not owned)
    StringMap* data_transfer;    // connection count (natural order) -> block size text
    StringMap* virtual_hosts;    // key (without case; never empty) -> VirtualHost
};

// One generation of a MODULE binding.
struct ModuleServerConfig {
    uint32_t max_threads;
    uint32_t module_request_timeout; // seconds
    uint32_t status_update;          // seconds
    ServerRecord* server;            // the binding (not owned)
    StringMap* modules;              // ModuleName (without case) -> login map (user -> password)
};

// Value functions of the configuration maps; all accept null.
// A heap copy of a NUL-terminated string (null for null or no memory).
void* string_copy(void* string);
void string_free(void* string);
// A new MimeType with copies of both strings and the same kind; null for null or no memory.
void* mime_type_copy(void* mime_type);
void mime_type_free(void* mime_type);
// Frees both strings, the four maps and the record.
void vhost_free(void* vhost);
void login_map_free(void* login_map);

// Generation release, by the server thread when no connection uses the generation any more.
// The ServerRecord is not touched. Null is ignored.
void http_config_free(HttpServerConfig* config);
void module_config_free(ModuleServerConfig* config);

// The virtual host stored under `name` (without case), or null; an empty or null name finds
// nothing. When found and `key` is not null, *key is the stored key (owned by the generation).
VirtualHost* http_config_find_vhost(const HttpServerConfig* config, const char* name,
                                    const char** key);

// The block limit of a connection accepted while `active` connections (itself included) are
// active: the value of the last DataTransfer entry whose key is below `active`, or the first
// entry's value when none is; keys and values read as decimal numbers. An empty table, and any
// value below 8192 (0 or not a number), give 8192.
uint32_t http_config_block_limit(const HttpServerConfig* config, uint32_t active);

// ---------------------------------------------------------------------------------------------
// Reading a loaded tree

// The global part of a loaded tree: the BaseServer settings with the global DataTransfer list,
// and the Globals settings with the maps every virtual host starts from. Valid while the tree
// it was read from lives (it points at the tree's Bindings section).
struct GlobalConfig {
    ConfigSection* tree;        // the tree's first top-level section
    ConfigSection* base_server; // null when missing
    ConfigSection* bindings;    // null when missing
    // BaseServer
    uint32_t max_threads;
    uint32_t max_connections;
    uint32_t keep_alive;
    uint32_t http_timeout;
    uint32_t http_request_limit;
    uint32_t module_request_timeout;
    char* log_database;
    char* log_username;
    char* log_password;
    uint32_t log_update;        // seconds, 1 to 240
    uint32_t status_update;
    char* log_escape;
    char* postfix_name;
    char* server_name;
    StringMap* data_transfer;
    // Globals
    char* symlink_ext;
    uint8_t constrain_rule;
    StringMap* mime_types;
    StringMap* error_pages;
    StringMap* auto_search;
    StringMap* aliases;
};

// Reads the BaseServer numbers and the log settings (MaxThreads to ModuleRequestTimeout,
// LogDatabase, LogUsername, LogPassword, LogUpdate); the controller connects the log database
// before reading the rest. Returns a new record (free with global_config_free), or null when
// memory runs out. A missing BaseServer section is reported here.
GlobalConfig* global_config_read_base(ConfigSection* tree, MemFile* out);
// Reads the rest: StatusUpdate, LogEscape, PostFixName, ServerName, the global DataTransfer list,
// Bindings and Globals with its four maps. Returns 1, or 0 when memory runs out.
int global_config_read_rest(GlobalConfig* global, MemFile* out);
// Both steps in one call.
GlobalConfig* global_config_read(ConfigSection* tree, MemFile* out);
void global_config_free(GlobalConfig* global);

// The Bind sections: the children of Bindings from the first on, for as long as a child's name
// is "Bind" (without case). Null at the end.
ConfigSection* global_config_first_bind(const GlobalConfig* global);
ConfigSection* bind_next(const ConfigSection* bind);

// The Bind's Name (owned by the tree), or null with the warning written when it has none.
const char* bind_name(const ConfigSection* bind, MemFile* out);
// The Bind's protocol: "HTTPS" or "MODULE" (without case); anything else, or none, is HTTP.
int8_t bind_protocol(const ConfigSection* bind);
// 1 when the Bind names the same address as the record: IP (without case), Port, Protocol and,
// for HTTPS, the four SSL file names (with case: they are file names).
int bind_same_address(const ConfigSection* bind, const ServerRecord* server);

// A new ServerRecord for a Bind that has a Name: review state 0, Name, IP, Port, Protocol, for
// HTTPS the four SSL strings, start time now, 0 bytes, the context; no listener, thread or
// queue. Null when the Bind has no Name or memory runs out.
ServerRecord* server_record_from_bind(const ConfigSection* bind, EngineContext* context);
// The controller's own record: "Config_Controller", "127.0.0.1", port 0, protocol -1.
ServerRecord* server_record_controller(EngineContext* context);
// Frees the record's strings and the record; its listener, thread and queue are the
// controller's to release first. Null is ignored.
void server_record_free(ServerRecord* server);

// Where the record's log rows come from and go: its context's log queue and local host, and its
// binding.
LogSource server_log_source(const ServerRecord* server);
// Makes a ServerStatus row for the record (its bytes sent and the seconds since it was made) and
// queues it; a null record does nothing.
void server_log_status(ServerRecord* server, uint32_t configs, uint32_t threads,
                       uint32_t connections, uint8_t status);

// A new generation for an HTTP or HTTPS Bind, or null when memory runs out. Warnings about the
// Bind's virtual hosts go to `out`.
HttpServerConfig* http_config_build(const GlobalConfig* global, const ConfigSection* bind,
                                    ServerRecord* server, MemFile* out);
// A new generation for a MODULE Bind, or null when memory runs out.
ModuleServerConfig* module_config_build(const GlobalConfig* global, const ConfigSection* bind,
                                        ServerRecord* server);
