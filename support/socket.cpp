/*
 * Runs a server's sockets: it starts the network library, describes the local host, binds
 * listeners, accepts clients and moves bytes in both directions. Work on a connection goes through
 * the SocketApi table it carries, and an accepted client inherits its listener's table, so the
 * same code serves plain sockets and other layers. A listener is prepared with listener_init,
 * given its address, opened, and then polled through listener_accept. Received bytes land in the
 * connection's own buffer, where mark and count separate what was handed over from what was given
 * back for the next read. The console functions share one error stream and one host description,
 * which last until sockets_cleanup.
 */
#include "support/socket.h"

#include "platform/clock.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The plain table: the platform's socket functions, fixed at build time.
constexpr SocketApi g_plain_api = {
    1,
    net_socket,
    net_ioctlsocket,
    net_select,
    net_send,
    net_recv,
    net_bind,
    net_listen,
    net_accept,
    net_connect,
    net_shutdown,
    net_closesocket,
    net_sendfile,
    net_poll_wait,
    net_hold_partial,
};
// Made by the first sockets_startup_console and kept across later ones; sockets_cleanup frees it.
MemFile* g_console_errors = nullptr;
// Replaced at each console startup, so a pointer obtained from sockets_console_host does not
// outlive the next one. Null when the lookup failed.
HostInfo* g_console_host = nullptr;

// The longest wait without progress in socket_send_all, not a limit on the whole transfer.
constexpr uint32_t SEND_WAIT_MS = 30000;

// Stores the four decimal parts of a dotted address text, each read from its start up to the next
// '.'.
void parse_dotted(const char* text, int32_t parts[4])
{
    for (int i = 0; i < 4; ++i) {
        parts[i] = int32_t(std::strtol(text, nullptr, 10));
        const char* dot = std::strchr(text, '.');
        text = dot ? dot + 1 : text + std::strlen(text);
    }
}

// Fills the host entry part of a HostInfo. 1, or 0 when memory runs out.
int copy_host_entry(HostInfo* info, const hostent* entry)
{
    // On any failure here the half-filled info stays with the caller, which must release it with
    // host_info_free.
    info->official_name = mem_copy_text(entry->h_name ? entry->h_name : "");
    if (!info->official_name)
        return 0;
    int32_t aliases = 0;
    while (entry->h_aliases && entry->h_aliases[aliases])
        ++aliases;
    if (aliases > 0) {
        info->aliases = static_cast<char**>(std::calloc(size_t(aliases), sizeof(char*)));
        if (!info->aliases)
            return 0;
        // The count is set before the texts are copied. The array is zeroed, so if a copy fails
        // host_info_free can walk the full count and meets only valid or null pointers.
        info->alias_count = aliases;
        for (int32_t i = 0; i < aliases; ++i)
            if (!(info->aliases[i] = mem_copy_text(entry->h_aliases[i])))
                return 0;
    }
    info->address_type = entry->h_addrtype;
    info->address_length = entry->h_length;
    int32_t addresses = 0;
    while (entry->h_addr_list && entry->h_addr_list[addresses])
        ++addresses;
    if (addresses > 0) {
        // Two parallel arrays: addresses[i] holds the raw bytes and dotted[i] the same address as
        // four numbers.
        info->addresses = static_cast<uint8_t**>(std::calloc(size_t(addresses), sizeof(uint8_t*)));
        info->dotted = static_cast<int32_t(*)[4]>(std::calloc(size_t(addresses), sizeof(int32_t[4])));
        if (!info->addresses || !info->dotted)
            return 0;
        info->address_count = addresses;
        for (int32_t i = 0; i < addresses; ++i) {
            if (!(info->addresses[i] = static_cast<uint8_t*>(std::malloc(4))))
                return 0;
            std::memcpy(info->addresses[i], entry->h_addr_list[i], 4);
            in_addr address{};
            std::memcpy(&address.s_addr, info->addresses[i], 4);
            parse_dotted(net_inet_ntoa(address), info->dotted[i]);
        }
    }
    return 1;
}

