#include "input/linux/simulated_caret.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "input/caret_tracker.h"

namespace host {

std::optional<InputRect> readSimulatedCaret() {
    try {
        if (!std::filesystem::exists(linuxMachineFile("caret.json"))) return std::nullopt;
        const Json caret = parseControlJson(readMachineFile("caret.json", 4096, "Invalid simulated caret"));
        const char* names[] = {"left", "top", "right", "bottom"};
        std::int32_t values[4] = {};
        for (int i = 0; i < 4; ++i) {
            const Json& v = jsonMember(&caret, names[i]);
            if (!v.isNumber() || !isWholeNumberInRange(std::get<double>(v), -2147483648.0, 2147483647.0)) {
                return std::nullopt;
            }
            values[i] = static_cast<std::int32_t>(std::get<double>(v));
        }
        return InputRect{values[0], values[1], values[2], values[3]};
    } catch (...) {
        return std::nullopt;
    }
}

CaretTracker::Platform platformCaretWatch() {
    CaretTracker::Platform platform;
    platform.nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    platform.guiThreadCaret = readSimulatedCaret;
    // No message queue: the wait is a sleep in short steps that ends early once asked to stop.
    platform.waitAndDispatch = [](CaretTracker::Run& run, std::int64_t ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!run.stop.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return platform;
}

}  // namespace host
