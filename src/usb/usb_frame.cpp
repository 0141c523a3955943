#include "usb/usb_frame.h"

#include <cstring>

namespace host::usb {
namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
           (std::uint32_t{at[3]} << 24);
}

}  // namespace

std::vector<std::uint8_t> encodeUsbFrame(const Frame& frame) {
    std::vector<std::uint8_t> out(kUsbFrameHeaderBytes + frame.payload.size());
    out[0] = frame.kind;
    out[1] = frame.device;
    out[2] = frame.endpoint;
    out[3] = frame.transferType;
    put32(&out[4], frame.id);
    put32(&out[8], frame.length);
    put32(&out[12], static_cast<std::uint32_t>(frame.status));
    std::memcpy(&out[16], frame.setup, 8);
    if (!frame.payload.empty()) std::memcpy(&out[24], frame.payload.data(), frame.payload.size());
    return out;
}

std::optional<Frame> decodeUsbFrameHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kUsbFrameHeaderBytes) return std::nullopt;
    Frame f;
    f.kind = bytes[0];
    f.device = bytes[1];
    f.endpoint = bytes[2];
    f.transferType = bytes[3];
    f.id = get32(&bytes[4]);
    f.length = get32(&bytes[8]);
    f.status = static_cast<std::int32_t>(get32(&bytes[12]));
    std::memcpy(f.setup, &bytes[16], 8);
    return f;
}

std::optional<Frame> decodeUsbFrame(std::span<const std::uint8_t> bytes) {
    std::optional<Frame> f = decodeUsbFrameHeader(bytes);
    if (f) f->payload.assign(bytes.begin() + kUsbFrameHeaderBytes, bytes.end());
    return f;
}

}  // namespace host::usb
