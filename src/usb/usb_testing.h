// Test helpers of the USB redirection: descriptor sets built from parts, the bulk echo device,
// and a session core wired to recording fakes (frames and texts the client would get, replies
// Windows would get, events, an injected clock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb/usb_session_core.h"

namespace host::usb {
// GoogleTest's name for a verdict.
void PrintTo(UsbVerdict verdict, std::ostream* out);
}  // namespace host::usb

namespace host::usb::testing {

// An 18-byte device descriptor.
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t deviceClass = 0,
                                           std::uint8_t numConfigurations = 1, std::uint8_t maxPacket0 = 64);
struct TestEndpoint {
    std::uint8_t address;
    std::uint8_t attributes;  // transfer type in bits 0-1
};
struct TestInterface {
    std::uint8_t interfaceClass;
    std::uint8_t subClass = 0;
    std::vector<TestEndpoint> endpoints;
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
};
// A configuration descriptor set with the interfaces in order.
std::vector<std::uint8_t> configuration(const std::vector<TestInterface>& interfaces, std::uint8_t value = 1);
// A vendor bulk device (class 255, bulk OUT 0x01 and IN 0x81): its whole descriptor bytes.
std::vector<std::uint8_t> bulkDevice();

// "usb.ready" for a session with the given limits.
Json readyMessage(const std::string& sessionId, std::uint64_t maxUrbBytes = 262144, std::uint64_t windowBytes = 1048576,
                  std::uint64_t maxInFlight = 32, std::uint64_t maxDevices = 4, std::uint64_t maxAttaches = 64);
Json attachMessage(double device, const std::vector<std::uint8_t>& descriptors, const std::string& speed = "high");

// A session core on recording fakes. The clock starts at 1000 s and moves only by advance().
class CoreHarness {
public:
    explicit CoreHarness(Grant grant = {}, UsbPrepared prepared = {true, ""}, std::uint32_t frameIdStart = 0);
    ~CoreHarness();

    UsbSessionCore& core() { return *core_; }
    // ready, then waits for the preparation's usb.status.
    void makeReady(const Json& ready);
    // Attaches a device and imports it; the bus id, or empty when either step failed.
    std::string attachAndImport(std::uint8_t device, const std::vector<std::uint8_t>& descriptors);
    void advanceMs(std::int64_t ms);

    // Waits (bounded) until the attach thread stored the port.
    bool waitAttached(std::size_t count);
    // Waits (bounded) until `text` was sent.
    bool waitText(const std::string& text);

    std::vector<Frame> takeFrames();
    std::vector<std::string> texts();
    std::vector<std::vector<std::uint8_t>> takeReplies();
    std::vector<UsbEventValues> events();
    // The events of one stage.
    std::vector<UsbEventValues> events(std::uint32_t stage);

    bool refuseFrames = false;
    int attachResult = 1;
    UsbVmState deviceState{2, 0};
    int detachedPorts = 0;
    int resets = 0;

private:
    std::mutex mutex_;
    std::int64_t nowNs_ = 1000'000'000'000;
    std::vector<Frame> frames_;
    std::vector<std::string> texts_;
    std::vector<std::vector<std::uint8_t>> replies_;
    std::vector<UsbEventValues> events_;
    int attached_ = 0;
    std::string lastBusId_;  // the bus id of the latest attach
    std::size_t attachOutcomes_ = 0;  // events of stage 10 and 12
    std::condition_variable outcome_;
    std::unique_ptr<UsbSessionCore> core_;
};

// A USB/IP command header (big-endian), optionally followed by data.
Urb submitUrb(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::int32_t length,
              std::vector<std::uint8_t> setup = std::vector<std::uint8_t>(8, 0), std::vector<std::uint8_t> data = {});
std::vector<std::uint8_t> setupPacket(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, std::uint16_t length);
// Reads a RET_SUBMIT / RET_UNLINK: command, seqnum, status, actual length, and the data.
struct Reply {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actual = 0;
    std::vector<std::uint8_t> data;
};
Reply readReply(const std::vector<std::uint8_t>& bytes);

// The value of a key in an event, or -1 when it is not there.
std::int64_t eventValue(const UsbEventValues& event, const char* key);

}  // namespace host::usb::testing
