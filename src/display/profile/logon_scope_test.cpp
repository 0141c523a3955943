#include "display/profile/logon_scope.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

NativeLogonFacts interactiveFacts() {
    NativeLogonFacts f;
    f.tokenSession = 2;
    f.authenticationHigh = -5;
    f.authenticationLow = 4000000000u;
    f.logonSession = 2;
    f.logonTime = 133500000000000000;
    f.logonType = 2;
    f.sidMatchesToken = true;
    f.sid = "S-1-5-21-1-2-3-1001";
    return f;
}

// printf '%s' 'native-recovery-logon-v1|2|-5:4000000000|133500000000000000|S-1-5-21-1-2-3-1001' | sha256sum
constexpr const char* kLogonDigest = "7ba38f5eb6ba64b25d41c40aae96c0d5d37ee7c4e795c713023a69c33d5f9a54";
// The same with the logon id 0:77: the limited half of the split token below.
constexpr const char* kLinkedHalfDigest = "07df9b2df439caefbabf971075aea7a6ed28880d3ced29f46b9ba3e0f74fcf82";
// printf '%s' 'native-recovery-linked-logon-v1|<the smaller digest>|<the larger>' | sha256sum
constexpr const char* kSplitTokenDigest = "549150119935e1e4b0ea903d8b50180889ddd7f8509671a362b82fa9cc4e4830";

TEST(LogonScopeTest, DigestOfTheLogonDescription) {
    const NativeRecoveryScope scope = logonScopeFromFacts(2, interactiveFacts(), 77);
    EXPECT_EQ(scope.logon, kLogonDigest);
    EXPECT_EQ(scope.session, 2u);
    EXPECT_EQ(scope.tick, 77u);
    EXPECT_TRUE(scope.foreign.empty());
    // Numbers are unsigned where the logon id's low part and the session are.
    NativeLogonFacts high = interactiveFacts();
    high.tokenSession = high.logonSession = 4294967294u;
    high.authenticationHigh = 0;
    high.authenticationLow = 999;
    high.logonTime = 1;
    high.sid = "S-1-5-21-7-1002";
    // printf '%s' 'native-recovery-logon-v1|4294967294|0:999|1|S-1-5-21-7-1002' | sha256sum
    EXPECT_EQ(logonScopeFromFacts(4294967294u, high, 1).logon,
              "051bd3918f9300f29419d1748ac42d7c8285de1010e3733c97ed775837e32263");
}