// Waits up to wait_ms for the socket to take more bytes. 1 when writable.
int wait_writable(SocketHandle s, const SocketApi* api, uint32_t wait_ms)
{
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(s, &set);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval limit{long(wait_ms / 1000), long(wait_ms % 1000) * 1000};
    // A timeout (0) and a failed select (negative) both count as not writable.
    if (api->select(0, nullptr, &set, nullptr, &limit) <= 0)
        return 0;
    return net_set_contains(s, &set);
}

// Makes room for at least `needed` bytes in the read buffer, keeping its content. 1, or 0 when
// memory runs out (the buffer is unchanged then).
int reserve_buffer(Connection* c, uint32_t needed)
{
    if (c->buffer && c->capacity >= needed)
        return 1;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid
    // and still owned by the connection. A request for 0 bytes asks for 1, so that a null result
    // can only mean that memory ran out.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->buffer, needed ? needed : 1));
    if (!grown)
        return 0;
    c->buffer = grown;
    c->capacity = needed;
    return 1;
}

// The step in which a read buffer filled from the receive block grows.
constexpr uint32_t BUFFER_STEP = 256;

// Puts n received bytes at the start of the read buffer. A buffer too small grows to the next
// step; one larger than a receive block (grown for given-back or oversized data) shrinks back
// to the step, so what a connection keeps between requests stays small. 1, or 0 when memory
// runs out (the connection then ends, as after a failed receive).
int keep_received(Connection* c, const uint8_t* bytes, uint32_t n)
{
    if (n == 0)
        return 1; // the peer closed: nothing to keep
    // Rounds up to a whole step: 300 bytes give 512, while exactly 256 stay 256.
    uint32_t wanted = (n + BUFFER_STEP - 1) / BUFFER_STEP * BUFFER_STEP;
    // Besides a missing or too small buffer, this catches one left large by connection_give_back
    // or by the oversized receive in connection_fill_buffer. In other cases the buffer is reused
    // as it is.
    if (!c->buffer || c->capacity < n || c->capacity > CONNECTION_READ_SIZE) {
        uint8_t* sized = static_cast<uint8_t*>(std::realloc(c->buffer, wanted));
        if (!sized)
            return 0;
        c->buffer = sized;
        c->capacity = wanted;
    }
    std::memcpy(c->buffer, bytes, n);
    return 1;
}

// Lets listener_accept leave at any point: connection_free copes with a client that is only partly
// built.
struct ConnectionDeleter {
    void operator()(Connection* c) const { connection_free(c); }
};

} // namespace

// The table has static storage, so callers must not free it. connection_new gives it to each new
// connection.
const SocketApi* sockets_plain_api()
{
    return &g_plain_api;
}

int sockets_startup(MemFile* err)
{
    uint16_t granted = 0;
    if (net_startup(0x0101, &granted) != 0) {
        mem_printf(err, "Cannot find Winsock (v%d.%d or later)!\n", 1, 1);
        return 0;
    }
    // The library may start yet grant another version than the one asked for. The low byte is the
    // major number and the high byte the minor one. Since startup succeeded, this path must
    // balance it with net_cleanup, unlike the failure above.
    if ((granted & 0xFF) != 1 || (granted >> 8) != 1) {
        mem_printf(err, "Winsock (v%d.%d or later) not available!\n", 1, 1);
        net_cleanup();
        return 0;
    }
    return 1;
}

void sockets_cleanup()
{
    net_cleanup();
    host_info_free(g_console_host);
    // Both globals are reset to null after freeing, so a second cleanup frees nothing twice and a
    // later console startup begins afresh.
    g_console_host = nullptr;
    if (g_console_errors) {
        mem_free(g_console_errors);
        g_console_errors = nullptr;
    }
}

int sockets_startup_console()
{
    // The stream is kept when startup fails, so the caller can still read the reason through
    // sockets_console_errors.
    if (!g_console_errors)
        g_console_errors = mem_open(nullptr, "r+b", 0);
    if (!sockets_startup(g_console_errors))
        return 0;
    host_info_free(g_console_host);
    g_console_host = host_info_local(g_console_errors);
    return g_console_host ? 1 : 0;
}

MemFile* sockets_console_errors()
{
    return g_console_errors;
}

