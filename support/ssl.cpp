#include "support/ssl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/clock.h"

namespace {

// The SSL table, fixed at build time; its functions keep the plain table's signatures.
constexpr SocketApi g_ssl_api = {
    1,
    ssl_api_socket,
    ssl_api_ioctlsocket,
    ssl_api_select,
    ssl_api_send,
    ssl_api_recv,
    ssl_api_bind,
    ssl_api_listen,
    ssl_api_accept,
    ssl_api_connect,
    ssl_api_shutdown,
    ssl_api_closesocket,
    nullptr, // file bytes are read and then sent through SSL_write
    nullptr, // handles are sessions, not descriptors: pollers wait through ssl_api_select
    nullptr, // SSL_write makes its own records; packets are not held for it
};

// The live SSL sockets. A handle is a pointer, so it is only dereferenced once it is found here.
struct Registry {
    std::mutex lock;
    std::unordered_set<SocketHandle> handles;
};

Registry& registry()
{
    static Registry r;
    return r;
}

void register_handle(SocketHandle h)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.handles.insert(h);
}

bool unregister_handle(SocketHandle h)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.handles.erase(h) == 1;
}

// The inner connection of an SSL socket, or null (with NET_ENOTSOCK set) for any other value.
Connection* inner_of(SocketHandle h)
{
    if (h != NET_INVALID_SOCKET && h != 0) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.handles.count(h))
            return reinterpret_cast<Connection*>(h);
    }
    net_set_last_error(NET_ENOTSOCK);
    return nullptr;
}

SslSession* session_of(Connection* inner)
{
    return static_cast<SslSession*>(connection_get_ext(inner, CONNECTION_EXT_SSL));
}

// The session of an accepted SSL socket, or null with NET_ENOTSOCK.
SslSession* accepted_of(SocketHandle h)
{
    Connection* inner = inner_of(h);
    SslSession* s = inner ? session_of(inner) : nullptr;
    if (s && s->role == SSL_ROLE_ACCEPTED)
        return s;
    net_set_last_error(NET_ENOTSOCK);
    return nullptr;
}

int fail(int error)
{
    net_set_last_error(error);
    return NET_SOCKET_ERROR;
}

bool retry_error(int32_t e)
{
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
           e == SSL_ERROR_WANT_X509_LOOKUP;
}

char* copy_or_null(const char* s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    auto* c = static_cast<char*>(malloc(n));
    if (c)
        memcpy(c, s, n);
    return c;
}

// Replaces a stored name; false (the old one kept) when memory runs out.
bool store_name(char*& slot, const char* name)
{
    char* copy = copy_or_null(name);
    if (name && !copy)
        return false;
    free(slot);
    slot = copy;
    return true;
}

// An encrypted key never prompts on a terminal: no password is given.
int no_password(char*, int, int, void*)
{
    return 0;
}

// Writes one failure line ("%s" is the verbose marker) and drains the thread's OpenSSL error
// queue, writing each error when verbose.
void report(MemFile* errors, uint8_t verbose, const char* format)
{
    mem_printf(errors, format, verbose ? "  Details follow:" : "");
    while (unsigned long e = ERR_get_error()) {
        if (verbose && errors) {
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            mem_printf(errors, "%s\n", text);
        }
    }
}

struct ContextSettings {
    const char* ca_path;
    const char* ca_file;
    const char* certificate_file;
    const char* key_file;
    int32_t verify_mode;
    const char* client_ca_file;
};

