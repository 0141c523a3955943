#include "input/linux/recording_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"

namespace host {

namespace {

constexpr char kResultsFile[] = "input-results.json";
constexpr char kRecordFailure[] = "Cannot record simulated input";

// One process injects at a time; the lock keeps a line and its scripted answer together.
std::mutex gMachineInput;

void appendLine(const std::string& line) {
    const std::filesystem::path path = recordedInputPath();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(linuxPathError(kRecordFailure, path, errno));
    const std::string text = line + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) throw std::runtime_error(linuxPathError(kRecordFailure, path, errno));
}

// The next scripted answer of a list, removed from the file; nothing when none is scripted.
std::optional<Json> takeScripted(const char* list) {
    if (!std::filesystem::exists(linuxMachineFile(kResultsFile))) return std::nullopt;
    Json script = parseControlJson(readMachineFile(kResultsFile, 65536, "Invalid simulated input results"));
    if (!script.isObject()) throw std::runtime_error("Invalid simulated input results");
    auto& members = std::get<JsonObject>(script);
    auto found = members.find(list);
    if (found == members.end() || !found->second.isArray() || std::get<JsonArray>(found->second).empty()) {
        return std::nullopt;
    }
    auto& values = std::get<JsonArray>(found->second);
    Json first = values.front();
    values.erase(values.begin());
    writeMachineFile(kResultsFile, serializeJson(&script), "Cannot write simulated input results");
    return first;
}

std::string number(std::int64_t v) { return std::to_string(v); }

InputRect virtualScreenOfMachine() {
    // The desktop GDI shows, which follows the display configuration's active paths.
    const std::vector<SimulatedMonitor> monitors = simulatedGdiMonitors(readSimulatedDisplays());
    if (monitors.empty()) return {};
    std::int64_t l = INT64_MAX, t = INT64_MAX, r = INT64_MIN, b = INT64_MIN;
    for (const SimulatedMonitor& m : monitors) {
        l = std::min<std::int64_t>(l, m.left);
        t = std::min<std::int64_t>(t, m.top);
        r = std::max<std::int64_t>(r, std::int64_t{m.left} + m.width);
        b = std::max<std::int64_t>(b, std::int64_t{m.top} + m.height);
    }
    if (r > INT32_MAX || b > INT32_MAX) return {};
    return InputRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::int32_t>(r),
                     static_cast<std::int32_t>(b)};
}

unsigned sendInput(const InputRecord& record) {
    std::lock_guard<std::mutex> lock(gMachineInput);
    const std::optional<Json> scripted = takeScripted("sendInput");
    const unsigned result = scripted && scripted->isNumber() ? static_cast<unsigned>(std::get<double>(*scripted)) : 1u;
    std::string line;
    if (record.type == kInputKeyboard) {
        line = "{\"input\":\"keyboard\",\"wVk\":" + number(record.wVk) + ",\"wScan\":" + number(record.wScan) +
               ",\"dwFlags\":" + number(record.dwFlags);
    } else {
        line = "{\"input\":\"mouse\",\"dx\":" + number(record.dx) + ",\"dy\":" + number(record.dy) +
               ",\"mouseData\":" + number(record.mouseData) + ",\"dwFlags\":" + number(record.dwFlags);
    }
    appendLine(line + ",\"result\":" + number(result) + "}");
    return result;
}

bool touchInitialise() {
    std::lock_guard<std::mutex> lock(gMachineInput);
    const std::optional<Json> scripted = takeScripted("touchInitialise");
    const bool result = !(scripted && scripted->isBool() && !std::get<bool>(*scripted));
    appendLine(std::string("{\"input\":\"touchInitialise\",\"result\":") + (result ? "true" : "false") + "}");
    return result;
}

