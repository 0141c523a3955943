/*
 * Restores the console topology after an expired stream as one guarded sequence, and keeps the
 * chain of record revisions behind it. restoreExpiredConsole runs a Restore whose run() fills the
 * result as it goes, so a refusal thrown midway leaves the flags of the steps already done. Writes
 * and display calls follow a fresh proof with the journals and the live record read again around
 * it. advanceExpiredConsoleRecord archives the current revision before the live file moves on, and
 * verifyExpiredConsoleHistory walks those archives back. requestExpiredConsoleProof obtains a
 * proof over a message exchange.
 */
#include "display/recovery/expired/expired_console_restore.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "foundation/platform/display_config.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using Stage = NativeStreamExpiredConsoleStage;

constexpr const char* kAuthorityLost = "native_stream_expired_console_authority_lost";

// A step's refusal, carried to the one place that turns it into the result.
struct RestoreRefused {
    const char* reason;
};
[[noreturn]] void refuse(const char* reason) { throw RestoreRefused{reason}; }

class Restore {
public:
    Restore(NativeStreamExpiredConsoleTransactionAccess& access, const NativeStreamExpiredConsoleExecutor& executor,
            NativeStreamExpiredConsoleRestoreResult& result)
        : a_(access), executor_(executor), result_(result) {}

