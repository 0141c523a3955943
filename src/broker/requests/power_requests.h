// Power requests: the broker may shut the machine down or restart it. At every host channel
// connection the service announces "host.power.hello" (protocol, actions and the machine's
// wake-on-LAN adapters); each well-formed "host.power.request" gets exactly one
// "host.power.result". The shutdown runs on behalf of the console user when one is signed in,
// so that Windows applies that user's rules and shows the notice.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"
#include "foundation/diagnostics/sampling.h"

namespace host {

inline constexpr char kPowerProtocol[] = "pc-power-v1";
inline constexpr std::size_t kPowerHelloMaxAdapters = 8;
inline constexpr std::uint32_t kPowerEventAction = 281;
// What Windows says when there is no shutdown function to call.
inline constexpr std::uint32_t kPowerNoShutdownError = 31;

// The grace period the shutdown is given, in seconds (InitiateShutdownW's).
inline constexpr std::uint32_t kPowerShutdownGraceSeconds = 0;
// An accepted shutdown answers later requests "shutdown_in_progress" itself until its grace
// period and this margin have passed on the steady clock. An application's veto or the user's
// abort ends a shutdown without a word to the host, so Windows is asked again from then on: it
// still says 1115 while the shutdown goes on.
inline constexpr std::int64_t kPowerShutdownMarkMarginMs = 60000;
// How many recent requests are remembered with their answer: a broker that lost an answer (its
// restart) asks again under the same id and is told what happened to that request, not what a
// new one would get. The oldest goes first.
inline constexpr std::size_t kPowerRequestsRemembered = 64;

struct HostPowerEnvironment {
    // true: restart. The Windows error code, 0 for success.
    std::function<std::uint32_t(bool restart)> shutdown;
    // May throw; the hello then goes without "wake".
    std::function<std::vector<WakeAdapter>()> wakeAdapters;
    // The steady clock in milliseconds; empty: steadyMilliseconds.
    std::function<std::int64_t()> steadyMs;
};

// One result code and its number in the event log.
struct PowerResult {
    const char* code;  // "" when accepted
    std::uint32_t number;
};
// The code of a Windows error returned by the shutdown (0: accepted).
PowerResult powerResultCode(std::uint32_t windowsError);

// "host.power.hello", with the first eight adapters when the list is given.
std::string powerHelloText(const std::vector<WakeAdapter>* adapters);
std::string powerResultText(std::string_view requestId, const PowerResult& result);
// 36 characters of lower-case hexadecimal digits and hyphens.
bool isPowerRequestId(std::string_view text);

// Owned by the service's agent, one per Agent::start.
class PowerController {
public:
    // The event a request leaves: stage (1 reboot, 2 otherwise), error number, ok.
    using EventSink = std::function<void(std::uint32_t stage, std::uint32_t error, bool ok)>;

    // `events` empty: the operational event log's "hostAction" 281.
    PowerController(HostPowerEnvironment environment, std::function<void(std::string)> send, EventSink events = {});
    virtual ~PowerController() = default;
    PowerController(const PowerController&) = delete;
    PowerController& operator=(const PowerController&) = delete;

    virtual std::string hello();
    // Answers a well-formed request; a malformed request id is ignored silently. A retry (the id
    // and action of one of the last kPowerRequestsRemembered requests) gets that request's answer
    // again, without asking Windows and without a new event.
    virtual void request(const Json& message);

private:
    // Asks Windows unless a shutdown this controller started still stands; under the mutex.
    PowerResult startShutdown(bool reboot);

    HostPowerEnvironment environment_;
    std::function<void(std::string)> send_;
    EventSink events_;
    std::mutex mutex_;
    // When the last accepted shutdown started (steady clock); it stands for that shutdown until
    // the grace period and kPowerShutdownMarkMarginMs have passed.
    std::optional<std::int64_t> shutdownStartedMs_;
    struct Answered {
        std::string requestId;
        std::string action;
        PowerResult result;
    };
    // The last requests answered, oldest first; under the mutex.
    std::deque<Answered> answered_;
};

// The platform's shutdown: InitiateShutdownW as the console user (or the service itself when no
// one is signed in). The Linux binding records the request in the simulated machine.
std::uint32_t initiateRemoteShutdown(bool restart);

}  // namespace host
