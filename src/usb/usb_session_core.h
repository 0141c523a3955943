// The USB state of one stream session: which client devices are attached, how each is bound to
// its USB/IP import, and how the URBs of Windows (arriving through the loopback USB/IP server)
// travel to the client's real device over the usb-v1 channel, in chunks under a flow-control
// window, with the requests the host answers itself, unlinks with time-outs and the health
// checks that remove failing devices. The built-in game mouse is served here too.
//
// One lock guards everything. Hooks that only queue (sendBinary, sendText) run under it; socket
// writes, connection shutdowns and driver port releases are collected as completions and run
// after the lock is released, in collection order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/json.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_events.h"
#include "usb/usb_frame.h"
#include "usb/usbip_protocol.h"

namespace host::usb {

// The outcome of the session's driver preparation.
struct UsbPrepared {
    bool ready = false;
    std::string reason;  // empty when ready
};

// Whether a device with some vendor and product id is on this machine.
struct UsbVmState {
    std::uint32_t presence = 0;  // 0 none, 1 present but not started or with a problem, 2 started
    std::uint32_t problem = 0;   // the device manager's problem number, 0 for none
};

// What usb.ready may set; the defaults hold until then.
struct UsbLimits {
    std::uint64_t maxUrbBytes = 262144;
    std::uint64_t windowBytes = 1048576;
    std::uint64_t maxInFlight = 32;
    std::uint64_t maxDevices = 4;
    std::uint64_t maxAttaches = 64;
};

// What the USB/IP server gives per connection: write a whole reply (false when the connection
// failed), and shut the connection down.
using UsbIpSend = std::function<bool(const std::vector<std::uint8_t>&)>;
using UsbIpShutdown = std::function<void()>;

struct ImportedDevice {
    std::uint8_t number = 0;  // the client's device number
    UsbIpDeviceDescription description;
};

// What tests replace: the steady clock (nanoseconds), the event sink, the window wait.
struct UsbCoreSettings {
    std::function<std::int64_t()> clockNs;
    UsbEventSink events = operationalUsbEvents();
    std::chrono::milliseconds windowWait{60000};
    // Where the frame id counter starts: tests start it near its wrap.
    std::uint32_t frameIdStart = 0;
};

// What one message of the client came to.
enum class UsbVerdict {
    Taken,    // handled as the protocol asks; an attach refused by the class policy or a limit included
    Refused,  // odd, and it ended only itself
    Ends,     // it breaks the session's protocol: the redirection ends
};

class UsbSessionCore {
public:
    struct Access {
        std::function<bool(std::vector<std::uint8_t>)> sendBinary;  // queue a frame for the client
        std::function<bool(std::string)> sendText;                  // queue a JSON text
        std::function<UsbPrepared()> prepare;                       // the preparation thread's step
        std::function<int(const std::string& busId)> attachDevice;  // driver port (> 0) or failure
        std::function<void(int port)> detachDevice;
        std::function<void()> reset;                                // once, when the core closes
        std::function<UsbVmState(std::uint16_t vendorId, std::uint16_t productId)> deviceState;
    };

    using Settings = UsbCoreSettings;

    UsbSessionCore(std::string sessionId, Grant grant, Access access, Settings settings = {});
    ~UsbSessionCore();
    UsbSessionCore(const UsbSessionCore&) = delete;
    UsbSessionCore& operator=(const UsbSessionCore&) = delete;