    void run(const std::string& operation) {
        if (!a_.expiredConsoleJournal.read || !a_.expiredConsoleJournal.replace || !a_.applyTopology)
            throw std::runtime_error("native_stream_expired_console_unverified");
        snapshot_ = captureExpiredConsoleSnapshot(a_);
        record_ = prepareExpiredConsoleRecord(snapshot_, operation, executor_);

        const std::optional<std::string> l0 = live();
        std::optional<NativeStreamExpiredConsoleRecord> stored;
        if (l0) {
            stored = parseNativeStreamExpiredConsole(*l0);
            // Equality ignores revision, phase and executor, so any revision of the same plan
            // matches and its own state is then taken over. Another plan or a broken chain throws,
            // which ends the restore as unverified.
            requireJournalValid(*stored == record_ && verifyExpiredConsoleHistory(a_, *stored));
            record_ = *stored;
        }
        NativeStreamExpiredConsoleTopology topology = verifyExpiredConsoleTopology(a_, snapshot_);

        const bool handoff = stored && !(stored->executor == executor_);
        const std::optional<NativeStreamExpiredConsoleExecutor> previous =
            handoff ? std::optional(stored->executor) : std::nullopt;
        const Stage first = handoff ? Stage::handoff : Stage::prepare;
        // The journals are read again after the proof, because they may change during the wait for
        // it. In a handoff this request still carries the stored record; the check before the
        // write sends the new one.
        if (!authority(previous, first) || !unchanged() || live() != l0) refuse(kAuthorityLost);

        bool write = true;
        if (stored) {
            if (stored->phase == "completed" && !topology.restored)
                refuse("native_stream_expired_console_completed_topology_changed");
            // The stored revision is archived first and the new one points to it: stored revision
            // 1 gives revision 2 with the digest of the stored text. The phase carries over, so a
            // completed record stays completed.
            if (handoff) {
                record_.executor = executor_;
                if (!advanceExpiredConsoleRecord(a_, *stored, record_))
                    refuse("native_stream_expired_console_history_unacknowledged");
            } else {
                write = false;  // the live file already holds this revision
            }
        }
        if (write) {
            if (!unchanged() || live() != l0 || !authority(previous, first) || !unchanged() || live() != l0)
                refuse(kAuthorityLost);
            if (!a_.expiredConsoleJournal.replace(l0, nativeStreamExpiredConsoleJson(record_)))
                refuse("native_stream_expired_console_prepare_unacknowledged");
        }
        // Must be set before the first stage() call, which compares the live file with it. The
        // read-back also covers a resumed run, where nothing was written.
        expected_ = nativeStreamExpiredConsoleJson(record_);
        if (live() != expected_) refuse("native_stream_expired_console_prepare_unverified");
        result_.prepared = true;
        result_.record = record_;

        if (!stage(Stage::validate)) refuse(kAuthorityLost);
        topology = verifyExpiredConsoleTopology(a_, snapshot_);
        if (!topology.restored) {
            // Reading the topology lies between the last proof and the display call, so the proof
            // is renewed. An already restored console skips both display calls and goes straight
            // to completion.
            if (!stage(Stage::validate)) refuse(kAuthorityLost);
            apply(topology.plan, kConfigureValidate, "native_stream_expired_console_validate_failed");
            if (!stage(Stage::apply)) refuse(kAuthorityLost);
            topology = verifyExpiredConsoleTopology(a_, snapshot_);
            if (!topology.restored) {
                if (!stage(Stage::apply)) refuse(kAuthorityLost);
                // Set before the call, so a failed apply still reports the attempt.
                result_.applyAttempted = true;
                apply(topology.plan, kConfigureApply, "native_stream_expired_console_apply_failed");
            }
        }

        if (!stage(Stage::complete)) refuse(kAuthorityLost);
        // A zero status from the apply call is not enough: the console has to be observed
        // restored.
        if (!verifyExpiredConsoleTopology(a_, snapshot_).restored) refuse("native_stream_expired_console_not_restored");
        result_.restored = true;
        if (record_.phase != "completed") {
            NativeStreamExpiredConsoleRecord done = record_;
            done.phase = "completed";
            // Archive first, replace second: prepared revision 1 goes to the history, then the
            // live file becomes completed revision 2. If a run stops between the two, the live
            // file still holds the prepared revision, and the next run finds its identical archive
            // and goes on.
            if (!advanceExpiredConsoleRecord(a_, record_, done))
                refuse("native_stream_expired_console_history_unacknowledged");
            if (!stage(Stage::complete) || !verifyExpiredConsoleTopology(a_, snapshot_).restored) refuse(kAuthorityLost);
            if (!a_.expiredConsoleJournal.replace(expected_, nativeStreamExpiredConsoleJson(done)))
                refuse("native_stream_expired_console_complete_unacknowledged");
            record_ = done;
        }

        // stage() cannot serve here, because after a completion expected_ still holds the prepared
        // text.
        const std::string final = nativeStreamExpiredConsoleJson(record_);
        if (live() != final || !unchanged() || !authority(std::nullopt, Stage::complete) ||
            !verifyExpiredConsoleTopology(a_, snapshot_).restored || !unchanged() || live() != final) {
            refuse("native_stream_expired_console_complete_unverified");
        }
        result_.ok = true;
        result_.completed = true;
        result_.failed = false;
        result_.reason.clear();
        result_.record = record_;
    }

private:
    std::optional<std::string> live() const { return a_.expiredConsoleJournal.read(); }
    bool unchanged() const { return expiredConsoleJournalsUnchanged(a_, snapshot_); }
    bool authority(const std::optional<NativeStreamExpiredConsoleExecutor>& previous, Stage stage) {
        return requestExpiredConsoleAuthority(a_, snapshot_, record_, executor_, previous, stage, token_);
    }
    // The stage guard: the journals and the live record as expected around a fresh proof.
    bool stage(Stage s) {
        // The journals come first, so a change already visible sends no request; they are read
        // again for changes made during the wait.
        return unchanged() && live() == expected_ && authority(std::nullopt, s) && unchanged() && live() == expected_;
    }
    void apply(const NativeCcdData& plan, std::uint32_t flags, const char* failure) {
        const std::int32_t status = a_.applyTopology(plan, flags);
        result_.win32Error = static_cast<std::uint32_t>(status);
        if (status != 0) refuse(failure);
    }

    NativeStreamExpiredConsoleTransactionAccess& a_;
    const NativeStreamExpiredConsoleExecutor& executor_;
    NativeStreamExpiredConsoleRestoreResult& result_;
    NativeStreamExpiredConsoleSnapshot snapshot_;
    NativeStreamExpiredConsoleRecord record_;
    std::string expected_;
    std::string token_;
};

}  // namespace

NativeStreamExpiredConsoleRestoreResult restoreExpiredConsole(NativeStreamExpiredConsoleTransactionAccess& access,
                                                              const std::string& operation,
                                                              const NativeStreamExpiredConsoleExecutor& executor) {
    NativeStreamExpiredConsoleRestoreResult result;
    try {
        Restore(access, executor, result).run(operation);
    } catch (const RestoreRefused& refused) {
        result.reason = refused.reason;
    } catch (...) {
        result.reason = "native_stream_expired_console_unverified";
    }
    return result;
}