// Builds a server context; null when a step fails (the partial context is freed). Problems go
// to errors (null: nowhere).
SSL_CTX* build_context(MemFile* errors, uint8_t verbose, const ContextSettings& s)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        report(errors, verbose, "Unable to create an SSL context.%s\n");
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx, no_password);
    const char* failure = nullptr;
    if ((s.ca_path || s.ca_file) && SSL_CTX_load_verify_locations(ctx, s.ca_file, s.ca_path) != 1) {
        report(errors, verbose, "Error loading specific locations.%s\n");
        mem_printf(errors, "Specific location load failed, trying defaults.\n");
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            failure = "Error loading default locations.%s\n";
    }
    if (!failure && (!s.certificate_file ||
                     SSL_CTX_use_certificate_file(ctx, s.certificate_file, SSL_FILETYPE_PEM) < 1))
        failure = "Error loading certificate.%s\n";
    if (!failure &&
        (!s.key_file || SSL_CTX_use_PrivateKey_file(ctx, s.key_file, SSL_FILETYPE_PEM) < 1))
        failure = "Error loading private key.%s\n";
    if (!failure && SSL_CTX_check_private_key(ctx) != 1)
        failure = "Fatal Error:  Certificate and private key do not match!%s\n";
    if (!failure) {
        SSL_CTX_set_verify(ctx, s.verify_mode, nullptr);
        if (s.client_ca_file) {
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca_file);
            if (names)
                SSL_CTX_set_client_CA_list(ctx, names);
            else
                failure = "Error loading client certificate file.%s\n";
        }
    }
    if (failure) {
        report(errors, verbose, failure);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    ERR_clear_error();
    return ctx;
}

// A new inner connection with a zeroed session, or null.
Connection* new_inner()
{
    Connection* c = connection_new();
    if (!c)
        return nullptr;
    if (!connection_attach_ext(c, CONNECTION_EXT_SSL, sizeof(SslSession), ssl_ext_free)) {
        connection_free(c);
        return nullptr;
    }
    return c;
}

// Frees what a session holds, then the inner connection (its record and the session itself).
void free_inner(Connection* inner)
{
    SslSession* s = session_of(inner);
    if (s) {
        SSL_free(s->connection);
        SSL_CTX_free(s->context);
        free(s->ca_path);
        free(s->ca_file);
        free(s->certificate_file);
        free(s->key_file);
        free(s->client_ca_file);
        free(s->pending);
    }
    // The inner connection is never marked open, so this does not close the socket again.
    connection_free(inner);
}

// Whether the listener's inner socket has a connection waiting.
bool listener_ready(Connection* inner)
{
    NetSocketSet set;
    net_set_zero(&set);
    net_set_add(inner->socket->handle, &set);
    timeval none{0, 0};
    return inner->api->select(0, &set, nullptr, nullptr, &none) > 0 &&
           net_set_contains(inner->socket->handle, &set);
}

bool blocking(Connection* inner)
{
    return inner->socket && inner->socket->nonblocking == 0;
}

// Whether OpenSSL holds decrypted bytes of a record that no read step has taken yet.
bool holds_plaintext(const SslSession* s)
{
    return s->connection && s->last_error != SSL_SESSION_ENDED && SSL_pending(s->connection) > 0;
}

int pump_session(Connection* inner, SslSession* s);

} // namespace

int ssl_startup()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return 1;
}

void ssl_shutdown()
{
}

const SocketApi* ssl_api()
{
    return &g_ssl_api;
}

int ssl_attach(Connection* connection, int8_t)
{
    if (!connection || connection->socket)
        return 0;
    connection->api = &g_ssl_api;
    return 1;
}

int ssl_set_files(SocketHandle h, const char* ca_path, const char* ca_file,
                  const char* certificate_file, const char* key_file, int32_t verify_mode,
                  const char* client_ca_file)
{
    Connection* inner = inner_of(h);
    SslSession* s = inner ? session_of(inner) : nullptr;
    if (!s)
        return 0;
    bool stored = store_name(s->ca_path, ca_path) && store_name(s->ca_file, ca_file) &&
                  store_name(s->certificate_file, certificate_file) &&
                  store_name(s->key_file, key_file) &&
                  store_name(s->client_ca_file, client_ca_file);
    s->verify_mode = verify_mode;
    return stored ? 1 : 0;
}

