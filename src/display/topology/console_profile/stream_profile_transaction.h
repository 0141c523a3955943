// The one way a stream profile changes the desktop: checked against the topology it started
// from, acknowledged by the journal before and after, validated before it is applied, and
// verified within a time limit. The same engine takes the console in and gives it back.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "display/topology/console_profile/stream_profile_layout.h"
#include "display/topology/topology_access.h"

namespace host {

struct NativeStreamProfileTransactionAccess {
    std::function<NativeCcdData()> query;
    NativeConfigure configure;  // the Windows error code, 0 on success
    std::function<bool()> proceed;
    std::function<std::uint64_t()> now = NativeTopologyAccess::defaultNow;
    std::function<void()> wait = NativeTopologyAccess::defaultSleep;
    std::function<bool()> evidenceIntact;
    // The journal takes note of the change before it is made (current, desired) and once it is seen.
    std::function<bool(const NativeCcdData& current, const NativeCcdData& desired)> prepare;
    std::function<bool(const NativeCcdData& verified)> complete;
};

struct NativeStreamProfileTransactionResult {
    bool ok = false;
    std::string reason = "native_stream_profile_failed";
    std::uint32_t win32Error = 0;
};

inline constexpr std::uint32_t kStreamProfileTimeLimitMs = 5000;
inline constexpr std::uint32_t kSdcValidateSupplied = 0x8060;  // supplied config, validate, virtual-mode aware
inline constexpr std::uint32_t kSdcApplySupplied = 0x80A0;     // supplied config, apply, virtual-mode aware

// Takes the desktop to the checkpoint's layout, or with restore back to its stored topology. The
// access is released before it returns; nothing is rolled back. Never throws.
NativeStreamProfileTransactionResult runStreamProfileTransaction(const StreamProfileLayout& checkpoint,
                                                                 std::span<const NativeDisplayTarget> targets,
                                                                 bool restore,
                                                                 NativeStreamProfileTransactionAccess access,
                                                                 std::uint32_t timeLimitMs);
NativeStreamProfileTransactionResult runRestoreTransaction(const StreamProfileLayout& checkpoint,
                                                           std::span<const NativeDisplayTarget> targets,
                                                           NativeStreamProfileTransactionAccess access,
                                                           std::uint32_t timeLimitMs);

// The number a failed start reports for its reason (1 "..._identity_changed" to 17
// "..._pending"); 0 for any other text.
std::uint32_t streamProfileFailureCode(std::string_view reason);

// The "worker.stream.failure" reports of a start the profile refused: stage 10 with the reason's
// code, then, after a Windows error, stage 14 with that error.
struct StreamProfileFailureReport {
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
    friend bool operator==(const StreamProfileFailureReport&, const StreamProfileFailureReport&) = default;
};
std::vector<StreamProfileFailureReport> streamProfileBeginFailureReports(std::string_view reason,
                                                                         std::uint32_t win32Error);

}  // namespace host
