// libFuzzer target for what ZorvaneHostSetup reads before it shows a window: its command line
// and the update hand-off record the settings program leaves in the user's own registry, where
// any program of that user may write. The first byte chooses:
//   bit 0 clear  the arguments after the program path, separated by NUL bytes (bit 1: the caller
//                is an administrator, bit 2: an outer installer started it): the service update
//                runs only for exactly its switches, an administrator and a staged installer,
//                the window only for an administrator, and it gets a hand-off only when an
//                update was asked for and the record is acceptable;
//   bit 0 set    the hand-off key's values (records: type 0 DWORD, 1 QWORD, 2 string as UTF-16LE,
//                3 binary; an 8-bit name length, the ASCII name, a 16-bit little-endian value
//                length, the value): an accepted record writes back to values read as the same
//                record.
// Fuzz sources: setup_entry.cpp setup_arguments.cpp update_handoff.cpp release_signature.cpp
// Fuzz sources: setup_results.cpp json.cpp text.cpp
// Fuzz sources: staging.cpp
// Fuzz sources: dpapi.cpp
// Fuzz sources: data_dir.cpp
// Fuzz sources: data_dir_linux.cpp
// Fuzz sources: linux_root.cpp windows_error.cpp
// Fuzz options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/text/text.h"
#include "setup/engine/setup_entry.h"
#include "setup/engine/update_handoff.h"

namespace {

using namespace host;
using namespace host::setup;

using Value = std::variant<std::uint32_t, std::uint64_t, std::u16string, std::vector<std::uint8_t>>;
using Key = std::map<std::u16string, Value>;

// The user's registry, kept in memory.
struct Registry {
    std::map<std::u16string, Key> keys;

    template <typename T>
    std::optional<T> read(std::u16string_view key, std::u16string_view name) const {
        const auto k = keys.find(std::u16string(key));
        if (k == keys.end()) return std::nullopt;
        const auto v = k->second.find(std::u16string(name));
        if (v == k->second.end() || !std::holds_alternative<T>(v->second)) return std::nullopt;
        return std::get<T>(v->second);
    }
    template <typename T>
    bool write(std::u16string_view key, std::u16string_view name, T value) {
        const auto k = keys.find(std::u16string(key));
        if (k == keys.end()) return false;
        k->second[std::u16string(name)] = Value(std::move(value));
        return true;
    }

