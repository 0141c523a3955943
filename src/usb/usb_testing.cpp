#include "usb/usb_testing.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/text/text.h"

namespace host::usb {

void PrintTo(UsbVerdict verdict, std::ostream* out) {
    *out << (verdict == UsbVerdict::Taken ? "Taken" : verdict == UsbVerdict::Refused ? "Refused" : "Ends");
}

}  // namespace host::usb

namespace host::usb::testing {

std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t deviceClass,
                                           std::uint8_t numConfigurations, std::uint8_t maxPacket0) {
    return {18, 1, 0x00, 0x02, deviceClass, 0, 0, maxPacket0, static_cast<std::uint8_t>(vendor & 0xFF),
            static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product & 0xFF),
            static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 1, 2, 3, numConfigurations};
}

std::vector<std::uint8_t> configuration(const std::vector<TestInterface>& interfaces, std::uint8_t value) {
    // The header's 9 bytes first as placeholders, filled in once the length is known.
    std::vector<std::uint8_t> out(9, 0);
    std::uint8_t count = 0;
    std::uint8_t last = 0xFF;
    for (const TestInterface& itf : interfaces) {
        if (itf.number != last) ++count;
        last = itf.number;
        for (std::uint8_t b : {std::uint8_t{9}, std::uint8_t{4}, itf.number, itf.alternate,
                               static_cast<std::uint8_t>(itf.endpoints.size()), itf.interfaceClass, itf.subClass,
                               std::uint8_t{0}, std::uint8_t{0}})
            out.push_back(b);
        for (const TestEndpoint& e : itf.endpoints)
            for (std::uint8_t b : {std::uint8_t{7}, std::uint8_t{5}, e.address, e.attributes, std::uint8_t{64},
                                   std::uint8_t{0}, std::uint8_t{0}})
                out.push_back(b);
    }
    const auto total = static_cast<std::uint16_t>(out.size());
    const std::uint8_t head[9] = {9, 2, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8),
                                  count, value, 0, 0x80, 50};
    std::copy(std::begin(head), std::end(head), out.begin());
    return out;
}

std::vector<std::uint8_t> bulkDevice() {
    std::vector<std::uint8_t> out = deviceDescriptor(0x1209, 0xB0B0);
    for (std::uint8_t b : configuration({{255, 0, {{0x01, 2}, {0x81, 2}}}})) out.push_back(b);
    return out;
}

Json readyMessage(const std::string& sessionId, std::uint64_t maxUrbBytes, std::uint64_t windowBytes,
                  std::uint64_t maxInFlight, std::uint64_t maxDevices, std::uint64_t maxAttaches) {
    return Json(JsonObject{{"type", Json("usb.ready")},
                           {"sessionId", Json(sessionId)},
                           {"protocol", Json("usb-v1")},
                           {"limits", Json(JsonObject{{"maxUrbBytes", Json(maxUrbBytes)},
                                                      {"windowBytes", Json(windowBytes)},
                                                      {"maxInFlight", Json(maxInFlight)},
                                                      {"maxDevices", Json(maxDevices)},
                                                      {"maxAttaches", Json(maxAttaches)}})}});
}

Json attachMessage(double device, const std::vector<std::uint8_t>& descriptors, const std::string& speed) {
    return Json(JsonObject{{"type", Json("usb.attach")},
                           {"device", Json(device)},
                           {"speed", Json(speed)},
                           {"descriptors", Json(encodeBase64(descriptors))}});
}

CoreHarness::CoreHarness(Grant grant, UsbPrepared prepared, std::uint32_t frameIdStart) {
    UsbSessionCore::Access access;
    access.sendBinary = [this](std::vector<std::uint8_t> bytes) {
        std::lock_guard guard(mutex_);
        if (refuseFrames) return false;
        frames_.push_back(*decodeUsbFrame(bytes));
        return true;
    };
    access.sendText = [this](std::string text) {
        std::lock_guard guard(mutex_);
        texts_.push_back(std::move(text));
        return true;
    };
    access.prepare = [prepared] { return prepared; };
    access.attachDevice = [this](const std::string& busId) {
        std::lock_guard guard(mutex_);
        ++attached_;
        lastBusId_ = busId;
        return attachResult;
    };
    access.detachDevice = [this](int) {
        std::lock_guard guard(mutex_);
        ++detachedPorts;
    };
    access.reset = [this] { ++resets; };
    access.deviceState = [this](std::uint16_t, std::uint16_t) {
        std::lock_guard guard(mutex_);
        return deviceState;
    };
    UsbCoreSettings settings;
    settings.clockNs = [this] {
        std::lock_guard guard(mutex_);
        return nowNs_;
    };
    settings.events = [this](const UsbEventValues& values) {
        std::lock_guard guard(mutex_);
        events_.push_back(values);
        const std::int64_t stage = eventValue(values, "stage");
        if (stage == 10 || stage == 12) {
            ++attachOutcomes_;
            outcome_.notify_all();
        }
    };
    settings.windowWait = std::chrono::milliseconds(200);
    settings.frameIdStart = frameIdStart;
    core_ = std::make_unique<UsbSessionCore>("session-1", grant, std::move(access), std::move(settings));
}

