// libFuzzer target for the two binary formats the USB redirection reads from outside: usb-v1
// frames from the client and USB/IP command headers from the controller, and for what the
// session reads past a frame's header. The first byte picks one of the frames the host sent for
// the URBs in flight, the second says what the input keeps of its own header (bit 0: all of it;
// else the device, id, endpoint and transfer type come from the picked frame and, with bit 1,
// the kind is a return or an unlink result to match it) and whether the device is the built-in
// game mouse (bit 2, with a read of its reports waiting) instead of a vendor bulk device with a
// control, a bulk IN and a bulk OUT transfer in flight; the rest is one frame. Checks that a decoded frame encodes back to the same
// bytes, that a parsed command is a submit or an unlink in one of the two directions, and that
// every reply the session gives Windows for it is whole.
// Fuzz sources: usb_frame.cpp usbip_protocol.cpp usb_session_core.cpp usb_game_mouse.cpp
// Fuzz sources: usb_descriptors.cpp usb_events.cpp usb_testing.cpp game_mouse_strings.cpp host_route.cpp
// Fuzz sources: json.cpp json_members.cpp text.cpp
// Fuzz sources: event_log.cpp time/clocks.cpp
// Fuzz sources: event_log_linux.cpp protected_file.cpp
// Fuzz sources: data_dir.cpp dpapi.cpp lock_file_mutex.cpp named_mutex.cpp
// Fuzz sources: data_dir_linux.cpp
// Fuzz sources: linux_root.cpp windows_error.cpp
// Fuzz sources: protected_file_linux.cpp
// Fuzz sources: durable_move.cpp
// Each input starts a session's preparation and attach threads (milliseconds under ASan): fewer runs.
// Fuzz runs: 1/2
// Fuzz options: -max_len=70000
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "usb/usb_frame.h"
#include "usb/usb_game_mouse.h"
#include "usb/usb_testing.h"
#include "usb/usbip_protocol.h"

namespace {

using namespace host::usb;

constexpr std::uint8_t kDevice = 7;

std::uint32_t bigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A reply Windows reads: a 48-byte header, then exactly the data its actual length names (for
// an IN submit only).
void checkReply(const std::vector<std::uint8_t>& reply) {
    if (reply.size() < kUsbIpCommandBytes) std::abort();
    const std::uint32_t command = bigEndian(reply, 0);
    if (command == kRetUnlink) {
        if (reply.size() != kUsbIpCommandBytes) std::abort();
    } else if (command == kRetSubmit) {
        const std::uint32_t direction = bigEndian(reply, 12);
        const std::uint32_t actual = bigEndian(reply, 24);
        if (reply.size() != kUsbIpCommandBytes + (direction == 1 ? actual : 0)) std::abort();
    } else {
        std::abort();
    }
}

void pastTheHeader(std::uint8_t pick, std::uint8_t keep, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kUsbFrameHeaderBytes) return;
    const bool mouse = (keep & 4) != 0;
    testing::CoreHarness h;
    h.makeReady(testing::readyMessage("session-1"));
    if (h.attachAndImport(kDevice, mouse ? gameMouseDescriptorBlob() : testing::bulkDevice()).empty()) std::abort();
    if (mouse) {
        // A read of the mouse's interrupt IN: the session polls the client for reports.
        h.core().submit(kDevice, testing::submitUrb(1, 1, 1, 8));
    } else {
        // A vendor control IN, a bulk IN and a bulk OUT: three frames for the client.
        h.core().submit(kDevice, testing::submitUrb(1, 1, 0, 64, testing::setupPacket(0xC0, 1, 0, 0, 64)));
        h.core().submit(kDevice, testing::submitUrb(2, 1, 1, 4096));
        h.core().submit(kDevice, testing::submitUrb(3, 0, 1, 100, std::vector<std::uint8_t>(8, 0),
                                                    std::vector<std::uint8_t>(100, 0x5a)));
    }
    std::vector<Frame> sent = h.takeFrames();
    for (const auto& reply : h.takeReplies()) checkReply(reply);
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    if (!(keep & 1) && !sent.empty()) {
        const Frame& to = sent[pick % sent.size()];
        std::optional<Frame> f = decodeUsbFrame(bytes);
        f->device = to.device;
        f->id = to.id;
        f->endpoint = to.endpoint;
        f->transferType = to.transferType;
        if (keep & 2) f->kind = to.kind == kFrameUnlink ? kFrameUnlinkResult : kFrameReturn;
        frame = encodeUsbFrame(*f);
    }
    (void)h.core().receiveFrame(frame);
    h.advanceMs(1000);
    h.core().tick();
    for (const auto& reply : h.takeReplies()) checkReply(reply);
    h.core().close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);
    if (auto frame = decodeUsbFrame(bytes)) {
        const auto again = encodeUsbFrame(*frame);
        if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
    }
    if (bytes.size() >= kUsbIpCommandBytes) {
        Urb urb;
        if (parseUsbIpCommand(bytes.data(), urb) && (urb.direction > 1 || (urb.command != 1 && urb.command != 2)))
            std::abort();
    }
    pastTheHeader(data[0], data[1], bytes);
    return 0;
}
