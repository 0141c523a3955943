// libFuzzer target for what a USB redirection session reads from outside, driven through one
// session core on recording fakes (ready, with a vendor bulk device attached, or with the built-in
// game mouse when bit 1 of the first byte is set).
//   first byte even: a script of records (kind, 16-bit little-endian length, bytes) played on the
//     core: the client's texts (as the redirection reads them: "usb.ready", "usb.attach",
//     "usb.detach"), the client's usb-v1 frames, USB/IP CMD_SUBMIT and CMD_UNLINK headers (with
//     OUT data) from the controller, a return for one of the frames the host sent (so that the
//     ids match and the return reaches the transfer), and the clock moving on;
//   first byte odd: the rest is the byte stream the virtual controller sends to the loopback
//     USB/IP server (a fake socket table hands it over), from the operation header on.
// An answer that ends the redirection ends the script.
// Fuzz sources: usb_session_core.cpp usb_game_mouse.cpp usbip_server.cpp usb_frame.cpp
// Fuzz sources: usbip_protocol.cpp usb_descriptors.cpp usb_events.cpp game_mouse_strings.cpp
// Fuzz sources: json.cpp json_members.cpp text.cpp
// Fuzz sources: peer_check_workers.cpp time/clocks.cpp
// Fuzz sources: loopback/loopback_socket.cpp loopback/linux/loopback_socket_linux.cpp
// Fuzz sources: linux/process_start.cpp
// Fuzz sources: time/stoppable_pause.cpp
// Fuzz sources: dpapi.cpp host_route.cpp
// Each input starts the core's preparation and attach threads (milliseconds under ASan): fewer runs.
// Fuzz runs: 1/3
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/text/text.h"
#include "usb/usb_game_mouse.h"
#include "usb/usb_session_core.h"
#include "usb/usbip_server.h"

namespace {

using namespace host;
using namespace host::usb;

constexpr std::uint8_t kDevice = 7;

// A vendor bulk device (class 255, bulk OUT 0x01 and IN 0x81): device then configuration.
const std::vector<std::uint8_t> kBulkDevice = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1,
    9, 2, 32, 0, 1, 1, 0, 0x80, 50,
    9, 4, 0, 0, 2, 255, 0, 0, 0,
    7, 5, 0x01, 2, 0, 2, 0,
    7, 5, 0x81, 2, 0, 2, 0};

Json text(std::string_view json) { return parseControlJson(json); }

std::int64_t stageOf(const UsbEventValues& event) {
    for (const OperationalEventValue& v : event)
        if (std::strcmp(v.key, "stage") == 0) return static_cast<std::int64_t>(v.value);
    return -1;
}

std::uint32_t bigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool commandFrom(std::span<const std::uint8_t> bytes, Urb& urb) {
    if (bytes.size() < kUsbIpCommandBytes || !parseUsbIpCommand(bytes.data(), urb)) return false;
    if (urb.command == kCmdSubmit && urb.direction == 0)
        urb.data.assign(bytes.begin() + kUsbIpCommandBytes, bytes.end());
    return true;
}

// A core on recording fakes that wake the waiting fuzzer at once (the tests' harness polls).
// Every frame and text the host sends must read back; every reply to Windows must be whole.
class Session {
public:
    Session() {
        UsbSessionCore::Access access;
        access.sendBinary = [this](std::vector<std::uint8_t> bytes) {
            auto frame = decodeUsbFrame(bytes);
            if (!frame) std::abort();
            std::lock_guard guard(mutex_);
            frames_.push_back(std::move(*frame));
            return true;
        };
        access.sendText = [this](std::string text) {
            try {
                (void)parseControlJson(text);
            } catch (const std::runtime_error&) {
                std::abort();
            }
            std::lock_guard guard(mutex_);
            if (text.find("\"usb.status\"") != std::string::npos) status_ = true;
            changed_.notify_all();
            return true;
        };
        access.prepare = [] { return UsbPrepared{true, ""}; };
        access.attachDevice = [](const std::string&) { return 1; };
        access.detachDevice = [](int) {};
        access.reset = [] {};
        access.deviceState = [](std::uint16_t, std::uint16_t) { return UsbVmState{2, 0}; };
        // Every member given, so that the operational log stays out of the program.
        UsbCoreSettings settings{
            .clockNs =
                [this] {
                    std::lock_guard guard(mutex_);
                    return nowNs_;
                },
            .events = nullptr,
            // Nothing returns frames while the script waits: a full window would only stall it.
            .windowWait = std::chrono::milliseconds(1)};
        settings.events = [this](const UsbEventValues& values) {
            const std::int64_t stage = stageOf(values);
            std::lock_guard guard(mutex_);
            if (stage == 10 || stage == 12) ++attachEnds_;
            changed_.notify_all();
        };
        core_ = std::make_unique<UsbSessionCore>("session-1", Grant{}, std::move(access), std::move(settings));
    }

