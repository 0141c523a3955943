#include "usb/usb_redirection_session.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "transport/broker_origin.h"
#include "foundation/time/clocks.h"
#include "usb/usb_controller_interface.h"
#include "foundation/platform/thread_start.h"

namespace host::usb {

std::string parseUsbOptions(const Json& sessionStart, const std::string& sessionId) {
    if (jsonString(&jsonMember(&sessionStart, "usbProtocol")) != "usb-v1") return {};
    if (jsonString(&jsonMember(&sessionStart, "mode")) != "stream") return {};
    if (sessionId.empty()) return {};
    const Json& url = jsonMember(&sessionStart, "usbUrl");
    if (!url.isString()) return {};
    const std::string& text = std::get<std::string>(url);
    if (text.size() > 512 || !isRelayUrlWithPath(text, usbRelayPath(sessionId))) return {};
    return text;
}

std::string usbCapabilityField(const DriverAccess& driver, std::int64_t nowMs) {
    static std::mutex mutex;
    static bool evaluated = false;
    static std::int64_t evaluatedMs = 0;
    static bool supported = false;
    std::lock_guard guard(mutex);
    if (!evaluated || nowMs - evaluatedMs >= 60000 || nowMs < evaluatedMs) {
        bool result = false;
        try {
            result = driver.platformSupported() && driver.packagePresent();
        } catch (...) {
            result = false;
        }
        supported = result;
        evaluated = true;
        evaluatedMs = nowMs;
    }
    return supported ? ",\"usbProtocol\":\"usb-v1\"" : "";
}

UsbRedirectionOptions nativeUsbRedirectionOptions() {
    auto system = std::make_shared<UsbSystemAccess>(sharedUsbSystemAccess());
    UsbRedirectionOptions o;
    o.driver = nativeDriverAccess(*system);
    o.attachDevice = [system](const std::string& host, std::uint16_t port, const std::string& busId) {
        return pluginUsbDevice(*system, host, port, busId);
    };
    o.detachDevice = [system](int port) { plugoutUsbDevice(*system, port); };
    o.resetController = [system] { resetUsbController(*system); };
    o.deviceState = [system](std::uint16_t vendor, std::uint16_t product) {
        return usbDeviceState(*system, vendor, product);
    };
    o.serverAccess = UsbIpServer::systemPeerOnly(platformUsbIpSocketAccess());
    return o;
}

UsbRedirectionEnvironment nativeUsbRedirectionEnvironment() {
    UsbRedirectionEnvironment e;
    e.relay = nativeUsbRelayPlatform();
    e.sockets = platformUsbIpSocketAccess();
    e.events = operationalUsbEvents();
    e.credentials = [] {
        Credentials credentials;
        loadHostCredential(credentials);
        return credentials;
    };
    e.options = nativeUsbRedirectionOptions;
    return e;
}

UsbRedirection::UsbRedirection(UsbRedirectionEnvironment environment)
    : environment_(std::move(environment)), relay_(environment_.relay), server_(environment_.sockets, environment_.events) {}

UsbRedirection::~UsbRedirection() { stop(); }

bool UsbRedirection::ended() { return !running_; }

void UsbRedirection::start(const Json& sessionStart, const std::string& sessionId, std::uint32_t) {
    const std::string url = parseUsbOptions(sessionStart, sessionId);
    if (url.empty()) return;
    Credentials credentials = environment_.credentials ? environment_.credentials() : Credentials{};
    Options options = environment_.options ? environment_.options() : nativeUsbRedirectionOptions();
    try {
        start(credentials, sessionId, url, parseUsbGrant(sessionStart), std::move(options));
    } catch (...) {
        wipeCredentials(credentials);
        throw;
    }
    wipeCredentials(credentials);
}

void UsbRedirection::start(const Credentials& credentials, const std::string& sessionId, const std::string& url,
                           Grant grant, Options options) {
    std::lock_guard life(lifecycle_);
    stop();
    {
        std::lock_guard guard(inboundLock_);
        inbound_.clear();
        inboundBytes_ = 0;
        closed_ = false;
    }
    options_ = std::move(options);
    sessionId_ = sessionId;
    grant_ = grant;
    stopRequested_ = false;
    try {
        relay_.open(credentials, sessionId, url,
                    [this](bool isText, std::vector<std::uint8_t> bytes) { enqueueInbound(isText, std::move(bytes)); });
    } catch (...) {
        stopRequested_ = true;
        throw;
    }
    running_ = true;
    try {
        runThread_ = startThread(ThreadRole::usbRedirection, [this] { run(); });
    } catch (...) {
        // Nothing would serve what the relay brings: it goes too.
        stopRequested_ = true;
        running_ = false;
        relay_.stop();
        throw;
    }
}

void UsbRedirection::stop() {
    std::lock_guard life(lifecycle_);
    stopRequested_ = true;
    inboundReady_.notify_all();
    relay_.stop();
    if (runThread_.joinable()) runThread_.join();
}

void UsbRedirection::enqueueInbound(bool isText, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard guard(inboundLock_);
        static const std::string closing = kUsbChannelClosed;
        if (isText && bytes.size() == closing.size() && std::equal(bytes.begin(), bytes.end(), closing.begin())) {
            closed_ = true;
        } else if (inbound_.size() >= kInboundMaxMessages || inboundBytes_ + bytes.size() > kInboundMaxBytes) {
            closed_ = true;
        } else {
            inboundBytes_ += bytes.size();
            inbound_.push_back(Inbound{isText, std::move(bytes)});
        }
    }
    inboundReady_.notify_all();
}