const HostInfo* sockets_console_host()
{
    return g_console_host;
}

HostInfo* host_info_local(MemFile* err)
{
    // The zeroed record is valid for host_info_free from the start, so each early return below
    // releases whatever was filled in so far. Only release() hands it to the caller.
    std::unique_ptr<HostInfo, void (*)(HostInfo*)> info(
        static_cast<HostInfo*>(std::calloc(1, sizeof(HostInfo))), host_info_free);
    if (!info)
        return nullptr;
    uint32_t size = 255;
    char* name = static_cast<char*>(std::malloc(size));
    if (!name)
        return nullptr;
    info->host_name = name;
    // NET_EFAULT means the name did not fit, so the buffer grows by 50 bytes and the call is
    // repeated: 255, 305, 355 and so on. Any other error, or a failure at 65535 bytes or more,
    // ends the attempt.
    while (net_gethostname(info->host_name, int(size)) != 0) {
        if (net_last_error() != NET_EFAULT || size >= 65535) {
            mem_printf(err, "Error obtaining the local host name.\n");
            return nullptr;
        }
        size += 50;
        char* grown = static_cast<char*>(std::realloc(info->host_name, size));
        if (!grown)
            return nullptr;
        info->host_name = grown;
    }
    const hostent* entry = net_gethostbyname(info->host_name);
    if (entry) {
        if (!copy_host_entry(info.get(), entry))
            return nullptr;
        return info.release();
    }
    // Containers often have no entry for their own name; the server must still start, so the
    // host is described by its name and the loopback address.
    static char loopback[4] = {127, 0, 0, 1};
    // The lists end with null because copy_host_entry counts entries up to the first null pointer.
    static char* addresses[2] = {loopback, nullptr};
    static char* no_aliases[1] = {nullptr};
    hostent fallback{};
    // Only borrowed: copy_host_entry makes its own copy for official_name, so host_name and
    // official_name are freed separately.
    fallback.h_name = info->host_name;
    fallback.h_aliases = no_aliases;
    fallback.h_addrtype = AF_INET;
    fallback.h_length = 4;
    fallback.h_addr_list = addresses;
    if (!copy_host_entry(info.get(), &fallback))
        return nullptr;
    return info.release();
}

void host_info_free(HostInfo* info)
{
    if (!info)
        return;
    std::free(info->host_name);
    std::free(info->official_name);
    // Elements go before their array. The array is tested first because a failed allocation leaves
    // it null.
    if (info->aliases)
        for (int32_t i = 0; i < info->alias_count; ++i)
            std::free(info->aliases[i]);
    std::free(info->aliases);
    if (info->addresses)
        for (int32_t i = 0; i < info->address_count; ++i)
            std::free(info->addresses[i]);
    std::free(info->addresses);
    std::free(info->dotted);
    std::free(info);
}

int socket_set_nonblocking(const SocketApi* api, SocketHandle s, uint8_t on)
{
    if (!api || !api->ioctlsocket)
        return 0;
    // Only the value 1 turns non-blocking mode on; any other value, 2 included, selects blocking
    // mode.
    unsigned long argument = on == 1 ? 1 : 0;
    return api->ioctlsocket(s, NET_FIONBIO, &argument) == 0 ? 1 : 0;
}

