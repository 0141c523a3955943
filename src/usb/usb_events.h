// The USB redirection's reason codes and its operational events: every record of the
// subsystem is "hostAction" with action 250, written through one sink so that tests can read
// them back.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/events/event_log.h"

namespace host::usb {

// The values of one "hostAction" record, in order ("action" 250 first).
using UsbEventValues = std::vector<OperationalEventValue>;
using UsbEventSink = std::function<void(const UsbEventValues&)>;

// The record of a connection to the USB/IP port that was refused (stage and error), and the
// source of those records.
inline constexpr std::uint32_t kRefusedUsbIpPeerStage = 16;
inline constexpr std::uint32_t kRefusedUsbIpPeerError = 1;
inline constexpr char kRefusedUsbIpPeers[] = "usbip.refused";

// The sink that appends to the operational event log.
UsbEventSink operationalUsbEvents();

// "hostAction": action 250, stage, ok, error, expected. An empty sink writes nothing.
void logUsbAction(const UsbEventSink& sink, std::uint32_t stage, bool ok, std::uint32_t error,
                  std::uint32_t expected);

// The twenty USB reason codes: the 1-based number of a code, 0 for any other text.
std::uint32_t usbReasonCode(std::string_view reason);

}  // namespace host::usb
