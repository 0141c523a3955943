/*
 * Tests the reclaim record from its text format up to the full proof a recovering worker runs.
 * schema1 and schema2 build valid records that the writer tests break one rule at a time, while
 * the hex and intent tests cover the smaller formats. Takeover assembles a consistent set of
 * journals, leases, evidence and process states, and the match table changes one aspect per case.
 * Where a change would already fail on a digest, the case renews that digest so that the deeper
 * rule has to do the refusing.
 */
#include "display/recovery/reclaim_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "display/journals/journal_testing.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;
using testing::withReplaced;

// Generation and phase are the two values the reclaim rules depend on, so tests vary them and keep
// the device and output fixed.
std::string runtimeText(std::uint32_t generation, const char* phase = "stable") {
    NativeDisplayRuntimeRecord runtime;
    runtime.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    runtime.phase = phase;
    runtime.generation = generation;
    runtime.outputs = {{"0", 1920, 1080}};
    return nativeDisplayRuntimeJson(runtime);
}

// Most digests are filler of the right shape, with operation and profileOperation kept different
// as the writer demands. runtimeSha256 is real: it belongs to the runtime at generation 3, one
// below the record's 4, so schema2 can add that text without touching the digest.
NativeStreamReclaimRecord schema1() {
    NativeStreamReclaimRecord r;
    r.stream = "stream-1";
    r.profileOperation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.operation = std::string(64, 'd');
    r.launchSha256 = std::string(64, 'a');
    r.profileSha256 = std::string(64, 'e');
    r.runtimeSha256 = sha256Hex(runtimeText(3));
    r.previous = 0x6000000000000001ULL;
    r.replacement = 0x6000000000000002ULL;
    r.generation = 4;
    r.service = {700, 0x01d0000000000001ULL};
    r.worker = {701, 0x01d0000000000002ULL};
    return r;
}

// Built on the Linux root fixture because a schema 2 record uses the platform's protection three
// times over: when its identity is made, when it is written and when it is parsed.
class ReclaimRecordTest : public LinuxRootTest {
protected:
    // Schema 2: the owner file as it was, holding the replaced lease, and the runtime before.
    NativeStreamReclaimRecord schema2() const {
        NativeStreamReclaimRecord r = schema1();
        NativeDisplayOwnerRecord owner;
        std::memcpy(owner.bytes.data(), "ZORVANE1", 8);
        // The lease has to be r.previous, since the writer unprotects identityBefore and compares
        // the two.
        owner.setOwnerLease(r.previous);
        owner.bytes[16] = 1;
        owner.bytes[24] = 2;
        owner.bytes[63] = 9;
        r.identityBefore = protectNativeDisplayIdentity(owner);
        r.runtimeBefore = runtimeText(3);
        return r;
    }
};

TEST_F(ReclaimRecordTest, BothSchemasRoundTripAndTheRuntimeRaisesByOneGeneration) {
    for (const NativeStreamReclaimRecord& record : {schema1(), schema2()}) {
        const std::string text = nativeStreamReclaimJson(record);
        EXPECT_EQ(parseNativeStreamReclaim(text), record);
    }
    const NativeStreamReclaimRecord record = schema2();
    const std::string text = nativeStreamReclaimJson(record);
    // rfind with position 0 can match at the very start only, which makes this a prefix test that
    // pins the member order.
    EXPECT_EQ(text.rfind("{\"schema\":2,\"kind\":\"native-stream-reclaim\",", 0), 0u);
    EXPECT_NE(text.find(",\"identityBefore\":\"" + journalHexBytes(record.identityBefore) + "\",\"runtimeBefore\":"),
              std::string::npos);
    const NativeDisplayRuntimeRecord after = parseNativeDisplayRuntime(reclaimRuntimeText(record));
    EXPECT_EQ(after.generation, 4u);
    EXPECT_EQ(after.phase, "recovery");
}

