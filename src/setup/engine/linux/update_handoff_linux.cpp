// The hand-off record in the simulated machine's registry ($ROOT/machine/registry.json), under
// "HKCU\...". A REG_QWORD is kept as its eight bytes ({"hex": ...}, little-endian), since a
// FILETIME does not fit a JSON number exactly. The installed settings program is started in a
// process group of its own; the hand-off's process is looked up in /proc.
#include <unistd.h>

#include <fstream>

#include "foundation/platform/linux/group_spawn.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/text/text.h"
#include "setup/engine/update_handoff.h"
#include "foundation/platform/linux/process_facts.h"

namespace host::setup {
namespace {

std::string keyName(std::u16string_view key) { return "HKCU\\" + toUtf8(key); }

std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<SimulatedRegistryValue> valueOf(std::u16string_view key, std::u16string_view name, std::string_view type) {
    std::optional<SimulatedRegistryValue> value = readSimulatedRegistryValue(keyName(key), toUtf8(name));
    if (!value || value->type != type) return std::nullopt;
    return value;
}

// The value's bytes: a {"hex"} form, or a hexadecimal string for REG_BINARY.
std::optional<std::vector<std::uint8_t>> rawBytes(const Json& data) {
    const Json& hex = jsonMember(&data, "hex");
    if (hex.isString()) return hexBytes(jsonString(&hex));
    if (data.isString()) return hexBytes(jsonString(&data));
    return std::nullopt;
}

bool guarded(const std::function<void()>& write) {
    try {
        write();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

HandoffRegistry platformHandoffRegistry() {
    HandoffRegistry r;
    r.readDword = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::uint32_t> {
        const auto value = valueOf(key, name, "REG_DWORD");
        if (!value) return std::nullopt;
        const double number = jsonNumber(&value->data, -1);
        if (!value->data.isNumber() || number < 0 || number > 4294967295.0 || number != static_cast<std::uint32_t>(number))
            return std::nullopt;
        return static_cast<std::uint32_t>(number);
    };
    r.readQword = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::uint64_t> {
        const auto value = valueOf(key, name, "REG_QWORD");
        if (!value) return std::nullopt;
        const auto bytes = rawBytes(value->data);
        if (!bytes || bytes->size() != 8) return std::nullopt;
        std::uint64_t out = 0;
        for (int i = 7; i >= 0; --i) out = (out << 8) | (*bytes)[static_cast<std::size_t>(i)];
        return out;
    };
    r.readString = [](std::u16string_view key, std::u16string_view name,
                      std::size_t maxChars) -> std::optional<std::u16string> {
        const auto value = valueOf(key, name, "REG_SZ");
        if (!value || !value->data.isString()) return std::nullopt;
        std::optional<std::u16string> text = tryToWide(jsonString(&value->data));
        if (!text || text->size() > maxChars) return std::nullopt;
        return text;
    };
    r.readBinary = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::vector<std::uint8_t>> {
        const auto value = valueOf(key, name, "REG_BINARY");
        if (!value) return std::nullopt;
        return rawBytes(value->data);
    };
    r.keyExists = [](std::u16string_view key) { return simulatedRegistryKeyExists(keyName(key)); };
    r.writeDword = [r](std::u16string_view key, std::u16string_view name, std::uint32_t value) {
        return r.keyExists(key) &&
               guarded([&] { writeSimulatedRegistryValue(keyName(key), toUtf8(name), "REG_DWORD", Json(double(value))); });
    };
    r.writeQword = [r](std::u16string_view key, std::u16string_view name, std::uint64_t value) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return r.keyExists(key) && guarded([&] {
                   writeSimulatedRegistryValue(keyName(key), toUtf8(name), "REG_QWORD",
                                               JsonObject{{"hex", Json(lowerHex(std::span<const std::uint8_t>(bytes, 8)))}});
               });
    };
    r.writeString = [r](std::u16string_view key, std::u16string_view name, std::u16string_view value) {
        return r.keyExists(key) &&
               guarded([&] { writeSimulatedRegistryValue(keyName(key), toUtf8(name), "REG_SZ", Json(toUtf8(value))); });
    };
    r.writeBinary = [r](std::u16string_view key, std::u16string_view name, const std::vector<std::uint8_t>& value) {
        return r.keyExists(key) && guarded([&] {
                   writeSimulatedRegistryValue(keyName(key), toUtf8(name), "REG_BINARY",
                                               Json(lowerHex(std::span<const std::uint8_t>(value))));
               });
    };
    // As RegCreateKeyExW: every missing key on the way is made.
    r.createKey = [](std::u16string_view key) {
        return guarded([&] {
            for (std::size_t cut = key.find(u'\\'); ; cut = key.find(u'\\', cut + 1)) {
                createSimulatedRegistryKey(keyName(key.substr(0, cut)));
                if (cut == std::u16string_view::npos) break;
            }
        });
    };
    r.deleteTree = [](std::u16string_view key) { return guarded([&] { deleteSimulatedRegistryTree(keyName(key)); }); };
    r.keyIsEmpty = [](std::u16string_view key) -> std::optional<bool> {
        try {
            if (!simulatedRegistryKeyExists(keyName(key))) return std::nullopt;
            return simulatedRegistryKeyIsEmpty(keyName(key));
        } catch (...) {
            return std::nullopt;
        }
    };
    r.deleteKey = [](std::u16string_view key) { return guarded([&] { deleteSimulatedRegistryTree(keyName(key)); }); };
    return r;
}

bool launchInstalledProgram(const InstalledProgram& program) {
    GroupSpawn spawn;
    spawn.arguments = {program.program.string()};
    if (!program.arguments.empty()) spawn.arguments.push_back(toUtf8(program.arguments));
    spawn.workingFolder = program.folder.string();
    spawn.input = GroupSpawn::kNullDevice;
    spawn.closeOthers = true;
    return spawnInOwnGroup(spawn).error == 0;
}

bool isHandoffProcessRunning(std::uint32_t processId) {
    if (processId == 0 || processId == static_cast<std::uint32_t>(::getpid())) return false;
    const std::string proc = "/proc/" + std::to_string(processId);
    // A process that has ended but was not yet waited for is no longer running.
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X')
        return false;
    std::error_code error;
    const std::filesystem::path image = linuxProcessImage(std::to_string(processId), error);
    if (error) return false;
    const std::string name = image.filename().string();
    return equalsIgnoringAsciiCase(std::u16string(name.begin(), name.end()), u"ZorvaneHostSettings.exe");
}

}  // namespace host::setup
