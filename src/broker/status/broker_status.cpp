#include "broker/status/broker_status.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace host {
namespace {

constexpr const char* kPhaseNames[] = {"waiting_registration", "connecting", "awaiting_ack", "online",
                                       "reconnecting",         "stale",      "stopped"};

constexpr std::string_view kReasons[] = {
    "",
    "unregistered",
    "credentials_unavailable",
    "network_unavailable",
    "tls_failed",
    "authorization_failed",
    "server_unavailable",
    "protocol_rejected",
    "transport_closed",
    "send_failed",
    "heartbeat_timeout",
    "clock_changed",
    "status_unavailable",
    "service_stopped",
    "service_unknown",
};

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;
constexpr std::uint64_t kSnapshotMaxAgeMs = 2000;

std::string printableReason(const std::string& reason) {
    return isBrokerStatusReason(reason) ? reason : "status_unavailable";
}

[[noreturn]] void invalidStatus() { throw std::runtime_error("Invalid local broker status"); }

}  // namespace

const char* brokerPhaseName(std::uint32_t phase) {
    return phase < std::size(kPhaseNames) ? kPhaseNames[phase] : "unknown";
}

bool isBrokerStatusReason(std::string_view reason) {
    for (std::string_view known : kReasons) {
        if (reason == known) return true;
    }
    return false;
}

std::uint64_t unixTimeMs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

BrokerStatus makeBrokerStatus(std::uint32_t phase, std::string reason) {
    BrokerStatus status;
    status.phase = phase;
    status.reason = std::move(reason);
    return status;
}

BrokerStatus ageBrokerStatus(BrokerStatus status, std::uint64_t nowTick) {
    auto stale = [&](const char* reason) {
        status.phase = kBrokerStale;
        status.reason = reason;
    };
    if (status.phase == kBrokerOnline) {
        if (status.verifiedTick == 0 || status.verifiedTick > nowTick) {
            stale("clock_changed");
        } else if (nowTick - status.verifiedTick > kBrokerStatusFreshMs) {
            stale("heartbeat_timeout");
        }
    } else if (status.phase == kBrokerAwaitingAck) {
        if (status.attemptTick > nowTick) {
            stale("clock_changed");
        } else if (nowTick - status.attemptTick > kBrokerStatusFreshMs) {
            stale("heartbeat_timeout");
        }
    }
    return status;
}

std::string decimalOrNull(std::uint64_t value) { return value == 0 ? "null" : std::to_string(value); }

std::string brokerStatusSnapshotJson(const BrokerStatus& status, std::uint64_t sampleTick) {
    std::string text = "{\"version\":1,\"phase\":";
    text += jsonQuote(brokerPhaseName(status.phase));
    text += ",\"reason\":" + jsonQuote(printableReason(status.reason));
    text += ",\"readyUtc\":" + std::to_string(status.readyUtc);
    text += ",\"heartbeatUtc\":" + std::to_string(status.heartbeatUtc);
    text += ",\"verifiedTick\":" + std::to_string(status.verifiedTick);
    text += ",\"heartbeatTick\":" + std::to_string(status.heartbeatTick);
    text += ",\"attemptTick\":" + std::to_string(status.attemptTick);
    text += ",\"sampleTick\":" + std::to_string(sampleTick) + "}";
    return text;
}

std::string brokerStatusJson(BrokerStatus status, std::uint64_t nowTick) {
    status = ageBrokerStatus(std::move(status), nowTick);
    std::string text = "{\"state\":" + jsonQuote(brokerPhaseName(status.phase));
    text += std::string(",\"online\":") + (status.phase == kBrokerOnline ? "true" : "false");
    text += ",\"lastReadyAt\":" + decimalOrNull(status.readyUtc);
    text += ",\"lastHeartbeatAt\":" + decimalOrNull(status.heartbeatUtc);
    text += ",\"heartbeatAgeSeconds\":";
    if (status.heartbeatTick == 0 || status.heartbeatTick > nowTick) {
        text += "null";
    } else {
        text += std::to_string((nowTick - status.heartbeatTick) / 1000);
    }
    text += ",\"failureReason\":" + jsonQuote(printableReason(status.reason)) + "}";
    return text;
}

std::uint64_t jsonUnsignedMember(const Json& snapshot, std::string_view name) {
    const Json& member = jsonMember(&snapshot, name);
    double value = 0;
    if (!member.isNumber() || !jsonWholeNumberAtMost(&member, static_cast<double>(kMaxSafeInteger), value)) {
        invalidStatus();
    }
    return static_cast<std::uint64_t>(value);
}

BrokerStatus parseBrokerStatusSnapshot(std::string_view text, std::uint64_t nowTick) {
    Json snapshot = parseControlJson(text);
    const Json& version = jsonMember(&snapshot, "version");
    if (!version.isNumber() || jsonNumber(&version, 0) != 1) invalidStatus();
    const std::uint64_t sampleTick = jsonUnsignedMember(snapshot, "sampleTick");
    if (sampleTick > nowTick || nowTick - sampleTick > kSnapshotMaxAgeMs) {
        throw std::runtime_error("Stale local broker status");
    }

    BrokerStatus status;
    const Json& phase = jsonMember(&snapshot, "phase");
    if (!phase.isString()) invalidStatus();
    const std::string phaseName = jsonString(&phase);
    status.phase = kBrokerUnknown;
    for (std::uint32_t i = 0; i < std::size(kPhaseNames); ++i) {
        if (phaseName == kPhaseNames[i]) status.phase = i;
    }
    if (status.phase == kBrokerUnknown) invalidStatus();
    const Json& reason = jsonMember(&snapshot, "reason");
    if (!reason.isString() || !isBrokerStatusReason(jsonString(&reason))) invalidStatus();
    status.reason = jsonString(&reason);
    status.readyUtc = jsonUnsignedMember(snapshot, "readyUtc");
    status.heartbeatUtc = jsonUnsignedMember(snapshot, "heartbeatUtc");
    status.verifiedTick = jsonUnsignedMember(snapshot, "verifiedTick");
    status.heartbeatTick = jsonUnsignedMember(snapshot, "heartbeatTick");
    status.attemptTick = jsonUnsignedMember(snapshot, "attemptTick");

    if (sampleTick < status.verifiedTick || sampleTick < status.heartbeatTick || sampleTick < status.attemptTick ||
        (status.phase == kBrokerOnline && (status.readyUtc == 0 || status.verifiedTick == 0))) {
        throw std::runtime_error("Invalid local broker evidence");
    }
    return ageBrokerStatus(std::move(status), nowTick);
}

void resetBrokerStatus(BrokerStatusTracker& tracker, std::string_view reason) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    ++tracker.epoch;
    tracker.channelOpen = false;
    tracker.status.phase = kBrokerWaitingRegistration;
    tracker.status.readyUtc = 0;
    tracker.status.heartbeatUtc = 0;
    tracker.status.verifiedTick = 0;
    tracker.status.heartbeatTick = 0;
    tracker.status.attemptTick = 0;
    tracker.status.reason = isBrokerStatusReason(reason) ? std::string(reason) : "credentials_unavailable";
}

void markBrokerStopped(BrokerStatusTracker& tracker) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    ++tracker.epoch;
    tracker.channelOpen = false;
    tracker.status.verifiedTick = 0;
    tracker.status.phase = kBrokerStopped;
    tracker.status.reason = "service_stopped";
}

}  // namespace host