SocketRecord* socket_create_bound(const SocketApi* api, MemFile* err, int32_t family, int32_t type,
                                  int32_t protocol, uint8_t nonblocking, uint32_t address,
                                  uint32_t port)
{
    auto* record = static_cast<SocketRecord*>(std::calloc(1, sizeof(SocketRecord)));
    if (!record)
        return nullptr;
    record->family = family;
    record->type = type;
    record->protocol = protocol;
    record->nonblocking = nonblocking;
    // Stays invalid until every step has succeeded; the real handle is stored just before the
    // return.
    record->handle = NET_INVALID_SOCKET;
    if (family == AF_INET) {
        record->address.sin_family = AF_INET;
        // The port is converted to network byte order here, but the address below is stored as
        // given, so callers must pass it in network order already.
        record->address.sin_port = net_htons(uint16_t(port));
        record->address.sin_addr.s_addr = address;
    }
    SocketHandle s = api->socket(family, type, protocol);
    if (s == NET_INVALID_SOCKET) {
        mem_printf(err, "Error creating socket.\n");
        std::free(record);
        return nullptr;
    }
    // The chain stops at the first failing step, which writes its one message. The family is
    // checked only after the socket exists, so an unsupported family also leaves through the
    // shared failure exit, which closes the socket.
    bool ok = false;
    if (!socket_set_nonblocking(api, s, 0))
        mem_printf(err, "Error switching socket to blocking mode.\n");
    else if (family != AF_INET)
        mem_printf(err, "Only the AF_INET option is supported.\n");
    else if (api->bind(s, reinterpret_cast<const sockaddr*>(&record->address),
                       int(sizeof record->address)) != 0)
        mem_printf(err, "Error binding the requested port %u to a socket.\n", port);
    else if (nonblocking == 1 && !socket_set_nonblocking(api, s, 1))
        mem_printf(err, "Error switching socket to non-blocking mode.\n");
    else
        ok = true;
    if (!ok) {
        api->closesocket(s);
        std::free(record);
        return nullptr;
    }
    record->handle = s;
    return record;
}

int64_t socket_send_some(const void* data, size_t length, SocketHandle s, const SocketApi* api)
{
    if (!api || (!data && length))
        return -1;
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        size_t left = length - sent;
        // send takes an int length, so large data goes in chunks of at most 1 GiB; 3 GiB need at
        // least three calls.
        int chunk = left > size_t(1) << 30 ? 1 << 30 : int(left);
        int n = api->send(s, bytes + sent, chunk, 0);
        if (n < 0) {
            // A full socket is not an error: the count so far is returned, possibly 0, and the
            // caller continues from there. Any other error gives -1, even when earlier chunks were
            // sent.
            if (net_last_error() == NET_EWOULDBLOCK)
                break;
            return -1;
        }
        if (n == 0)
            break;
        sent += size_t(n);
    }
    return int64_t(sent);
}

int socket_sends_files(const SocketApi* api)
{
    // sendfile is an optional table entry, so callers ask here before choosing
    // socket_send_file_some, which gives -1 without it.
    return api && api->sendfile ? 1 : 0;
}

int socket_hold_partial(SocketHandle s, int on, const SocketApi* api)
{
    // This entry is optional too; a table without it gives 0, just as a failed call does.
    if (!api || !api->hold_partial)
        return 0;
    return api->hold_partial(s, on) == 0 ? 1 : 0;
}

int64_t socket_send_file_some(FilesHandle file, uint64_t offset, uint32_t length, SocketHandle s,
                              const SocketApi* api)
{
    if (!api || !api->sendfile || file == FILES_NO_HANDLE)
        return -1;
    uint32_t sent = 0;
    while (sent < length) {
        int64_t n = api->sendfile(s, file, offset + sent, length - sent);
        if (n < 0) {
            if (net_last_error() == NET_EWOULDBLOCK)
                break;
            return -1;
        }
        // The file ends here: it has become shorter than the bytes asked for.
        if (n == 0)
            return sent > 0 ? int64_t(sent) : -1;
        sent += uint32_t(n);
    }
    return int64_t(sent);
}

size_t socket_send_all_within(const void* data, size_t size, size_t count, SocketHandle s,
                              const SocketApi* api, uint32_t wait_ms)
{
    if (!api || (!data && size && count))
        return 0;
    // Refuses a size * count that would wrap around, since a wrapped total would report success
    // after sending too little.
    if (size && count > SIZE_MAX / size)
        return 0;
    const char* bytes = static_cast<const char*>(data);
    size_t total = size * count;
    size_t sent = 0;
    uint64_t deadline = clock_ms() + wait_ms;
    while (sent < total) {
        int64_t n = socket_send_some(bytes + sent, total - sent, s, api);
        // The result is all or nothing, as count or 0. A 0 does not mean that nothing was sent:
        // part of the data may already have gone out.
        if (n < 0)
            return 0;
        if (n > 0) {
            sent += size_t(n);
            // Progress restarts the clock, so a slow peer that keeps taking bytes is not cut off.
            deadline = clock_ms() + wait_ms;
            continue;
        }
        // The socket takes nothing now: wait for room, but not past the deadline.
        uint64_t now = clock_ms();
        if (now >= deadline)
            return 0;
        uint64_t left = deadline - now;
        // Waits at most one second at a time. The result is not needed: the next send shows
        // whether there is room, and the deadline check ends the loop.
        wait_writable(s, api, uint32_t(left > 1000 ? 1000 : left));
    }
    return count;
}