int ssl_check_files(MemFile* errors, uint8_t verbose, const char* ca_path, const char* ca_file,
                    const char* certificate_file, const char* key_file, int32_t verify_mode,
                    const char* client_ca_file)
{
    ERR_clear_error();
    SSL_CTX* ctx = build_context(errors, verbose,
                                 {ca_path, ca_file, certificate_file, key_file, verify_mode,
                                  client_ca_file});
    if (!ctx)
        return 0;
    SSL_CTX_free(ctx);
    return 1;
}

SocketHandle ssl_api_socket(int family, int type, int protocol)
{
    Connection* inner = new_inner();
    if (!inner)
        return NET_INVALID_SOCKET;
    auto* record = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    if (!record) {
        free_inner(inner);
        return NET_INVALID_SOCKET;
    }
    inner->socket = record;
    record->handle = inner->api->socket(family, type, protocol);
    if (record->handle == NET_INVALID_SOCKET) {
        free_inner(inner);
        return NET_INVALID_SOCKET;
    }
    if (!socket_set_nonblocking(inner->api, record->handle, 0)) {
        int error = net_last_error();
        inner->api->closesocket(record->handle);
        free_inner(inner);
        net_set_last_error(error);
        return NET_INVALID_SOCKET;
    }
    record->family = family;
    record->type = type;
    record->protocol = protocol;
    record->nonblocking = 0;
    SocketHandle h = reinterpret_cast<SocketHandle>(inner);
    register_handle(h);
    return h;
}

int ssl_api_ioctlsocket(SocketHandle h, long command, unsigned long* argument)
{
    Connection* inner = inner_of(h);
    if (!inner || !inner->socket)
        return fail(NET_ENOTSOCK);
    if (inner->api->ioctlsocket(inner->socket->handle, command, argument) != 0)
        return NET_SOCKET_ERROR;
    if (command == NET_FIONBIO && argument)
        inner->socket->nonblocking = *argument != 0 ? 1 : 0;
    return 0;
}

int ssl_api_bind(SocketHandle h, const sockaddr* address, int length)
{
    Connection* inner = inner_of(h);
    if (!inner || !inner->socket)
        return fail(NET_ENOTSOCK);
    if (address && length == int(sizeof(sockaddr_in)))
        memcpy(&inner->socket->address, address, sizeof(sockaddr_in));
    return inner->api->bind(inner->socket->handle, address, length);
}

int ssl_api_listen(SocketHandle h, int backlog)
{
    Connection* inner = inner_of(h);
    if (!inner || !inner->socket)
        return fail(NET_ENOTSOCK);
    return inner->api->listen(inner->socket->handle, backlog);
}

SocketHandle ssl_api_accept(SocketHandle h, sockaddr* address, int* length)
{
    Connection* listener = inner_of(h);
    SslSession* ls = listener ? session_of(listener) : nullptr;
    if (!ls || ls->role == SSL_ROLE_ACCEPTED || !listener->socket) {
        net_set_last_error(NET_ENOTSOCK);
        return NET_INVALID_SOCKET;
    }
    const SocketApi* plain = listener->api;
    SocketHandle client = plain->accept(listener->socket->handle, address, length);
    if (client == NET_INVALID_SOCKET)
        return NET_INVALID_SOCKET;
    ERR_clear_error();
    auto refuse = [&]() {
        ERR_clear_error();
        plain->closesocket(client);
        net_set_last_error(NET_ENOTSOCK);
        return NET_INVALID_SOCKET;
    };
    if (ls->role == SSL_ROLE_NEW) {
        // Built once: a failed build is not tried again, and later accepts find no context.
        ls->role = SSL_ROLE_LISTENER;
        ls->context = build_context(nullptr, 0,
                                    {ls->ca_path, ls->ca_file, ls->certificate_file,
                                     ls->key_file, ls->verify_mode, ls->client_ca_file});
        if (!ls->context)
            return refuse();
    }
    if (!ls->context)
        return refuse();
    Connection* inner = new_inner();
    if (!inner)
        return refuse();
    SslSession* s = session_of(inner);
    s->role = SSL_ROLE_ACCEPTED;
    s->connection = SSL_new(ls->context);
    auto* record = static_cast<SocketRecord*>(calloc(1, sizeof(SocketRecord)));
    if (!s->connection || !record || client > SocketHandle(INT32_MAX) ||
        SSL_set_fd(s->connection, int(client)) != 1) {
        free(record);
        free_inner(inner);
        return refuse();
    }
    s->state = SSL_STATE_HANDSHAKE;
    s->last_error = 0;
    s->verify_mode = ls->verify_mode;
    record->handle = client;
    record->nonblocking = listener->socket->nonblocking;
    inner->socket = record;
    inner->api = plain;
    SocketHandle result = reinterpret_cast<SocketHandle>(inner);
    register_handle(result);
    return result;
}