// Each case starts from a fresh valid schema 2 record, so the single change is the reason for the
// refusal.
TEST_F(ReclaimRecordTest, WriterRefusesBrokenRecords) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamReclaimRecord&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"operation of the profile", [](auto& r) { r.operation = r.profileOperation; }},
             {"generation 1", [](auto& r) { r.generation = 1; }},
             {"replacement equals previous", [](auto& r) { r.replacement = r.previous; }},
             {"previous below the lease floor", [](auto& r) { r.previous = 0x5FFFFFFFFFFFFFFFULL; }},
             {"runtime without identity", [](auto& r) { r.identityBefore.clear(); }},
             {"runtime changing", [](auto& r) {
                  // The digest is renewed along with the text; otherwise the digest comparison
                  // would refuse first and the stable-phase rule would go untested.
                  r.runtimeBefore = runtimeText(3, "changing");
                  r.runtimeSha256 = sha256Hex(r.runtimeBefore);
              }},
             {"runtime two generations below", [](auto& r) {
                  // Generation 2 + 1 is 3, not the record's 4. The digest again follows the text
                  // so that the generation rule is what fails.
                  r.runtimeBefore = runtimeText(2);
                  r.runtimeSha256 = sha256Hex(r.runtimeBefore);
              }},
             {"runtime digest of another text", [](auto& r) { r.runtimeSha256 = std::string(64, 'f'); }},
             {"identity of another lease", [](auto& r) { r.previous = 0x6000000000000003ULL; }},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamReclaimRecord record = schema2();
        c.change(record);
        // Any error text passes, because a broken record may fail with the journal's reason or
        // with one from the owner identity.
        EXPECT_FALSE(errorText([&] { nativeStreamReclaimJson(record); }).empty());
    }
}

TEST(ReclaimHexBytesTest, OnlyEvenLowerCaseHexReads) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // The refused texts have, in order, an odd length, upper-case digits, no characters at all,
    // and a letter outside the digits.
    for (const Case& c : {Case{"00ff7a", true}, Case{"0ff", false}, Case{"00FF", false}, Case{"", false}, Case{"0g", false}}) {
        SCOPED_TRACE(c.text);
        const std::string read = errorText([&] { readJournalHexBytes(Json(std::string(c.text))); });
        EXPECT_EQ(read.empty(), c.accepted) << read;
    }
    // The explicit length 3 is needed because the first byte is zero and would end a plain C
    // string at once. The 0xff byte also covers the sign handling of char.
    EXPECT_EQ(readJournalHexBytes(Json(std::string("00ff7a"))), std::string("\x00\xff\x7a", 3));
    EXPECT_EQ(journalHexBytes(std::string("\x00\xff\x7a", 3)), "00ff7a");
}

TEST(ReclaimIntentTest, IntentTextAndParser) {
    const NativeStreamReclaimIntent intent{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 4};
    const std::string text = reclaimIntentJson(intent);
    EXPECT_EQ(text, "{\"intentSha256\":\"" + std::string(64, 'a') + "\",\"identitySha256\":\"" + std::string(64, 'b') +
                        "\",\"runtimeSha256\":\"" + std::string(64, 'c') + "\",\"generation\":4}");
    EXPECT_EQ(parseReclaimIntent(parseControlJson(text)), intent);
    // Generation 1 is refused because a takeover raises an earlier generation by one, which makes
    // 2 the lowest a reclaim can carry.
    EXPECT_EQ(errorText([&] { parseReclaimIntent(parseControlJson(withReplaced(text, "\"generation\":4", "\"generation\":1"))); }),
              "native_stream_journal_invalid");
    // One extra letter in the name is enough to be refused, and the error comes while the access
    // is being built, before a file is read.
    EXPECT_EQ(errorText([&] { nativeStreamReclaimFileAccess(u"native-stream-reclaim.jsonx", [](const std::u16string&) { return true; }); }),
              "native_stream_journal_invalid");
}

