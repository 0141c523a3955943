#include "display/topology/topology_access.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;

// SetDisplayConfig that records what it received and answers from a script.
struct RecordingApply {
    std::vector<std::pair<NativeCcdData, std::uint32_t>> calls;
    std::vector<std::int32_t> results;
    NativeConfigure fn() {
        return [this](const NativeCcdData& d, std::uint32_t flags) {
            calls.emplace_back(d, flags);
            return calls.size() <= results.size() ? results[calls.size() - 1] : 0;
        };
    }
};

TEST(WireConfigure, AppliesOnlyWhatWasJustValidated) {
    const NativeCcdData s1 = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
    const NativeCcdData s2 = CcdBuilder{}.foreign(0, 0, 0, 1280, 1024).data;
    struct Step {
        const NativeCcdData* snapshot;
        std::uint32_t flags;
        std::int32_t result;
        std::size_t calls;  // SetDisplayConfig calls so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"validate then apply", {{&s1, 0x8060, 0, 1}, {&s1, 0x80A0, 0, 2}, {&s1, 0x80A0, 1237, 2}}},
        {"apply without validation", {{&s1, 0x80A0, 1237, 0}}},
        {"apply of another snapshot", {{&s1, 0x8060, 0, 1}, {&s2, 0x80A0, 1237, 1}, {&s1, 0x80A0, 1237, 1}}},
        {"both flags keep the armed validation",
         {{&s1, 0x8060, 0, 1}, {&s1, 0x80E0, 87, 1}, {&s1, 0x8020, 87, 1}, {&s1, 0x80A0, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApply apply;
        NativeConfigure configure = nativeCcdWireConfigure([] { return NativeCcdData{}; }, apply.fn());
        for (const Step& s : c.steps) {
            EXPECT_EQ(configure(*s.snapshot, s.flags), s.result);
            EXPECT_EQ(apply.calls.size(), s.calls);
        }
    }
}

TEST(WireConfigure, RefusedValidationLeavesItIdleAndPackedPathsGoBackPacked) {
    RecordingApply refused{{}, {5}};
    NativeConfigure configure = nativeCcdWireConfigure([] { return NativeCcdData{}; }, refused.fn());
    const NativeCcdData s = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
    EXPECT_EQ(configure(s, 0x8060), 5);
    EXPECT_EQ(configure(s, 0x80A0), 1237);

    // Windows reports the path packed without the virtual-mode flag; the caller holds it plain.
    NativeCcdData raw = s;
    raw.paths[0].sourceInfo.modeInfoIdx = (0u << 16) | 0xFFFF;
    raw.paths[0].targetInfo.modeInfoIdx = (1u << 16) | 0xFFFF;
    RecordingApply apply;
    configure = nativeCcdWireConfigure([raw] { return raw; }, apply.fn());
    EXPECT_EQ(configure(s, 0x8060), 0);
    EXPECT_EQ(configure(s, 0x80A0), 0);
    ASSERT_EQ(apply.calls.size(), 2u);
    EXPECT_EQ(apply.calls[1].first.paths[0].sourceInfo.modeInfoIdx, 0x0000FFFFu);
    EXPECT_EQ(apply.calls[1].first.paths[0].targetInfo.modeInfoIdx, 0x0001FFFFu);

    // A duplicate identity in the raw query is not repacked.
    NativeCcdData twice = raw;
    twice.paths.push_back(raw.paths[0]);
    RecordingApply plain;
    configure = nativeCcdWireConfigure([twice] { return twice; }, plain.fn());
    EXPECT_EQ(configure(s, 0x8060), 0);
    EXPECT_EQ(plain.calls[0].first.paths[0].sourceInfo.modeInfoIdx, 0u);

    // A raw query that fails answers its Windows code and disarms.
    configure = nativeCcdWireConfigure([]() -> NativeCcdData { throw NativeTopologyWindowsError(31); }, apply.fn());
    EXPECT_EQ(configure(s, 0x8060), 31);
}

TEST(ActivationQuery, TakesActiveAllActive) {
    std::vector<std::uint32_t> flags;
    const NativeCcdData d = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
    NativeCcdQueryAccess a;
    a.bufferSizes = [&](std::uint32_t, std::uint32_t& p, std::uint32_t& m) {
        p = static_cast<std::uint32_t>(d.paths.size());
        m = static_cast<std::uint32_t>(d.modes.size());
        return 0;
    };
    a.query = [&](std::uint32_t f, std::uint32_t& pc, DisplayConfigPath* p, std::uint32_t& mc, DisplayConfigMode* m) {
        flags.push_back(f);
        std::copy(d.paths.begin(), d.paths.end(), p);
        std::copy(d.modes.begin(), d.modes.end(), m);
        pc = static_cast<std::uint32_t>(d.paths.size());
        mc = static_cast<std::uint32_t>(d.modes.size());
        return 0;
    };
    EXPECT_TRUE(queryNativeActivationCcd(a) == d);
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{18, 17, 18}));
}

}  // namespace
}  // namespace host