    HandoffRegistry access() {
        HandoffRegistry r;
        r.readDword = [this](std::u16string_view k, std::u16string_view n) { return read<std::uint32_t>(k, n); };
        r.readQword = [this](std::u16string_view k, std::u16string_view n) { return read<std::uint64_t>(k, n); };
        r.readString = [this](std::u16string_view k, std::u16string_view n, std::size_t maxChars) {
            std::optional<std::u16string> text = read<std::u16string>(k, n);
            if (text && text->size() > maxChars) text.reset();
            return text;
        };
        r.readBinary = [this](std::u16string_view k, std::u16string_view n) { return read<std::vector<std::uint8_t>>(k, n); };
        r.writeDword = [this](std::u16string_view k, std::u16string_view n, std::uint32_t v) { return write(k, n, v); };
        r.writeQword = [this](std::u16string_view k, std::u16string_view n, std::uint64_t v) { return write(k, n, v); };
        r.writeString = [this](std::u16string_view k, std::u16string_view n, std::u16string_view v) {
            return write(k, n, std::u16string(v));
        };
        r.writeBinary = [this](std::u16string_view k, std::u16string_view n, const std::vector<std::uint8_t>& v) {
            return write(k, n, v);
        };
        r.keyExists = [this](std::u16string_view k) { return keys.count(std::u16string(k)) != 0; };
        r.createKey = [this](std::u16string_view k) { return keys[std::u16string(k)], true; };
        r.deleteTree = [this](std::u16string_view k) {
            std::erase_if(keys, [&](const auto& entry) { return entry.first.rfind(std::u16string(k), 0) == 0; });
            return true;
        };
        r.keyIsEmpty = [this](std::u16string_view k) -> std::optional<bool> {
            const auto found = keys.find(std::u16string(k));
            return found == keys.end() || found->second.empty();
        };
        r.deleteKey = [this](std::u16string_view k) { return keys.erase(std::u16string(k)), true; };
        return r;
    }
};

const std::u16string kHostSettingsKey = std::u16string(kHandoffKeyPath) + u"\\HostSettings";

bool same(const UpdateHandoffRecord& a, const UpdateHandoffRecord& b) {
    return a.fromVersion == b.fromVersion && a.toVersion == b.toVersion && a.token == b.token &&
           a.hasPlacement == b.hasPlacement && (!a.hasPlacement || a.placement == b.placement) &&
           a.hasBounds == b.hasBounds && (!a.hasBounds || a.bounds == b.bounds) && a.dark == b.dark &&
           a.processId == b.processId && a.created == b.created && a.outcome == b.outcome && a.code == b.code &&
           a.stage == b.stage && a.attention == b.attention && a.restartRequired == b.restartRequired;
}

void handoff(std::span<const std::uint8_t> script) {
    Registry registry;
    Key& key = registry.keys[kHostSettingsKey];
    std::size_t at = 0;
    while (at + 2 <= script.size()) {
        const std::uint8_t type = script[at] % 4;
        const std::size_t nameLength = std::min<std::size_t>(script[at + 1], script.size() - at - 2);
        std::u16string name;
        for (std::size_t i = 0; i < nameLength; ++i) name.push_back(script[at + 2 + i]);
        at += 2 + nameLength;
        if (at + 2 > script.size()) break;
        const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
        const std::span<const std::uint8_t> bytes = script.subspan(at + 2, length);
        at += 2 + length;
        std::uint64_t number = 0;
        std::memcpy(&number, bytes.data(), std::min<std::size_t>(bytes.size(), type == 0 ? 4 : 8));
        switch (type) {
            case 0: key[name] = static_cast<std::uint32_t>(number); break;
            case 1: key[name] = number; break;
            case 2: {
                std::u16string text;
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
                key[name] = text;
                break;
            }
            default: key[name] = std::vector<std::uint8_t>(bytes.begin(), bytes.end()); break;
        }
    }
    const std::optional<UpdateHandoffRecord> record = readHandoffRecord(registry.access(), kHandoffKeyPath);
    if (!record) return;
    (void)handoffIsAcceptable(*record, 133000000000000000ULL);
    Registry again;
    if (!writeHandoffRecord(again.access(), kHandoffKeyPath, *record)) std::abort();
    const std::optional<UpdateHandoffRecord> back = readHandoffRecord(again.access(), kHandoffKeyPath);
    if (!back || !same(*back, *record)) std::abort();
}

void commandLine(std::uint8_t flags, std::string_view rest) {
    std::vector<std::u16string> arguments;
    std::size_t start = 0;
    while (!rest.empty() && start <= rest.size()) {
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        const std::optional<std::u16string> arg = tryToWide(rest.substr(start, end - start));
        if (!arg) return;  // Windows hands over UTF-16; this input has no such form
        arguments.push_back(*arg);
        start = end + 1;
    }
    const bool administrator = (flags & 2) != 0;
    const bool staged = (flags & 4) != 0;
    const bool serviceSwitches =
        (arguments.size() == 1 && arguments[0] == u"--service-update") ||
        (arguments.size() == 2 && arguments[0] == u"--service-update" && arguments[1] == u"--allow-downgrade");
    int runs = 0;
    SetupEntryEnvironment environment;
    environment.isAdministrator = [&] { return administrator; };
    environment.showAdministratorMessage = [] {};
    environment.stagedInstallerFolder = [&]() -> std::optional<std::filesystem::path> {
        if (!staged) return std::nullopt;
        return std::filesystem::path("C:/ProgramData/Zorvane-Updates/{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    };
    environment.runServiceUpdate = [&](const std::filesystem::path&, bool allowDowngrade) {
        if (!serviceSwitches || !administrator || !staged || allowDowngrade != (arguments.size() == 2)) std::abort();
        return ++runs, 0;
    };
    environment.readHandoff = [] {
        UpdateHandoffRecord record;
        record.fromVersion = "0.9.0";
        record.toVersion = "1.0.0";
        record.token = u"0123456789abcdef0123456789abcdef";
        record.created = 133000000000000000ULL;
        return std::optional<UpdateHandoffRecord>(record);
    };
    environment.nowFiletime = [] { return 133000000000000000ULL; };
    environment.runWindow = [&](const SetupCommand& command, const std::optional<UpdateHandoffRecord>& record) {
        if (!administrator || serviceSwitches || (record && (!command.updateRequested || !staged))) std::abort();
        return ++runs, 0;
    };
    (void)runSetupEntry(arguments, environment);
    if (runs > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        handoff(rest);
    } else {
        commandLine(data[0], std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    }
    return 0;
}
