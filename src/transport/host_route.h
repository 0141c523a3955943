// Small shared records and parsers of the broker connection: the broker's pinned IPv4 route
// (with its back-off after a failure), the dotted IPv4 text rule, one percent-encoded URL path
// segment as a file name, and the fixed USB/IP command header. None of them throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// How long a route that failed stays unused (milliseconds).
inline constexpr std::uint64_t kHostRouteBackoffMs = 600000;

// The address at which the broker announced it can be reached directly. One per process.
struct HostRoute {
    std::mutex mutex;
    std::u16string route;         // dotted IPv4, or empty for none
    bool failed = false;          // a channel attempt over `route` failed (network or TLS)
    std::uint64_t failedTick = 0; // system tick (ms) of that failure
};

// The process's record: created on first use, never destroyed before exit.
HostRoute& hostRoute();

// Four decimal octets 0-255 without leading zeros ("0" alone is fine), 1 to 15 bytes; the same
// text widened to UTF-16, or nothing.
std::optional<std::u16string> parseDottedIpv4(std::string_view text);

// Stores the announced route (a text failing the IPv4 rule counts as empty). True when it
// changed; a change clears the failure mark.
bool updateHostRoute(HostRoute& record, std::string_view announced);

// The route to use now: empty while a failure is younger than the back-off.
std::u16string hostRouteToApply(HostRoute& record, std::uint64_t nowTick);

// Marks the current route as failed at `nowTick` (used by the host channel).
void markHostRouteFailed(HostRoute& record, std::uint64_t nowTick);

// One segment of a request path, percent-decoded, as a UTF-16 name. Refuses control bytes,
// spaces, "/", "\" and NUL (literal or encoded), broken escapes and invalid UTF-8.
std::optional<std::u16string> decodeUrlPathSegment(std::string_view segment);

inline constexpr std::size_t kUsbIpHeaderSize = 48;

// The USB/IP command header (all integers big-endian on the wire).
struct UsbIpCommand {
    std::uint32_t command = 0;  // 1 submit, 2 unlink
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferBufferLength = 0;
    std::uint32_t startFrame = 0;
    std::uint32_t numberOfPackets = 0;
    std::uint32_t interval = 0;
    std::uint8_t setup[8] = {};
    std::uint32_t unlinkSeqnum = 0;
    bool valid = false;
};

// `valid` is false for fewer than 48 bytes, an unknown command or a direction above 1.
UsbIpCommand parseUsbIpCommand(const std::uint8_t* bytes, std::size_t count);

}  // namespace host
