// A TLS listener on loopback for the Linux bindings' tests: a self-signed certificate for
// 127.0.0.1 made at start, its PEM written where the test points SSL_CERT_FILE, and one
// connection at a time handed to a function on a thread of its own. Its record buffers are
// cleansed and it keeps what it reads on its stack, wiped, so that a test watching the blocks
// the process gives back sees the client's copies of a secret only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace host::testing {

class TlsLoopbackServer {
public:
    // `certificate`: the file the certificate's PEM goes to. port() is 0 when a step failed.
    explicit TlsLoopbackServer(const std::filesystem::path& certificate);
    ~TlsLoopbackServer();
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The next connection, once its handshake is done, to `peer` on the serving thread; the
    // connection ends (close notify, then TCP) when `peer` returns. One at a time.
    void serveOne(std::function<void(SSL* tls)> peer);
    // Waits for the connection being served to end.
    void finish();

private:
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread serving_;
};

// Points the TLS clients' trust (SSL_CERT_FILE) at one file while it lives.
class ScopedCertificateTrust {
public:
    explicit ScopedCertificateTrust(const std::filesystem::path& file);
    ~ScopedCertificateTrust();
    ScopedCertificateTrust(const ScopedCertificateTrust&) = delete;
    ScopedCertificateTrust& operator=(const ScopedCertificateTrust&) = delete;

private:
    std::optional<std::string> previous_;
};

// Reads into `out` until it holds a blank line ("\r\n\r\n"); `length` is what it holds then.
// False at the connection's end, on a failure or when `size` is reached first.
bool readTlsHead(SSL* tls, char* out, std::size_t size, std::size_t& length);
// Reads exactly `size` bytes into `out`.
bool readTlsExactly(SSL* tls, char* out, std::size_t size);
bool writeTls(SSL* tls, const void* data, std::size_t size);
// Reads and drops (wiped) until the peer's close notify, the end of TCP or a failure.
void drainTls(SSL* tls);

}  // namespace host::testing
