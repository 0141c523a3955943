#include "display/topology/topology_apply.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_baseline.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// Windows in memory: every path (active or not); an apply makes the supplied active paths the
// active topology (target modes chosen as asked) and lists the others inactive. A clock that
// moves 50 ms per pause, scripted results and a hook after each apply.
struct FakeWorld {
    explicit FakeWorld(NativeCcdData start) : all(std::move(start)) {}
    NativeCcdData all;
    std::uint64_t clock = 1000;
    int queries = 0;
    std::vector<std::uint32_t> configureFlags;
    std::int32_t validateResult = 0;
    std::int32_t applyResult = 0;
    std::function<void(NativeCcdData&)> afterApply;

    void apply(const NativeCcdData& supplied) {
        NativeCcdData next;
        for (DisplayConfigPath p : supplied.paths) {
            const DisplayConfigMode source = supplied.modes[sourceModeIndex(p)];
            p.flags &= ~kPathVirtualMode;
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(next.modes.size());
            p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
            next.modes.push_back(source);
            const auto& s = source.sourceMode;
            NativeCcdData shaped = CcdBuilder{}.active(p.targetInfo.adapterId, p.sourceInfo.id, p.targetInfo.id, 0, 0,
                                                       s.width, s.height).data;
            next.modes.push_back(shaped.modes[1]);
            next.paths.push_back(p);
        }
        for (DisplayConfigPath p : all.paths) {
            bool shown = false;
            for (const auto& q : next.paths) shown = shown || samePathIdentity(p, q);
            if (shown) continue;
            p.flags &= ~kPathActive;
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            next.paths.push_back(p);
        }
        all = std::move(next);
        if (afterApply) afterApply(all);
    }

    NativeTopologyAccess access() {
        NativeTopologyAccess a;
        a.query = [this] {
            ++queries;
            return all;
        };
        a.configure = [this](const NativeCcdData& d, std::uint32_t flags) {
            configureFlags.push_back(flags);
            if (flags == kConfigureValidate) return validateResult;
            if (applyResult != 0) return applyResult;
            apply(d);
            return 0;
        };
        a.interactive = [] { return true; };
        a.now = [this] { return clock; };
        a.sleep = [this] { clock += 50; };
        return a;
    }
};

const NativeDisplayTarget kOwned = ownedTarget(0, 1280, 720);

TEST(ApplyNativeTopology, PlansValidatesAppliesAndVerifies) {
    FakeWorld w{CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data};
    const NativeTopologyResult r = applyNativeTopology(std::span(&kOwned, 1), w.access(), 5000, {}, nullptr, {}, {});
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(w.configureFlags, (std::vector<std::uint32_t>{kConfigureValidate, kConfigureApply}));
    const auto& owned = w.all.paths[1];
    EXPECT_EQ(ccdSourceMode(w.all, owned).position.x, 1920);

    // Already as planned: no configure call.
    w.configureFlags.clear();
    const NativeTopologyResult again = applyNativeTopology(std::span(&kOwned, 1), w.access(), 5000, {}, nullptr, {}, {});
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.attempted);
    EXPECT_TRUE(w.configureFlags.empty());
}

