// The stream profile journal's phase machine on an in-memory file that another writer can change.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_journal.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::preparedProfile;

// The file as a string; replace is the compare-and-swap.
struct MemoryFile {
    std::optional<std::string> text;
    bool failReads = false;
    NativeRuntimeJournalAccess access() {
        return NativeRuntimeJournalAccess{
            [this]() -> std::optional<std::string> {
                if (failReads) throw std::runtime_error("unreadable");
                return text;
            },
            [this](const std::optional<std::string>& expected, const std::string& next) {
                if (expected != text) return false;
                text = next;
                return true;
            }};
    }
};

NativeStreamProfileEvidence phaseEvidence(const NativeStreamProfileRecord& r, bool running) {
    NativeStreamProfileEvidence e{r.stream, r.operation, r.deviceInstanceId, r.session, r.current, r.scope, r.console,
                                  running ? r.profile.layout : r.profile.topology};
    if (running) {
        e.scope.foreign.clear();
        e.scope.tick += 10;
    }
    return e;
}

const NativeStreamProfileJournal::ResizeCheck kAccept = [](const NativeStreamProfileRecord&, const NativeStreamProfileEvidence&) {
    return true;
};

struct PhaseWorld {
    MemoryFile file;
    NativeStreamProfileJournal journal{file.access()};
    NativeStreamProfileRecord prepared = preparedProfile();

    NativeStreamProfileKey prepare() {
        journal.bindDevice(prepared.deviceInstanceId);
        auto key = journal.commitPrepared(prepared, phaseEvidence(prepared, false));
        if (!key) throw std::logic_error("prepare refused");
        return *key;
    }
    NativeStreamProfileKey activeKey() {
        auto key = journal.activate(prepare(), phaseEvidence(prepared, true));
        if (!key) throw std::logic_error("activate refused");
        return *key;
    }
};

TEST(StreamProfilePhases, OperationsByPhase) {
    const std::string op(64, 'e'), digest(64, 'f');
    struct Case {
        const char* name;
        std::function<std::optional<NativeStreamProfileKey>(PhaseWorld&)> run;
        std::optional<std::uint32_t> revision;  // empty: refused
        NativeStreamProfilePhase phase;
    } cases[] = {
        {"activate a prepared profile", [](PhaseWorld& t) { return t.journal.activate(t.prepare(), phaseEvidence(t.prepared, true)); },
         2, NativeStreamProfilePhase::active},
        {"activate with the original desktop still shown",
         [](PhaseWorld& t) { return t.journal.activate(t.prepare(), phaseEvidence(t.prepared, false)); }, std::nullopt,
         NativeStreamProfilePhase::prepared},
        {"record a resize", [&](PhaseWorld& t) { return t.journal.recordResize(t.activeKey(), op, digest); }, 3,
         NativeStreamProfilePhase::active},
        {"record a resize of a prepared profile", [&](PhaseWorld& t) { return t.journal.recordResize(t.prepare(), op, digest); },
         std::nullopt, NativeStreamProfilePhase::prepared},
        {"record a resize with an upper-case digest",
         [&](PhaseWorld& t) { return t.journal.recordResize(t.activeKey(), op, std::string(64, 'F')); }, std::nullopt,
         NativeStreamProfilePhase::active},
        {"a second resize in flight",
         [&](PhaseWorld& t) {
             auto key = t.journal.recordResize(t.activeKey(), op, digest);
             return t.journal.recordResize(*key, op, digest);
         },
         std::nullopt, NativeStreamProfilePhase::active},
        {"clear the resize",
         [&](PhaseWorld& t) {
             auto key = t.journal.recordResize(t.activeKey(), op, digest);
             return t.journal.clearResize(*key, phaseEvidence(*t.journal.currentRecord(), true), kAccept);
         },
         4, NativeStreamProfilePhase::active},
        {"commit a resize at the same generation",
         [&](PhaseWorld& t) {
             auto key = t.journal.recordResize(t.activeKey(), op, digest);
             return t.journal.commitResize(*key, phaseEvidence(*t.journal.currentRecord(), true), kAccept);
         },
         std::nullopt, NativeStreamProfilePhase::active},
        {"mark restoring while running", [](PhaseWorld& t) {
             return t.journal.markRestoring(t.activeKey(), phaseEvidence(t.prepared, false)); },
         3, NativeStreamProfilePhase::restoring},
        {"mark restoring with a resize in flight",
         [&](PhaseWorld& t) {
             auto key = t.journal.recordResize(t.activeKey(), op, digest);
             return t.journal.markRestoring(*key, phaseEvidence(t.prepared, false));
         },
         std::nullopt, NativeStreamProfilePhase::active},
        {"restored after restoring",
         [](PhaseWorld& t) {
             auto key = t.journal.markRestoring(t.activeKey(), phaseEvidence(t.prepared, false));
             return t.journal.markRestored(*key, phaseEvidence(t.prepared, false));
         },
         4, NativeStreamProfilePhase::restored},
        {"restored straight from active", [](PhaseWorld& t) {
             return t.journal.markRestored(t.activeKey(), phaseEvidence(t.prepared, false)); },
         std::nullopt, NativeStreamProfilePhase::active},
        {"recovery", [](PhaseWorld& t) { return t.journal.enterRecovery(t.activeKey()); }, 3, NativeStreamProfilePhase::recovery},
        {"recovery of a restored profile",
         [](PhaseWorld& t) {
             auto key = t.journal.markRestoring(t.activeKey(), phaseEvidence(t.prepared, false));
             key = t.journal.markRestored(*key, phaseEvidence(t.prepared, false));
             return t.journal.enterRecovery(*key);
         },
         std::nullopt, NativeStreamProfilePhase::restored},
        {"a stale key", [](PhaseWorld& t) {
             const NativeStreamProfileKey first = t.prepare();
             t.journal.activate(first, phaseEvidence(t.prepared, true));
             return t.journal.enterRecovery(first); },
         std::nullopt, NativeStreamProfilePhase::active},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhaseWorld t;
        const auto key = c.run(t);
        EXPECT_EQ(key.has_value(), c.revision.has_value());
        ASSERT_TRUE(t.journal.currentRecord().has_value());
        EXPECT_EQ(t.journal.currentRecord()->phase, c.phase);
        if (key) {
            EXPECT_EQ(key->revision, *c.revision);
            EXPECT_EQ(key->sha256, sha256Hex(*t.file.text));
            EXPECT_EQ(parseNativeStreamProfile(*t.file.text).revision, *c.revision);
        }
    }
}


