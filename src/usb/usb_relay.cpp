#include "usb/usb_relay.h"

#include <algorithm>
#include <stdexcept>

#include "transport/broker_http.h"
#include "transport/close_ends_calls.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host::usb {

std::string usbRelayPath(const std::string& sessionId) { return "/api/v1/hosts/sessions/" + sessionId + "/usb"; }

UsbRelayPlatform nativeUsbRelayPlatform() {
    UsbRelayPlatform p;
    p.channel = platformHostChannelAccess();
    p.healthCheck = [](const BrokerEndpoint& endpoint) { fetchBrokerHealth(endpoint); };
    return p;
}

UsbRelay::UsbRelay(UsbRelayPlatform platform)
    : platform_(withCloseEndingCalls(std::move(platform))), connection_(platform_.channel) {
    connection_.closed = true;  // until open
}

UsbRelay::~UsbRelay() { stop(); }

std::string UsbRelay::lastFailure() {
    std::lock_guard guard(failureLock_);
    return failure_;
}

void UsbRelay::open(const Credentials& credentials, const std::string& sessionId, const std::string& url,
                    Callback callback) {
    std::lock_guard life(lifecycle_);
    stop();
    bool valid = false;
    try {
        const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
        valid = !sessionId.empty() && isBrokerRelayUrl(endpoint, url, usbRelayPath(sessionId));
    } catch (...) {
        valid = false;
    }
    if (!valid) throw std::runtime_error("Invalid USB relay URL");
    callback_ = std::move(callback);
    {
        std::lock_guard guard(failureLock_);
        failure_.clear();
    }
    connection_.closed = false;
    try {
        receive_ = startThread(ThreadRole::usbRelay, [this, origin = credentials.origin,
                                                      consent = credentials.httpConsentOrigin, token = credentials.token,
                                                      sessionId]() mutable {
            receiveThread(std::move(origin), std::move(consent), std::move(token), std::move(sessionId));
        });
    } catch (...) {
        connection_.closed = true;
        callback_ = nullptr;
        throw;
    }
}

bool UsbRelay::enqueue(bool isText, std::vector<std::uint8_t> bytes) {
    return connection_.offer(relay::RelayMessage{isText, std::move(bytes)}, kRelayMaxOutbound, kRelayMaxQueued,
                             kRelayMaxQueuedBytes) == relay::RelayAdmission::Queued;
}

void UsbRelay::closeConnection() { connection_.closeConnection(); }

void UsbRelay::stop() {
    std::lock_guard life(lifecycle_);
    closeConnection();
    if (receive_.joinable()) receive_.join();
    callback_ = nullptr;
}

void UsbRelay::connectAndReceive(const std::u16string& origin, const std::u16string& consent, const std::string& token,
                                 const std::string& sessionId, std::thread& sender) {
    const HostChannelAccess& channel = platform_.channel;
    const BrokerEndpoint endpoint(origin, consent);
    if (endpoint.scheme != "https" && platform_.healthCheck) platform_.healthCheck(endpoint);
    std::uint32_t error = 0;
    ChannelHandle session = channel.openSession(kProductUserAgent, ChannelTimeouts{}, error);
    if (!session) throw WindowsOperationError("Create HTTPS session", error);
    ChannelHandle connection = channel.connect(session, endpoint.hostW, endpoint.port, error);
    if (!connection) throw WindowsOperationError("Open HTTPS handle", error);
    connection_.openWebSocket(connection, toWide(usbRelayPath(sessionId)), endpoint.scheme == "https", token, u"",
                              "USB relay");
    sender = startThread(ThreadRole::usbRelayWriter, [this] { relay::usbRelayWriter(connection_); });

    std::vector<std::uint8_t> buffer(kRelayReceiveBytes);
    MixedMessageAssembly messages(kRelayMaxInboundText, kRelayMaxInboundBinary, "Mixed USB relay message");
    while (!connection_.closed) {
        const ChannelHandle current = connection_.currentSocket();
        if (!current) break;
        std::uint32_t read = 0, type = 0;
        if (channel.receive(current, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) != 0) break;
        if (type == kWebSocketClose) break;
        if (type > kWebSocketUtf8Fragment) throw std::runtime_error("Unexpected USB relay payload");
        const bool text = type == kWebSocketUtf8Message || type == kWebSocketUtf8Fragment;
        const bool last = type == kWebSocketBinaryMessage || type == kWebSocketUtf8Message;
        // A message past its bound is the client's one odd message: read to its end and dropped,
        // and the session's devices go on.
        const MixedMessageAssembly::Outcome outcome = messages.add(text, last, buffer.data(), read);
        if (outcome == MixedMessageAssembly::Dropped) droppedMessages_.fetch_add(1);
        if (outcome != MixedMessageAssembly::Complete) continue;
        std::vector<std::uint8_t> message = messages.take();
        if (callback_) callback_(text, std::move(message));
    }
}

void UsbRelay::receiveThread(std::u16string origin, std::u16string consent, std::string token, std::string sessionId) {
    std::thread sender;
    std::string failure;
    try {
        connectAndReceive(origin, consent, token, sessionId, sender);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "USB relay failed";
    }
    std::fill(token.begin(), token.end(), '\0');
    {
        std::lock_guard guard(failureLock_);
        failure_ = failure;
    }
    closeConnection();
    if (sender.joinable()) sender.join();
    if (callback_) {
        const std::string closing = kUsbChannelClosed;
        try {
            callback_(true, std::vector<std::uint8_t>(closing.begin(), closing.end()));
        } catch (...) {
        }
    }
}

}  // namespace host::usb