    UsbSessionCore& core() { return *core_; }

    void makeReady() {
        if (!core_->ready(text(R"({"type":"usb.ready","sessionId":"session-1","protocol":"usb-v1","limits":)"
                               R"({"maxUrbBytes":262144,"windowBytes":1048576,"maxInFlight":32,"maxDevices":4,"maxAttaches":64}})")))
            std::abort();
        wait([this] { return status_; });
    }
    // Attaches the device (the bulk device or the built-in game mouse) and waits for its attach thread.
    void attach(bool mouse) {
        if (core_->attach(text(R"({"type":"usb.attach","device":7,"speed":"high","descriptors":")" +
                               encodeBase64(mouse ? gameMouseDescriptorBlob() : kBulkDevice) + "\"}")) != UsbVerdict::Taken)
            std::abort();
        wait([this] { return attachEnds_ >= 1; });
    }
    void import() {
        const auto imported = core_->importDevice(
            "1-1",
            [](const std::vector<std::uint8_t>& reply) {
                // USB/IP replies: a 48-byte header, data only behind RET_SUBMIT.
                if (reply.size() < kUsbIpCommandBytes) std::abort();
                const std::uint32_t command = bigEndian(reply, 0);
                if (command != kRetSubmit && command != kRetUnlink) std::abort();
                if (command == kRetUnlink && reply.size() != kUsbIpCommandBytes) std::abort();
                return true;
            },
            [] {});
        if (!imported || imported->number != kDevice) std::abort();
    }
    void advanceMs(std::int64_t ms) {
        std::lock_guard guard(mutex_);
        nowNs_ += ms * 1000000;
    }
    std::vector<Frame> takeFrames() {
        std::lock_guard guard(mutex_);
        return std::exchange(frames_, {});
    }

private:
    template <typename P>
    void wait(P ready) {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, std::chrono::seconds(10), ready)) std::abort();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t nowNs_ = 1000'000'000'000;
    bool status_ = false;
    int attachEnds_ = 0;
    std::vector<Frame> frames_;
    std::unique_ptr<UsbSessionCore> core_;
};

