#include "display/v2/v2_legacy_profile.h"

#include <chrono>
#include <cstdio>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/text.h"

namespace host {

std::optional<DisplayV2State> migrateStreamProfileToDisplayV2(std::string_view profileText) {
    const NativeStreamProfileRecord record = parseNativeStreamProfile(profileText);
    if (record.phase == NativeStreamProfilePhase::restored || !record.profile.suppressedConsole) return std::nullopt;
    DisplayV2State state;
    state.session = "v1-migrated";
    state.topology = activeCcdSubset(record.profile.topology, {});
    state.owned = record.profile.targets;
    state.console = record.profile.suppressedConsole;
    return state;
}

}  // namespace host

namespace host {
namespace {

bool plainFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

bool validStamp(const std::string& stamp) {
    if (stamp.empty() || stamp.size() > 64) return false;
    for (const char c : stamp)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

}  // namespace

std::string archiveStamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d-", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text + toUtf8(randomHexToken()).substr(0, 8);
}

V1ArchiveResult archiveDisplayV1State(const std::filesystem::path& privateFolder, const DisplayV2Store& store,
                                      const std::function<std::optional<DisplayV2State>(std::string_view)>& converter,
                                      const std::function<bool(const std::filesystem::path&)>& trustCheck,
                                      const std::string& stamp) {
    V1ArchiveResult result;
    std::vector<std::string> candidates;
    for (const char* name : kDisplayV1StateFiles)
        if (plainFile(privateFolder / name)) candidates.emplace_back(name);
    if (candidates.empty()) return result;
    result.found = true;
    try {
        const auto profile = privateFolder / kDisplayV1StateFiles[0];
        if (converter && plainFile(profile) && store.read && !store.read() && store.write) {
            const auto text = readNativeJournalFile(
                profile.u16string(), [&](const std::u16string& p) { return trustCheck(std::filesystem::path(p)); },
                65536);
            if (text) {
                if (const auto state = converter(*text)) result.converted = store.write(displayV2StateJson(*state));
            }
        }
    } catch (...) {
        result.converted = false;
    }
    try {
        if (!validStamp(stamp)) return result;
        const auto root = privateFolder / "display-v1-archive";
        std::error_code ec;
        std::filesystem::create_directory(root, ec);
        if (ec || !std::filesystem::is_directory(std::filesystem::symlink_status(root)) || !trustCheck(root))
            return result;
        const auto folder = root / stamp;
        if (!std::filesystem::create_directory(folder, ec) || ec || !trustCheck(folder)) return result;
        bool all = true;
        for (const std::string& name : candidates) {
            std::filesystem::rename(privateFolder / name, folder / name, ec);
            if (ec) all = false;
        }
        result.archived = all;
    } catch (...) {
        result.archived = false;
    }
    return result;
}

}  // namespace host
