// The reset pipe's client facts on the simulated machine: a process's session is the
// ZORVANE_SIMULATED_SESSION it was started with (session 0 without it), read from
// /proc/<pid>/environ; the console tool is ZorvaneHostTool beside the running program.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "accounts/console_sessions.h"
#include "foundation/platform/process_facts.h"
#include "host/service/native_reset_host.h"
#include "foundation/platform/linux/process_facts.h"

namespace host {

namespace {

// The simulated machine has no process handles: a process is its id, read through /proc.
struct SimulatedProcess {
    std::uint32_t pid;
};
std::uint32_t pidOf(const NativeResetClientFacts::Process& process) {
    return static_cast<const SimulatedProcess*>(process.get())->pid;
}

}  // namespace

NativeResetClientFacts platformNativeResetClientFacts() {
    NativeResetClientFacts facts;
    facts.openClientProcess = [](const PipeHandle& client) -> NativeResetClientFacts::Process {
        const std::optional<std::uint32_t> pid = platformNativeResetPipeAccess().clientProcessId(client);
        if (!pid || *pid == 0 || !std::filesystem::exists("/proc/" + std::to_string(*pid))) return nullptr;
        return std::make_shared<SimulatedProcess>(SimulatedProcess{*pid});
    };
    facts.processSessionId = [](const NativeResetClientFacts::Process& process) -> std::optional<std::uint32_t> {
        std::ifstream in("/proc/" + std::to_string(pidOf(process)) + "/environ", std::ios::binary);
        if (!in) return std::nullopt;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        static constexpr std::string_view key = "ZORVANE_SIMULATED_SESSION=";
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\0', at);
            const std::string_view entry(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
            if (entry.substr(0, key.size()) == key) {
                const std::string digits(entry.substr(key.size()));
                if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
                    return std::nullopt;
                const unsigned long long value = std::stoull(digits);
                if (value > 0xFFFFFFFFull) return std::nullopt;
                return static_cast<std::uint32_t>(value);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return 0u;
    };
    facts.activeConsoleSessionId = [] { return platformConsoleSessionApi().activeConsoleSessionId(); };
    facts.processImagePath = [](const NativeResetClientFacts::Process& process) -> std::u16string {
        std::error_code ec;
        const auto image = linuxProcessImage(std::to_string(pidOf(process)), ec);
        return ec ? std::u16string() : image.u16string();
    };
    facts.toolPath = [] {
        return (std::filesystem::path(hostExecutablePath()).parent_path() / "ZorvaneHostTool").u16string();
    };
    return facts;
}

}  // namespace host