void runScript(std::span<const std::uint8_t> script, bool mouse) {
    Session h;
    h.makeReady();
    h.attach(mouse);
    h.import();
    std::vector<Frame> sent = h.takeFrames();
    std::size_t at = 0;
    while (at + 3 <= script.size()) {
        const std::uint8_t kind = script[at];
        const std::size_t length = std::min<std::size_t>(script[at + 1] | (script[at + 2] << 8), script.size() - at - 3);
        const std::span<const std::uint8_t> bytes = script.subspan(at + 3, length);
        at += 3 + length;
        bool go = true;
        switch (kind % 6) {
            case 0:
                go = handleUsbClientText(h.core(), bytes) != UsbVerdict::Ends;
                break;
            case 1:
                go = h.core().receiveFrame(bytes) != UsbVerdict::Ends;
                break;
            case 2: {
                Urb urb;
                if (commandFrom(bytes, urb))
                    go = urb.command == kCmdSubmit ? h.core().submit(kDevice, std::move(urb)) : h.core().unlink(kDevice, urb);
                break;
            }
            case 3: {
                // A return (or unlink result) for a frame the host sent: the kind, status, length
                // and payload come from the input, the ids from the frame.
                if (sent.empty() || bytes.size() < 7) break;
                const Frame& to = sent[bytes[0] % sent.size()];
                Frame f;
                f.kind = to.kind == kFrameUnlink ? kFrameUnlinkResult : kFrameReturn;
                f.device = to.device;
                f.endpoint = to.endpoint;
                f.transferType = to.transferType;
                f.id = to.id;
                std::memcpy(&f.status, bytes.data() + 1, 4);
                f.length = static_cast<std::uint32_t>(bytes[5] | (bytes[6] << 8));
                if (bytes[0] & 0x80) f.length = to.length;
                f.payload.assign(bytes.begin() + 7, bytes.end());
                go = h.core().receiveFrame(encodeUsbFrame(f)) != UsbVerdict::Ends;
                break;
            }
            case 4:
                h.advanceMs(bytes.empty() ? 500 : bytes[0] * 100);
                h.core().tick();
                break;
            default:
                h.core().tick();
                break;
        }
        for (Frame& f : h.takeFrames()) sent.push_back(std::move(f));
        if (sent.size() > 64) sent.erase(sent.begin(), sent.end() - 64);
        if (!go) break;
    }
    h.core().close();
}

// The controller's side of one loopback connection: the input, then the end of the stream.
struct FakeController {
    static constexpr SocketValue kListener = 10;
    static constexpr SocketValue kConnection = 11;

    std::span<const std::uint8_t> input;
    std::mutex mutex;
    std::size_t offset = 0;
    bool accepted = false;
    std::atomic<bool> drained{false};
    std::vector<std::uint8_t> received;

    UsbIpSocketAccess table() {
        UsbIpSocketAccess t;
        t.listenLoopback = [](std::uint16_t& port, int&) {
            port = 3240;
            return kListener;
        };
        t.waitReadable = [this](SocketValue, int) {
            {
                std::lock_guard guard(mutex);
                if (!accepted) return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        };
        t.accept = [this](SocketValue) {
            std::lock_guard guard(mutex);
            accepted = true;
            return kConnection;
        };
        t.setTimeouts = [](SocketValue, int, int) {};
        t.setNoDelay = [](SocketValue) {};
        t.receive = [this](SocketValue, std::uint8_t* buffer, int size) {
            std::lock_guard guard(mutex);
            // Uneven pieces, as TCP may deliver them.
            const std::size_t piece = std::min({static_cast<std::size_t>(size), input.size() - offset,
                                                std::size_t{1} + offset % 97});
            if (piece == 0) {
                drained = true;
                return 0;
            }
            std::memcpy(buffer, input.data() + offset, piece);
            offset += piece;
            return static_cast<int>(piece);
        };
        t.send = [this](SocketValue, const std::uint8_t* data, int size) {
            std::lock_guard guard(mutex);
            received.insert(received.end(), data, data + size);
            return size;
        };
        t.shutdownBoth = [](SocketValue) {};
        // The server closes the connection once its thread ended, wherever the stream stopped.
        t.close = [this](SocketValue socket) {
            if (socket == kConnection) drained = true;
        };
        return t;
    }
};

void runServer(std::span<const std::uint8_t> stream, bool mouse) {
    Session h;
    h.makeReady();
    h.attach(mouse);
    FakeController controller;
    controller.input = stream;
    {
        UsbIpServer server(controller.table(), [](const UsbEventValues&) {});
        if (server.start(&h.core(), [](SocketValue, LoopbackOwnerBatch*) { return true; }) == 0) std::abort();
        for (int i = 0; i < 10000 && !controller.drained; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The redirection's order: the core's late replies still find the server.
        h.core().close();
        server.stop();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const bool mouse = data[0] & 2;
    if (data[0] % 2 == 0) {
        runScript(rest, mouse);
    } else {
        runServer(rest, mouse);
    }
    return 0;
}