size_t socket_send_all(const void* data, size_t size, size_t count, SocketHandle s,
                       const SocketApi* api)
{
    return socket_send_all_within(data, size, count, s, api, SEND_WAIT_MS);
}

Connection* connection_new()
{
    auto* c = static_cast<Connection*>(std::calloc(1, sizeof(Connection)));
    if (!c)
        return nullptr;
    // The default table; listener_accept overwrites it with the listener's.
    c->api = &g_plain_api;
    return c;
}

void connection_free(Connection* c)
{
    if (!c)
        return;
    // Closing comes first because it needs the handle in the socket record and then frees that
    // record. The free below therefore only matters for a record whose socket was never marked
    // open.
    if (c->open)
        connection_close_socket(c);
    std::free(c->socket);
    std::free(c->buffer);
    if (c->ext && c->ext_free)
        c->ext_free(c->ext);
    std::free(c);
}

int connection_close_socket(Connection* c)
{
    if (!c || !c->open || !c->socket)
        return 0;
    // Clearing open and socket makes a second call return 0 instead of closing the handle again.
    c->open = 0;
    c->api->closesocket(c->socket->handle);
    std::free(c->socket);
    c->socket = nullptr;
    return 1;
}

int connection_attach_ext(Connection* c, int32_t kind, size_t size, ExtensionFree free_fn)
{
    if (!c)
        return 0;
    // A connection keeps the kind it first got; asking for another kind fails and changes nothing.
    if (c->ext_kind != CONNECTION_EXT_NONE && c->ext_kind != kind)
        return 0;
    if (!c->ext) {
        c->ext = std::calloc(1, size ? size : 1);
        if (!c->ext)
            return 0;
        c->ext_free = free_fn;
        c->ext_size = size;
    } else {
        // A reused record keeps its free function; it only grows when asked for more.
        if (size > c->ext_size) {
            void* grown = std::realloc(c->ext, size);
            if (!grown)
                return 0;
            c->ext = grown;
            c->ext_size = size;
        }
        // Clears the requested size only; ext_size keeps the largest size allocated so far.
        std::memset(c->ext, 0, size);
    }
    c->ext_kind = kind;
    // Attaching resets the port, so listener_init must come before listener_set_address.
    c->port = 0;
    return 1;
}

void* connection_get_ext(const Connection* c, int32_t kind)
{
    // The kind check is what makes the callers' casts valid: a client's record is never returned
    // as a ListenerExt.
    if (!c || c->ext_kind != kind)
        return nullptr;
    return c->ext;
}

uint32_t connection_fill_buffer(Connection* c)
{
    if (!c)
        return 0;
    // Given-back bytes are delivered before anything is received. With mark 4 and count 10, the 6
    // unread bytes move to the front and both fields become 6, which marks them as handed over.
    if (c->count > c->mark && c->buffer) {
        uint32_t n = c->count - c->mark;
        std::memmove(c->buffer, c->buffer + c->mark, n);
        c->count = c->mark = n;
        return n;
    }
    if (!c->socket || !c->api)
        return 0;
    // One receive of CONNECTION_READ_SIZE bytes into this thread's block, of which the
    // connection keeps only what arrived: a kept connection waiting for its next request then
    // holds a buffer the size of its last request rather than a whole block (the buffer grows
    // in steps and only when more arrives than it holds, so a steady connection does not
    // allocate per receive). The block is used only within this call.
    thread_local uint8_t block[CONNECTION_READ_SIZE];
    int n = c->api->recv(c->socket->handle, reinterpret_cast<char*>(block),
                         int(CONNECTION_READ_SIZE), 0);
    if (n >= 0) {
        if (!keep_received(c, block, uint32_t(n)))
            return 0;
        c->mark = c->count = uint32_t(n);
        return uint32_t(n);
    }
    // A table whose pending data does not fit (the SSL layer) asks for a larger buffer: the
    // receive is made again into the connection's own buffer, a block larger each time.
    uint32_t size = CONNECTION_READ_SIZE;
    while (n < 0 && net_last_error() == NET_EMSGSIZE) {
        // Clears the old error, so that a receive failing without setting a new one cannot keep
        // this loop running.
        net_set_last_error(0);
        // The first retry offers two blocks, the next three. The buffer stays that large until
        // keep_received shrinks it on a later receive.
        if (size >= (1u << 30) || !reserve_buffer(c, size + CONNECTION_READ_SIZE))
            return 0;
        size += CONNECTION_READ_SIZE;
        n = c->api->recv(c->socket->handle, reinterpret_cast<char*>(c->buffer), int(size), 0);
    }
    if (n < 0)
        return 0;
    c->mark = c->count = uint32_t(n);
    return uint32_t(n);
}

