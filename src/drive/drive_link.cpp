#include "drive/drive_link.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/crypto/dpapi.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "transport/broker_http.h"
#include "transport/close_ends_calls.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host::drive {

std::string driveRelayPath(const std::string& sessionId) { return "/api/v1/hosts/sessions/" + sessionId + "/drive"; }

bool isValidDriveRelayUrl(const Credentials& credentials, const std::string& sessionId, const std::string& url) {
    try {
        const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
        return isBrokerRelayUrl(endpoint, url, driveRelayPath(sessionId));
    } catch (...) {
        return false;
    }
}

DriveRelayPlatform nativeDriveRelayPlatform() {
    DriveRelayPlatform p;
    p.channel = platformHostChannelAccess();
    p.healthCheck = [](const BrokerEndpoint& endpoint) { fetchBrokerHealth(endpoint); };
    return p;
}

ChannelLink::ChannelLink(DriveRelayPlatform platform)
    : platform_(withCloseEndingCalls(std::move(platform))), relay_(platform_.channel) {
    relay_.closed = true;  // until open
}

ChannelLink::~ChannelLink() { close(); }

void ChannelLink::open(const Credentials& credentials, const std::string& sessionId, const std::string& url,
                       TextHandler onText, BinaryHandler onBinary, ClosedHandler onClosed) {
    std::lock_guard control(control_);
    close();
    if (!isValidDriveRelayUrl(credentials, sessionId, url)) throw std::runtime_error("Invalid drive relay URL");
    onText_ = std::move(onText);
    onBinary_ = std::move(onBinary);
    onClosed_ = std::move(onClosed);
    {
        std::lock_guard report(reportLock_);
        failure_.clear();
        copies_ = {credentials.origin, credentials.httpConsentOrigin, credentials.token, sessionId};
    }
    relay_.closed = false;
    try {
        reader_ = startThread(ThreadRole::driveRelay, [this] { run(); });
    } catch (...) {
        relay_.closed = true;
        std::lock_guard report(reportLock_);
        secureZero(copies_.token);
        copies_.token.clear();
        onText_ = nullptr;
        onBinary_ = nullptr;
        onClosed_ = nullptr;
        throw;
    }
}

bool ChannelLink::sendText(std::string text) {
    return relay_.enqueue(false, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool ChannelLink::sendBinary(std::vector<std::uint8_t> bytes) { return relay_.enqueue(true, std::move(bytes)); }

void ChannelLink::closeConnection() { relay_.closeConnection(); }

void ChannelLink::close() {
    std::lock_guard control(control_);
    closeConnection();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) throw std::logic_error("Drive relay closed from its reader");
        reader_.join();
    }
    onText_ = nullptr;
    onBinary_ = nullptr;
    onClosed_ = nullptr;
}

std::string ChannelLink::lastFailure() {
    std::lock_guard report(reportLock_);
    return failure_;
}

std::string ChannelLink::readerTokenCopy() {
    std::lock_guard report(reportLock_);
    return copies_.token;
}

void ChannelLink::connectAndReceive(std::thread& writer) {
    const HostChannelAccess& channel = platform_.channel;
    const BrokerEndpoint endpoint(copies_.origin, copies_.consent);
    if (endpoint.scheme != "https" && platform_.healthCheck) platform_.healthCheck(endpoint);
    std::uint32_t error = 0;
    ChannelHandle session = channel.openSession(kProductUserAgent, ChannelTimeouts{}, error);
    if (!session) throw WindowsOperationError("Create HTTPS session", error);
    ChannelHandle connection = channel.connect(session, endpoint.hostW, endpoint.port, error);
    if (!connection) throw WindowsOperationError("Open HTTPS handle", error);
    relay_.openWebSocket(connection, toWide(driveRelayPath(copies_.sessionId)), endpoint.scheme == "https", copies_.token,
                         u"X-Zorvane-Drive-Open: drive.open-v1\r\n", "Drive relay");
    writer = startThread(ThreadRole::driveRelayWriter, [this] { relay::driveRelayWriter(relay_); });

    std::vector<std::uint8_t> buffer(kRelayReceiveBytes);
    MixedMessageAssembly messages(kRelayMaxText, kRelayMaxBinary, "Mixed drive relay message");
    while (!relay_.closed) {
        const ChannelHandle current = relay_.currentSocket();
        if (!current) break;
        std::uint32_t read = 0, type = 0;
        if (channel.receive(current, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) != 0) break;
        if (type == kWebSocketClose) break;
        const bool binary = type == kWebSocketBinaryMessage || type == kWebSocketBinaryFragment;
        const bool last = type == kWebSocketUtf8Message || type == kWebSocketBinaryMessage;
        // A message past its bound is the client's one odd message: read to its end and dropped,
        // and the redirection goes on.
        const MixedMessageAssembly::Outcome outcome = messages.add(!binary, last, buffer.data(), read);
        if (outcome == MixedMessageAssembly::Dropped) droppedMessages_.fetch_add(1);
        if (outcome != MixedMessageAssembly::Complete) continue;
        std::vector<std::uint8_t> message = messages.take();
        if (!binary) {
            if (onText_) onText_(std::string(message.begin(), message.end()));
        } else if (onBinary_) {
            onBinary_(std::move(message));
        }
    }
}

void ChannelLink::run() {
    std::thread writer;
    std::string failure;
    try {
        connectAndReceive(writer);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Drive relay failed";
    }
    {
        // The reader's copy of the host token is a secret like every other copy.
        std::lock_guard report(reportLock_);
        secureZero(copies_.token);
        copies_.token.clear();
    }
    closeConnection();
    if (writer.joinable()) writer.join();
    {
        std::lock_guard report(reportLock_);
        failure_ = failure;
    }
    if (onClosed_) {
        try {
            onClosed_();
        } catch (...) {
        }
    }
}

}  // namespace host::drive