// A takeover as the service leaves it for the recovering worker: the launch fixture's display
// taken from the owner lease of the launch to a new one at generation 4 by service 300 for its
// worker 301, with the journals the intent names.
struct Takeover {
    // The order of the steps matters: each digest is taken from a text that is already final. The
    // launch text feeds the profile, both feed the reclaim, the reclaim yields the runtime on
    // disk, and the intent is computed last from the finished files.
    Takeover() {
        launch = testing::launchReceipt();
        launchText = nativeStreamLaunchJson(launch);
        profile = testing::preparedProfile(sha256Hex(launchText));
        profileText = nativeStreamProfileJson(profile);
        // Stream, device and session stay as schema1 sets them and have to agree with the launch
        // and profile fixtures; the fields that chain the journals together are overwritten here.
        reclaim = schema1();
        reclaim.profileOperation = profile.operation;
        reclaim.launchSha256 = sha256Hex(launchText);
        reclaim.profileSha256 = sha256Hex(profileText);
        reclaim.previous = launch.lease;
        reclaim.replacement = 0x6000000000000002ULL;
        reclaim.generation = 4;
        reclaim.service = service;
        reclaim.worker = worker;
        reclaim.identityBefore = protectNativeDisplayIdentity(testing::ownerRecord(launch.lease));
        reclaim.runtimeBefore = runtimeText(3);
        reclaim.runtimeSha256 = sha256Hex(reclaim.runtimeBefore);
        files.reclaim = nativeStreamReclaimJson(reclaim);
        files.launch = launchText;
        files.profile = profileText;
        files.runtime = reclaimRuntimeText(reclaim);
        // The current owner file differs from identityBefore in its lease alone, as after a
        // completed rotation.
        files.identity = protectNativeDisplayIdentity(testing::ownerRecord(reclaim.replacement));
        intent = {sha256Hex(*files.reclaim), sha256Hex(*files.identity), sha256Hex(*files.runtime), 4};

        // Derived the same way matchesReclaim derives the lease it expects, so evidence and check
        // agree on process id 300 and generation 4.
        NativeDisplayLease taken = launch.entry;
        taken.servicePid = service.processId;
        taken.generation = 4;
        // The worker sees the console as the profile found it, on the new lease.
        evidence = {profile.stream, profile.operation, profile.deviceInstanceId, profile.session, taken,
                    profile.scope,  profile.console,   profile.profile.topology};
        // The evidence is 100 ms old at the chosen now, well inside the 3000 ms limit; cases move
        // now relative to this tick.
        evidence.scope.tick = 9000;
        now = 9100;
        states = {{launch.service.processId, NativeStreamProcessState::gone},
                  {launch.worker.processId, NativeStreamProcessState::gone},
                  {service.processId, NativeStreamProcessState::running},
                  {worker.processId, NativeStreamProcessState::running}};
    }

    struct Files {
        std::optional<std::string> reclaim, launch, profile, runtime, identity;
    };
    NativeStreamReclaimReaders readers() {
        NativeStreamReclaimReaders r;
        // Each reader looks up its member when called, not when made, so changes a case makes to
        // files are seen. The lambdas hold this, so the Takeover must outlive them.
        const auto reader = [this](std::optional<std::string> Files::*file) {
            return [this, file] {
                ++reads;
                // One pass reads five files, so reads 1 to 5 belong to the first snapshot and the
                // sixth starts the second, which gets the replaced set if a case provided one.
                if (reads > 5 && changedOnSecondRead) return (*changedOnSecondRead).*file;
                return files.*file;
            };
        };
        r.reclaim = reader(&Files::reclaim);
        r.launch = reader(&Files::launch);
        r.profile = reader(&Files::profile);
        r.runtime = reader(&Files::runtime);
        r.identity = reader(&Files::identity);
        return r;
    }
    bool matches() {
        reads = 0;
        const auto observer = [this](const NativeStreamProcessIdentity& p) {
            const auto found = states.find(p.processId);
            // A process id missing from the map reports unknown, which is how a case makes a
            // process unobservable: it erases the entry.
            return found == states.end() ? NativeStreamProcessState::unknown : found->second;
        };
        return matchesReclaim(profile, evidence, intent, readers(), service, asking, observer, now);
    }

