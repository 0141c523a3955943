// What the agent needs of the host updater: an environment made from the broker origin, and a
// runner that announces itself after each channel upgrade, takes a periodic step from the
// sender and answers the update messages by itself. A build without an updater makes no runner;
// the agent then sends no update hello and ignores the update messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/time/clocks.h"
#include "foundation/text/json.h"

namespace host {

struct HostUpdateEnvironment {
    std::u16string brokerOrigin;
    // Milliseconds since 1970 (hostUpdateUnixTimeMs in the service).
    std::function<std::int64_t()> clock;
    // True while a session or a display operation runs; the updater waits for it to end.
    std::function<bool()> busy;
};

// The wall clock of the updater: milliseconds since 1970 from the system's FILETIME clock,
// negative for a clock set before 1970.
std::int64_t hostUpdateUnixTimeMs(const ClockAccess& access);
std::int64_t hostUpdateUnixTimeMs();

class HostUpdateRunner {
public:
    virtual ~HostUpdateRunner() = default;
    // The "host.update.hello" text queued after each upgrade.
    virtual std::string hello() = 0;
    // Called by the sender on every loop.
    virtual void step() = 0;
    // "host.update.start"; answers by itself.
    virtual void onStart(const Json& message) = 0;
    // "host.update.hello.ack" and "host.update.status.ack".
    virtual void onAck(const Json& message) = 0;
    // Sets the stop flag and joins the worker thread, if any.
    virtual void stop() = 0;
};

// The runner of this build, sending through `send`; null while the build has no updater.
std::unique_ptr<HostUpdateRunner> makeHostUpdateRunner(HostUpdateEnvironment environment,
                                                       std::function<void(std::string)> send);

}  // namespace host
