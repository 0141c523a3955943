// libFuzzer target for what a USB redirection takes from the broker's session start (JSON): the
// relay URL of its options and the device classes of its grant. An accepted URL is the start's
// own "usbUrl" of at most 512 bytes, of a stream session offering usb-v1, a ws or wss URL whose
// path is exactly this session's USB relay path; a grant member counts only as the JSON true.
// Fuzz sources: usb_redirection_session.cpp usb_relay.cpp usb_descriptors.cpp broker_origin.cpp
// Fuzz sources: relay_writers.cpp url_ascii_linux.cpp ipv6_groups.cpp json.cpp text.cpp
// Fuzz sources: host_channel_socket.cpp windows_error.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_redirection_session.h"

namespace {

using namespace host;

bool isTrue(const Json& grant, const char* name) {
    const Json& member = jsonMember(&grant, name);
    return member.isBool() && jsonBool(&member, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json start;
    try {
        start = parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const std::string session : {"s1", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", ""}) {
        const std::string url = usb::parseUsbOptions(start, session);
        if (url.empty()) continue;
        const std::string path = "/api/v1/hosts/sessions/" + session + "/usb";
        const std::size_t scheme = url.find("://");
        const std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        const std::string lower = asciiLowercase(url.substr(0, scheme == std::string::npos ? 0 : scheme));
        if (session.empty() || url.size() > 512 || url != jsonString(&jsonMember(&start, "usbUrl")) ||
            jsonString(&jsonMember(&start, "mode")) != "stream" ||
            jsonString(&jsonMember(&start, "usbProtocol")) != "usb-v1" || (lower != "ws" && lower != "wss") ||
            slash == std::string::npos || url.substr(slash) != path)
            std::abort();
    }
    const usb::Grant grant = usb::parseUsbGrant(start);
    const Json& g = jsonMember(&start, "usbGrant");
    if (grant.drives != isTrue(g, "drives") || grant.printers != isTrue(g, "printers") ||
        grant.smartCards != isTrue(g, "smartCards") || grant.serialPorts != isTrue(g, "serialPorts"))
        std::abort();
    return 0;
}