    ScopedLinuxRoot root;  // the machine whose DPAPI protects the owner file
    const NativeStreamProcessIdentity service{300, 0x01d0000000000003ULL};
    const NativeStreamProcessIdentity worker{301, 0x01d0000000000004ULL};
    // Has to stay below worker, whose value it copies during member initialisation. Cases change
    // this one, leaving the worker named in the reclaim alone.
    NativeStreamProcessIdentity asking = worker;
    NativeStreamLaunchReceipt launch;
    std::string launchText;
    NativeStreamProfileRecord profile;
    std::string profileText;
    NativeStreamReclaimRecord reclaim;
    Files files;
    std::optional<Files> changedOnSecondRead;
    int reads = 0;
    NativeStreamReclaimIntent intent;
    NativeStreamProfileEvidence evidence;
    std::uint64_t now = 0;
    std::map<std::uint32_t, NativeStreamProcessState> states;
};

TEST(ReclaimMatchTest, TheWorkerTakesOnlyTheTakeoverTheJournalsProve) {
    struct Case {
        const char* name;
        std::function<void(Takeover&)> change;
        bool accepted;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the takeover as written", [](auto&) {}, true},
             {"evidence 3000 ms old", [](auto& t) { t.now = t.evidence.scope.tick + 3000; }, true},
             {"evidence 3001 ms old", [](auto& t) { t.now = t.evidence.scope.tick + 3001; }, false},
             {"evidence from the future", [](auto& t) { t.now = t.evidence.scope.tick - 1; }, false},
             {"the launch's worker still running",
              [](auto& t) { t.states[t.launch.worker.processId] = NativeStreamProcessState::running; }, false},
             {"the new worker unknown", [](auto& t) { t.states.erase(t.worker.processId); }, false},
             {"another worker asks",
              [](auto& t) {
                  // The stranger is reported as running, so the refusal rests on its not being the
                  // worker the reclaim names and not on its process state.
                  t.asking = {302, 0x01d0000000000005ULL};
                  t.states[302] = NativeStreamProcessState::running;
              },
              false},
             {"no owner file", [](auto& t) { t.files.identity.reset(); }, false},
             {"the owner file not rotated",
              [](auto& t) {
                  // The intent is made to name this old file, which gets it past the digest check;
                  // it then fails because its lease is not the replacement.
                  t.files.identity = protectNativeDisplayIdentity(testing::ownerRecord(t.launch.lease));
                  t.intent.identitySha256 = sha256Hex(*t.files.identity);
              },
              false},
             {"a runtime the intent does not name", [](auto& t) { t.files.runtime = runtimeText(4); }, false},
             {"the profile changed since the reclaim",
              [](auto& t) {
                  // Record and file change together, so they still match each other. The profile
                  // is still on the launch's lease, though, and there its text must have the
                  // digest stored in the reclaim.
                  t.profile.revision = 2;
                  t.files.profile = nativeStreamProfileJson(t.profile);
              },
              false},
             {"a schema 1 reclaim",
              [](auto& t) {
                  // Clearing both texts gives a valid schema 1 reclaim, and the renewed digest
                  // lets it be parsed; the match refuses it for lacking the earlier identity and
                  // runtime.
                  t.reclaim.identityBefore.clear();
                  t.reclaim.runtimeBefore.clear();
                  t.files.reclaim = nativeStreamReclaimJson(t.reclaim);
                  t.intent.intentSha256 = sha256Hex(*t.files.reclaim);
              },
              false},
             {"evidence of the launch's lease", [](auto& t) { t.evidence.lease = t.launch.entry; }, false},
             {"a journal replaced between the two reads",
              [](auto& t) {
                  // The first snapshot stays fully valid, so every other check passes and only the
                  // comparison with the second snapshot can refuse.
                  t.changedOnSecondRead = t.files;
                  t.changedOnSecondRead->runtime = runtimeText(5);
              },
              false},
         }) {
        SCOPED_TRACE(c.name);
        Takeover takeover;
        // Checked before the change is applied: if the fixture itself stopped matching, the
        // refusal cases would go on passing for the wrong reason.
        ASSERT_TRUE(takeover.profile.matchesEvidence(takeover.evidence, 2, true)) << "a broken fixture";
        c.change(takeover);
        EXPECT_EQ(takeover.matches(), c.accepted);
    }
}

}  // namespace
}  // namespace host
