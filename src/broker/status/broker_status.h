// How the service's connection to the broker stands: a phase, a reason and five times, kept by
// the service, written by the channel code, and read by other processes as a JSON snapshot over
// the broker-status pipe. Also the settings status object and the ageing every reader applies.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

enum BrokerPhase : std::uint32_t {
    kBrokerWaitingRegistration = 0,
    kBrokerConnecting = 1,
    kBrokerAwaitingAck = 2,
    kBrokerOnline = 3,
    kBrokerReconnecting = 4,
    kBrokerStale = 5,
    kBrokerStopped = 6,
    kBrokerUnknown = 7,
};

// Longest silence before online or awaiting_ack is reported stale (ms).
inline constexpr std::uint64_t kBrokerStatusFreshMs = 30000;

struct BrokerStatus {
    std::uint32_t phase = kBrokerWaitingRegistration;
    std::string reason;           // one of the status reasons; empty for none
    std::uint64_t readyUtc = 0;   // Unix ms of the last acceptance in this connection
    std::uint64_t heartbeatUtc = 0;
    std::uint64_t verifiedTick = 0;
    std::uint64_t heartbeatTick = 0;
    std::uint64_t attemptTick = 0;
};

// Shared by the agent and the status pipe server; every field under `mutex`.
struct BrokerStatusTracker {
    std::mutex mutex;
    BrokerStatus status;
    std::uint64_t epoch = 0;
    bool channelOpen = false;
    bool readySeen = false;
};

// "waiting_registration" .. "stopped"; "unknown" for any other value.
const char* brokerPhaseName(std::uint32_t phase);
bool isBrokerStatusReason(std::string_view reason);

// Unix time in milliseconds; 0 before 1970.
std::uint64_t unixTimeMs();

// A record with the given phase and reason and all five times 0: what the settings side reports
// when it has no snapshot to read (stopped with "service_stopped"; unknown (7) with
// "service_unknown" or "status_unavailable").
BrokerStatus makeBrokerStatus(std::uint32_t phase, std::string reason);

// Online or awaiting_ack with a time in the future becomes stale "clock_changed"; older than
// 30000 ms stale "heartbeat_timeout". Everything else unchanged.
BrokerStatus ageBrokerStatus(BrokerStatus status, std::uint64_t nowTick);

// The pipe payload (phase not aged).
std::string brokerStatusSnapshotJson(const BrokerStatus& status, std::uint64_t sampleTick);
// The settings status object, aged at nowTick.
std::string brokerStatusJson(BrokerStatus status, std::uint64_t nowTick);
// Decimal, or "null" for 0.
std::string decimalOrNull(std::uint64_t value);

// The member as a whole number 0 .. 2^53-1; anything else throws "Invalid local broker status".
std::uint64_t jsonUnsignedMember(const Json& snapshot, std::string_view name);

// Checks a snapshot text received at nowTick and returns the aged record. Throws "Stale local
// broker status", "Invalid local broker status", "Invalid local broker evidence" or the
// parser's errors.
BrokerStatus parseBrokerStatusSnapshot(std::string_view text, std::uint64_t nowTick);

// The service main loop's reset while no registration is loaded: phase waiting_registration,
// zero times, the reason when it is a status reason and "credentials_unavailable" otherwise.
void resetBrokerStatus(BrokerStatusTracker& tracker, std::string_view reason);
// The agent's stop: phase stopped with "service_stopped".
void markBrokerStopped(BrokerStatusTracker& tracker);

}  // namespace host