int connection_give_back(Connection* c, const void* bytes, uint32_t length)
{
    if (!c || (!bytes && length))
        return 0;
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    // The bytes may be a slice of this very buffer, such as the unread tail of a request. They are
    // then moved in place with memmove, as the ranges can overlap, and without a realloc that
    // could free the source.
    bool inside = c->buffer && from >= c->buffer && from < c->buffer + c->capacity;
    if (inside) {
        // The slice must end within the buffer: with capacity 512 and a start at offset 500, at
        // most 12 bytes are accepted.
        if (length > c->capacity - uint32_t(from - c->buffer))
            return 0;
        std::memmove(c->buffer, from, length);
    } else {
        if (!reserve_buffer(c, length))
            return 0;
        if (length)
            std::memcpy(c->buffer, from, length);
    }
    // Replaces whatever was buffered and marks all of it unread, so the next
    // connection_fill_buffer returns these bytes.
    c->count = length;
    c->mark = 0;
    return 1;
}

int connection_release_buffer(Connection* c)
{
    // Refused while unread bytes wait, since they would be lost. After a release, keep_received
    // allocates anew on the next receive that brings data.
    if (!c || connection_has_buffered(c))
        return 0;
    std::free(c->buffer);
    c->buffer = nullptr;
    c->capacity = 0;
    c->mark = c->count = 0;
    return 1;
}

int connection_has_buffered(const Connection* c)
{
    // A receive sets mark equal to count, so freshly received bytes do not count here; only
    // given-back ones do.
    return c && c->buffer && c->count > c->mark ? 1 : 0;
}

uint32_t connection_address(const Connection* c)
{
    // In network byte order: the peer's address for an accepted client, the bound one for a
    // listener.
    return c && c->socket ? c->socket->address.sin_addr.s_addr : 0;
}

int connection_wait_readable(Connection* c, long seconds, long microseconds)
{
    if (!c)
        return 0;
    // Bytes given back are waiting already; a select would not see them.
    if (connection_has_buffered(c))
        return 1;
    if (!c->socket || !c->api)
        return 0;
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(c->socket->handle, &set);
    // Keep the microseconds below one second, as every table's select expects.
    if (microseconds >= 1000000) {
        // Carries whole seconds over: 2500000 microseconds add 2 seconds and leave 500000.
        seconds += microseconds / 1000000;
        microseconds %= 1000000;
    }
    timeval limit{seconds, microseconds};
    c->api->select(0, &set, nullptr, nullptr, &limit);
    return net_set_contains(c->socket->handle, &set);
}

int listener_init(Connection* c)
{
    return connection_attach_ext(c, CONNECTION_EXT_LISTENER, sizeof(ListenerExt),
                                 listener_ext_free);
}

int listener_reset(Connection* c)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(c, CONNECTION_EXT_LISTENER));
    if (!ext)
        return 0;
    std::memset(ext, 0, sizeof *ext);
    return 1;
}

