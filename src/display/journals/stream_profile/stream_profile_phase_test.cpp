// The stream profile journal's phase machine on an in-memory file that another writer can change.
#include <gtest/gtest.h>

#include <cctype>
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


// Every operation against every state a profile can be in, reached the way the workers reach it:
// the verdict, the phase it leaves and the revision it writes (the next one, or none with the
// file untouched).
TEST(StreamProfilePhases, EveryOperationInEveryState) {
    const std::string op(64, 'e'), digest(64, 'f');
    using Key = NativeStreamProfileKey;
    using P = NativeStreamProfilePhase;
    auto need = [](std::optional<Key> key) {
        if (!key) throw std::logic_error("fixture step refused");
        return *key;
    };
    auto withResize = [&](PhaseWorld& w) { return need(w.journal.recordResize(w.activeKey(), op, digest)); };
    auto stopped = [&](PhaseWorld& w, const Key&) {
        NativeStreamProfileRecord r = *w.journal.currentRecord();
        r.stopRequested = true;
        return need(w.journal.commitNextRevision(r));
    };
    auto restoring = [&](PhaseWorld& w) {
        return need(w.journal.markRestoring(w.activeKey(), phaseEvidence(w.prepared, false)));
    };
    // A record another worker left in the file: this journal neither prepared nor owns it.
    auto leftBehind = [](PhaseWorld& w, NativeStreamProfileRecord r) {
        w.file.text = nativeStreamProfileJson(r);
        w.journal.bindDevice(r.deviceInstanceId);
        if (!w.journal.activeKey()) throw std::logic_error("fixture not bound");
        return *w.journal.activeKey();
    };
    struct State {
        const char* name;
        std::function<Key(PhaseWorld&)> reach;
        // One mark per operation below, in order: Y accepted, - refused.
        const char* verdicts;
    };
    const State states[] = {
        {"prepared", [](PhaseWorld& w) { return w.prepare(); }, "Y---Y--Y-"},
        {"active", [](PhaseWorld& w) { return w.activeKey(); }, "-Y--Y--Y-"},
        {"active, resize in flight", withResize, "--YY---Y-"},
        {"active, stop requested", [&](PhaseWorld& w) { return stopped(w, w.activeKey()); }, "----Y--Y-"},
        {"active, resize in flight, stop requested", [&](PhaseWorld& w) { return stopped(w, withResize(w)); },
         "--YY-Y-Y-"},
        {"restoring", restoring, "----Y-YY-"},
        {"restored",
         [&](PhaseWorld& w) { return need(w.journal.markRestored(restoring(w), phaseEvidence(w.prepared, false))); },
         "---------"},
        {"recovery", [&](PhaseWorld& w) { return need(w.journal.enterRecovery(w.activeKey())); }, "-------YY"},
        {"recovery, resize in flight", [&](PhaseWorld& w) { return need(w.journal.enterRecovery(withResize(w))); },
         "-----Y-YY"},
        {"active, left by another worker",
         [&](PhaseWorld& w) {
             NativeStreamProfileRecord r = w.prepared;
             r.phase = P::active;
             r.revision = 2;
             return leftBehind(w, r);
         },
         "-------YY"},
        {"recovery with a resize, left by another worker",
         [&](PhaseWorld& w) {
             NativeStreamProfileRecord r = w.prepared;
             r.phase = P::recovery;
             r.stopRequested = true;
             r.revision = 4;
             r.resizeSequence = 1;
             r.resize = NativeStreamProfileResize{op, digest, 1};
             return leftBehind(w, r);
         },
         "-------YY"},
    };
    using Run = std::function<std::optional<Key>(PhaseWorld&, const Key&)>;
    auto running = [](PhaseWorld& w) { return phaseEvidence(*w.journal.currentRecord(), true); };
    auto stillShown = [](PhaseWorld& w) { return phaseEvidence(*w.journal.currentRecord(), false); };
    const NativeStreamProfileJournal::RecordCheck sameProfile = [](const NativeStreamProfileRecord&) { return true; };
    struct Operation {
        const char* name;
        Run run;
        P leaves;
    };
    const Operation operations[] = {
        {"activate", [&](PhaseWorld& w, const Key& k) { return w.journal.activate(k, running(w)); }, P::active},
        {"recordResize", [&](PhaseWorld& w, const Key& k) { return w.journal.recordResize(k, op, digest); }, P::active},
        {"clearResize", [&](PhaseWorld& w, const Key& k) { return w.journal.clearResize(k, running(w), kAccept); },
         P::active},
        {"commitResize",
         [&](PhaseWorld& w, const Key& k) {
             NativeStreamProfileEvidence moved = running(w);
             moved.lease.generation += 1;
             return w.journal.commitResize(k, moved, kAccept);
         },
         P::active},
        {"markRestoring", [&](PhaseWorld& w, const Key& k) { return w.journal.markRestoring(k, stillShown(w)); },
         P::restoring},
        {"beginRestore", [&](PhaseWorld& w, const Key& k) { return w.journal.beginRestore(k, stillShown(w)); },
         P::restoring},
        {"markRestored", [&](PhaseWorld& w, const Key& k) { return w.journal.markRestored(k, stillShown(w)); },
         P::restored},
        {"enterRecovery", [](PhaseWorld& w, const Key& k) { return w.journal.enterRecovery(k); }, P::recovery},
        {"rebindRuntime",
         [&](PhaseWorld& w, const Key& k) { return w.journal.rebindRuntime(k, stillShown(w), sameProfile, kAccept); },
         P::restoring},
    };
    for (const State& state : states) {
        ASSERT_EQ(std::string(state.verdicts).size(), std::size(operations)) << state.name;
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            const Operation& operation = operations[i];
            SCOPED_TRACE(std::string(operation.name) + " in " + state.name);
            PhaseWorld w;
            const Key before = state.reach(w);
            const NativeStreamProfileRecord held = *w.journal.currentRecord();
            const std::string text = *w.file.text;
            const std::optional<Key> after = operation.run(w, before);
            const bool accepted = state.verdicts[i] == 'Y';
            EXPECT_EQ(after.has_value(), accepted);
            EXPECT_FALSE(w.journal.faulted());
            if (!after) {
                EXPECT_EQ(*w.file.text, text) << "a refusal writes nothing";
                EXPECT_EQ(w.journal.activeKey(), std::optional<Key>(before));
                continue;
            }
            const NativeStreamProfileRecord written = parseNativeStreamProfile(*w.file.text);
            EXPECT_EQ(after->revision, held.revision + 1);
            EXPECT_EQ(written.revision, held.revision + 1);
            EXPECT_EQ(after->sha256, sha256Hex(*w.file.text));
            EXPECT_EQ(written.phase, operation.leaves);
        }
    }
}