bool verifyExpiredConsoleHistory(const NativeStreamExpiredConsoleTransactionAccess& access,
                                 const NativeStreamExpiredConsoleRecord& record) {
    try {
        NativeStreamExpiredConsoleRecord cur = record;
        // With a limit of 32, revision 32 takes 31 steps back and the last pass sees revision 1. A
        // higher number runs out of passes and fails.
        for (std::uint32_t step = 0; step < kExpiredConsoleMaxRevision; ++step) {
            if (cur.revision == 1) return cur.previousSha256.empty();
            if (!access.historyJournal) return false;
            const NativeRuntimeJournalAccess history = access.historyJournal(cur.previousSha256);
            const std::optional<std::string> text = history.read ? history.read() : std::nullopt;
            if (!text || sha256Hex(*text) != cur.previousSha256) return false;
            const NativeStreamExpiredConsoleRecord prev = parseNativeStreamExpiredConsole(*text);
            if (!(prev == cur) || prev.revision + 1 != cur.revision) return false;
            if (prev.phase == "completed" && cur.phase != "completed") return false;
            // A successor has to change the executor or the phase; a mere copy with a higher
            // number breaks the chain.
            if (prev.executor == cur.executor && prev.phase == cur.phase) return false;
            cur = prev;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool advanceExpiredConsoleRecord(const NativeStreamExpiredConsoleTransactionAccess& access,
                                 const NativeStreamExpiredConsoleRecord& current,
                                 NativeStreamExpiredConsoleRecord& successor) {
    try {
        if (!access.historyJournal || current.revision >= kExpiredConsoleMaxRevision ||
            !verifyExpiredConsoleHistory(access, current)) {
            return false;
        }
        const std::string text = nativeStreamExpiredConsoleJson(current);
        const std::string digest = sha256Hex(text);
        const NativeRuntimeJournalAccess history = access.historyJournal(digest);
        if (!history.read || !history.replace) return false;
        // A copy left by an earlier attempt is accepted if it is identical; a different text under
        // this digest is not overwritten.
        if (const auto existing = history.read()) {
            if (*existing != text) return false;
        } else if (!history.replace(std::nullopt, text)) {
            return false;
        }
        if (history.read() != std::optional<std::string>(text)) return false;
        // The successor is changed before the last check, so after a false result its revision and
        // previous digest may already differ from what the caller passed.
        successor.revision = current.revision + 1;
        successor.previousSha256 = digest;
        return current == successor && verifyExpiredConsoleHistory(access, successor);
    } catch (...) {
        return false;
    }
}

bool expiredAuthorityReplyMatches(const NativeStreamExpiredProofMessage& reply,
                                  const NativeStreamExpiredAuthorityMessage& request) {
    try {
        // Both writers run for their checks only: the texts are dropped, and an exception from
        // either counts as a mismatch.
        expiredAuthorityRequestJson(request);
        expiredProofMessageJson(reply);
        const NativeStreamExpiredConsoleRecord& record = request.record;
        // The digest covers the whole text, which ties the proof to revision, phase and executor
        // as well; record equality would ignore those.
        return reply.nonce == request.nonce && reply.recordSha256 == sha256Hex(nativeStreamExpiredConsoleJson(record)) &&
               reply.proof.operation == record.operation && reply.proof.profileSha256 == record.profileSha256 &&
               reply.proof.launchSha256 == record.launchSha256;
    } catch (...) {
        return false;
    }
}

std::optional<NativeStreamExpiredConsoleAuthorityProof> requestExpiredConsoleProof(
    const ExpiredAuthorityExchange& exchange, const NativeStreamExpiredConsoleAuthorityRequest& request) {
    if (!exchange.mayOperate || !exchange.mayOperate() || !(request.executor == exchange.executor) ||
        !exchange.serviceRunning || !exchange.serviceRunning() || !exchange.randomHex || !exchange.send ||
        !exchange.receive) {
        return std::nullopt;
    }
    NativeStreamExpiredAuthorityMessage message;
    message.nonce = sha256Hex(exchange.randomHex() + request.record.operation);
    message.record = request.record;
    message.stage = request.stage;
    if (!exchange.send(expiredAuthorityRequestJson(message))) return std::nullopt;
    const std::optional<std::string> frame = exchange.receive(kExpiredProofReplyTimeoutMs);
    if (!frame || frame->size() > kExpiredProofCap) return std::nullopt;
    const NativeStreamExpiredProofMessage reply = parseExpiredProofMessage(*frame);
    // Asked a second time because the wait for the reply can last up to 3000 ms, in which the
    // worker may lose the display.
    if (!expiredAuthorityReplyMatches(reply, message) || !exchange.mayOperate()) return std::nullopt;
    return reply.proof;
}

}  // namespace host
