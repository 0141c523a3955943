#include "display/v2/v2_access.h"

#include <chrono>
#include <thread>

namespace host {

bool DisplayV2Access::shouldContinue() const {
    if (!continueCheck) return true;
    try {
        return continueCheck();
    } catch (...) {
        return false;
    }
}

std::uint64_t DisplayV2Access::nowMs() const {
    if (now) return now();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void DisplayV2Access::pause() const {
    if (sleep)
        sleep();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

DisplayV2Poll DisplayV2Access::poll() const {
    DisplayV2Poll p;
    p.queryCcd = [this] {
        if (!queryCcd) throw std::runtime_error("display_v2_query_failed");
        return queryCcd();
    };
    p.nowMs = [this] { return nowMs(); };
    p.waitStep = waitStep ? waitStep : std::function<void()>([this] { pause(); });
    return p;
}

DisplayV2Access defaultDisplayV2Access() {
    DisplayV2Access access;
    access.continueCheck = [] { return true; };
    access.now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    access.sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    return access;
}

void setDisplayV2Failure(DisplayV2ChangeResult& result, std::int32_t stage, const std::string& reason) {
    result.ok = false;
    result.stage = stage;
    result.reason = reason;
}

std::int32_t applyCcdConfig(const DisplayV2Session& session, const NativeCcdData& config, std::uint32_t flags) {
    const DisplayV2Access& a = session.access;
    if (!a.shouldContinue()) return 5;
    const std::int32_t validated = a.configure(config, flags | kSdcValidate);
    if (validated != 0) return validated;
    if (!a.shouldContinue()) return 5;
    return a.configure(config, flags | kSdcApply);
}

bool displayV2StateKept(const DisplayV2Session& session) {
    try {
        return !session.access.store.read || session.access.store.read().has_value();
    } catch (...) {
        return true;
    }
}

bool queryDisplayV2Snapshot(const DisplayV2Session& session, DisplayV2ChangeResult& result, NativeCcdData& out) {
    try {
        out = session.access.queryCcd();
        return true;
    } catch (const NativeTopologyWindowsError& e) {
        result.windowsError = static_cast<std::int32_t>(e.code);
        setDisplayV2Failure(result, 2, "display_v2_query_failed");
        return false;
    }
}

void identifyDisplayV2Console(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& snapshot,
                              bool considerConsole) {
    session.console.reset();
    session.considerConsole = considerConsole;
    if (considerConsole && session.access.findConsole) {
        result.consoleRequested = true;
        try {
            session.console = session.access.findConsole(snapshot, session.targets);
        } catch (...) {
            session.console.reset();
        }
    }
    result.consoleIdentified = session.console.has_value();
}

}  // namespace host