// A key is current only as written (lowercase, 64 digits, this revision); a newer lease is taken
// only from the same service; the stored text must still be the one written.
TEST(StreamProfilePhases, OnlyTheExactKeyAndTextCount) {
    struct Case {
        const char* name;
        std::function<std::optional<NativeStreamProfileKey>(PhaseWorld&, NativeStreamProfileKey)> run;
    };
    const Case refused[] = {
        {"an upper-case digest",
         [](PhaseWorld& w, NativeStreamProfileKey k) {
             for (char& c : k.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return w.journal.enterRecovery(k);
         }},
        {"a digest of 63 digits",
         [](PhaseWorld& w, NativeStreamProfileKey k) {
             k.sha256.pop_back();
             return w.journal.enterRecovery(k);
         }},
        {"another revision",
         [](PhaseWorld& w, NativeStreamProfileKey k) {
             k.revision += 1;
             return w.journal.enterRecovery(k);
         }},
        {"a newer lease of another service",
         [](PhaseWorld& w, NativeStreamProfileKey k) {
             const auto key = w.journal.recordResize(k, std::string(64, 'e'), std::string(64, 'f'));
             NativeStreamProfileEvidence e = phaseEvidence(*w.journal.currentRecord(), true);
             e.lease.generation += 1;
             e.lease.servicePid += 1;
             return w.journal.commitResize(*key, e, kAccept);
         }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        PhaseWorld w;
        const NativeStreamProfileKey key = w.activeKey();
        EXPECT_FALSE(c.run(w, key).has_value());
        EXPECT_EQ(w.file.text, w.journal.lastText());
        EXPECT_FALSE(w.journal.faulted());
    }
    PhaseWorld w;
    const NativeStreamProfileKey key = w.activeKey();
    EXPECT_TRUE(w.journal.storedIntact(key));
    w.file.text.reset();
    EXPECT_FALSE(w.journal.storedIntact(key)) << "the file deleted behind the journal";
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
