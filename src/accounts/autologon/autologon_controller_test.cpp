#include <gtest/gtest.h>

#include <regex>

#include "accounts/autologon/autologon_access_testing.h"
#include "accounts/autologon/autologon_controller.h"
#include "accounts/autologon/recovery_record.h"
#include "accounts/autologon_modes.h"
#include "foundation/crypto/crypto.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

constexpr char kOp1[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOp2[] = "aaaaaaaa-2222-4333-8444-555555555555";

struct Bench {
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    Bench() {
        addFakeAccount(*machine, u"alice", u"pw-alice");
        machine->state.values[kDefaultUserName] = winlogonStringValue(u"someone");
    }
    std::string revision() {
        FakeAccess access(machine);
        return access.revision(access.readSnapshot(), access.readRecord());
    }
    AutologonRequest apply(const char* op) {
        AutologonRequest request;
        request.operationId = op;
        request.expectedRevision = revision();
        request.confirmed = true;
        request.username = u"alice";
        request.password = Secret(u"pw-alice");
        request.passwordConfirmation = Secret(u"pw-alice");
        return request;
    }
    AutologonRequest plain(const char* op) {
        AutologonRequest request;
        request.operationId = op;
        request.expectedRevision = revision();
        request.confirmed = true;
        return request;
    }
    std::string code(FakeAccess& access, const AutologonRequest& request, const std::string& action) {
        try {
            controlAutologon(access, request, action);
            return "ok";
        } catch (const Failure& failure) {
            return failure.what();
        }
    }
};

TEST(AutologonController, CleanApplyJournalsEachChangeAndSetsAutoAdminLogonLast) {
    Bench bench;
    const Snapshot before = bench.machine->state;
    FakeAccess access(bench.machine);
    const AutologonStatus status = controlAutologon(access, bench.apply(kOp1), "apply");
    EXPECT_EQ(status.state, "configured");
    EXPECT_EQ(status.operationState, "configured");
    std::vector<std::string> changes;
    for (const std::string& entry : bench.machine->journal) {
        if (entry.rfind("record:", 0) != 0) changes.push_back(entry);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"value:0:0", "value:1:alice", "value:2:PC", "lsa:1", "value:0:1"}));
    // Every change is announced before and confirmed after.
    const auto& j = bench.machine->journal;
    for (std::size_t i = 0; i < j.size(); ++i) {
        if (j[i].rfind("record:", 0) == 0) continue;
        ASSERT_GT(i, 0u);
        ASSERT_LT(i + 1, j.size());
        EXPECT_EQ(j[i - 1], "record:changing:1") << j[i];
        EXPECT_EQ(j[i + 1], "record:changing:0") << j[i];
    }
    const Record record = *access.readRecord();
    EXPECT_EQ(record.state, "owned");
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.baseline, before);
    EXPECT_FALSE(access.locked);
}

TEST(AutologonController, ForeignConfigurationIsRefusedOrTakenOverWithForeignValuesRemovedFirst) {
    Bench bench;
    bench.machine->state.values[kAutoAdminLogon] = winlogonStringValue(u"1");
    bench.machine->state.values[kForceAutoLogon] = winlogonStringValue(u"1");
    bench.machine->state.values[kAutoLogonCount] = WinlogonValue{true, kRegDword, {3, 0, 0, 0}};
    bench.machine->state.values[kDefaultPassword] = WinlogonValue{true, kRegSz, {}};
    bench.machine->state.defaultPasswordSize = 10;
    bench.machine->state.lsaPresent = true;
    bench.machine->state.lsaPassword = Secret(u"old");
    FakeAccess access(bench.machine);
    EXPECT_EQ(bench.code(access, bench.apply(kOp1), "apply"), "foreign_configuration");
    EXPECT_TRUE(bench.machine->recordFile.empty());

    AutologonRequest request = bench.apply(kOp1);
    request.takeOwnership = true;
    EXPECT_EQ(bench.code(access, request, "apply"), "ok");
    std::vector<std::string> changes;
    for (const std::string& entry : bench.machine->journal) {
        if (entry.rfind("record:", 0) != 0) changes.push_back(entry);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"value:0:0", "value:3:-", "value:4:-", "value:5:-", "lsa:0",
                                                 "value:1:alice", "value:2:PC", "lsa:1", "value:0:1"}));
    const Record record = *access.readRecord();
    EXPECT_EQ(record.version, 2u);
    EXPECT_TRUE(isSnapshotClean(record.baseline));
    EXPECT_EQ(record.baseline.values[kAutoAdminLogon], winlogonStringValue(u"0"));
}

