#include "display/topology/console_profile/stream_profile_transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

const DisplayV2Console kConsole{{0x1001, 0}, {0x1001, 0}, 0, 0};

// A physical primary, the console right of it, a third physical monitor and owned output "0".
struct ConsoleMachine {
    NativeDisplayTarget owned = ownedTarget(0, 1280, 720);
    NativeCcdData original = CcdBuilder{}
                                 .foreign(2, 0, 0, 1920, 1080)
                                 .foreign(1, 1920, 0, 1024, 768)
                                 .foreign(3, 2944, 0, 800, 600)
                                 .active(kVirtualAdapter, 0, 0, 3744, 0, 1280, 720)
                                 .data;
    StreamProfileLayout profile = streamProfileLayoutSuppressingConsole(original, std::span(&owned, 1), kConsole);

    // What the desktop shows while the stream runs: the layout, the console's path inactive.
    NativeCcdData streaming() const {
        NativeCcdData all = profile.layout;
        all.paths.push_back(CcdBuilder{}.inactive({0x1001, 0}, 0, 0).data.paths[0]);
        return all;
    }
};

// The desktop and the journal as the transaction sees them, with a clock that only the pause
// between polls moves.
struct FakeDesktop {
    NativeCcdData shown;
    std::optional<NativeCcdData> afterApply;  // what an apply shows; the supplied topology by default
    bool applyShows = true;
    std::int32_t validateCode = 0;
    std::int32_t applyCode = 0;
    bool prepareAnswer = true;
    bool completeAnswer = true;
    bool proceedAnswer = true;
    bool evidenceAnswer = true;
    std::function<void(FakeDesktop&, int query)> onQuery;
    std::uint64_t clock = 100000;
    int queries = 0, validates = 0, applies = 0, prepares = 0, completes = 0;

    NativeStreamProfileTransactionAccess access() {
        NativeStreamProfileTransactionAccess a;
        a.query = [this] {
            ++queries;
            if (onQuery) onQuery(*this, queries);
            return shown;
        };
        a.configure = [this](const NativeCcdData& ccd, std::uint32_t flags) -> std::int32_t {
            if (flags == kSdcValidateSupplied) {
                ++validates;
                return validateCode;
            }
            if (flags != kSdcApplySupplied) return 87;
            ++applies;
            if (applyCode != 0) return applyCode;
            if (applyShows) shown = afterApply ? *afterApply : ccd;
            return 0;
        };
        a.proceed = [this] { return proceedAnswer; };
        a.now = [this] { return clock; };
        a.wait = [this] { clock += 50; };
        a.evidenceIntact = [this] { return evidenceAnswer; };
        a.prepare = [this](const NativeCcdData&, const NativeCcdData&) {
            ++prepares;
            return prepareAnswer;
        };
        a.complete = [this](const NativeCcdData&) {
            ++completes;
            return completeAnswer;
        };
        return a;
    }
};

