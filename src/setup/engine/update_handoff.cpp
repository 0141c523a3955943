#include "setup/engine/update_handoff.h"

#include <algorithm>

#include "foundation/files/data_dir.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/service_update.h"
#include "setup/engine/setup_results.h"
#include "update/release_signature.h"

namespace host::setup {
namespace {

constexpr std::uint64_t kHour = 36000000000ull;
constexpr std::uint64_t kFiveMinutes = 3000000000ull;

std::u16string subkeyOf(std::u16string_view keyPath) { return std::u16string(keyPath) + u"\\HostSettings"; }

// Printable ASCII only.
std::optional<std::string> printable(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 32 || c > 126) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

bool isToken(std::u16string_view token) { return isLowerHex32(token); }

std::u16string wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::optional<UpdateHandoffRecord> readHandoffRecord(const HandoffRegistry& registry, std::u16string_view keyPath) {
    try {
        const std::u16string key = subkeyOf(keyPath);
        if (!registry.keyExists(key)) return std::nullopt;
        const auto dword = [&](std::u16string_view name) { return registry.readDword(key, name); };
        const auto text = [&](std::u16string_view name) { return registry.readString(key, name, 64); };
        const std::optional<std::uint32_t> schema = dword(u"Schema");
        const std::optional<std::u16string> from = text(u"FromVersion");
        const std::optional<std::u16string> to = text(u"ToVersion");
        const std::optional<std::u16string> token = text(u"Token");
        const std::optional<std::uint32_t> dark = dword(u"Dark");
        const std::optional<std::uint32_t> processId = dword(u"ProcessId");
        const std::optional<std::uint64_t> created = registry.readQword(key, u"Created");
        const std::optional<std::u16string> outcome = text(u"Outcome");
        const std::optional<std::u16string> code = text(u"Code");
        const std::optional<std::uint32_t> stage = dword(u"Stage");
        const std::optional<std::uint32_t> attention = dword(u"Attention");
        const std::optional<std::uint32_t> restart = dword(u"RestartRequired");
        if (!schema || *schema != 1 || !from || !to || !token || !dark || !processId || !created || !outcome || !code ||
            !stage || !attention || !restart)
            return std::nullopt;
        UpdateHandoffRecord record;
        const std::optional<std::string> fromText = printable(*from);
        const std::optional<std::string> toText = printable(*to);
        const std::optional<std::string> outcomeText = printable(*outcome);
        const std::optional<std::string> codeText = printable(*code);
        if (!fromText || !toText || !outcomeText || !codeText) return std::nullopt;
        if (!isVersionText(*fromText) || !isVersionText(*toText) || !isToken(*token)) return std::nullopt;
        if (!isHandoffOutcome(*outcomeText) || !isHandoffCode(*codeText)) return std::nullopt;
        if (*stage > 6 || *dark > 1 || *attention > 1 || *restart > 1) return std::nullopt;
        record.fromVersion = *fromText;
        record.toVersion = *toText;
        record.token = *token;
        record.dark = *dark == 1;
        record.processId = *processId;
        record.created = *created;
        record.outcome = *outcomeText;
        record.code = *codeText;
        record.stage = *stage;
        record.attention = *attention == 1;
        record.restartRequired = *restart == 1;
        if (const auto placement = registry.readBinary(key, u"Placement"); placement && placement->size() == 44) {
            const std::uint32_t length = (*placement)[0] | ((*placement)[1] << 8) | ((*placement)[2] << 16) |
                                         (static_cast<std::uint32_t>((*placement)[3]) << 24);
            if (length == 44) {
                std::copy(placement->begin(), placement->end(), record.placement.begin());
                record.hasPlacement = true;
            }
        }
        if (const auto bounds = registry.readBinary(key, u"Bounds"); bounds && bounds->size() == 16) {
            for (std::size_t i = 0; i < 4; ++i) {
                std::uint32_t v = 0;
                for (std::size_t b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>((*bounds)[i * 4 + b]) << (8 * b);
                record.bounds[i] = static_cast<std::int32_t>(v);
            }
            record.hasBounds = true;
        }
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

bool writeHandoffStatus(const HandoffRegistry& registry, std::u16string_view subkey, std::string_view outcome,
                        std::string_view code, std::uint32_t stage, bool attention, bool restartRequired) {
    return registry.writeString(subkey, u"Outcome", wide(outcome)) && registry.writeString(subkey, u"Code", wide(code)) &&
           registry.writeDword(subkey, u"Stage", stage > 6 ? 6 : stage) &&
           registry.writeDword(subkey, u"Attention", attention ? 1 : 0) &&
           registry.writeDword(subkey, u"RestartRequired", restartRequired ? 1 : 0);
}

bool writeHandoffRecord(const HandoffRegistry& registry, std::u16string_view keyPath, const UpdateHandoffRecord& record) {
    if (!isVersionText(record.fromVersion) || !isVersionText(record.toVersion) || !isToken(record.token) ||
        !isHandoffOutcome(record.outcome) || !isHandoffCode(record.code))
        return false;
    const std::u16string key = subkeyOf(keyPath);
    if (!removeHandoffSubkey(registry, keyPath) || !registry.createKey(key)) return false;
    bool ok = registry.writeDword(key, u"Schema", 1) && registry.writeString(key, u"FromVersion", wide(record.fromVersion)) &&
              registry.writeString(key, u"ToVersion", wide(record.toVersion)) &&
              registry.writeString(key, u"Token", record.token) && registry.writeDword(key, u"Dark", record.dark ? 1 : 0) &&
              registry.writeDword(key, u"ProcessId", record.processId) &&
              registry.writeQword(key, u"Created", record.created);
    if (ok && record.hasPlacement)
        ok = registry.writeBinary(key, u"Placement", std::vector<std::uint8_t>(record.placement.begin(), record.placement.end()));
    if (ok && record.hasBounds) {
        std::vector<std::uint8_t> bytes;
        for (const std::int32_t v : record.bounds) {
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
        }
        ok = registry.writeBinary(key, u"Bounds", bytes);
    }
    if (ok) ok = writeHandoffStatus(registry, key, record.outcome, record.code, record.stage, record.attention,
                                    record.restartRequired);
    if (!ok) removeHandoffSubkey(registry, keyPath);
    return ok;
}

bool removeHandoffSubkey(const HandoffRegistry& registry, std::u16string_view keyPath) {
    return registry.deleteTree(subkeyOf(keyPath));
}

bool removeHandoffKey(const HandoffRegistry& registry, std::u16string_view keyPath) {
    const bool removed = registry.deleteTree(keyPath);
    std::u16string path(keyPath);
    for (;;) {
        const std::size_t cut = path.rfind(u'\\');
        if (cut == std::u16string::npos) break;
        path.resize(cut);
        if (path.empty() || equalsIgnoringAsciiCase(path, u"Software")) break;
        const std::optional<bool> empty = registry.keyIsEmpty(path);
        if (!empty || !*empty || !registry.deleteKey(path)) break;
    }
    return removed;
}

std::u16string handoffEventName(std::u16string_view token) { return u"Local\\Zorvane.Update." + std::u16string(token); }

bool handoffIsAcceptable(const UpdateHandoffRecord& record, std::uint64_t now) {
    if (record.toVersion != kProductVersion || !record.outcome.empty() || record.created == 0) return false;
    const std::uint64_t earliest = now >= kHour ? now - kHour : 0;
    return record.created >= earliest && record.created <= now + kFiveMinutes;
}

std::optional<InstalledProgram> findInstalledProgram(const SetupSystemAccess& system,
                                                     const std::filesystem::path& programFiles,
                                                     std::string_view version) {
    if (!isSetupVersionText(version) || programFiles.empty()) return std::nullopt;
    const std::filesystem::path versionFolder = programFiles / "Zorvane" / "Host" / std::string(version);
    const std::filesystem::path bin = versionFolder / "bin";
    for (const std::filesystem::path& folder :
         {programFiles / "Zorvane", programFiles / "Zorvane" / "Host", versionFolder, bin}) {
        if (system.kindOf(folder) != SetupPathKind::Directory) return std::nullopt;
    }
    const std::filesystem::path program = bin / "ZorvaneHostSettings.exe";
    if (system.kindOf(program) != SetupPathKind::File ||
        !manifestMatches(system, versionFolder / "zorvane-host.json", "ZorvaneHost", version))
        return std::nullopt;
    return InstalledProgram{program, bin, u"--host-settings"};
}

std::optional<InstalledProgram> findInstalledProgram(std::string_view version) {
    std::filesystem::path programFiles;
    try {
        programFiles = programFilesDirectory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return findInstalledProgram(platformSetupSystemAccess(), programFiles, version);
}

}  // namespace host::setup
