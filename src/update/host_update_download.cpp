// The installer download over the broker's HTTP client (WinHTTP, or Beast over OpenSSL in the
// Linux build): one GET on the broker origin, redirects off, only the status, the length and
// the body looked at.
#include <stdexcept>

#include "foundation/platform/product_version.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "transport/broker_http.h"
#include "transport/credential_store.h"
#include "update/host_update.h"

namespace host {
namespace {

// Caps one read at 1 MiB, which also makes the narrowing to a 32-bit count in read() lossless.
constexpr std::uint32_t kReadLimit = 1048576;

// The constructor carries the request up to the response headers, so a finished object already has
// its status and either a length or -1; read() then hands out the body.
class BrokerHostUpdateDownload final : public HostUpdateDownload {
public:
    BrokerHostUpdateDownload(const std::u16string& origin, const std::u16string& path, const std::u16string& consent,
                             const BrokerHttpAccess& access)
        : access_(access) {
        const BrokerEndpoint endpoint = checkedBrokerEndpoint(origin, consent, access);
        HttpSessionOptions options;
        options.userAgent = kProductUserAgent;
        options.resolveTimeoutMs = 15000;
        options.connectTimeoutMs = 15000;
        options.sendTimeoutMs = 30000;
        options.receiveTimeoutMs = 30000;
        std::uint32_t error = 0;
        session_ = access.openSession(options, error);
        // A null handle and a non-zero error both count as failure. A throw here leaves the
        // destructor unrun; the members are then released in reverse order of declaration:
        // request, connection, session.
        if (!session_ || error != 0) throw WindowsOperationError("Open HTTPS handle", error);
        connection_ = access.connect(session_, endpoint.hostW, endpoint.port, error);
        if (!connection_ || error != 0) throw WindowsOperationError("Open HTTPS handle", error);
        request_ = access.openRequest(connection_, u"GET", path, endpoint.scheme == "https", error);
        if (!request_ || error != 0) throw WindowsOperationError("Open HTTPS handle", error);
        // Has to come before the send. A 3xx answer then shows up as a plain status, which the
        // updater refuses because it is not 200.
        if ((error = access.disableRedirects(request_)) != 0) {
            throw WindowsOperationError("Disable Host update redirects", error);
        }
        if ((error = access.send(request_, u"Accept: application/vnd.microsoft.portable-executable\r\n", "")) != 0) {
            throw WindowsOperationError("Request Host update", error);
        }
        if ((error = access.receiveResponse(request_)) != 0) throw WindowsOperationError("Receive Host update", error);
        // What throws is a failed query; a 404 is stored just like a 200 and left for the caller
        // to judge.
        if ((error = access.queryStatus(request_, status_)) != 0) {
            throw WindowsOperationError("Read Host update status", error);
        }
        // A response without a length is taken; the size is then enforced while reading.
        if (access.queryContentLength && access.queryContentLength(request_, length_) != 0) length_ = -1;
    }

    ~BrokerHostUpdateDownload() override {
        request_.reset();
        connection_.reset();
        session_.reset();
    }

    std::uint32_t status() override { return status_; }
    std::int64_t contentLength() override { return length_; }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        // A 65536-byte buffer asks for 65536 bytes, a 2 MiB one for 1048576, so a caller has to
        // loop.
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kReadLimit));
        std::uint32_t read = 0;
        if (const std::uint32_t error = access_.readData(request_, reinterpret_cast<char*>(buffer.data()), size, read)) {
            throw WindowsOperationError("Read Host update", error);
        }
        // Clamped to the size asked for, so the caller can index its buffer with the count. A 0
        // ends the updater's loop.
        return std::min<std::size_t>(read, size);
    }

private:
    // Held by reference and used by read(), so it must outlive the download.
    const BrokerHttpAccess& access_;
    HttpHandle session_;
    HttpHandle connection_;
    HttpHandle request_;
    std::uint32_t status_ = 0;
    std::int64_t length_ = -1;
};

}  // namespace

std::unique_ptr<HostUpdateDownload> openHostUpdateDownload(const std::u16string& origin, const std::u16string& path,
                                                           const std::u16string& consent) {
    return std::make_unique<BrokerHostUpdateDownload>(origin, path, consent, defaultBrokerHttpAccess());
}

std::unique_ptr<HostUpdateDownload> createHostUpdateDownload(const std::u16string& origin, const std::u16string& path) {
    const BrokerOrigin parsed = parseBrokerOrigin(urlToAscii(origin));
    if (parsed.scheme == "https") return openHostUpdateDownload(origin, path, u"");
    // Plain http only with the consent the host was registered with, for the same host and port.
    Credentials credentials;
    std::u16string consent;
    bool consented = false;
    try {
        if (loadHostCredential(credentials)) {
            // Host and port must both match: with a stored origin on port 8080, the same host on
            // port 80 is refused.
            const BrokerEndpoint stored(credentials.origin, credentials.httpConsentOrigin);
            consented = stored.host == parsed.host && stored.port == parsed.port;
            consent = credentials.httpConsentOrigin;
        }
    } catch (...) {
        // Copying the consent can throw after the flag was set to true, so the flag is taken back
        // here.
        consented = false;
    }
    // Wiped ahead of the throw below so that both outcomes pass through it; the consent lives on
    // in its own copy.
    wipeCredentials(credentials);
    if (!consented) throw std::runtime_error("http_consent_required");
    return openHostUpdateDownload(origin, path, consent);
}

}  // namespace host
