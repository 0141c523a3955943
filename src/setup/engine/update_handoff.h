// The update hand-off with the settings program: the record it writes under
// HKEY_CURRENT_USER\<key>\HostSettings before it asks for an update, the status the setup
// program writes back, the record's removal, and the event that tells the settings program to
// look.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::setup {

inline constexpr std::u16string_view kHandoffKeyPath = u"Software\\Zorvane\\UpdateHandoff";

struct UpdateHandoffRecord {
    std::string fromVersion;
    std::string toVersion;
    std::u16string token;
    std::array<std::uint8_t, 44> placement{};
    bool hasPlacement = false;
    std::array<std::int32_t, 4> bounds{};  // left, top, right, bottom
    bool hasBounds = false;
    bool dark = false;
    std::uint32_t processId = 0;
    std::uint64_t created = 0;  // FILETIME, UTC
    std::string outcome;
    std::string code;
    std::uint32_t stage = 0;
    bool attention = false;
    bool restartRequired = false;
};

// The current user's registry below HKEY_CURRENT_USER; key paths use "\". Each read answers
// only a value of its own type.
struct HandoffRegistry {
    std::function<std::optional<std::uint32_t>(std::u16string_view key, std::u16string_view name)> readDword;
    std::function<std::optional<std::uint64_t>(std::u16string_view key, std::u16string_view name)> readQword;
    // Nothing when the value is longer than maxChars.
    std::function<std::optional<std::u16string>(std::u16string_view key, std::u16string_view name, std::size_t maxChars)>
        readString;
    std::function<std::optional<std::vector<std::uint8_t>>(std::u16string_view key, std::u16string_view name)> readBinary;
    // The writers need the key to exist.
    std::function<bool(std::u16string_view key, std::u16string_view name, std::uint32_t)> writeDword;
    std::function<bool(std::u16string_view key, std::u16string_view name, std::uint64_t)> writeQword;
    std::function<bool(std::u16string_view key, std::u16string_view name, std::u16string_view)> writeString;
    std::function<bool(std::u16string_view key, std::u16string_view name, const std::vector<std::uint8_t>&)> writeBinary;
    std::function<bool(std::u16string_view key)> keyExists;
    std::function<bool(std::u16string_view key)> createKey;
    // The key with everything below it; a missing key counts as removed.
    std::function<bool(std::u16string_view key)> deleteTree;
    // Neither subkeys nor values; nothing when it cannot be told.
    std::function<std::optional<bool>(std::u16string_view key)> keyIsEmpty;
    std::function<bool(std::u16string_view key)> deleteKey;
};

HandoffRegistry platformHandoffRegistry();

// Nothing unless every value is there in type and form.
std::optional<UpdateHandoffRecord> readHandoffRecord(const HandoffRegistry& registry, std::u16string_view keyPath);
// The whole record, or nothing left behind.
bool writeHandoffRecord(const HandoffRegistry& registry, std::u16string_view keyPath, const UpdateHandoffRecord& record);
// The five status values into the existing "\HostSettings" key; stops at the first failure.
bool writeHandoffStatus(const HandoffRegistry& registry, std::u16string_view subkey, std::string_view outcome,
                        std::string_view code, std::uint32_t stage, bool attention, bool restartRequired);
bool removeHandoffSubkey(const HandoffRegistry& registry, std::u16string_view keyPath);
// The key, then each parent left empty, never "Software" itself.
bool removeHandoffKey(const HandoffRegistry& registry, std::u16string_view keyPath);

std::u16string handoffEventName(std::u16string_view token);

// A record for this program's version, not yet answered, created within the hour before
// `now` and the five minutes after it (FILETIME units).
bool handoffIsAcceptable(const UpdateHandoffRecord& record, std::uint64_t now);

struct SetupSystemAccess;

struct InstalledProgram {
    std::filesystem::path program;
    std::filesystem::path folder;  // where it starts
    std::u16string arguments;
};

// The settings program of an installed host version below programFiles\Zorvane\Host: every
// folder on the way a real directory, the program a plain file, the version's manifest naming
// that version. The window starts it after an update; the tray relaunch takes ZorvaneHost.exe
// from its folder.
std::optional<InstalledProgram> findInstalledProgram(const SetupSystemAccess& system,
                                                     const std::filesystem::path& programFiles,
                                                     std::string_view version);
// This machine's Program Files; nothing when it is not known.
std::optional<InstalledProgram> findInstalledProgram(std::string_view version);
// Started with this program's rights and environment, free to take the foreground.
bool launchInstalledProgram(const InstalledProgram& program);
// The settings program that asked for the update still runs under its own name; never this
// process or process 0.
bool isHandoffProcessRunning(std::uint32_t processId);

}  // namespace host::setup