    // ---- The redirection's run thread. ----
    // "usb.ready"; false (another session, a limit out of range) ends the redirection. A second
    // one is refused by the client-text reader before it comes here.
    bool ready(const Json& message);
    // "usb.attach". One that breaks the protocol (another speed, the number of a device attached
    // now, maxAttaches devices attached at once) is Refused and answered "usb.rejected"; without a
    // device number it is Refused unanswered. A number is free again once its device is detached
    // or its attach refused, so re-plugging never wears the redirection out.
    UsbVerdict attach(const Json& message);
    // "usb.detach" from the client; without a device number it is Refused.
    UsbVerdict detach(const Json& message);
    // One binary message: Ends before "usb.ready". After it a frame shorter than its header or
    // longer than any frame is Refused; one that does not fit its device (a frame id not in
    // flight, another endpoint or type, a length or payload that does not match, another kind, a
    // wrong poll return) is Refused and detaches that device with "usb_device_error"; a transfer
    // whose next chunk cannot be queued Ends.
    UsbVerdict receiveFrame(std::span<const std::uint8_t> bytes);
    // After every batch of relay messages and at least every 500 ms.
    void tick();
    // Removes every device, resets the controller, joins the attach and preparation threads.
    // Once; later calls do nothing.
    void close();

    // ---- USB/IP connection threads. ----
    std::optional<ImportedDevice> importDevice(const std::string& busId, UsbIpSend send, UsbIpShutdown shutdown);
    // False ends the connection.
    bool submit(std::uint8_t device, Urb urb);
    bool unlink(std::uint8_t device, const Urb& urb);
    void importEnded(std::uint8_t device);

    // For tests and the benchmark: a consistent look at the counters.
    struct Snapshot {
        bool ready = false;
        bool closing = false;
        bool prepared = false;
        std::size_t devices = 0;
        std::uint64_t framesInFlight = 0;
        std::uint64_t bytesInFlight = 0;
        UsbLimits limits;
    };
    Snapshot snapshot();

private:
    struct Transfer {
        std::uint32_t seqnum = 0;
        std::uint32_t direction = 0;
        std::uint32_t frameId = 0;
        std::uint32_t unlinkSeqnum = 0;
        std::uint32_t ep = 0;
        std::uint8_t endpoint = 0;
        std::uint8_t transferType = 0;
        std::uint8_t setup[8] = {};
        std::uint64_t total = 0;
        std::uint64_t offset = 0;
        std::uint64_t chunk = 0;
        std::vector<std::uint8_t> outData;
        std::vector<std::uint8_t> inData;  // once data came: room for the reply's header, then the data
        bool unlinked = false;
        std::uint32_t logCode = 0;
        std::int64_t submitNs = 0;
        std::int64_t unlinkNs = 0;
        bool answered = false;
        bool slowReported = false;
    };

    struct MouseReport {
        std::vector<std::uint8_t> bytes;
        std::int64_t timeNs = 0;
    };

    struct Device {
        std::uint8_t number = 0;
        UsbDescriptors descriptors;
        UsbClassDecision decision;
        UsbIpDeviceDescription record;
        std::uint32_t importState = 0;  // 0 waiting, 1 imported
        bool importedOnce = false;
        int port = 0;
        std::uint64_t items = 0;
        std::uint64_t kib = 0;
        std::uint64_t urbErrors = 0;
        std::uint64_t unlinks = 0;
        std::int64_t attachNs = 0;
        std::int64_t lastCheckNs = 0;
        bool verified = false;
        std::uint32_t problem10Streak = 0;
        bool gameMouse = false;
        // Game mouse state.
        std::deque<std::uint32_t> pendingReads;
        std::set<std::uint32_t> polls;
        std::deque<MouseReport> reports;
        std::vector<std::uint8_t> lastReport = std::vector<std::uint8_t>(7, 0);
        std::int64_t lastReadNs = 0;
        bool polling = false;
        bool everRead = false;

        UsbIpSend send;
        UsbIpShutdown shutdown;
        std::map<std::uint32_t, std::unique_ptr<Transfer>> transfers;  // by frame id
        std::map<std::uint32_t, std::uint32_t> seqnums;                // USB/IP seqnum -> frame id
        std::map<std::uint32_t, std::uint32_t> unlinkRequests;         // unlink frame id -> target id

        std::uint32_t devid() const { return (record.busNumber << 16) | record.deviceNumber; }
    };

    using Completions = std::vector<std::function<void()>>;