std::uint32_t touchInject(const std::vector<TouchRecord>& records) {
    if (records.empty() || records.size() > 10) return 87;
    std::lock_guard<std::mutex> lock(gMachineInput);
    const std::optional<Json> scripted = takeScripted("touchInject");
    const std::uint32_t result =
        scripted && scripted->isNumber() ? static_cast<std::uint32_t>(std::get<double>(*scripted)) : 0u;
    std::string line = "{\"input\":\"touch\",\"records\":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TouchRecord& r = records[i];
        if (i) line += ",";
        line += "{\"pointerId\":" + number(r.pointerId) + ",\"pointerFlags\":" + number(r.pointerFlags) +
                ",\"x\":" + number(r.x) + ",\"y\":" + number(r.y) + ",\"touchMask\":" + number(r.touchMask) +
                ",\"pressure\":" + number(r.pressure) + ",\"contact\":[" + number(r.contact.left) + "," +
                number(r.contact.top) + "," + number(r.contact.right) + "," + number(r.contact.bottom) + "]}";
    }
    appendLine(line + "],\"result\":" + number(result) + "}");
    return result;
}

}  // namespace

std::filesystem::path recordedInputPath() { return linuxMachineFile("input.jsonl"); }

std::vector<std::string> readRecordedInput() {
    std::vector<std::string> lines;
    std::ifstream in(recordedInputPath());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::uint32_t usLayoutScanCode(std::uint32_t vk) {
    // Letters and digits.
    static constexpr std::array<std::uint8_t, 26> kLetters = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                             0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                             0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    static constexpr std::array<std::uint8_t, 10> kDigits = {0x0B, 0x02, 0x03, 0x04, 0x05,
                                                            0x06, 0x07, 0x08, 0x09, 0x0A};
    if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
    if (vk >= '0' && vk <= '9') return kDigits[vk - '0'];
    if (vk >= 0x70 && vk <= 0x79) return 0x3B + (vk - 0x70);  // F1..F10
    switch (vk) {
    case 0x08: return 0x0E;  // Backspace
    case 0x09: return 0x0F;  // Tab
    case 0x0D: return 0x1C;  // Enter
    case 0x10: case 0xA0: return 0x2A;  // Shift, left Shift
    case 0xA1: return 0x36;  // right Shift
    case 0x11: case 0xA2: return 0x1D;  // Control, left Control
    case 0xA3: return 0xE01D;
    case 0x12: case 0xA4: return 0x38;  // Alt, left Alt
    case 0xA5: return 0xE038;
    case 0x1B: return 0x01;  // Escape
    case 0x20: return 0x39;  // Space
    case 0x21: return 0xE049;  // Page Up
    case 0x22: return 0xE051;  // Page Down
    case 0x23: return 0xE04F;  // End
    case 0x24: return 0xE047;  // Home
    case 0x25: return 0xE04B;  // Left
    case 0x26: return 0xE048;  // Up
    case 0x27: return 0xE04D;  // Right
    case 0x28: return 0xE050;  // Down
    case 0x2D: return 0xE052;  // Insert
    case 0x2E: return 0xE053;  // Delete
    case 0x5B: return 0xE05B;  // left Windows
    case 0x5C: return 0xE05C;  // right Windows
    default: return 0;
    }
}

InputAccess linuxInputAccess() {
    InputAccess access;
    // A machine that cannot record answers as a failed call would; nothing throws through.
    access.sendInput = [](const InputRecord& record) -> unsigned {
        try {
            return sendInput(record);
        } catch (...) {
            return 0;
        }
    };
    access.mapVirtualKey = usLayoutScanCode;
    access.virtualScreen = virtualScreenOfMachine;
    access.touch.initialise = [] {
        try {
            return touchInitialise();
        } catch (...) {
            return false;
        }
    };
    access.touch.inject = [](const std::vector<TouchRecord>& records) -> std::uint32_t {
        try {
            return touchInject(records);
        } catch (...) {
            return 1117;  // ERROR_IO_DEVICE
        }
    };
    return access;
}

InputAccess platformInputAccess() { return linuxInputAccess(); }

}  // namespace host
