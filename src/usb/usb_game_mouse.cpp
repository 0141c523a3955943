#include "usb/usb_game_mouse.h"

#include <algorithm>

#include "input/game_mouse_strings.h"
#include "usb/usb_session_core.h"

namespace host::usb {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::size_t kMaxPendingReads = 32;
constexpr std::size_t kMaxPolls = 24;
constexpr std::size_t kMaxReports = 256;
constexpr std::int64_t kReportFreshNs = 300 * kMs;

std::vector<std::uint8_t> concat(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::int32_t s16(const std::vector<std::uint8_t>& r, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8)));
}

}  // namespace

const std::vector<std::uint8_t>& gameMouseDeviceDescriptor() {
    static const std::vector<std::uint8_t> bytes = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                                                    0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    return bytes;
}

const std::vector<std::uint8_t>& relativeMouseReportDescriptor() {
    static const std::vector<std::uint8_t> bytes = {
        0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05,
        0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01,
        0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02,
        0x81, 0x06, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0x05, 0x0C,
        0x0A, 0x38, 0x02, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};
    return bytes;
}

const std::vector<std::uint8_t>& gameMouseConfiguration() {
    static const std::vector<std::uint8_t> bytes = [] {
        const auto reportLength = static_cast<std::uint8_t>(relativeMouseReportDescriptor().size());
        return std::vector<std::uint8_t>{
            0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,          // configuration
            0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,          // interface: HID, no boot
            0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, reportLength, 0x00,  // HID
            0x07, 0x05, 0x81, 0x03, 0x07, 0x00, 0x01};                     // endpoint IN 1, interrupt
    }();
    return bytes;
}

const std::vector<std::uint8_t>& gameMouseDescriptorBlob() {
    static const std::vector<std::uint8_t> bytes = concat(gameMouseDeviceDescriptor(), gameMouseConfiguration());
    return bytes;
}

std::vector<std::uint8_t> gameMouseInputReport(std::span<const std::uint8_t> lastReport) {
    std::vector<std::uint8_t> out(kMouseReportBytes, 0);
    if (!lastReport.empty()) out[0] = lastReport[0];
    return out;
}

ControlAnswer gameMouseControlAnswer(const std::uint8_t* setup, std::span<const std::uint8_t> lastReport) {
    const SetupPacket s = readSetup(setup);
    const std::uint8_t high = static_cast<std::uint8_t>(s.value >> 8);
    const std::uint8_t low = static_cast<std::uint8_t>(s.value & 0xFF);
    std::optional<std::vector<std::uint8_t>> data;
    bool noData = false;
    switch (s.requestType) {
    case 0x80:
        if (s.request == 6) {
            if (high == 1 && low == 0) data = gameMouseDeviceDescriptor();
            else if (high == 2 && low == 0) data = gameMouseConfiguration();
            else if (high == 3) data = gameMouseStringDescriptor(low);
        } else if (s.request == 0) {
            data = std::vector<std::uint8_t>{0, 0};
        } else if (s.request == 8) {
            data = std::vector<std::uint8_t>{1};
        }
        break;
    case 0x81:
        if (s.request == 6) {
            if (high == 0x22) data = relativeMouseReportDescriptor();
            else if (high == 0x21) data.emplace(gameMouseConfiguration().begin() + 18, gameMouseConfiguration().begin() + 27);
        } else if (s.request == 0) {
            data = std::vector<std::uint8_t>{0, 0};
        } else if (s.request == 10) {
            data = std::vector<std::uint8_t>{0};
        }
        break;
    case 0x82:
        if (s.request == 0) data = std::vector<std::uint8_t>{0, 0};
        break;
    case 0xA1:
        if (s.request == 1 && high == 1) data = gameMouseInputReport(lastReport);
        else if (s.request == 2) data = std::vector<std::uint8_t>{0};
        else if (s.request == 3) data = std::vector<std::uint8_t>{1};
        break;
    case 0x00: noData = s.request == 1 || s.request == 3 || s.request == 9; break;
    case 0x01: noData = s.request == 1 || s.request == 3 || s.request == 11; break;
    case 0x02: noData = s.request == 1 || s.request == 3; break;
    case 0x21: noData = s.request == 9 || s.request == 10 || s.request == 11; break;
    default: break;
    }
    if (noData) return ControlAnswer{0, {}};
    if (!data) return ControlAnswer{kStatusStall, {}};
    if (data->size() > s.length) data->resize(s.length);
    return ControlAnswer{0, std::move(*data)};
}

// ---- Serving the mouse inside the session core ----

bool UsbSessionCore::serveMouseUrb(Device& device, const Urb& urb, Completions& completions) {
    if ((urb.ep & 0x0F) == 0) {
        ControlAnswer answer = gameMouseControlAnswer(urb.setup, device.lastReport);
        if (urb.direction == 1) {
            completeLocally(device, urb, answer.status, std::move(answer.data), completions);
        } else {
            const std::uint32_t actual = answer.status == 0 ? static_cast<std::uint32_t>(urb.transferBufferLength) : 0;
            completeLocally(device, urb, answer.status, {}, actual, completions);
        }
        return true;
    }
    if (urb.direction == 1 && urb.transferBufferLength >= static_cast<std::int32_t>(kMouseReportBytes) &&
        device.pendingReads.size() < kMaxPendingReads) {
        if (std::find(device.pendingReads.begin(), device.pendingReads.end(), urb.seqnum) != device.pendingReads.end())
            return false;
        device.lastReadNs = now();
        device.everRead = true;
        if (auto report = takeMouseReport(device)) {
            answerRead(device, urb.seqnum, *report, completions);
        } else {
            device.pendingReads.push_back(urb.seqnum);
        }
        device.polling = true;
        pollMouse(device);
        return true;
    }
    completeLocally(device, urb, kStatusStall, {}, completions);
    return true;
}

