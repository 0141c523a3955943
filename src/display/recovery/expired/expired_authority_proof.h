// The service's answer that lets an expired-console restore go on to its next stage: its own
// view of the operation, of the processes that held the displays, and of the display leases and
// displays in the driver, as one canonical object that travels inside the proof message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/expired/expired_console_record.h"

namespace host {

struct Json;

enum class NativeStreamExpiredConsolePresence : std::uint32_t { unknown = 0, absent = 1, present = 2 };
enum class NativeStreamExpiredConsoleStage : std::uint32_t { prepare = 0, handoff = 1, validate = 2, apply = 3, complete = 4 };

struct NativeStreamExpiredConsoleProcessEntry {
    NativeStreamProcessIdentity process;
    NativeStreamProcessState state = NativeStreamProcessState::unknown;
};
struct NativeStreamExpiredConsoleLeaseEntry {
    std::uint64_t lease = 0;
    NativeStreamExpiredConsolePresence state = NativeStreamExpiredConsolePresence::unknown;
    std::uint32_t temporaryDisplays = 0;
    std::uint32_t pendingDepartures = 0;
};
struct NativeStreamExpiredConsoleDisplayEntry {
    std::uint64_t lease = 0;
    std::uint64_t display = 0;
    NativeStreamExpiredConsolePresence state = NativeStreamExpiredConsolePresence::unknown;
};

inline constexpr std::size_t kExpiredProofMaxProcesses = 6;
inline constexpr std::size_t kExpiredProofMaxLeases = 8;
inline constexpr std::size_t kExpiredProofMaxDisplays = 64;
inline constexpr std::size_t kExpiredProofCap = 32768;

struct NativeStreamExpiredConsoleAuthorityProof {
    std::string operation;
    std::string profileSha256;
    std::string launchSha256;
    std::string reservation;
    NativeStreamExpiredConsoleExecutor executor;
    std::uint32_t session = 0;
    std::string logon;
    std::uint64_t tick = 0;
    std::vector<NativeStreamExpiredConsoleProcessEntry> processes;
    std::vector<NativeStreamExpiredConsoleLeaseEntry> leases;
    std::vector<NativeStreamExpiredConsoleDisplayEntry> displays;
};

// A state or stage without a name throws "native_stream_expired_rpc_invalid"; everything else
// "native_stream_journal_invalid".
std::string expiredAuthorityProofJson(const NativeStreamExpiredConsoleAuthorityProof& proof);
NativeStreamExpiredConsoleAuthorityProof parseExpiredAuthorityProof(const Json& value);

std::string expiredProcessStateName(NativeStreamProcessState state);
NativeStreamProcessState parseExpiredProcessState(const Json& value);
std::string expiredPresenceName(NativeStreamExpiredConsolePresence presence);
NativeStreamExpiredConsolePresence parseExpiredPresence(const Json& value);
std::string expiredAuthorityStageName(NativeStreamExpiredConsoleStage stage);
NativeStreamExpiredConsoleStage parseExpiredAuthorityStage(const Json& value);

}  // namespace host
