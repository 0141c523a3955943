// The service-side owner of one stream session's USB redirection: it joins the USB relay to the
// client, the loopback USB/IP server the virtual host controller imports from, and the session
// core. Its run thread drains the relay's inbound messages, handles "usb.ready", "usb.attach",
// "usb.detach", "usb.error" and "usb.channel.closed", and runs the core's periodic step. Once the
// session is ready one odd message of the client ends only itself (its attach is answered, its
// device detached, or it is dropped) and is counted; the channel's end, "usb.error" and a broken
// handshake end the redirection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/credential_store.h"
#include "foundation/text/json.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_driver.h"
#include "usb/usb_redirection.h"
#include "usb/usb_relay.h"
#include "usb/usb_session_core.h"
#include "usb/usbip_server.h"

namespace host::usb {

inline constexpr std::size_t kInboundMaxMessages = 512;
inline constexpr std::size_t kInboundMaxBytes = 8388608;

// The USB relay URL of a session start, or empty when USB is not offered ("usbProtocol"
// "usb-v1", "mode" "stream", a session id, and a "usbUrl" of at most 512 bytes for this session's
// relay path).
std::string parseUsbOptions(const Json& sessionStart, const std::string& sessionId);

// ,"usbProtocol":"usb-v1" when the platform is supported and the package is present, else empty;
// the check is cached for 60 seconds.
std::string usbCapabilityField(const DriverAccess& driver, std::int64_t nowMs);

struct UsbRedirectionOptions {
    DriverAccess driver;
    std::function<int(const std::string& host, std::uint16_t port, const std::string& busId)> attachDevice;
    std::function<void(int port)> detachDevice;
    std::function<void()> resetController;
    std::function<UsbVmState(std::uint16_t vendorId, std::uint16_t productId)> deviceState;
    UsbIpServer::Access serverAccess;
};
// The defaults: the native driver access, the controller's requests and the System-peer check.
UsbRedirectionOptions nativeUsbRedirectionOptions();

// What a redirection object is built on; tests replace the parts they drive.
struct UsbRedirectionEnvironment {
    UsbRelayPlatform relay;
    UsbIpSocketAccess sockets;
    UsbEventSink events;
    UsbCoreSettings core;
    // The host credentials (broker origin, consent and token) for the seam's start.
    std::function<Credentials()> credentials;
    // The options of each start through the seam.
    std::function<UsbRedirectionOptions()> options;
};
UsbRedirectionEnvironment nativeUsbRedirectionEnvironment();

class UsbRedirection final : public host::UsbRedirection {
public:
    using Options = UsbRedirectionOptions;

    explicit UsbRedirection(UsbRedirectionEnvironment environment = nativeUsbRedirectionEnvironment());
    ~UsbRedirection() override;

    // The session thread's seam: starts when the session start offers USB; throws when the
    // relay cannot be opened.
    void start(const Json& sessionStart, const std::string& sessionId, std::uint32_t windowsSessionId) override;
    // Starts (or restarts) for one session; throws "Invalid USB relay URL".
    void start(const Credentials& credentials, const std::string& sessionId, const std::string& url, Grant grant,
               Options options);
    // Idempotent; returns when the relay and the run thread have ended.
    void stop() override;

    // The run thread has ended by itself or was never started.
    bool ended();

    // What the relay's receive thread calls for each inbound message: queued for the run
    // thread, at most 512 messages and 8 MiB; more, or the closing message, closes the channel.
    void enqueueInbound(bool isText, std::vector<std::uint8_t> bytes);
    // The channel was closed (or overflowed) since the last start.
    bool inboundClosed() { return closed_; }
    // Client messages refused on their own (an odd attach, frame or text) since construction.
    std::uint64_t refusedMessages() const { return refusedMessages_.load(); }

private:
    struct Inbound {
        bool isText = false;
        std::vector<std::uint8_t> bytes;
    };

    void run();

    const UsbRedirectionEnvironment environment_;
    std::recursive_mutex lifecycle_;
    Options options_;
    std::string sessionId_;
    Grant grant_;
    UsbRelay relay_;
    UsbIpServer server_;
    std::thread runThread_;
    std::atomic<bool> running_{false};
    std::mutex inboundLock_;
    std::condition_variable inboundReady_;
    std::deque<Inbound> inbound_;
    std::size_t inboundBytes_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopRequested_{true};
    std::atomic<std::uint64_t> refusedMessages_{0};
};

}  // namespace host::usb