TEST(StreamProfileTransactionTest, TakingTheConsoleTable) {
    const ConsoleMachine m;
    const NativeCcdData movedThird = CcdBuilder{}
                                         .foreign(2, 0, 0, 1920, 1080)
                                         .foreign(1, 1920, 0, 1024, 768)
                                         .foreign(3, 2944, 100, 800, 600)
                                         .active(kVirtualAdapter, 0, 0, 3744, 0, 1280, 720)
                                         .data;
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> setUp;
        std::uint32_t limit;
        const char* reason;
        std::uint32_t win32Error;
        int prepares, validates, applies, completes;
    };
    const Case cases[] = {
        {"taken", [](FakeDesktop&) {}, 5000, "", 0, 1, 1, 1, 1},
        {"validate refuses", [](FakeDesktop& d) { d.validateCode = 87; }, 5000,
         "native_stream_profile_validate_failed", 87, 1, 1, 0, 0},
        {"apply fails", [](FakeDesktop& d) { d.applyCode = 1237; }, 5000, "native_stream_profile_apply_failed", 1237,
         1, 1, 1, 0},
        {"no time at all", [](FakeDesktop&) {}, 0, "native_stream_profile_identity_changed", 0, 0, 0, 0, 0},
        {"session no longer ready", [](FakeDesktop& d) { d.proceedAnswer = false; }, 5000,
         "native_stream_profile_identity_changed", 0, 0, 0, 0, 0},
        {"evidence no longer holds", [](FakeDesktop& d) { d.evidenceAnswer = false; }, 5000,
         "native_stream_profile_identity_changed", 0, 0, 0, 0, 0},
        {"journal refuses the prepare", [](FakeDesktop& d) { d.prepareAnswer = false; }, 5000,
         "native_stream_profile_prepare_unacknowledged", 0, 1, 0, 0, 0},
        {"journal refuses the completion", [](FakeDesktop& d) { d.completeAnswer = false; }, 5000,
         "native_stream_profile_complete_unacknowledged", 0, 1, 1, 1, 1},
        {"desktop moved before the start", [&](FakeDesktop& d) { d.shown = movedThird; },
         5000, "native_stream_profile_topology_changed", 0, 0, 0, 0, 0},
        {"desktop moved before the prepare",
         [&](FakeDesktop& d) {
             d.onQuery = [&](FakeDesktop& self, int query) {
                 if (query == 2) self.shown = movedThird;
             };
         },
         5000, "native_stream_profile_topology_changed", 0, 0, 0, 0, 0},
        {"physical monitor unplugged before the start",
         [&](FakeDesktop& d) {
             d.shown = CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1024, 768)
                           .active(kVirtualAdapter, 0, 0, 2944, 0, 1280, 720).data;
         },
         5000, "native_stream_profile_topology_changed", 0, 0, 0, 0, 0},
        {"foreign path appears during verification",
         [&](FakeDesktop& d) {
             NativeCcdData more = m.streaming();
             const NativeCcdData extra = CcdBuilder{}.foreign(4, -9000, 3000, 640, 480).data;
             DisplayConfigPath path = extra.paths[0];
             path.sourceInfo.modeInfoIdx += static_cast<std::uint32_t>(more.modes.size());
             path.targetInfo.modeInfoIdx += static_cast<std::uint32_t>(more.modes.size());
             more.modes.insert(more.modes.end(), extra.modes.begin(), extra.modes.end());
             more.paths.insert(more.paths.begin(), path);
             d.afterApply = more;
         },
         5000, "native_stream_profile_foreign_changed", 0, 1, 1, 1, 0},
        {"change never shows", [](FakeDesktop& d) { d.applyShows = false; }, 5000,
         "native_stream_profile_verification_expired", 0, 1, 1, 1, 0},
        {"owned target gone during verification",
         [&](FakeDesktop& d) {
             NativeCcdData gone = m.streaming();
             std::erase_if(gone.paths, [](const DisplayConfigPath& p) { return sameLuid(p.targetInfo.adapterId, kVirtualAdapter); });
             d.afterApply = gone;
         },
         5000, "native_stream_profile_failed", 0, 1, 1, 1, 0},
        {"query fails",
         [](FakeDesktop& d) {
             d.onQuery = [](FakeDesktop&, int query) {
                 if (query == 3) throw NativeTopologyWindowsError(31);
             };
         },
         5000, "native_stream_profile_query_failed", 31, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop d;
        d.shown = m.original;
        c.setUp(d);
        const auto start = d.clock;
        const auto result = runStreamProfileTransaction(m.profile, std::span(&m.owned, 1), false, d.access(), c.limit);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.ok, std::string(c.reason).empty());
        EXPECT_EQ(result.win32Error, c.win32Error);
        EXPECT_EQ(d.prepares, c.prepares);
        EXPECT_EQ(d.validates, c.validates);
        EXPECT_EQ(d.applies, c.applies);
        EXPECT_EQ(d.completes, c.completes);
        if (result.ok) {
            EXPECT_EQ(d.shown, m.profile.layout);
        }
        if (result.reason == "native_stream_profile_verification_expired") {
            EXPECT_GE(d.clock - start, 5000u);
            EXPECT_LT(d.clock - start, 5050u);
        }
    }
}

