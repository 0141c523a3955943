/*
 * Tests the profile record's text format and rules, then the journal that stores it. The record
 * tests start from a valid prepared profile, break one thing at a time and compare the error name,
 * followed by near neighbours that must pass. The journal tests use a real file in a temporary
 * folder and two journal objects on it, to show binding, counted reads and the refusal to write
 * over another holder's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_journal.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;
using testing::preparedProfile;
using testing::withReplaced;

// Going from prepared to active needs no other field changed; the higher revision marks it as a
// later write.
NativeStreamProfileRecord activeProfile() {
    NativeStreamProfileRecord r = preparedProfile();
    r.phase = NativeStreamProfilePhase::active;
    r.revision = 2;
    return r;
}

TEST(StreamProfileRecordTest, SchemaFollowsTheLaunchDigest) {
    const std::string withLaunch = nativeStreamProfileJson(preparedProfile());
    EXPECT_TRUE(withLaunch.starts_with(R"({"schema":2,"kind":"native-stream-profile",)"));
    // The launch digest comes after resize, at the very end, so a schema 2 text differs from
    // schema 1 in its first member and its tail.
    EXPECT_TRUE(withLaunch.ends_with(R"(,"resize":null,"launchSha256":")" + std::string(64, 'a') + "\"}"));
    EXPECT_EQ(nativeStreamProfileJson(parseNativeStreamProfile(withLaunch)), withLaunch);

    const std::string without = nativeStreamProfileJson(preparedProfile(""));
    EXPECT_TRUE(without.starts_with(R"({"schema":1,"kind":"native-stream-profile",)"));
    EXPECT_TRUE(without.ends_with(R"(,"resize":null})"));
    EXPECT_EQ(parseNativeStreamProfile(without).launchSha256, "");

    const NativeStreamProfileKey key = nativeStreamProfileKey(preparedProfile());
    EXPECT_EQ(key.revision, 1u);
    // The key hashes the full canonical text, so a test can compute it from the writer's output
    // without knowing how the key is built.
    EXPECT_EQ(key.sha256, sha256Hex(withLaunch));
}

// One mutation per rule of the record's validation, each refused by the writer.
TEST(StreamProfileRecordTest, PhaseRuleTable) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamProfileRecord&)> change;
        const char* error;
    };
    const char* invalid = "native_stream_journal_invalid";
    // Both digests are well formed and the sequence is 4, so each case below that uses this resize
    // breaks just the one thing it changes.
    const NativeStreamProfileResize resize{std::string(64, 'd'), std::string(64, 'e'), 4};
    const Case cases[] = {
        {"1 launch digest of 63", [](auto& r) { r.launchSha256.pop_back(); }, invalid},
        {"2 stream with a slash", [](auto& r) { r.stream = "a/b"; }, invalid},
        {"2 upper-case operation", [](auto& r) { r.operation = std::string(64, 'B'); }, invalid},
        {"2 lower-case device", [](auto& r) { r.deviceInstanceId = "root\\display\\0001"; }, invalid},
        {"3 session 0", [](auto& r) { r.session = 0; }, invalid},
        {"3 revision 0", [](auto& r) { r.revision = 0; }, invalid},
        {"3 phase 5", [](auto& r) { r.phase = static_cast<NativeStreamProfilePhase>(5); }, invalid},
        {"4 entry of generation 0", [](auto& r) { r.entry.generation = r.current.generation = 0; }, invalid},
        {"5 current generation lower", [](auto& r) {
             // Leaving the prepared phase takes the rule that both leases must be equal out of
             // play, so the generation order is what refuses this record.
             r.phase = NativeStreamProfilePhase::active;
             r.current.generation = 2;
         }, invalid},
        {"5 current with one target", [](auto& r) {
             // Active for the same reason: the number of targets has to be refused by itself, not
             // through the prepared rule.
             r.phase = NativeStreamProfilePhase::active;
             r.current.targets.pop_back();
         }, invalid},
        {"6 entry targets not the payload's", [](auto& r) {
             // Both leases get the same width, so they still agree with each other and differ only
             // from the payload's targets.
             r.entry.targets[1].width = r.current.targets[1].width = 1920;
         }, invalid},
        {"7 digest of another payload", [](auto& r) { r.profileSha256[0] = r.profileSha256[0] == '0' ? '1' : '0'; }, invalid},
        {"8 scope without the console entry", [](auto& r) { r.scope.foreign.clear(); }, "native_recovery_scope_invalid"},
        {"9 session not the scope's", [](auto& r) { r.session = 3; }, invalid},
        {"10 incomplete foreign entry", [](auto& r) {
             // The plain journal error shows that the completeness rule refused this; a failure
             // inside the scope's own validation is reported as in case 8.
             r.scope.foreign[0].complete = false;
         }, invalid},
        {"11 no suppressed console", [](auto& r) {
             // The digest is computed again for the new payload. Without that, the digest rule
             // would fire first with the same error name and hide the missing console.
             r.profile = streamProfileLayout(testing::consoleWithOutputs(), testing::launchTargets());
             r.profileSha256 = sha256Hex(streamProfilePayloadJson(r.profile));
         }, invalid},
        {"12 binding on another source", [](auto& r) { r.console.source = 1; }, invalid},
        {"12 binding without canonical form", [](auto& r) { r.console.model = "qxl"; }, invalid},
        {"13 console entry on another device path", [](auto& r) {
             // The adapter and output ids still match, so the entry is found and only the
             // comparison of device paths can fail.
             r.scope.foreign[0].sourcePath = "\\\\?\\PCI#VEN_1234&DEV_1111#OTHER";
         }, invalid},
        {"14 prepared with a moved lease", [](auto& r) { r.current.generation = 4; }, invalid},
        {"14 prepared with a resize sequence", [](auto& r) { r.resizeSequence = 1; }, invalid},
        {"15 restoring without a stop", [](auto& r) { r.phase = NativeStreamProfilePhase::restoring; }, invalid},
        {"15 recovery without a stop", [](auto& r) { r.phase = NativeStreamProfilePhase::recovery; }, invalid},
        {"16 resize sequence not the record's", [&](auto& r) {
             // The resize says 4 and the record 5. Active is a phase that allows a resize, so the
             // mismatch of the numbers is what fails.
             r.phase = NativeStreamProfilePhase::active;
             r.resize = resize;
             r.resizeSequence = 5;
         }, invalid},
        {"16 resize while restoring", [&](auto& r) {
             // The stop is set and both sequences are 4, which satisfies the other restoring and
             // resize rules and leaves the phase as the fault.
             r.phase = NativeStreamProfilePhase::restoring;
             r.stopRequested = true;
             r.resize = resize;
             r.resizeSequence = 4;
         }, invalid},
        {"16 resize with an upper-case request digest", [&](auto& r) {
             // Digests are compared as text elsewhere, so only lower-case hex is accepted; the
             // length of 64 is right here.
             r.phase = NativeStreamProfilePhase::active;
             r.resize = resize;
             r.resize->requestSha256 = std::string(64, 'E');
             r.resizeSequence = 4;
         }, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh profile, so no change carries over into the next one.
        NativeStreamProfileRecord r = preparedProfile();
        c.change(r);
        EXPECT_EQ(errorText([&] { nativeStreamProfileJson(r); }), c.error);
    }
    // The same records without the mutation's fault pass.
    NativeStreamProfileRecord active = activeProfile();
    // The value refused in case 14 passes once the profile is active, because the current lease
    // may then be later than the entry lease.
    active.current.generation = 4;
    active.resize = resize;
    active.resizeSequence = 4;
    EXPECT_NO_THROW(nativeStreamProfileJson(active));
    NativeStreamProfileRecord stopped = preparedProfile();
    // A resize may stay open in recovery, where restoring refuses it, as long as the stop is set.
    stopped.phase = NativeStreamProfilePhase::recovery;
    stopped.stopRequested = true;
    stopped.resize = resize;
    stopped.resizeSequence = 4;
    EXPECT_NO_THROW(nativeStreamProfileJson(stopped));
}

TEST(StreamProfileRecordTest, ParserAcceptsOnlyTheCanonicalText) {
    // The base text is schema 2 with revision 2 and no resize. The replacements depend on these
    // exact spellings, so a change to the writer's member order has to be followed here.
    const std::string text = nativeStreamProfileJson(activeProfile());
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Several of these texts mean the same as the original to a JSON reader, such as the added
    // space or the reordered members. They are refused because they aren't what the writer would
    // produce.
    const Case cases[] = {
        {"schema 1 carrying a launch digest", withReplaced(text, R"({"schema":2)", R"({"schema":1)"), "native_stream_journal_invalid"},
        {"revision 0", withReplaced(text, R"("revision":2)", R"("revision":0)"), "native_stream_journal_invalid"},
        {"revision 2.0", withReplaced(text, R"("revision":2)", R"("revision":2.0)"), "native_stream_journal_invalid"},
        {"a space", withReplaced(text, R"("session":2,)", R"("session": 2,)"), "native_stream_journal_invalid"},
        {"members reordered", withReplaced(text, R"("revision":2,"resizeSequence":0)", R"("resizeSequence":0,"revision":2)"),
         "native_stream_journal_invalid"},
        {"upper-case phase", withReplaced(text, R"("phase":"active")", R"("phase":"Active")"), "native_stream_journal_invalid"},
        {"trailing line end", text + "\n", "native_stream_journal_invalid"},
        {"upper-case machine id", withReplaced(text, "0f8fad5b-d9cb", "0F8FAD5B-D9CB"), "native_stream_journal_invalid"},
        {"payload scaling 6", withReplaced(text, R"(["0","4097","0","0","4097","0","1","1","0","1","1")",
                                           R"(["0","4097","0","0","4097","0","1","1","0","1","6")"),
         "native_stream_profile_payload_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText([&] { parseNativeStreamProfile(c.text); }), c.error);
    }
    EXPECT_EQ(nativeStreamProfileJson(parseNativeStreamProfile(text)), text);
    // One character over the cap of 60000.
    EXPECT_EQ(errorText([] { parseNativeStreamProfile(std::string(60001, ' ')); }), "native_stream_journal_invalid");
}

}  // namespace
}  // namespace host

namespace host {
namespace {

namespace fs = std::filesystem;

class StreamProfileJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Random parts in the folder name keep test runs on the same machine from sharing a
        // journal file.
        folder = fs::temp_directory_path() / ("zorvane-profile-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder);
        file = folder / "native-stream-profile.json";
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code reports failure without throwing, so cleanup can't turn
        // a passed test into a failed one.
        fs::remove_all(folder, ignored);
    }
    // Gives journal access to the test file with a check that accepts every path, and counts reads
    // so that a test can tell a cached answer from a fresh one.
    NativeRuntimeJournalAccess countedAccess() {
        NativeRuntimeJournalAccess access =
            nativeStreamProfileFileAccess(file.u16string(), [](const std::u16string&) { return true; });
        // The capture copies the original read function before the assignment replaces it, so the
        // wrapper calls the original and not itself.
        access.read = [this, inner = access.read] {
            ++reads;
            return inner();
        };
        return access;
    }
    fs::path folder;
    fs::path file;
    int reads = 0;
};

TEST_F(StreamProfileJournalTest, BindsOnceAndNeverOverwritesAnotherWriter) {
    NativeStreamProfileJournal first(countedAccess());
    // A write before bindDevice is refused even though the record is valid. The bind that follows
    // finds no file and returns nothing, yet it is enough to allow the next write.
    EXPECT_FALSE(first.write(preparedProfile()));  // unbound
    EXPECT_FALSE(first.bindDevice("ROOT\\DISPLAY\\0001").has_value());
    ASSERT_TRUE(first.write(preparedProfile()));
    NativeStreamProfileRecord active = preparedProfile();
    active.phase = NativeStreamProfilePhase::active;
    active.revision = 2;
    ASSERT_TRUE(first.write(active));

    NativeStreamProfileJournal second(countedAccess());
    // The stored profile belongs to another device, so the bind throws. The failed attempt doesn't
    // stop the same journal from binding to the right device next.
    EXPECT_EQ(testing::errorText([&] { second.bindDevice("ROOT\\DISPLAY\\0002"); }), "native_stream_journal_invalid");
    const auto bound = second.bindDevice("ROOT\\DISPLAY\\0001");
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->revision, 2u);
    const int readsAfterBind = reads;
    EXPECT_TRUE(second.bindDevice("ROOT\\DISPLAY\\0001").has_value());
    // Binding again to the same device is answered without another read of the file.
    EXPECT_EQ(reads, readsAfterBind);
    EXPECT_EQ(testing::errorText([&] { second.bindDevice("ROOT\\DISPLAY\\0002"); }), "native_stream_journal_invalid");

    // The second holder writes revision 3; the first one's text is stale from then on.
    active.revision = 3;
    ASSERT_TRUE(second.write(active));
    active.revision = 4;
    EXPECT_FALSE(first.write(active));
    // Tried twice because a refused write must not adopt the newer text: if it did, the second
    // attempt would overwrite revision 3.
    EXPECT_FALSE(first.write(active));
    EXPECT_EQ(parseNativeStreamProfile(*second.lastText()).revision, 3u);
    // The file name is compared with case, and the error comes while the access is being built, so
    // nothing has to exist at that path.
    EXPECT_EQ(testing::errorText([] {
                  nativeStreamProfileFileAccess(u"/tmp/Native-Stream-Profile.json", [](const std::u16string&) { return true; });
              }),
              "native_stream_journal_invalid");
}

}  // namespace
}  // namespace host
