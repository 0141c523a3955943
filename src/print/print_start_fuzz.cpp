// libFuzzer target for what a session's printing takes from the client's start and what the
// host's device report reads beside it. The first byte chooses:
//   even  a session start (JSON): the print relay's address is taken only from a "print-v1"
//         stream start with a session id, as given, within its bound and naming that session's
//         print path;
//   odd   the drive group's checks (whether each throws, the WinFsp answer, the WebClient state,
//         an installer path as UTF-16LE): the report holds one of its three WebClient words and
//         reads as JSON.
// Fuzz sources: print_redirection.cpp print_availability.cpp broker_origin.cpp url_ascii_linux.cpp
// Fuzz sources: ipv6_groups.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/text/json.h"
#include "print/print_availability.h"
#include "print/print_redirection.h"

namespace {

using namespace host;

void sessionStart(std::span<const std::uint8_t> bytes) {
    Json start;
    try {
        start = parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        return;
    }
    const std::string sessionId = jsonString(&jsonMember(&start, "sessionId"));
    const std::string url = parsePrintOptions(start, sessionId);
    if (url.empty()) return;
    if (url != jsonString(&jsonMember(&start, "printUrl")) || url.size() > kPrintUrlMaxBytes ||
        jsonString(&jsonMember(&start, "printProtocol")) != "print-v1" ||
        jsonString(&jsonMember(&start, "mode")) != "stream" ||
        url.find("/api/v1/hosts/sessions/" + sessionId + "/print") == std::string::npos)
        std::abort();
}

void driveChecks(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return;
    const std::uint8_t throws = bytes[0];
    std::uint32_t state = 0;
    std::memcpy(&state, bytes.data() + 1, 4);
    std::u16string path;
    for (std::size_t i = 5; i + 1 < bytes.size(); i += 2)
        path.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    DriveReadinessChecks checks;
    checks.winFspInstalled = [&] {
        if (throws & 1) throw std::runtime_error("WinFsp check");
        return (throws & 8) != 0;
    };
    checks.webClientState = [&] {
        if (throws & 2) throw std::runtime_error("WebClient check");
        return state;
    };
    checks.installerPath = [&] {
        if (throws & 4) throw std::runtime_error("installer path");
        return path;
    };
    DeviceReadiness readiness;
    readDriveReadiness(readiness, checks);
    if (readiness.webClient != "unknown" && readiness.webClient != "missing" && readiness.webClient != "disabled" &&
        readiness.webClient != "usable")
        std::abort();
    if ((throws & 3) && readiness.webClient != "unknown") std::abort();  // a check that threw left it unread
    (void)parseControlJson(deviceReadinessJson(readiness));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        sessionStart(rest);
    } else {
        driveChecks(rest);
    }
    return 0;
}