TEST(StreamProfileTransactionTest, GivingTheConsoleBack) {
    const ConsoleMachine m;
    const NativeCcdData restored = restoredProfileTopology(m.profile, m.streaming(), std::span(&m.owned, 1));
    {
        SCOPED_TRACE("from the stream's layout");
        FakeDesktop d;
        d.shown = m.streaming();
        const auto result = runRestoreTransaction(m.profile, std::span(&m.owned, 1), d.access(), 5000);
        EXPECT_TRUE(result.ok) << result.reason;
        EXPECT_EQ(d.applies, 1);
        EXPECT_EQ(d.shown, restored);
    }
    {
        // Already given back: checked, validated and verified, never applied again.
        SCOPED_TRACE("already restored");
        FakeDesktop d;
        d.shown = restored;
        const auto result = runRestoreTransaction(m.profile, std::span(&m.owned, 1), d.access(), 5000);
        EXPECT_TRUE(result.ok) << result.reason;
        EXPECT_EQ(d.validates, 1) << "the supplied topology is still validated";
        EXPECT_EQ(d.applies, 0);
        EXPECT_EQ(d.prepares, 1);
        EXPECT_EQ(d.completes, 1);
    }
    {
        SCOPED_TRACE("console adapter gone");
        FakeDesktop d;
        d.shown = m.profile.layout;
        const auto result = runRestoreTransaction(m.profile, std::span(&m.owned, 1), d.access(), 5000);
        EXPECT_EQ(result.reason, "native_stream_profile_failed");
        EXPECT_EQ(d.prepares, 0);
    }
    {
        SCOPED_TRACE("limits above ten seconds are cut");
        FakeDesktop d;
        d.shown = m.streaming();
        d.applyShows = false;
        const auto start = d.clock;
        const auto result = runRestoreTransaction(m.profile, std::span(&m.owned, 1), d.access(), 60000);
        EXPECT_EQ(result.reason, "native_stream_profile_verification_expired");
        EXPECT_LT(d.clock - start, 10050u);
    }
}

TEST(StreamProfileTransactionTest, MissingOperationAndReleasedAccess) {
    const ConsoleMachine m;
    FakeDesktop d;
    d.shown = m.original;
    auto access = d.access();
    access.complete = {};
    EXPECT_EQ(runStreamProfileTransaction(m.profile, std::span(&m.owned, 1), false, access, 5000).reason,
              "native_stream_profile_access_missing");
    // The operations are gone when the transaction returns, with whatever they hold.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    access = d.access();
    access.wait = [held = std::move(held)] {};
    runStreamProfileTransaction(m.profile, std::span(&m.owned, 1), false, std::move(access), 5000);
    EXPECT_TRUE(watch.expired());
}

TEST(StreamProfileTransactionTest, FailureCodes) {
    struct Case {
        const char* reason;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"native_stream_profile_identity_changed", 1},   {"native_stream_profile_validate_failed", 10},
        {"native_stream_profile_verification_expired", 12}, {"native_stream_profile_query_failed", 15},
        {"native_stream_profile_pending", 17},           {"native_stream_profile_lease_changed", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(streamProfileFailureCode(c.reason), c.code);
    }
    using Reports = std::vector<StreamProfileFailureReport>;
    EXPECT_EQ(streamProfileBeginFailureReports("native_stream_profile_validate_failed", 87), (Reports{{10, 10}, {14, 87}}));
    EXPECT_EQ(streamProfileBeginFailureReports("native_stream_profile_launch_unverified", 0), (Reports{{10, 4}}));
}

}  // namespace
}  // namespace host
