#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "display/virtual/native/native_display_state.h"

namespace host {
namespace {

Json settledState() {
    return parseControlJson(
        R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":7,"leaseActive":true,"activationVerified":true,"configurationPending":false,"recoveryRequired":false,"targets":[{"id":"1","width":1280,"height":720,"adapterLow":52431,"adapterHigh":0,"target":261},{"id":"0","width":1920,"height":1080,"adapterLow":52431,"adapterHigh":0,"target":260}]})");
}

std::string leaseError(const Json& state, std::uint32_t pid, bool waive) {
    try {
        leaseFromNativeDisplayState(state, pid, waive);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(NativeStateLease, OnlyASettledLeaseOfTheServiceIsRead) {
    const NativeDisplayLease lease = leaseFromNativeDisplayState(settledState(), 4212);
    EXPECT_EQ(lease.servicePid, 4212u);
    EXPECT_EQ(lease.generation, 7u);
    ASSERT_EQ(lease.targets.size(), 2u);
    EXPECT_EQ(lease.targets[0].id, "0");
    EXPECT_EQ(lease.targets[0].target, 260u);

    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        std::uint32_t pid;
        bool waive;
        const char* error;
    } cases[] = {
        {"pending false passes", [](JsonObject& s) { s["configurationPending"] = false; }, 4212, false, ""},
        {"pending true", [](JsonObject& s) { s["configurationPending"] = true; }, 4212, false,
         "native_stream_profile_lease_changed"},
        {"recovery required", [](JsonObject& s) { s["recoveryRequired"] = true; }, 4212, false,
         "native_stream_profile_lease_changed"},
        {"activation missing, waived", [](JsonObject& s) { s.erase("activationVerified"); }, 4212, true, ""},
        {"activation missing", [](JsonObject& s) { s.erase("activationVerified"); }, 4212, false,
         "native_stream_profile_lease_changed"},
        {"expected process 0", [](JsonObject& s) { s["servicePid"] = 0; }, 0, false, "native_stream_profile_lease_changed"},
        {"another service", [](JsonObject&) {}, 4213, false, "native_stream_profile_lease_changed"},
        {"generation 0", [](JsonObject& s) { s["generation"] = 0; }, 4212, false, "native_stream_profile_lease_changed"},
        {"generation 1.5", [](JsonObject& s) { s["generation"] = 1.5; }, 4212, false, "native_stream_profile_lease_changed"},
        {"lease inactive", [](JsonObject& s) { s["leaseActive"] = "true"; }, 4212, false,
         "native_stream_profile_lease_changed"},
        {"not a virtual display", [](JsonObject& s) { s["deviceInstanceId"] = "PCI\\VEN_1234"; }, 4212, false,
         "native_stream_profile_lease_changed"},
        {"targets refused", [](JsonObject& s) { s["targets"] = JsonArray{}; }, 4212, false, "native_display_snapshot_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json state = settledState();
        c.change(std::get<JsonObject>(state));
        EXPECT_EQ(leaseError(state, c.pid, c.waive), c.error);
    }
}

}  // namespace
}  // namespace host