TEST(StreamProfilePhases, LastRevisionIsNeverWrapped) {
    PhaseWorld w;
    auto& file = w.file;
    auto& journal = w.journal;
    auto& prepared = w.prepared;
    NativeStreamProfileRecord last = prepared;
    last.phase = NativeStreamProfilePhase::active;
    last.revision = 0xFFFFFFFFu;
    file.text = nativeStreamProfileJson(last);
    journal.bindDevice(prepared.deviceInstanceId);
    const auto key = journal.activeKey();
    ASSERT_TRUE(key.has_value());
    const std::string before = *file.text;
    EXPECT_FALSE(journal.enterRecovery(*key).has_value());
    EXPECT_FALSE(journal.commitNextRevision(last).has_value());
    EXPECT_EQ(*file.text, before);
    EXPECT_FALSE(journal.faulted());
}

TEST(StreamProfilePhases, AForeignWriterFaultsTheJournalForGood) {
    PhaseWorld w;
    auto& file = w.file;
    auto& journal = w.journal;
    const NativeStreamProfileKey key = w.activeKey();
    EXPECT_TRUE(journal.storedIntact(key));
    NativeStreamProfileRecord other = *journal.currentRecord();
    other.revision = 9;
    file.text = nativeStreamProfileJson(other);
    EXPECT_FALSE(journal.storedIntact(key));
    EXPECT_FALSE(journal.enterRecovery(key).has_value());
    EXPECT_TRUE(journal.faulted());
    EXPECT_FALSE(journal.activeKey().has_value());
    EXPECT_TRUE(journal.currentRecord().has_value());
    EXPECT_FALSE(journal.readyForChange());
}

TEST(StreamProfilePhases, NewProfileOnlyAfterAnotherOperationWasRestored) {
    PhaseWorld w;
    auto& prepared = w.prepared;
    NativeStreamProfileRecord restored = prepared;
    restored.phase = NativeStreamProfilePhase::restored;
    restored.stopRequested = true;
    restored.revision = 5;
    for (const bool sameOperation : {false, true}) {
        SCOPED_TRACE(sameOperation ? "same operation" : "another operation");
        MemoryFile f;
        NativeStreamProfileRecord held = restored;
        if (!sameOperation) held.operation = std::string(64, '9');
        f.text = nativeStreamProfileJson(held);
        NativeStreamProfileJournal j(f.access());
        j.bindDevice(prepared.deviceInstanceId);
        const auto key = j.commitPrepared(prepared, phaseEvidence(prepared, false));
        EXPECT_EQ(key.has_value(), !sameOperation);
        if (key) {
            EXPECT_EQ(key->revision, 1u);
        }
        EXPECT_EQ(j.readyForChange(), false);
    }
}

}  // namespace
}  // namespace host
