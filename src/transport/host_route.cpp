#include "transport/host_route.h"

#include <cstring>

#include "foundation/text/text.h"

namespace host {

HostRoute& hostRoute() {
    // Deliberately leaked: channel threads may still read it while statics are destroyed.
    static HostRoute* const record = new HostRoute();
    return *record;
}

std::optional<std::u16string> parseDottedIpv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    int dots = 0;
    int digits = 0;
    int value = 0;
    bool leadingZero = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (digits == 3 || leadingZero) return std::nullopt;
            if (digits == 0 && c == '0') leadingZero = true;
            value = value * 10 + (c - '0');
            if (value > 255) return std::nullopt;
            ++digits;
        } else if (c == '.') {
            if (digits == 0 || dots == 3) return std::nullopt;
            ++dots;
            digits = 0;
            value = 0;
            leadingZero = false;
        } else {
            return std::nullopt;
        }
    }
    if (dots != 3 || digits == 0) return std::nullopt;
    return std::u16string(text.begin(), text.end());
}

bool updateHostRoute(HostRoute& record, std::string_view announced) {
    std::u16string route = parseDottedIpv4(announced).value_or(std::u16string());
    std::lock_guard<std::mutex> lock(record.mutex);
    if (route == record.route) return false;
    record.route = std::move(route);
    record.failed = false;
    return true;
}

std::u16string hostRouteToApply(HostRoute& record, std::uint64_t nowTick) {
    std::lock_guard<std::mutex> lock(record.mutex);
    if (!record.failed) return record.route;
    // A clock that went backwards keeps the route blocked rather than unblocking it early.
    if (nowTick >= record.failedTick && nowTick - record.failedTick >= kHostRouteBackoffMs) {
        return record.route;
    }
    return {};
}

void markHostRouteFailed(HostRoute& record, std::uint64_t nowTick) {
    std::lock_guard<std::mutex> lock(record.mutex);
    record.failed = true;
    record.failedTick = nowTick;
}

namespace {

std::uint32_t readBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

std::optional<std::u16string> decodeUrlPathSegment(std::string_view segment) {
    std::string bytes;
    bytes.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(segment[i]);
        if (byte == '%') {
            if (segment.size() - i < 3) return std::nullopt;
            int high = hexDigitValue(segment[i + 1]);
            int low = hexDigitValue(segment[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            byte = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        } else if (byte < 0x21 || byte == 0x7F) {
            return std::nullopt;
        }
        if (byte == '/' || byte == '\\' || byte == 0) return std::nullopt;
        bytes.push_back(static_cast<char>(byte));
    }
    if (bytes.empty()) return std::u16string();
    try {
        return toWide(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UsbIpCommand parseUsbIpCommand(const std::uint8_t* bytes, std::size_t count) {
    UsbIpCommand result;
    if (bytes == nullptr || count < kUsbIpHeaderSize) return result;
    std::uint32_t command = readBigEndian32(bytes);
    std::uint32_t direction = readBigEndian32(bytes + 12);
    if ((command != 1 && command != 2) || direction > 1) return result;
    result.command = command;
    result.seqnum = readBigEndian32(bytes + 4);
    result.devid = readBigEndian32(bytes + 8);
    result.direction = direction;
    result.ep = readBigEndian32(bytes + 16);
    if (command == 1) {
        result.transferFlags = readBigEndian32(bytes + 20);
        result.transferBufferLength = readBigEndian32(bytes + 24);
        result.startFrame = readBigEndian32(bytes + 28);
        result.numberOfPackets = readBigEndian32(bytes + 32);
        result.interval = readBigEndian32(bytes + 36);
        std::memcpy(result.setup, bytes + 40, sizeof result.setup);
    } else {
        result.unlinkSeqnum = readBigEndian32(bytes + 20);
    }
    result.valid = true;
    return result;
}

}  // namespace host
