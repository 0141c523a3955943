/*
 * Plays the server's end of a TLS connection on a thread inside the test process. The constructor
 * makes the certificate, writes its PEM, builds the context and only then listens, each step
 * depending on the one before. serveOne() starts a thread that accepts one client and hands its
 * SSL to the test's function, where the read and write helpers below can be used; finish() joins
 * that thread. The thread uses listener_ and context_ without a lock, so both must outlive it.
 */
#include "transport/linux/tls_loopback_server_testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/crypto/dpapi.h"
#include "transport/linux/websocket_server_testing.h"

namespace host::testing {
namespace {

// The certificate is passed as issuer and subject, as it signs itself. X509_add_ext stores a copy,
// so the extension is freed here whether or not it was added.
bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A P-256 key and a certificate for 127.0.0.1 signed with it, valid from an hour ago for a day.
bool makeCertificate(EVP_PKEY*& key, X509*& certificate) {
    // Both objects go back through the references even when a later step fails, so the caller
    // frees them in every case.
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (key == nullptr || certificate == nullptr) return false;
    X509_NAME* name = X509_get_subject_name(certificate);
    // Version 2 stands for X.509 v3, as the field counts from 0; extensions need v3. The order
    // matters: the issuer is copied from the subject after its CN is set, and signing comes last
    // because the signature covers all the rest.
    return X509_set_version(certificate, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), 86400) != nullptr &&
           X509_set_pubkey(certificate, key) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
           X509_set_issuer_name(certificate, name) == 1 &&
           addExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1") &&
           X509_sign(certificate, key, EVP_sha256()) > 0;
}

}  // namespace

TlsLoopbackServer::TlsLoopbackServer(const std::filesystem::path& certificateFile) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    bool made = makeCertificate(key, certificate);
    if (made) {
        FILE* out = std::fopen(certificateFile.c_str(), "w");
        made = out != nullptr && PEM_write_X509(out, certificate) == 1;
        // Buffered output may fail only when it is flushed, so the result of fclose counts. It
        // stands before `made` so that the file is closed even after a failed write.
        if (out != nullptr) made = std::fclose(out) == 0 && made;
    }
    if (made) {
        context_ = SSL_CTX_new(TLS_server_method());
        // The certificate goes in first, so that OpenSSL checks the private key against it.
        made = context_ != nullptr && SSL_CTX_use_certificate(context_, certificate) == 1 &&
               SSL_CTX_use_PrivateKey(context_, key) == 1;
        if (made) SSL_CTX_set_options(context_, SSL_OP_CLEANSE_PLAINTEXT);
    }
    // The context holds references of its own, so these are released on success too. Both
    // functions accept null.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (made) listener_ = listenOnLoopback(port_, 4);
    if (listener_ < 0) port_ = 0;
}

TlsLoopbackServer::~TlsLoopbackServer() {
    // Wakes a thread still blocked in accept4, without which finish() would wait for a client that
    // never comes. The descriptor is closed only after the join, so its number cannot be reused
    // while the thread holds it.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    finish();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(context_);
}

void TlsLoopbackServer::serveOne(std::function<void(SSL* tls)> peer) {
    // Assigning to a std::thread that is still joinable ends the program, so the connection before
    // is waited for first.
    finish();
    serving_ = std::thread([this, peer = std::move(peer)] {
        // A write to a client that has gone fails here instead of raising SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The limit holds for each receive or send, not for the whole connection: a silent client
        // makes the read fail after 30 seconds, and finish() can return.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* tls = SSL_new(context_);
        if (tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1) {
            peer(tls);
            SSL_shutdown(tls);
        }
        // SSL_set_fd does not hand over the descriptor, so it is closed separately. SSL_free
        // accepts null.
        SSL_free(tls);
        ::close(fd);
    });
}

void TlsLoopbackServer::finish() {
    // Not joinable before the first serveOne() or after a join, so repeated calls do nothing.
    if (serving_.joinable()) serving_.join();
}

ScopedCertificateTrust::ScopedCertificateTrust(const std::filesystem::path& file) {
    // Copied, because setenv may invalidate what getenv returned. An unset variable leaves
    // previous_ without a value, and the destructor then removes the variable again.
    if (const char* value = std::getenv("SSL_CERT_FILE")) previous_ = value;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedCertificateTrust::~ScopedCertificateTrust() {
    if (previous_) {
        ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

bool readTlsHead(SSL* tls, char* out, std::size_t size, std::size_t& length) {
    length = 0;
    while (length < size) {
        // One byte at a time: nothing after the blank line is taken.
        const int n = SSL_read(tls, out + length, 1);
        if (n <= 0) return false;
        ++length;
        // Only the last four bytes are compared. "GET / HTTP/1.1\r\n\r\n" returns true with
        // `length` 18.
        if (length >= 4 && std::string_view(out + length - 4, 4) == "\r\n\r\n") return true;
    }
    return false;
}

bool readTlsExactly(SSL* tls, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // One SSL_read gives at most one record's data, so a longer block takes several rounds.
        const int n = SSL_read(tls, out + done, static_cast<int>(size - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeTls(SSL* tls, const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const int n = SSL_write(tls, static_cast<const char*>(data) + done, static_cast<int>(size - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void drainTls(SSL* tls) {
    char piece[16384];
    while (SSL_read(tls, piece, sizeof piece) > 0) {
    }
    // The buffer is reused for every piece, so one wipe of its full size also covers what a longer
    // earlier piece left behind.
    secureZero(piece, sizeof piece);
}

}  // namespace host::testing