TEST(AutologonController, ReplayedOperationChangesNothing) {
    Bench bench;
    FakeAccess access(bench.machine);
    controlAutologon(access, bench.apply(kOp1), "apply");
    const auto journal = bench.machine->journal;
    AutologonRequest again = bench.apply(kOp1);
    again.expectedRevision = std::string(64, '0');
    const AutologonStatus status = controlAutologon(access, again, "apply");
    EXPECT_EQ(status.operationId, kOp1);
    EXPECT_EQ(bench.machine->journal, journal);
}

TEST(AutologonController, EditBetweenStepsIsConfigurationChangedAndStatusFailed) {
    Bench bench;
    FakeAccess access(bench.machine);
    int changes = 0;
    access.beforeChange = [&](FakeMachine& machine) {
        if (++changes == 2) machine.state.values[kDefaultDomainName] = winlogonStringValue(u"EDITED");
    };
    EXPECT_EQ(bench.code(access, bench.apply(kOp1), "apply"), "configuration_changed");
    FakeAccess fresh(bench.machine);
    const AutologonStatus status = autologonStatus(fresh, "");
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.reason, "repair_required");
}

TEST(AutologonController, BadRequestsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(AutologonRequest&)> edit;
        const char* action;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"long password", [](AutologonRequest& r) { r.password = r.passwordConfirmation = Secret(std::u16string(257, u'p')); }, "apply", "invalid_credentials"},
        {"empty user", [](AutologonRequest& r) { r.username.clear(); }, "apply", "invalid_credentials"},
        {"embedded NUL", [](AutologonRequest& r) { r.password = r.passwordConfirmation = Secret(std::u16string(u"pw\0x", 4)); }, "apply", "invalid_credentials"},
        {"mismatch", [](AutologonRequest& r) { r.passwordConfirmation = Secret(u"pw-alicE"); }, "apply", "invalid_credentials"},
        {"wrong password", [](AutologonRequest& r) { r.password = r.passwordConfirmation = Secret(u"nope"); }, "apply", "credentials_rejected"},
        {"repair take-over", [](AutologonRequest& r) { r.takeOwnership = true; }, "repair", "invalid_request"},
        {"not confirmed", [](AutologonRequest& r) { r.confirmed = false; }, "apply", "confirmation_required"},
        {"upper-case id", [](AutologonRequest& r) { r.operationId = "AAAAAAAA-2222-4333-8444-555555555555"; }, "apply", "invalid_request"},
        {"stale", [](AutologonRequest& r) { r.expectedRevision = std::string(64, 'a'); }, "apply", "stale_revision"},
        {"nothing to disable", [](AutologonRequest&) {}, "disable", "not_owned"},
        {"nothing to repair", [](AutologonRequest&) {}, "repair", "repair_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        FakeAccess access(bench.machine);
        AutologonRequest request = bench.apply(kOp1);
        c.edit(request);
        EXPECT_EQ(bench.code(access, request, c.action), c.code);
        EXPECT_TRUE(bench.machine->journal.empty());
        EXPECT_FALSE(access.locked);
    }
    Bench busy;
    busy.machine->lockHeldElsewhere = true;
    FakeAccess access(busy.machine);
    EXPECT_EQ(busy.code(access, busy.apply(kOp1), "apply"), "operation_busy");
}