    std::int64_t now() const;
    void runCompletions(Completions& completions);
    Device* findDevice(std::uint8_t number);
    void event(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t expected);
    void cappedEvent(std::uint32_t& counter, std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t expected);
    void reject(std::uint8_t number, const std::string& reason);
    void attachThread(std::uint8_t number, std::string busId);
    void preparationThread();
    void completeLocally(Device& device, const Urb& urb, std::int32_t status, std::vector<std::uint8_t> data,
                         Completions& completions);
    void completeLocally(Device& device, const Urb& urb, std::int32_t status, std::vector<std::uint8_t> data,
                         std::uint32_t actualLength, Completions& completions);
    void collectReply(Device& device, std::vector<std::uint8_t> reply, Completions& completions);
    bool sendChunk(Device& device, Transfer& transfer);
    // How a client's frame met its device: it fit, it did not (the device is detached), or its
    // transfer's next chunk could not be queued.
    enum class FrameFit { Fits, Odd, Unsent };
    FrameFit onReturn(Device& device, const Frame& frame, std::span<const std::uint8_t> payload, Completions& completions);
    void completeTransfer(Device& device, Transfer& transfer, std::int32_t status, Completions& completions);
    void answerUnlink(Device& device, std::uint32_t frameId, std::uint32_t error, Completions& completions);
    bool canSubmit(std::uint8_t device, std::uint64_t size) const;
    void removeDevice(std::uint8_t number, const std::string& reason, bool notify, Completions& completions);
    void releaseWindow(std::uint64_t frames, std::uint64_t bytes);
    // Skips 0 and every id still in flight, so the counter may wrap in a session of days.
    std::uint32_t nextFrameId();
    bool frameIdInUse(std::uint32_t id) const;
    // The next number on the bus, 1 to 255, that no present device holds.
    std::uint32_t nextBusNumber();
    // Joins the attach threads that have finished; the caller holds the lock.
    void reapAttachThreads();
    void sendText(const std::string& text);

    // Game mouse (usb_game_mouse.cpp).
    bool serveMouseUrb(Device& device, const Urb& urb, Completions& completions);
    void answerRead(Device& device, std::uint32_t seqnum, const std::vector<std::uint8_t>& report,
                    Completions& completions);
    void pollMouse(Device& device);
    void cancelMousePolls(Device& device);
    bool onMousePollReturn(Device& device, const Frame& frame, Completions& completions);
    void onMouseReport(Device& device, std::vector<std::uint8_t> report, Completions& completions);
    std::optional<std::vector<std::uint8_t>> takeMouseReport(Device& device);

    Settings settings_;
    std::mutex lock_;
    std::condition_variable changed_;
    const std::string sessionId_;
    const Grant grant_;
    Access access_;
    std::map<std::uint8_t, std::unique_ptr<Device>> devices_;
    struct AttachThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<std::thread> threads_;    // the preparation thread
    std::vector<AttachThread> attachThreads_;
    bool ready_ = false;
    bool closing_ = false;
    bool prepared_ = false;
    std::string unavailableReason_;
    UsbLimits limits_;
    std::uint64_t framesInFlight_ = 0;
    std::uint64_t bytesInFlight_ = 0;
    std::uint32_t frameIdCounter_ = 0;
    std::uint32_t deviceCounter_ = 0;
    std::uint32_t events23_ = 0;
    std::uint32_t events24_ = 0;
    std::uint32_t events25_ = 0;
    std::uint32_t events26_ = 0;
    std::uint32_t events28_ = 0;
};

// One text of the client as the redirection's run thread reads it: "usb.ready" first, then
// "usb.attach" and "usb.detach"; "usb.error" and "usb.channel.closed" end the session; other
// types after "usb.ready" are ignored. Before "usb.ready" anything else Ends; after it a text that
// is no JSON, or a second "usb.ready", is Refused.
UsbVerdict handleUsbClientText(UsbSessionCore& core, std::span<const std::uint8_t> bytes);

}  // namespace host::usb