int ssl_pump(SocketHandle h)
{
    SslSession* s = accepted_of(h);
    if (!s)
        return 0;
    return pump_session(reinterpret_cast<Connection*>(h), s);
}

namespace {

int pump_session(Connection*, SslSession* s)
{
    if (s->last_error == SSL_SESSION_ENDED)
        return 0;
    ERR_clear_error();
    s->last_error = 0;
    switch (s->state) {
    case SSL_STATE_IDLE:
        if (s->buffered == 0)
            s->state = SSL_STATE_READ;
        else if (s->pending)
            s->state = SSL_STATE_WRITE;
        break;
    case SSL_STATE_HANDSHAKE: {
        int r = SSL_accept(s->connection);
        if (r < 1)
            s->last_error = SSL_get_error(s->connection, r);
        else
            s->state = SSL_STATE_CHECK_PEER;
        break;
    }
    case SSL_STATE_CHECK_PEER:
        if (s->verify_mode & SSL_VERIFY_PEER) {
            X509* peer = SSL_get1_peer_certificate(s->connection);
            bool verified = peer && SSL_get_verify_result(s->connection) == X509_V_OK;
            X509_free(peer);
            if (!verified) {
                ERR_clear_error();
                return 0;
            }
        }
        s->state = SSL_STATE_IDLE;
        break;
    case SSL_STATE_READ: {
        int r = SSL_read(s->connection, s->buffer, SSL_READ_BUFFER_SIZE);
        if (r < 1) {
            s->last_error = SSL_get_error(s->connection, r);
            if (s->pending)
                s->state = SSL_STATE_WRITE;
        } else {
            s->buffered = r;
            s->state = s->pending ? SSL_STATE_WRITE : SSL_STATE_IDLE;
        }
        break;
    }
    case SSL_STATE_WRITE: {
        int r = s->pending ? SSL_write(s->connection, s->pending, s->pending_length) : 1;
        if (r < 1) {
            s->last_error = SSL_get_error(s->connection, r);
            if (s->buffered == 0)
                s->state = SSL_STATE_READ;
        } else {
            free(s->pending);
            s->pending = nullptr;
            s->pending_length = 0;
            s->state = s->buffered == 0 ? SSL_STATE_READ : SSL_STATE_IDLE;
        }
        break;
    }
    default:
        s->last_error = SSL_ERROR_SSL;
        break;
    }
    ERR_clear_error();
    if (s->last_error == 0 || retry_error(s->last_error))
        return 1;
    s->failed = s->last_error != SSL_ERROR_ZERO_RETURN ? 1 : 0;
    s->last_error = SSL_SESSION_ENDED;
    return 0;
}


// One pass over a select set. An accepted socket takes a pump step: a failed step that did not
// end the session drops it from `in` for the rest of the call; otherwise it is ready (reading:
// decrypted bytes wait; writing: nothing pending; either: the session ended) or its real socket
// is watched. A listening socket is readable when a connection waits, never writable.
void poll_set(NetSocketSet& in, bool writing, NetSocketSet& ready, NetSocketSet& wake_read,
              NetSocketSet& wake_write)
{
    for (uint32_t i = 0; i < in.count;) {
        SocketHandle h = in.handles[i];
        auto* inner = reinterpret_cast<Connection*>(h);
        SslSession* s = session_of(inner);
        if (s->role != SSL_ROLE_ACCEPTED) {
            if (!writing && listener_ready(inner))
                net_set_add(h, &ready);
            else if (!writing)
                net_set_add(inner->socket->handle, &wake_read);
            ++i;
            continue;
        }
        bool good = pump_session(inner, s);
        // Plaintext OpenSSL already holds is readable: its socket may stay quiet, so the step
        // that reads it is taken now (the first step may only have chosen to read).
        for (int step = 0; good && !writing && s->buffered == 0 && holds_plaintext(s) && step < 2;
             ++step)
            good = pump_session(inner, s);
        if (!good && s->last_error != SSL_SESSION_ENDED) {
            net_set_remove(h, &in); // the peer check failed
            continue;
        }
        bool is_ready = s->last_error == SSL_SESSION_ENDED ||
                        (writing ? s->pending == nullptr : s->buffered > 0);
        if (is_ready) {
            net_set_add(h, &ready);
        } else {
            net_set_add(inner->socket->handle, &wake_read);
            if (s->last_error == SSL_ERROR_WANT_WRITE)
                net_set_add(inner->socket->handle, &wake_write);
        }
        ++i;
    }
}
} // namespace