TEST(LogonScopeTest, OnlyAnInteractiveLogonOfTheSessionHasAScope) {
    struct Case {
        const char* name;
        std::uint32_t session;
        void (*change)(NativeLogonFacts&);
        bool scoped;
    };
    const Case cases[] = {
        {"interactive", 2, [](NativeLogonFacts&) {}, true},
        {"remote interactive", 2, [](NativeLogonFacts& f) { f.logonType = 10; }, true},
        {"cached interactive", 2, [](NativeLogonFacts& f) { f.logonType = 11; }, true},
        {"cached remote interactive", 2, [](NativeLogonFacts& f) { f.logonType = 12; }, true},
        {"logon session without a session", 2, [](NativeLogonFacts& f) { f.logonSession = 0; }, true},
        {"network logon", 2, [](NativeLogonFacts& f) { f.logonType = 3; }, false},
        {"batch logon", 2, [](NativeLogonFacts& f) { f.logonType = 4; }, false},
        {"service logon", 2, [](NativeLogonFacts& f) { f.logonType = 5; }, false},
        {"session 0", 0, [](NativeLogonFacts& f) { f.tokenSession = 0; }, false},
        {"no session", 0xFFFFFFFFu, [](NativeLogonFacts& f) { f.tokenSession = 0xFFFFFFFFu; }, false},
        {"token of another session", 2, [](NativeLogonFacts& f) { f.tokenSession = 3; }, false},
        {"logon session of another session", 2, [](NativeLogonFacts& f) { f.logonSession = 3; }, false},
        {"logon time 0", 2, [](NativeLogonFacts& f) { f.logonTime = 0; }, false},
        {"negative logon time", 2, [](NativeLogonFacts& f) { f.logonTime = -1; }, false},
        {"SID of another user", 2, [](NativeLogonFacts& f) { f.sidMatchesToken = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeLogonFacts facts = interactiveFacts();
        c.change(facts);
        EXPECT_EQ(errorOf([&] { logonScopeFromFacts(c.session, facts, 1); }),
                  c.scoped ? "" : "native_recovery_scope_unavailable");
    }
}

TEST(LogonScopeTest, EitherHalfOfASplitTokenGivesTheSameLogon) {
    const NativeRecoveryScope full = logonScopeFromFacts(2, interactiveFacts(), 10);
    NativeLogonFacts limitedFacts = interactiveFacts();
    limitedFacts.authenticationHigh = 0;
    limitedFacts.authenticationLow = 77;
    const NativeRecoveryScope limited = logonScopeFromFacts(2, limitedFacts, 10);
    ASSERT_EQ(limited.logon, kLinkedHalfDigest);
    const NativeLinkedTokenFacts fullLink{2, 3, 2, true, true, 2};
    const NativeLinkedTokenFacts limitedLink{3, 2, 2, true, true, 2};
    const NativeRecoveryScope fromFull = scopeWithLinkedHalf(full, fullLink, [&] { return limited; }, 20);
    const NativeRecoveryScope fromLimited = scopeWithLinkedHalf(limited, limitedLink, [&] { return full; }, 21);
    EXPECT_EQ(fromFull.logon, kSplitTokenDigest);
    EXPECT_EQ(fromLimited.logon, kSplitTokenDigest);
    EXPECT_EQ(fromFull.tick, 20u);

    EXPECT_EQ(scopeWithLinkedHalf(full, {1, 0, 0, false, false, 0}, {}, 30).logon, kLogonDigest);
    struct Case {
        const char* name;
        NativeLinkedTokenFacts link;
    };
    const Case refused[] = {
        {"unknown elevation type", {4, 3, 2, true, true, 2}},
        {"linked half of the same type", {2, 2, 2, true, true, 2}},
        {"linked half of another user", {2, 3, 2, false, true, 2}},
        {"linked half in another session", {2, 3, 3, true, true, 2}},
        {"link back to another logon", {2, 3, 2, true, false, 2}},
        {"link back in another session", {2, 3, 2, true, true, 3}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { scopeWithLinkedHalf(full, c.link, [&] { return limited; }, 20); }),
                  "native_recovery_scope_unavailable");
    }
}

NativeForeignBinding describedPath(const DisplayConfigPath& p) {
    NativeForeignBinding f;
    f.sourceAdapterLow = p.sourceInfo.adapterId.LowPart;
    f.sourceAdapterHigh = p.sourceInfo.adapterId.HighPart;
    f.targetAdapterLow = p.targetInfo.adapterId.LowPart;
    f.targetAdapterHigh = p.targetInfo.adapterId.HighPart;
    f.source = p.sourceInfo.id;
    f.target = p.targetInfo.id;
    f.sourcePath = f.targetPath = "\\\\?\\PCI#VEN_" + std::to_string(f.sourceAdapterLow);
    f.monitorPath = "\\\\?\\DISPLAY#M" + std::to_string(f.target);
    f.complete = true;
    return f;
}

TEST(LogonScopeTest, CapturedScopeNamesEveryActiveForeignPath) {
    NativeTopologyBaseline baseline;
    baseline.ccd = CcdBuilder{}
                       .foreign(1, 0, 0, 1024, 768)
                       .active(testing::kVirtualAdapter, 0, 0, 1024, 0, 1920, 1080)
                       .foreign(2, 2944, 0, 800, 600)
                       .inactive(testing::kForeignAdapter, 5, 5)
                       .data;
    baseline.targets = {testing::ownedTarget(0, 1920, 1080)};
    const NativeRecoveryScope identity{2, kLogonDigest, 40, {}};
    int described = 0;
    const NativeRecoveryScope scope = captureNativeRecoveryScope(baseline, [&] { return identity; },
                                                                 [&](const DisplayConfigPath& p) {
                                                                     ++described;
                                                                     return describedPath(p);
                                                                 });
    ASSERT_EQ(scope.foreign.size(), 2u);
    EXPECT_EQ(scope.foreign[0].sourceAdapterLow, 0x1001u);
    EXPECT_EQ(scope.foreign[1].sourceAdapterLow, 0x1002u);
    EXPECT_EQ(described, 2);
    EXPECT_EQ(scope.logon, kLogonDigest);

    EXPECT_EQ(errorOf([&] {
                  captureNativeRecoveryScope(baseline, [&] { return NativeRecoveryScope{2, kLogonDigest, 0, {}}; },
                                             describedPath);
              }),
              "native_recovery_scope_invalid");
    EXPECT_EQ(errorOf([&] {
                  captureNativeRecoveryScope(
                      baseline, [&] { return identity; },
                      [](const DisplayConfigPath& p) {
                          NativeForeignBinding f = describedPath(p);
                          f.target += 1;
                          return f;
                      });
              }),
              "native_recovery_scope_invalid");
    EXPECT_EQ(errorOf([&] {
                  captureNativeRecoveryScope(
                      baseline, []() -> NativeRecoveryScope { throw std::runtime_error("native_recovery_scope_unavailable"); },
                      describedPath);
              }),
              "native_recovery_scope_unavailable");
}

}  // namespace
}  // namespace host
