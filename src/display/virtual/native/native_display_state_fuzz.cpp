// libFuzzer target for native-display-state.json, which the service publishes and workers and
// the settings side read back (at most 4096 bytes), with native-display.json and settings.json
// as the display manager choice reads them; and for the display state the worker and the
// display helper report. The first byte chooses:
//   0  a state text: every refusal a std::runtime_error; accepted targets are sorted and
//      distinct, a lease is the service's own with those targets, and the readiness test and the
//      freshness and configuration checks take anything without throwing;
//   1  a reported display state (JSON): every refusal a std::runtime_error, at most 16 displays.
// Fuzz sources: native_display_state.cpp display_state_parse.cpp display_lease.cpp journal_values.cpp
// Fuzz sources: display_readiness.cpp windows_error.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=4200
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "display/virtual/maintenance/display_state_parse.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/json.h"

namespace {

using namespace host;

constexpr std::uint32_t kServicePid = 4212;

void state(const Json& value) {
    std::vector<NativeDisplayTarget> targets;
    try {
        targets = parseNativeDisplayTargets(value);
        for (std::size_t i = 1; i < targets.size(); ++i)
            if (!(targets[i - 1].id < targets[i].id)) std::abort();
    } catch (const std::runtime_error&) {
        targets.clear();
    }
    for (bool waive : {false, true}) {
        try {
            const NativeDisplayLease lease = leaseFromNativeDisplayState(value, kServicePid, waive);
            if (lease.servicePid != kServicePid || lease.generation == 0 || !(lease.targets == targets)) std::abort();
        } catch (const std::runtime_error&) {
        }
    }
    if (nativeDisplayStateReady(value)) {
        try {
            if (nativeDisplayStateSignature(value).empty()) std::abort();
        } catch (const std::runtime_error&) {
            std::abort();
        }
    }
    (void)snapshotFreshForService(value, 10000, kServicePid);
    (void)nativeDisplaySnapshotMatchesConfig(value, value);
    (void)displayManagerChoice(value, value);
}

void reported(const Json& value) {
    try {
        const DisplayState display = parseDisplayState(value);
        if (display.monitors.size() > 16) std::abort();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size - 1 > 4096) return 0;
    Json value;
    try {
        value = parseControlJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        state(value);
    } else {
        reported(value);
    }
    return 0;
}