int ssl_api_send(SocketHandle h, const char* bytes, int length, int)
{
    SslSession* s = accepted_of(h);
    if (!s)
        return NET_SOCKET_ERROR;
    auto* inner = reinterpret_cast<Connection*>(h);
    if (s->pending) {
        bool good = pump_session(inner, s);
        while (good && s->pending && blocking(inner))
            good = pump_session(inner, s);
        if (!good)
            return fail(NET_ENOTCONN);
        if (s->pending)
            return fail(NET_EWOULDBLOCK);
    }
    if (length < 0)
        return fail(NET_EINVAL);
    if (length == 0)
        return 0;
    if (!bytes)
        return fail(NET_EFAULT);
    if (s->last_error == SSL_SESSION_ENDED)
        return fail(NET_ENOTCONN);
    s->pending = static_cast<uint8_t*>(malloc(size_t(length)));
    if (!s->pending)
        return fail(NET_ENOBUFS);
    memcpy(s->pending, bytes, size_t(length));
    s->pending_length = length;
    bool good = pump_session(inner, s);
    // An idle session first looks for bytes to read; a non-blocking socket still takes the steps
    // up to the write itself, so that bytes handed over right after a receive go out now rather
    // than at the next select.
    for (int step = 0; good && s->pending && !blocking(inner) && step < 2 &&
                       s->last_error != SSL_ERROR_WANT_WRITE;
         ++step)
        good = pump_session(inner, s);
    while (good && s->pending && blocking(inner))
        good = pump_session(inner, s);
    if (!good)
        return fail(NET_ENOTCONN);
    return length;
}

int ssl_api_recv(SocketHandle h, char* buffer, int length, int)
{
    SslSession* s = accepted_of(h);
    if (!s)
        return NET_SOCKET_ERROR;
    if (s->last_error == SSL_SESSION_ENDED)
        return 0;
    if (!buffer)
        return fail(NET_EFAULT);
    auto* inner = reinterpret_cast<Connection*>(h);
    if (s->buffered == 0) {
        bool good = pump_session(inner, s);
        // A blocking socket steps until bytes come; a non-blocking one takes the step that reads
        // what OpenSSL already holds.
        for (int step = 0;
             good && s->buffered == 0 && (blocking(inner) || (holds_plaintext(s) && step < 2));
             ++step)
            good = pump_session(inner, s);
        if (!good)
            return fail(NET_ENOTCONN);
        if (s->buffered == 0)
            return fail(NET_EWOULDBLOCK);
    }
    if (length < s->buffered) {
        if (length > 0)
            memcpy(buffer, s->buffer, size_t(length));
        return fail(NET_EMSGSIZE);
    }
    int n = s->buffered;
    memcpy(buffer, s->buffer, size_t(n));
    s->buffered = 0;
    return n;
}