// A process killed at any write of an apply or a disable leaves, after the start-up recovery,
// either the configuration before the operation or the one after it, never a mix.
TEST(AutologonController, CrashAtEveryWriteRecoversToOldOrNewConfiguration) {
    for (const char* action : {"apply", "disable"}) {
        for (bool foreign : {false, true}) {
            // Count the writes of an undisturbed run and note its outcome.
            const auto prepare = [&](Bench& bench) {
                if (foreign) {
                    bench.machine->state.values[kAutoAdminLogon] = winlogonStringValue(u"1");
                    bench.machine->state.values[kForceAutoLogon] = winlogonStringValue(u"1");
                }
                if (std::string(action) == "disable") {
                    FakeAccess setup(bench.machine);
                    AutologonRequest request = bench.apply(kOp2);
                    request.takeOwnership = foreign;
                    controlAutologon(setup, request, "apply");
                    bench.machine->journal.clear();
                }
            };
            const auto requestFor = [&](Bench& bench) {
                AutologonRequest request = std::string(action) == "apply" ? bench.apply(kOp1) : bench.plain(kOp1);
                request.takeOwnership = foreign && std::string(action) == "apply";
                return request;
            };
            Bench reference;
            prepare(reference);
            const Snapshot before = reference.machine->state;
            FakeAccess full(reference.machine);
            controlAutologon(full, requestFor(reference), action);
            const Snapshot after = reference.machine->state;
            ASSERT_GT(full.writes, 3);
            for (int n = 1; n <= full.writes; ++n) {
                SCOPED_TRACE(std::string(action) + (foreign ? " foreign" : "") + " write " + std::to_string(n));
                Bench bench;
                prepare(bench);
                FakeAccess dying(bench.machine);
                dying.failWrite = n;
                dying.crash = true;
                EXPECT_ANY_THROW(controlAutologon(dying, requestFor(bench), action));
                FakeAccess recovery(bench.machine);
                const std::string result = runAutologonStartupRecovery(recovery);
                EXPECT_TRUE(result == "unchanged" || result == "recovered") << result;
                const Snapshot& now = bench.machine->state;
                const Snapshot disabledBefore = disabledSnapshot(before);
                const bool old = sameSnapshotIgnoringPolicy(now, before) ||
                                 // A repair restores the baseline: the old configuration, switched
                                 // off when it was a foreign one.
                                 (foreign && sameSnapshotIgnoringPolicy(now, disabledBefore)) ||
                                 (std::string(action) == "disable" && isSnapshotClean(now));
                EXPECT_TRUE(old || sameSnapshotIgnoringPolicy(now, after));
                FakeAccess check(bench.machine);
                const AutologonStatus status = autologonStatus(check, "");
                EXPECT_NE(status.state, "failed");
            }
        }
    }
}

// A failure that is not a crash: the fail-safe of a take-over switches automatic logon off.
TEST(AutologonController, FailedTakeOverSwitchesAutologonOff) {
    Bench bench;
    bench.machine->state.values[kAutoAdminLogon] = winlogonStringValue(u"1");
    FakeAccess probe(bench.machine);
    AutologonRequest request = bench.apply(kOp1);
    request.takeOwnership = true;
    FakeAccess access(bench.machine);
    access.failWrite = 6;  // inside the take-over, after "0" is committed
    EXPECT_EQ(bench.code(access, request, "apply"), "repair_required");
    EXPECT_TRUE(isAutologonOff(bench.machine->state));
}