TEST(ApplyNativeTopology, FailuresCarryTheirReasons) {
    struct Case {
        const char* name;
        std::uint32_t timeoutMs;
        std::int32_t validateResult, applyResult;
        bool foreignMoves;
        const char* reason;
        std::uint32_t systemError;
        bool attempted, rollbackAttempted, rollbackSucceeded, recoveryRequired;
    };
    const Case cases[] = {
        {"no time", 0, 0, 0, false, "interactive_console_required", 0, false, false, false, false},
        {"validation refused", 5000, 87, 0, false, "native_topology_validate_failed", 87, false, false, false, false},
        {"apply refused, restored", 5000, 0, 31, false, "native_topology_apply_failed", 31, true, true, true, false},
        {"foreign moved mid-change", 5000, 0, 0, true, "native_topology_foreign_changed", 0, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld w{CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data};
        const NativeCcdData before = w.all;
        w.validateResult = c.validateResult;
        w.applyResult = c.applyResult;
        int applies = 0;
        if (c.foreignMoves)
            w.afterApply = [&applies](NativeCcdData& d) {
                if (++applies == 1) d.modes[0].sourceMode.position.y += 10;
            };
        auto access = w.access();
        bool restoring = false;
        if (c.applyResult) {
            // The restore is accepted once the failing apply has been seen.
            access.configure = [&w, &restoring](const NativeCcdData& d, std::uint32_t flags) -> std::int32_t {
                w.configureFlags.push_back(flags);
                if (flags == kConfigureValidate) return 0;
                if (!restoring) {
                    restoring = true;
                    return 31;
                }
                w.apply(d);
                return 0;
            };
        }
        const NativeTopologyResult r = applyNativeTopology(std::span(&kOwned, 1), access, c.timeoutMs, {}, nullptr, {}, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.attempted, c.attempted);
        EXPECT_EQ(r.rollbackAttempted, c.rollbackAttempted);
        EXPECT_EQ(r.rollbackSucceeded, c.rollbackSucceeded);
        EXPECT_EQ(r.recoveryRequired, c.recoveryRequired);
        if (c.rollbackSucceeded) {
            EXPECT_TRUE(compactActiveCcd(w.all) == compactActiveCcd(before));
        }
    }
}

TEST(ApplyNativeTopology, UnverifiedApplyWithoutBaselineIsRolledBackByteForByte) {
    // The apply shows the owned monitor at 59.94 Hz, so verification never accepts it.
    FakeWorld w{CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data};
    const NativeCcdData before = w.all;
    int applies = 0;
    w.afterApply = [&applies](NativeCcdData& d) {
        if (++applies == 1) d.paths[1].targetInfo.refreshRate = {60000, 1001};
    };
    const NativeTopologyResult r = applyNativeTopology(std::span(&kOwned, 1), w.access(), 5000, {}, nullptr, {}, {});
    EXPECT_EQ(r.reason, "native_topology_refresh_mismatch");
    EXPECT_TRUE(r.rollbackAttempted);
    EXPECT_TRUE(r.rollbackSucceeded);
    EXPECT_FALSE(r.recoveryRequired);
    EXPECT_TRUE(compactActiveCcd(w.all) == compactActiveCcd(before));
}

TEST(ApplyNativeTopology, VerificationStopsPollingASecondBeforeTheDeadline) {
    FakeWorld w{CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data};
    const std::uint64_t start = w.clock;
    std::uint64_t lastQuery = 0;
    w.afterApply = [](NativeCcdData& d) { d.paths[1].targetInfo.scanLineOrdering = 2; };
    auto access = w.access();
    const NativeTopologyBaseline baseline = validateTopologyBaseline(
        CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data,
        std::span(&kOwned, 1), "0");
    auto query = access.query;
    access.query = [&] {
        lastQuery = w.clock;
        return query();
    };
    const NativeTopologyResult r =
        applyNativeTopology(std::span(&kOwned, 1), access, 8000, {}, &baseline, {}, {});
    EXPECT_EQ(r.reason, "native_topology_scanline_mismatch");
    EXPECT_TRUE(r.recoveryRequired);
    EXPECT_FALSE(r.rollbackAttempted);  // with a baseline the caller restores
    EXPECT_EQ(lastQuery - start, 7000u);
}

TEST(ApplyNativeTopology, PlannerFailuresRetryWithinTheSettleTime) {
    FakeWorld w{CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data};
    const NativeTopologyBaseline baseline = validateTopologyBaseline(
        CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data,
        std::span(&kOwned, 1), "0");
    int plans = 0;
    const std::uint64_t start = w.clock;
    const NativeTopologyResult pending = applyNativeTopology(
        std::span(&kOwned, 1), w.access(), 8000, {}, &baseline, {},
        [&](const NativeCcdData&) -> NativeTopologyPlan {
            ++plans;
            throw std::runtime_error("native_topology_departure_pending");
        });
    EXPECT_EQ(pending.reason, "native_topology_departure_pending");
    EXPECT_EQ(w.clock - start, 1500u);
    EXPECT_EQ(plans, 31);
    const NativeTopologyResult other = applyNativeTopology(
        std::span(&kOwned, 1), w.access(), 100, {}, &baseline, {},
        [](const NativeCcdData&) -> NativeTopologyPlan { throw std::runtime_error("native_count_topology_disconnected"); });
    EXPECT_EQ(other.reason, "native_topology_failed");
}

}  // namespace
}  // namespace host