int ssl_api_select(int, NetSocketSet* read, NetSocketSet* write, NetSocketSet* error,
                   const timeval* limit)
{
    bool any = (read && read->count) || (write && write->count) || (error && error->count);
    if (!any)
        return fail(NET_EINVAL);
    NetSocketSet read_in{}, write_in{};
    if (read)
        read_in = *read;
    if (write)
        write_in = *write;
    // Every listed handle must be an SSL socket.
    for (uint32_t i = 0; i < read_in.count; ++i)
        if (!inner_of(read_in.handles[i]))
            return NET_SOCKET_ERROR;
    for (uint32_t i = 0; i < write_in.count; ++i)
        if (!inner_of(write_in.handles[i]))
            return NET_SOCKET_ERROR;

    const bool forever = limit == nullptr;
    uint64_t wait_ms = 0;
    if (limit) {
        int64_t sec = limit->tv_sec > 0 ? int64_t(limit->tv_sec) : 0;
        int64_t usec = limit->tv_usec > 0 ? int64_t(limit->tv_usec) : 0;
        wait_ms = uint64_t(sec) * 1000 + uint64_t(usec) / 1000;
    }
    const uint64_t deadline = clock_ms() + wait_ms;
    NetSocketSet ready_read, ready_write;
    for (;;) {
        net_set_zero(&ready_read);
        net_set_zero(&ready_write);
        NetSocketSet wake_read, wake_write; // real sockets whose activity ends the wait
        net_set_zero(&wake_read);
        net_set_zero(&wake_write);
        poll_set(read_in, false, ready_read, wake_read, wake_write);
        poll_set(write_in, true, ready_write, wake_read, wake_write);
        int total = int(ready_read.count + ready_write.count);
        if (total > 0 || net_wake_signalled(net_wake_armed()))
            break;
        uint64_t now = clock_ms();
        if (!forever && now >= deadline)
            break;
        uint64_t step = forever ? 50 : deadline - now;
        if (step > 50)
            step = 50;
        // Wait for the real sockets to move; with none left to watch, just let the time pass.
        timeval wait{0, long(step) * 1000};
        const SocketApi* plain = sockets_plain_api();
        if ((wake_read.count == 0 && wake_write.count == 0) ||
            plain->select(0, wake_read.count ? &wake_read : nullptr,
                          wake_write.count ? &wake_write : nullptr, nullptr, &wait) < 0)
            clock_sleep_ms(uint32_t(step));
    }
    if (read)
        *read = ready_read;
    if (write)
        *write = ready_write;
    if (error)
        net_set_zero(error);
    return int(ready_read.count + ready_write.count);
}

int ssl_api_connect(SocketHandle h, const sockaddr*, int)
{
    if (!inner_of(h))
        return NET_SOCKET_ERROR;
    return fail(NET_EOPNOTSUPP);
}

int ssl_api_shutdown(SocketHandle h, int)
{
    if (!inner_of(h))
        return NET_SOCKET_ERROR;
    return fail(NET_EOPNOTSUPP);
}

int ssl_api_closesocket(SocketHandle h)
{
    if (h == NET_INVALID_SOCKET || h == 0 || !unregister_handle(h))
        return fail(NET_ENOTSOCK);
    auto* inner = reinterpret_cast<Connection*>(h);
    SslSession* s = session_of(inner);
    // A complete answer ends with a close notification, so the client can tell it from a cut
    // one; an answer still pending, or a failed session, gets none.
    if (s && s->connection && !s->pending && !s->failed &&
        SSL_is_init_finished(s->connection)) {
        ERR_clear_error();
        SSL_shutdown(s->connection);
        ERR_clear_error();
    }
    int result = 0;
    if (inner->socket) {
        result = inner->api->closesocket(inner->socket->handle);
        int error = net_last_error();
        free_inner(inner);
        net_set_last_error(error);
        return result;
    }
    free_inner(inner);
    return result;
}

void ssl_ext_free(void* record)
{
    free(record);
}
