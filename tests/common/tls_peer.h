#pragma once
// TLS helpers for tests: keys and self-signed certificates made at test time with the OpenSSL
// API, and a blocking TLS client on 127.0.0.1 whose every wait is bounded.
#include <cstdint>
#include <string>

enum class TlsKeyKind { ec, rsa };

// Writes a new private key and a self-signed certificate for "127.0.0.1" (valid for a day) as
// PEM files. With `password` the key file is encrypted with it. Returns false on failure.
bool tls_make_certificate(const std::string& cert_path, const std::string& key_path,
                          TlsKeyKind kind, const char* password = nullptr);
// Writes a key of `kind` alone (one that belongs to no certificate).
bool tls_make_key(const std::string& key_path, TlsKeyKind kind);

// A TLS client over one blocking TCP connection. Each receive and send waits at most the
// connection's time-out (5 seconds); nothing verifies the server's certificate.
struct TlsClient {
    int fd = -1;
    void* ctx = nullptr; // SSL_CTX
    void* ssl = nullptr; // SSL
    std::string error;   // the last failure, for test messages

    ~TlsClient();
    // Connects to 127.0.0.1:port and runs the handshake. False (with `error`) on failure.
    bool connect(uint16_t port);
    // TCP only, without the handshake (for tests of what the server does before it).
    bool connect_tcp(uint16_t port);
    bool handshake();
    bool write_all(const std::string& bytes);
    // Reads until `n` bytes have arrived, the session ends, or a wait runs out.
    std::string read_exactly(size_t n);
    // Reads until the session ends. Returns 1 when it ended with the server's close
    // notification, 0 when the connection ended without one, -1 on time-out or error.
    int read_to_end(std::string& out);
    void close();
};
