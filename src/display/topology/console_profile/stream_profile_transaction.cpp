#include "display/topology/console_profile/stream_profile_transaction.h"

#include <algorithm>
#include <array>
#include <utility>

#include "display/topology/path_fingerprints.h"

namespace host {
namespace {

class Transaction {
public:
    Transaction(const StreamProfileLayout& checkpoint, std::span<const NativeDisplayTarget> targets, bool restore,
                NativeStreamProfileTransactionAccess& access, std::uint32_t limit)
        : checkpoint_(checkpoint), targets_(targets), restore_(restore), a_(access), limit_(limit) {}

    NativeStreamProfileTransactionResult run() {
        validateProfileCheckpoint(checkpoint_);
        if (!a_.query || !a_.configure || !a_.proceed || !a_.now || !a_.wait || !a_.evidenceIntact || !a_.prepare ||
            !a_.complete)
            return fail("native_stream_profile_access_missing");
        start_ = a_.now();
        limit_ = std::min<std::uint32_t>(limit_, 10000);
        if (!gate()) return fail(kIdentity);
        const NativeCcdData raw = a_.query();
        t_ = validateStreamProfileTopology(raw, targets_);
        if (!restore_ && allPaths(checkpoint_.topology) != allPaths(t_)) return fail(kTopology);
        d_ = restore_ ? restoredProfileTopology(checkpoint_, raw, targets_) : checkpoint_.layout;
        if (!ccdPathsPresentIn(d_, raw)) return fail("native_stream_profile_path_unavailable");
        if (!gate() || !unchangedSince(a_.query())) return fail(kTopology);
        if (!a_.prepare(t_, d_)) return fail("native_stream_profile_prepare_unacknowledged");
        if (!gate()) return fail(kIdentity);
        if (!unchangedSince(a_.query())) return fail(kTopology);
        if (!gate()) return fail(kIdentity);
        if (const std::int32_t code = a_.configure(d_, kSdcValidateSupplied); code != 0)
            return fail("native_stream_profile_validate_failed", static_cast<std::uint32_t>(code));
        if (!gate()) return fail(kIdentity);
        if (!unchangedSince(a_.query())) return fail(kTopology);
        if (!gate()) return fail(kIdentity);
        const auto desired = allPaths(d_);
        if (desired != allPaths(t_)) {
            if (const std::int32_t code = a_.configure(d_, kSdcApplySupplied); code != 0)
                return fail("native_stream_profile_apply_failed", static_cast<std::uint32_t>(code));
        }
        const auto startForeign = foreignPathFingerprints(t_, targets_);
        const auto desiredForeign = foreignPathFingerprints(d_, targets_);
        while (gate()) {
            const NativeCcdData w = validateStreamProfileTopology(a_.query(), targets_);
            if (allPaths(w) == desired) {
                if (!gate()) return fail(kIdentity);
                if (!a_.complete(w)) return fail("native_stream_profile_complete_unacknowledged");
                return {true, "", 0};
            }
            const auto foreign = foreignPathFingerprints(w, targets_);
            if (foreign != startForeign && foreign != desiredForeign) return fail("native_stream_profile_foreign_changed");
            a_.wait();
        }
        return fail("native_stream_profile_verification_expired");
    }

private:
    static constexpr const char* kIdentity = "native_stream_profile_identity_changed";
    static constexpr const char* kTopology = "native_stream_profile_topology_changed";

    static std::vector<PathFingerprint> allPaths(const NativeCcdData& ccd) { return foreignPathFingerprints(ccd, {}); }

    static NativeStreamProfileTransactionResult fail(const char* reason, std::uint32_t win32Error = 0) {
        return {false, reason, win32Error};
    }

    bool gate() {
        if (limit_ == 0) return false;
        const std::uint64_t now = a_.now();
        if (now < start_ || now - start_ >= limit_) return false;
        return a_.proceed() && a_.evidenceIntact();
    }

    // Nothing moved since the start: the same topology, every desired path still available and,
    // restoring, the same topology to go back to.
    bool unchangedSince(const NativeCcdData& raw) {
        if (allPaths(validateStreamProfileTopology(raw, targets_)) != allPaths(t_)) return false;
        if (!ccdPathsPresentIn(d_, raw)) return false;
        return !restore_ || allPaths(restoredProfileTopology(checkpoint_, raw, targets_)) == allPaths(d_);
    }

    const StreamProfileLayout& checkpoint_;
    std::span<const NativeDisplayTarget> targets_;
    bool restore_;
    NativeStreamProfileTransactionAccess& a_;
    std::uint32_t limit_;
    std::uint64_t start_ = 0;
    NativeCcdData t_;
    NativeCcdData d_;
};

}  // namespace

NativeStreamProfileTransactionResult runStreamProfileTransaction(const StreamProfileLayout& checkpoint,
                                                                 std::span<const NativeDisplayTarget> targets,
                                                                 bool restore,
                                                                 NativeStreamProfileTransactionAccess access,
                                                                 std::uint32_t timeLimitMs) {
    NativeStreamProfileTransactionResult result;
    try {
        result = Transaction(checkpoint, targets, restore, access, timeLimitMs).run();
    } catch (const NativeTopologyWindowsError& e) {
        result = {false, "native_stream_profile_query_failed", e.code};
    } catch (...) {
        result = {false, "native_stream_profile_failed", 0};
    }
    // Whatever the operations hold goes before the caller sees the outcome.
    access = {};
    return result;
}

NativeStreamProfileTransactionResult runRestoreTransaction(const StreamProfileLayout& checkpoint,
                                                           std::span<const NativeDisplayTarget> targets,
                                                           NativeStreamProfileTransactionAccess access,
                                                           std::uint32_t timeLimitMs) {
    return runStreamProfileTransaction(checkpoint, targets, true, std::move(access), timeLimitMs);
}

std::uint32_t streamProfileFailureCode(std::string_view reason) {
    static constexpr std::array<std::string_view, 17> kReasons = {
        "native_stream_profile_identity_changed",   "native_stream_profile_recovery_required",
        "native_stream_profile_console_unverified", "native_stream_profile_launch_unverified",
        "native_stream_profile_entry_failed",       "native_stream_profile_access_missing",
        "native_stream_profile_topology_changed",   "native_stream_profile_path_unavailable",
        "native_stream_profile_prepare_unacknowledged", "native_stream_profile_validate_failed",
        "native_stream_profile_apply_failed",       "native_stream_profile_verification_expired",
        "native_stream_profile_foreign_changed",    "native_stream_profile_complete_unacknowledged",
        "native_stream_profile_query_failed",       "native_stream_profile_failed",
        "native_stream_profile_pending"};
    for (std::size_t i = 0; i < kReasons.size(); ++i)
        if (kReasons[i] == reason) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

std::vector<StreamProfileFailureReport> streamProfileBeginFailureReports(std::string_view reason,
                                                                         std::uint32_t win32Error) {
    std::vector<StreamProfileFailureReport> reports{{10, streamProfileFailureCode(reason)}};
    if (win32Error != 0) reports.push_back({14, win32Error});
    return reports;
}

}  // namespace host