TEST(AutologonStatusJson, ExactTexts) {
    struct Case {
        const char* name;
        std::function<void(Bench&, FakeAccess&)> setup;
        const char* expected;  // REV stands for the revision
    };
    const std::vector<Case> cases = {
        {"not an administrator", [](Bench&, FakeAccess& a) { a.administrator = false; },
         R"({"schema":1,"supported":true,"administrator":false,"supportsTakeOwnership":true,"enabled":null,"state":"unknown","reason":"administrator_required","revision":null,"accountLabel":"","loggedIn":false,"observedAt":null,"operation":null})"},
        {"busy", [](Bench& b, FakeAccess&) { b.machine->lockHeldElsewhere = true; },
         R"({"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":null,"state":"unknown","reason":"operation_busy","revision":null,"accountLabel":"","loggedIn":false,"observedAt":null,"operation":null})"},
        {"nothing configured", [](Bench&, FakeAccess&) {},
         R"({"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":false,"state":"off","reason":"none","revision":"REV","accountLabel":"","loggedIn":false,"observedAt":null,"operation":null})"},
        {"owned", [](Bench& b, FakeAccess& a) { controlAutologon(a, b.apply(kOp1), "apply"); },
         R"({"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":true,"state":"configured","reason":"none","revision":"REV","accountLabel":"alice","loggedIn":false,"observedAt":null,"operation":{"id":"11111111-2222-4333-8444-555555555555","state":"configured"}})"},
        {"one without terminator", [](Bench& b, FakeAccess&) { b.machine->state.values[kAutoAdminLogon] = WinlogonValue{true, kRegSz, {'1', 0}}; },
         R"({"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":null,"state":"external","reason":"foreign_configuration","revision":"REV","accountLabel":"someone","loggedIn":false,"observedAt":null,"operation":null})"},
        {"zero as DWORD", [](Bench& b, FakeAccess&) { b.machine->state.values[kAutoAdminLogon] = WinlogonValue{true, kRegDword, {0, 0, 0, 0}}; },
         R"({"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":null,"state":"external","reason":"foreign_configuration","revision":"REV","accountLabel":"someone","loggedIn":false,"observedAt":null,"operation":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        FakeAccess access(bench.machine);
        c.setup(bench, access);
        std::string text = autologonStatusJson(autologonStatus(access, ""));
        text = std::regex_replace(text, std::regex("\"revision\":\"[0-9a-f]{64}\""), "\"revision\":\"REV\"");
        EXPECT_EQ(text, c.expected);
    }
}

TEST(AutologonToolModes, JournalCheckAndCleanup) {
    Bench bench;
    FakeAccess access(bench.machine);
    EXPECT_EQ(autologonUpdateJournalPhase(access), "absent");
    EXPECT_EQ(autologonUpdateJournalOutput("absent"),
              R"({"kind":"windows-autologon-update-journal","phase":"absent","safeToUpdate":true})");
    EXPECT_EQ(runAutologonUninstallCleanup(access, false), "confirmation_required");
    EXPECT_TRUE(bench.machine->journal.empty());
    EXPECT_EQ(runAutologonUninstallCleanup(access, true), "unchanged");

    controlAutologon(access, bench.apply(kOp1), "apply");
    EXPECT_EQ(autologonUpdateJournalPhase(access), "owned");
    EXPECT_EQ(runAutologonUninstallCleanup(access, true), "cleaned");
    EXPECT_TRUE(bench.machine->recordFile.empty());
    EXPECT_TRUE(isSnapshotClean(bench.machine->state));

    // A "changing" record while another process holds the lock.
    Bench changing;
    FakeAccess dying(changing.machine);
    dying.failWrite = 4;
    dying.crash = true;
    EXPECT_THROW(controlAutologon(dying, changing.apply(kOp1), "apply"), Failure);
    FakeAccess other(changing.machine);
    EXPECT_EQ(autologonUpdateJournalPhase(other), "changing");
    changing.machine->lockHeldElsewhere = true;
    EXPECT_EQ(runAutologonStartupRecovery(other), "repair_required");
    EXPECT_EQ(runAutologonUninstallCleanup(other, true), "repair_required");
    EXPECT_EQ(autologonStartupOutput("repair_required"),
              R"({"kind":"windows-autologon-startup","result":"repair_required","ok":false})");
}

}  // namespace
}  // namespace host::autologon

