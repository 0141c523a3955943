#include "display/topology/readiness/native_state_readiness.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace host {
namespace {

TEST(NativeDisplayStateReady, OnlyAVerifiedSnapshotWithASignature) {
    const auto signature = [](const Json& s) -> std::string {
        if (jsonMember(&s, "targets").isNull()) throw std::runtime_error("native_display_snapshot_invalid");
        return "ROOT\\DISPLAY\\0000:1:1";
    };
    struct Case {
        const char* json;
        bool ready;
    };
    const Case cases[] = {
        {R"({"activationVerified":true,"configurationPending":false,"recoveryRequired":false,"targets":[]})", true},
        {R"({"activationVerified":1,"configurationPending":false,"recoveryRequired":false,"targets":[]})", false},
        {R"({"activationVerified":true,"configurationPending":true,"recoveryRequired":false,"targets":[]})", false},
        {R"({"activationVerified":true,"recoveryRequired":false,"targets":[]})", false},
        {R"({"activationVerified":true,"configurationPending":false,"recoveryRequired":false})", false},
        {"null", false},
        {"[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(nativeDisplayStateReady(parseControlJson(c.json), signature), c.ready);
    }
}

}  // namespace
}  // namespace host