void UsbSessionCore::answerRead(Device& device, std::uint32_t seqnum, const std::vector<std::uint8_t>& report,
                                Completions& completions) {
    collectReply(device,
                 usbipRetSubmit(seqnum, device.devid(), 1, 1, 0, report, static_cast<std::uint32_t>(report.size())),
                 completions);
}

void UsbSessionCore::pollMouse(Device& device) {
    while (device.polling && device.polls.size() < kMaxPolls && framesInFlight_ < limits_.maxInFlight &&
           bytesInFlight_ + kMouseReportBytes <= limits_.windowBytes) {
        Frame frame;
        frame.kind = kFrameSubmit;
        frame.device = device.number;
        frame.endpoint = 0x81;
        frame.transferType = 3;
        frame.id = nextFrameId();
        frame.length = kMouseReportBytes;
        bool accepted = false;
        if (access_.sendBinary) {
            try {
                accepted = access_.sendBinary(encodeUsbFrame(frame));
            } catch (...) {
                accepted = false;
            }
        }
        if (!accepted) return;
        device.polls.insert(frame.id);
        framesInFlight_ += 1;
        bytesInFlight_ += kMouseReportBytes;
    }
}

void UsbSessionCore::cancelMousePolls(Device& device) {
    device.polling = false;
    for (std::uint32_t poll : device.polls) {
        Frame frame;
        frame.kind = kFrameUnlink;
        frame.device = device.number;
        frame.id = nextFrameId();
        frame.length = poll;
        device.unlinkRequests[frame.id] = poll;
        if (!access_.sendBinary) continue;
        try {
            access_.sendBinary(encodeUsbFrame(frame));
        } catch (...) {
        }
    }
}

bool UsbSessionCore::onMousePollReturn(Device& device, const Frame& frame, Completions& completions) {
    if (frame.endpoint != 0x81 || frame.transferType != 3) return false;
    const bool failed = frame.status != 0 && frame.payload.empty();
    const bool report = frame.status == 0 && frame.length == kMouseReportBytes && frame.payload.size() == kMouseReportBytes;
    if (!failed && !report) return false;
    device.polls.erase(frame.id);
    releaseWindow(1, kMouseReportBytes);
    if (report) {
        onMouseReport(device, frame.payload, completions);
    } else if (frame.status != kStatusCancelled) {
        device.urbErrors += 1;
        cappedEvent(events24_, 24, false, static_cast<std::uint32_t>(-static_cast<std::int64_t>(frame.status)), 0x10381);
    }
    pollMouse(device);
    return true;
}

void UsbSessionCore::onMouseReport(Device& device, std::vector<std::uint8_t> report, Completions& completions) {
    device.lastReport = report;
    device.items += 1;
    if (!device.pendingReads.empty()) {
        const std::uint32_t seqnum = device.pendingReads.front();
        device.pendingReads.pop_front();
        answerRead(device, seqnum, report, completions);
        return;
    }
    if (!device.reports.empty()) {
        std::vector<std::uint8_t>& newest = device.reports.back().bytes;
        if (newest.size() == kMouseReportBytes && report.size() == kMouseReportBytes && newest[0] == report[0]) {
            const std::int32_t x = s16(newest, 1) + s16(report, 1);
            const std::int32_t y = s16(newest, 3) + s16(report, 3);
            const std::int32_t wheel = static_cast<std::int8_t>(newest[5]) + static_cast<std::int8_t>(report[5]);
            const std::int32_t pan = static_cast<std::int8_t>(newest[6]) + static_cast<std::int8_t>(report[6]);
            if (x >= -32767 && x <= 32767 && y >= -32767 && y <= 32767 && wheel >= -127 && wheel <= 127 &&
                pan >= -127 && pan <= 127) {
                newest[1] = static_cast<std::uint8_t>(x & 0xFF);
                newest[2] = static_cast<std::uint8_t>((x >> 8) & 0xFF);
                newest[3] = static_cast<std::uint8_t>(y & 0xFF);
                newest[4] = static_cast<std::uint8_t>((y >> 8) & 0xFF);
                newest[5] = static_cast<std::uint8_t>(wheel);
                newest[6] = static_cast<std::uint8_t>(pan);
                device.reports.back().timeNs = now();
                return;
            }
        }
    }
    device.reports.push_back(MouseReport{std::move(report), now()});
    while (device.reports.size() > kMaxReports) device.reports.pop_front();
}

std::optional<std::vector<std::uint8_t>> UsbSessionCore::takeMouseReport(Device& device) {
    if (device.reports.empty()) return std::nullopt;
    const std::int64_t t = now();
    while (device.reports.size() > 1 && t - device.reports.front().timeNs > kReportFreshNs) device.reports.pop_front();
    MouseReport oldest = std::move(device.reports.front());
    device.reports.pop_front();
    if (t - oldest.timeNs <= kReportFreshNs) return std::move(oldest.bytes);
    return gameMouseInputReport(oldest.bytes);
}

}  // namespace host::usb