void UsbRedirection::run() {
    std::atomic<bool> stopping{false};
    UsbSessionCore::Access access;
    access.sendBinary = [this](std::vector<std::uint8_t> bytes) { return relay_.enqueue(false, std::move(bytes)); };
    access.sendText = [this](std::string text) {
        return relay_.enqueue(true, std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    access.prepare = [this, &stopping]() -> UsbPrepared {
        if (!options_.driver.platformSupported) return UsbPrepared{false, "usb_setup_failed"};
        switch (options_.driver.prepare(stopping, environment_.events)) {
        case 0: return UsbPrepared{true, ""};
        case 1:
        case 2: return UsbPrepared{false, "usb_driver_missing"};
        case 3:
        case 5: return UsbPrepared{false, "usb_driver_install_failed"};
        case 4: return UsbPrepared{false, "usb_vhci_unavailable"};
        case 6: return UsbPrepared{false, "usb_restart_required"};
        default: return UsbPrepared{false, "usb_vhci_unprotected"};
        }
    };
    std::uint16_t port = 0;
    access.attachDevice = [this, &port](const std::string& busId) {
        return options_.attachDevice ? options_.attachDevice("127.0.0.1", port, busId) : 0;
    };
    if (options_.detachDevice) access.detachDevice = options_.detachDevice;
    access.reset = [this, &stopping] {
        stopping = true;
        if (options_.resetController) options_.resetController();
    };
    if (options_.deviceState) access.deviceState = options_.deviceState;

    auto core = std::make_unique<UsbSessionCore>(sessionId_, grant_, std::move(access), environment_.core);
    port = server_.start(core.get(), options_.serverAccess);
    if (port == 0) logUsbAction(environment_.events, 8, false, static_cast<std::uint32_t>(server_.lastError()), 0);

    for (;;) {
        std::deque<Inbound> taken;
        bool ending = false;
        {
            std::unique_lock guard(inboundLock_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            inboundReady_.wait_until(guard, deadline,
                                     [&] { return stopRequested_.load() || closed_.load() || !inbound_.empty(); });
            taken.swap(inbound_);
            inboundBytes_ = 0;
            ending = closed_ || stopRequested_;
        }
        for (Inbound& message : taken) {
            if (ending) break;
            try {
                const UsbVerdict verdict =
                    message.isText ? handleUsbClientText(*core, message.bytes) : core->receiveFrame(message.bytes);
                if (verdict == UsbVerdict::Ends) ending = true;
                if (verdict == UsbVerdict::Refused) ++refusedMessages_;
            } catch (...) {
                ending = true;
            }
        }
        core->tick();
        if (ending || port == 0) break;
    }
    stopping = true;
    core->close();
    server_.stop();
    relay_.stop();
    core.reset();
    running_ = false;
}

}  // namespace host::usb