CoreHarness::~CoreHarness() { core_.reset(); }

void CoreHarness::makeReady(const Json& ready) {
    if (!core_->ready(ready)) return;
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard guard(mutex_);
            for (const std::string& t : texts_)
                if (t.find("usb.status") != std::string::npos) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool CoreHarness::waitAttached(std::size_t count) {
    std::unique_lock guard(mutex_);
    return outcome_.wait_for(guard, std::chrono::seconds(5), [&] { return attachOutcomes_ >= count; });
}

bool CoreHarness::waitText(const std::string& text) {
    for (int i = 0; i < 5000; ++i) {
        for (const std::string& t : texts())
            if (t == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string CoreHarness::attachAndImport(std::uint8_t device, const std::vector<std::uint8_t>& descriptors) {
    std::size_t before = 0;
    std::size_t textsBefore = 0;
    {
        std::lock_guard guard(mutex_);
        before = attachOutcomes_;
        textsBefore = texts_.size();
    }
    if (core_->attach(attachMessage(device, descriptors)) != UsbVerdict::Taken) return {};
    {
        std::lock_guard guard(mutex_);
        for (std::size_t i = textsBefore; i < texts_.size(); ++i)
            if (texts_[i].find("usb.rejected") != std::string::npos &&
                texts_[i].find("\"device\":" + std::to_string(device) + ",") != std::string::npos)
                return {};
    }
    if (!waitAttached(before + 1)) return {};
    std::string busId;
    {
        std::lock_guard guard(mutex_);
        busId = lastBusId_;
    }
    {
        auto imported = core_->importDevice(
            busId,
            [this](const std::vector<std::uint8_t>& bytes) {
                std::lock_guard guard(mutex_);
                replies_.push_back(bytes);
                return true;
            },
            [] {});
        if (imported && imported->number == device) return busId;
    }
    return {};
}

void CoreHarness::advanceMs(std::int64_t ms) {
    std::lock_guard guard(mutex_);
    nowNs_ += ms * 1000000;
}

std::vector<Frame> CoreHarness::takeFrames() {
    std::lock_guard guard(mutex_);
    return std::exchange(frames_, {});
}

std::vector<std::string> CoreHarness::texts() {
    std::lock_guard guard(mutex_);
    return texts_;
}

std::vector<std::vector<std::uint8_t>> CoreHarness::takeReplies() {
    std::lock_guard guard(mutex_);
    return std::exchange(replies_, {});
}

std::vector<UsbEventValues> CoreHarness::events() {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<UsbEventValues> CoreHarness::events(std::uint32_t stage) {
    std::vector<UsbEventValues> out;
    for (const UsbEventValues& e : events())
        if (eventValue(e, "stage") == stage) out.push_back(e);
    return out;
}

Urb submitUrb(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::int32_t length,
              std::vector<std::uint8_t> setup, std::vector<std::uint8_t> data) {
    Urb urb;
    urb.command = kCmdSubmit;
    urb.seqnum = seqnum;
    urb.direction = direction;
    urb.ep = ep;
    urb.transferBufferLength = length;
    std::memcpy(urb.setup, setup.data(), 8);
    urb.data = std::move(data);
    return urb;
}

std::vector<std::uint8_t> setupPacket(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, std::uint16_t length) {
    return {requestType, request, static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
}

Reply readReply(const std::vector<std::uint8_t>& b) {
    const auto be = [&](std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    };
    Reply r;
    if (b.size() < 48) return r;
    r.command = be(0);
    r.seqnum = be(4);
    r.status = static_cast<std::int32_t>(be(20));
    r.actual = r.command == kRetSubmit ? be(24) : 0;
    r.data.assign(b.begin() + 48, b.end());
    return r;
}

std::int64_t eventValue(const UsbEventValues& event, const char* key) {
    for (const OperationalEventValue& v : event)
        if (std::strcmp(v.key, key) == 0) return static_cast<std::int64_t>(v.value);
    return -1;
}

}  // namespace host::usb::testing