int listener_set_address(Connection* c, uint32_t address, uint32_t port)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(c, CONNECTION_EXT_LISTENER));
    if (!ext)
        return 0;
    // Only stored here; listener_open reads both values, so a change has no effect on a socket
    // already open.
    ext->address = address;
    c->port = port;
    return 1;
}

int listener_open(MemFile* err, Connection* c)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(c, CONNECTION_EXT_LISTENER));
    if (!ext)
        return 0;
    // The new queue and the new socket are both obtained before anything old is touched, so a
    // failure leaves the listener as it was.
    Queue* finished = queue_new();
    if (!finished)
        return 0;
    // The listener is non-blocking, so an accept cannot hang when a client disappears between the
    // readiness check and the accept.
    SocketRecord* record =
        socket_create_bound(c->api, err, AF_INET, SOCK_STREAM, 0, 1, ext->address, c->port);
    if (!record) {
        queue_free(finished);
        return 0;
    }
    // A listener opened again (after listener_close) keeps no stale record.
    if (c->open)
        connection_close_socket(c);
    std::free(c->socket);
    c->socket = record;
    c->open = 1;
    queue_free(ext->finished);
    ext->finished = finished;
    return 1;
}

int listener_open_console(Connection* c)
{
    return listener_open(g_console_errors, c);
}

Connection* listener_accept(MemFile* err, Connection* listener, long wait_microseconds)
{
    if (!listener || !listener->socket || !listener->api)
        return nullptr;
    const SocketApi* api = listener->api;
    // listener_open only binds; listening is requested here on each call, and the system limits
    // the backlog to what it supports.
    if (api->listen(listener->socket->handle, 0x7FFFFFFF) != 0) {
        mem_printf(err, "An error occurred while listening for a connection.\n");
        return nullptr;
    }
    // No client within the wait gives null without a message, unlike the failures of listen and
    // accept.
    if (!connection_wait_readable(listener, 0, wait_microseconds))
        return nullptr;
    std::unique_ptr<Connection, ConnectionDeleter> client(connection_new());
    if (!client ||
        !connection_attach_ext(client.get(), CONNECTION_EXT_CLIENT, sizeof(ClientExt),
                               client_ext_free))
        return nullptr;
    client->api = api;
    client->socket = static_cast<SocketRecord*>(std::calloc(1, sizeof(SocketRecord)));
    if (!client->socket)
        return nullptr;
    int length = int(sizeof client->socket->address);
    SocketHandle s = api->accept(listener->socket->handle,
                                 reinterpret_cast<sockaddr*>(&client->socket->address), &length);
    if (s == NET_INVALID_SOCKET) {
        mem_printf(err, "Error accepting client connection to the local server on port %u.\n",
                   listener->port);
        return nullptr;
    }
    client->socket->handle = s;
    // Set only once the handle is valid. Until then the deleter frees the socket record without
    // trying to close anything.
    client->open = 1;
    return client.release();
}

Connection* listener_take_finished(Connection* listener)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(listener, CONNECTION_EXT_LISTENER));
    if (!ext)
        return nullptr;
    // The popped connection now belongs to the caller, who must free it.
    return static_cast<Connection*>(queue_pop(ext->finished));
}

int listener_close(Connection* listener)
{
    auto* ext = static_cast<ListenerExt*>(connection_get_ext(listener, CONNECTION_EXT_LISTENER));
    if (!ext)
        return 0;
    queue_free(ext->finished);
    // The extension itself stays attached with its address, and the port stays in the connection,
    // so listener_open can be called again without setting them anew.
    ext->finished = nullptr;
    connection_close_socket(listener);
    return 1;
}

void listener_ext_free(void* record)
{
    auto* ext = static_cast<ListenerExt*>(record);
    if (!ext)
        return;
    // Connections still waiting to be collected belong to nobody else any more.
    if (ext->finished) {
        // The loop ends when queue_pop returns null for an empty queue. connection_free calls this
        // function for a listener after closing its socket.
        while (auto* c = static_cast<Connection*>(queue_pop(ext->finished)))
            connection_free(c);
        queue_free(ext->finished);
    }
    std::free(ext);
}

void client_ext_free(void* record)
{
    // Reached from connection_free through the pointer that listener_accept attached.
    std::free(record);
}
