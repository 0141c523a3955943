#include "usb/usb_events.h"

#include <array>

namespace host::usb {
namespace {

constexpr std::array<std::string_view, 20> kReasons = {
    "usb_class_denied",      "usb_hid_boot_denied",  "usb_isochronous_denied", "usb_descriptor_invalid",
    "usb_class_not_granted", "usb_vhci_unavailable", "usb_limit_reached",      "usb_attach_failed",
    "usb_busy",              "usb_user_stopped",     "usb_device_removed",     "usb_vm_detached",
    "usb_policy_changed",    "usb_device_error",     "usb_session_closed",     "usb_driver_missing",
    "usb_driver_install_failed", "usb_vhci_unprotected", "usb_setup_failed",   "usb_restart_required",
};

}  // namespace

UsbEventSink operationalUsbEvents() {
    return [](const UsbEventValues& values) {
        // Any local process can cause a refusal at the USB/IP port, at any rate: its repeats are
        // counted, not each written.
        const bool refusedPeer = values.size() > 3 && std::string_view(values[1].key) == "stage" &&
                                 values[1].value == kRefusedUsbIpPeerStage &&
                                 std::string_view(values[3].key) == "error" && values[3].value == kRefusedUsbIpPeerError;
        if (refusedPeer) {
            appendSourcedOperationalEvent(kRefusedUsbIpPeers, "hostAction", values.data(),
                                          values.data() + values.size());
        } else {
            appendOperationalEvent("hostAction", values.data(), values.data() + values.size(), false);
        }
    };
}

void logUsbAction(const UsbEventSink& sink, std::uint32_t stage, bool ok, std::uint32_t error,
                  std::uint32_t expected) {
    if (!sink) return;
    sink({{"action", 250}, {"stage", stage}, {"ok", ok ? 1u : 0u}, {"error", error}, {"expected", expected}});
}

std::uint32_t usbReasonCode(std::string_view reason) {
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
        if (kReasons[i] == reason) return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

}  // namespace host::usb