namespace host::autologon {
namespace {

TEST(AutologonActions, RequestsAndReplies) {
    struct Case {
        const char* action;
        std::string request;
        const char* expected;  // a prefix of the reply, or "throw"
    };
    Bench bench;
    const std::string rev = bench.revision();
    const std::vector<Case> cases = {
        {"windowsAutologonRepair", R"({"operationId":"11111111-2222-4333-8444-555555555555","confirmed":true,"takeOwnership":false})", "throw"},
        {"windowsAutologonApply", R"({"takeOwnership":"yes"})", "throw"},
        {"windowsAutologonDisable", R"({"username":"alice"})", "throw"},
        {"windowsAutologonOther", R"({})", "throw"},
        {"windowsAutologonApply", R"({"operationId":"11111111-2222-4333-8444-555555555555","expectedRevision":")" + rev + R"(","confirmed":"true","username":"alice","password":"pw-alice","passwordConfirmation":"pw-alice"})",
         R"({"ok":true,"rejected":true,"code":"confirmation_required","autologon":{"schema":1,)"},
        {"windowsAutologonApply", R"({"operationId":"not-a-guid","expectedRevision":")" + rev + R"(","confirmed":true})",
         R"({"ok":true,"rejected":true,"code":"invalid_request",)"},
        {"windowsAutologonDisable", R"({"operationId":"11111111-2222-4333-8444-555555555555","expectedRevision":")" + std::string(64, 'b') + R"(","confirmed":true})",
         R"({"ok":true,"rejected":true,"code":"stale_revision",)"},
        {"windowsAutologonApply", R"({"operationId":"11111111-2222-4333-8444-555555555555","expectedRevision":")" + rev + R"(","confirmed":true,"username":"alice","password":"pw-alice","passwordConfirmation":"pw-alice"})",
         R"({"ok":true,"autologon":{"schema":1,"supported":true,"administrator":true,"supportsTakeOwnership":true,"enabled":true,"state":"configured")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        FakeAccess access(bench.machine);
        const Json request = parseControlJson(c.request);
        if (std::string(c.expected) == "throw") {
            EXPECT_THROW(windowsAutologonAction(access, c.action, request), std::runtime_error);
            continue;
        }
        const std::string reply = windowsAutologonAction(access, c.action, request);
        EXPECT_EQ(reply.rfind(c.expected, 0), 0u) << reply;
        EXPECT_EQ(reply.find("pw-alice"), std::string::npos);
    }
    FakeAccess access(bench.machine);
    EXPECT_THROW(windowsAutologonStatus(access, "nope"), std::runtime_error);
    EXPECT_NE(windowsAutologonStatus(access, "99999999-2222-4333-8444-555555555555")
                  .find(R"("operation":{"id":"99999999-2222-4333-8444-555555555555","state":"unknown"})"),
              std::string::npos);
}

}  // namespace
}  // namespace host::autologon

namespace host::autologon {
namespace {

// The revision covers the LSA password: keyed, so that it cannot test password guesses, and yet
// it changes with every byte of its input.
TEST(AutologonRevision, KeyedDigestChangesWithEveryInputByte) {
    Bench bench;
    FakeAccess access(bench.machine);
    controlAutologon(access, bench.apply(kOp1), "apply");
    const Snapshot snapshot = access.readSnapshot();
    const std::optional<Record> record = access.readRecord();
    RecordBuffer input;
    appendRevisionInput(input.bytes, snapshot, record);
    std::vector<std::uint8_t> key(32, 7);
    const std::string revision = revisionText(snapshot, record, key);
    EXPECT_EQ(revision, revisionText(snapshot, record, key));
    EXPECT_NE(revision, sha256HexNamed(input.bytes, sharedCryptoAccess(), "test"));
    EXPECT_EQ(revision, lowerHex(hmacSha256(key, input.bytes)));
    std::vector<std::uint8_t> changed = input.bytes;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        changed[i] ^= 0x01;
        ASSERT_NE(lowerHex(hmacSha256(key, changed)), revision) << "byte " << i;
        changed[i] ^= 0x01;
    }
    key[31] ^= 1;
    EXPECT_NE(revisionText(snapshot, record, key), revision);
}

}  // namespace
}  // namespace host::autologon
