/*
 * Generates keys and self-signed certificates as PEM files, and drives a blocking TLS client. The
 * client is built in order: connect_tcp opens the socket, handshake adds the context and session
 * on top of it, and reading and writing need that session. close releases all three and resets the
 * fields, so one client can connect again. OpenSSL queues its errors per thread, so the handshake,
 * read and write paths empty the queue after a failure to keep it out of later calls.
 */
#include "common/tls_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

EVP_PKEY* make_key(TlsKeyKind kind)
{
    if (kind == TlsKeyKind::rsa)
        return EVP_RSA_gen(2048);
    return EVP_EC_gen("P-256");
}

bool write_key(const std::string& path, EVP_PKEY* key, const char* password)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    // A null cipher writes the key unencrypted. With a cipher and no callback, OpenSSL takes the
    // last argument as a zero-terminated passphrase; its parameter is not const, hence the cast.
    const EVP_CIPHER* cipher = password ? EVP_aes_256_cbc() : nullptr;
    bool ok = PEM_write_PrivateKey(f, key, cipher, nullptr, 0, nullptr,
                                   const_cast<char*>(password)) == 1;
    return fclose(f) == 0 && ok;
}

bool write_certificate(const std::string& path, EVP_PKEY* key)
{
    X509* cert = X509_new();
    if (!cert)
        return false;
    // X.509 counts versions from zero, so 2 means version 3.
    bool ok = X509_set_version(cert, 2) == 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past keeps the certificate valid for a clock that runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    ok = ok && X509_set_pubkey(cert, key) == 1;
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                          -1, 0) == 1;
    // The issuer equals the subject and the key signs its own certificate, which makes it
    // self-signed. Signing has to come last because the signature covers the fields set above.
    ok = ok && X509_set_issuer_name(cert, name) == 1;
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* f = ok ? fopen(path.c_str(), "w") : nullptr;
    if (f) {
        ok = PEM_write_X509(f, cert) == 1;
        ok = fclose(f) == 0 && ok;
    } else {
        ok = false;
    }
    X509_free(cert);
    return ok;
}

} // namespace

bool tls_make_certificate(const std::string& cert_path, const std::string& key_path,
                          TlsKeyKind kind, const char* password)
{
    EVP_PKEY* key = make_key(kind);
    // The key file is written first and stays if the certificate then fails. EVP_PKEY_free accepts
    // null, so a failed make_key needs no branch of its own.
    bool ok = key && write_key(key_path, key, password) && write_certificate(cert_path, key);
    EVP_PKEY_free(key);
    return ok;
}

bool tls_make_key(const std::string& key_path, TlsKeyKind kind)
{
    EVP_PKEY* key = make_key(kind);
    bool ok = key && write_key(key_path, key, nullptr);
    EVP_PKEY_free(key);
    return ok;
}

TlsClient::~TlsClient()
{
    close();
}

bool TlsClient::connect_tcp(uint16_t port)
{
    // Releases an earlier connection, which would otherwise leak when fd is overwritten.
    close();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket failed";
        return false;
    }
    // OpenSSL reads and writes through this same descriptor, so these limits bound its waits too.
    // They apply to each wait, not to a whole exchange.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The socket stays in fd after this failure; the next connect_tcp, close or the destructor
        // closes it.
        error = std::string("connect: ") + strerror(errno);
        return false;
    }
    return true;
}

bool TlsClient::handshake()
{
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // Stored at once, so close can free the context even if a later step fails.
    ctx = c;
    if (!c) {
        error = "no client context";
        return false;
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL* s = SSL_new(c);
    ssl = s;
    if (!s || SSL_set_fd(s, fd) != 1) {
        error = "no client session";
        return false;
    }
    // Leftovers from earlier calls would otherwise be reported as the cause of this failure.
    ERR_clear_error();
    int r = SSL_connect(s);
    if (r != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error = std::string("handshake failed: ") + text + " (" +
                std::to_string(SSL_get_error(s, r)) + ")";
        ERR_clear_error();
        return false;
    }
    return true;
}

bool TlsClient::connect(uint16_t port)
{
    return connect_tcp(port) && handshake();
}

bool TlsClient::write_all(const std::string& bytes)
{
    if (!ssl)
        return false;
    // An empty string succeeds without any call to OpenSSL.
    size_t done = 0;
    while (done < bytes.size()) {
        size_t written = 0;
        if (SSL_write_ex(static_cast<SSL*>(ssl), bytes.data() + done, bytes.size() - done,
                         &written) != 1) {
            error = "write failed";
            ERR_clear_error();
            return false;
        }
        done += written;
    }
    return true;
}

std::string TlsClient::read_exactly(size_t n)
{
    std::string out;
    char buffer[16384];
    while (ssl && out.size() < n) {
        // Asking for no more than is missing leaves later bytes for the next read. With n = 20000
        // the first request is 16384; if that arrives in full, the next is 3616.
        size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
        size_t got = 0;
        if (SSL_read_ex(static_cast<SSL*>(ssl), buffer, want, &got) != 1) {
            error = "read ended after " + std::to_string(out.size()) + " bytes";
            ERR_clear_error();
            break;
        }
        out.append(buffer, got);
    }
    return out;
}

int TlsClient::read_to_end(std::string& out)
{
    char buffer[16384];
    while (ssl) {
        size_t got = 0;
        int r = SSL_read_ex(static_cast<SSL*>(ssl), buffer, sizeof buffer, &got);
        if (r == 1) {
            out.append(buffer, got);
            continue;
        }
        // The kind of error is worked out before the queue is cleared, because SSL_get_error looks
        // at the queue.
        int e = SSL_get_error(static_cast<SSL*>(ssl), r);
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN)
            return 1;
        // An end without close notification: OpenSSL 3 reports it as a protocol error
        // ("unexpected eof"); a read time-out is a system error with EAGAIN.
        if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        // A connection reset also counts as an end without notification. A time-out that OpenSSL
        // reports as SSL_ERROR_WANT_READ gives -1.
        return e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL ? 0 : -1;
    }
    return -1;
}

void TlsClient::close()
{
    // The session goes first because it uses the context and the socket. SSL_set_fd does not pass
    // on ownership of the descriptor, so it is closed separately. No SSL_shutdown is sent, so the
    // server sees the connection end without a close notification.
    if (ssl)
        SSL_free(static_cast<SSL*>(ssl));
    if (ctx)
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
    ssl = nullptr;
    ctx = nullptr;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
