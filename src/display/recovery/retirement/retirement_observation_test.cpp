#include "display/recovery/retirement/retirement_observation.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_testing.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

constexpr std::uint64_t kTaken = 10000;

NativeForeignBinding foreignEntry(std::uint32_t n) {
    NativeForeignBinding f = testing::consoleForeignEntry();
    f.sourceAdapterLow = f.targetAdapterLow = 0x1000 + n;
    f.monitorPath += std::to_string(n);
    return f;
}

// The console alone at the origin, seen under a new logon.
NativeStreamRetirementObservation consoleAlone() {
    NativeStreamRetirementObservation o;
    o.scope.session = 3;
    o.scope.logon = std::string(64, 'd');
    o.scope.tick = kTaken;
    o.scope.foreign = {foreignEntry(1)};
    o.console = testing::qemuConsoleBinding();
    o.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    return o;
}

TEST(RetirementObservationTest, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamRetirementObservation&)> change;
        std::uint64_t now;
        bool expiredConsole;
        const char* reason;  // "" accepted
    };
    const auto twoDisplays = [](std::int32_t consoleX, std::int32_t otherX) {
        return [=](NativeStreamRetirementObservation& o) {
            o.topology = testing::CcdBuilder{}.foreign(1, consoleX, 0, 1024, 768).foreign(2, otherX, 0, 1920, 1080).data;
            o.scope.foreign = {foreignEntry(1), foreignEntry(2)};
        };
    };
    for (const Case& c : std::initializer_list<Case>{
             {"console alone", [](auto&) {}, kTaken + 1000, false, ""},
             {"owned output first, even when stale and under the same logon",
              [](auto& o) {
                  o.ownedOutputActive = true;
                  o.scope.logon = std::string(64, 'c');
              },
              kTaken + 5000, false, "owned_output_active"},
             {"session 0", [](auto& o) { o.scope.session = 0; }, kTaken, false, "observation_invalid"},
             {"same logon", [](auto& o) { o.scope.logon = std::string(64, 'c'); }, kTaken, false, "logon_same"},
             {"same logon, console expired", [](auto& o) { o.scope.logon = std::string(64, 'c'); }, kTaken, true, ""},
             {"3000 ms old", [](auto&) {}, kTaken + 3000, false, ""},
             {"3001 ms old", [](auto&) {}, kTaken + 3001, false, "observation_stale"},
             {"taken after now", [](auto&) {}, kTaken - 1, false, "observation_stale"},
             {"another console adapter",
              [](auto& o) { o.console.adapter.instanceId = u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267A616A&0&18"; },
              kTaken, false, "console_hardware"},
             {"incomplete scope entry", [](auto& o) { o.scope.foreign[0].complete = false; }, kTaken, false, "scope_incomplete"},
             {"a second display to the right", twoDisplays(0, 1024), kTaken, false, ""},
             {"console at (1920,0)", twoDisplays(1920, 0), kTaken, false, "console_not_primary"},
             {"two primaries", twoDisplays(0, 0), kTaken, false, "primary_ambiguous"},
             {"unavailable target", [](auto& o) { o.topology.paths[0].targetInfo.targetAvailable = 0; }, kTaken, false,
              "target_unavailable"},
             {"console not shown",
              [](auto& o) {
                  o.topology = testing::CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).data;
                  o.scope.foreign = {foreignEntry(2)};
              },
              kTaken, false, "console_not_unique"},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamRetirementObservation observation = consoleAlone();
        c.change(observation);
        std::string reason;
        EXPECT_EQ(checkRetirementObservation(testing::preparedProfile(), observation, c.now, c.expiredConsole, &reason),
                  *c.reason == '\0');
        EXPECT_EQ(reason, c.reason);
    }
    // A scope that lacks an entry for an active display is not a sound observation.
    NativeStreamRetirementObservation missing = consoleAlone();
    twoDisplays(0, 1024)(missing);
    missing.scope.foreign.pop_back();
    std::string reason;
    EXPECT_FALSE(checkRetirementObservation(testing::preparedProfile(), missing, kTaken, false, &reason));
    EXPECT_EQ(reason, "observation_invalid");
}

}  // namespace
}  // namespace host
