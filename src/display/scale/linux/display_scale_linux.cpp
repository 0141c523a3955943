// The simulated machine's display scale: the "dpi" steps of machine/displays.json's sources, and
// display-scale.state under the process user's users/<name>/AppData/Local.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "display/scale/display_scale_access.h"
#include "foundation/files/protected_file.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/text/text.h"

namespace host {
namespace {

bool sameLuid(DisplayConfigLuid a, DisplayConfigLuid b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// The pointer leads into world.sources, so it is valid only while that world lives and its list is
// unchanged. Writing through it changes the caller's copy.
SimulatedSource* sourceOf(SimulatedDisplays& world, DisplayConfigLuid adapter, std::uint32_t id) {
    for (SimulatedSource& s : world.sources)
        if (sameLuid(s.adapter, adapter) && s.id == id) return &s;
    return nullptr;
}

std::optional<DisplayScaleTarget> findTarget(const std::u16string& name) {
    if (name.empty()) return std::nullopt;
    try {
        SimulatedDisplays world = readSimulatedDisplays();
        if (!isSimulatedWorldTables(world)) return std::nullopt;
        std::optional<DisplayScaleTarget> found;
        for (const DisplayConfigPath& p : simulatedCcd(world).paths) {
            // Inactive paths are skipped first, so they cannot make a name ambiguous.
            if (!(p.flags & kPathActive)) continue;
            const SimulatedSource* source = sourceOf(world, p.sourceInfo.adapterId, p.sourceInfo.id);
            if (!source || !equalsIgnoringAsciiCase(toWide(source->name), name)) continue;
            if (found) return std::nullopt;  // shown by two paths: ambiguous
            const auto target = std::find_if(world.targets.begin(), world.targets.end(), [&](const SimulatedTarget& t) {
                return sameLuid(t.adapter, p.targetInfo.adapterId) && t.id == p.targetInfo.id;
            });
            // Without a monitor path there is no key to save the previous scale under, so the
            // display is refused as a target.
            if (target == world.targets.end() || target->monitorPath.empty()) return std::nullopt;
            found = DisplayScaleTarget{p.sourceInfo.adapterId, p.sourceInfo.id, toWide(target->monitorPath)};
        }
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the simulated world afresh on each call, so a read after writeScale sees the step now in
// force rather than a remembered one.
std::optional<DisplayScaleRange> readRange(const DisplayScaleTarget& target) {
    try {
        SimulatedDisplays world = readSimulatedDisplays();
        const SimulatedSource* s = sourceOf(world, target.adapterId, target.sourceId);
        if (!s) return std::nullopt;
        return DisplayScaleRange{s->dpi.minimum, s->dpi.current, s->dpi.maximum};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeScale(const DisplayScaleTarget& target, std::int32_t step) {
    // Set inside the callback, so a missing source or a step outside the range comes back as
    // false. With steps -2 to 3, a step of 4 is refused and the current one stays.
    bool set = false;
    try {
        changeSimulatedDisplays([&](SimulatedDisplays& world) {
            SimulatedSource* s = sourceOf(world, target.adapterId, target.sourceId);
            if (!s || step < s->dpi.minimum || step > s->dpi.maximum) return false;
            s->dpi.current = step;
            return set = true;
        });
    } catch (const std::exception&) {
        return false;
    }
    return set;
}

// The user's own: owned by this user (or root, the simulated machine's administrator) and
// writable by nobody else. A path that is not there passes; the reader then finds nothing.
bool ownedByUserAlone(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself rather than what it points to; Linux gives links mode
    // 0777, so a link fails the write-bit test below. An error other than ENOENT also counts as
    // not the user's own.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // Mode 0644 passes, while 0664 and 0646 do not.
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path displayScaleStatePath() {
    // getpwuid gives null for a user without an account entry; the folder name is then built from
    // the number, such as uid1000. The effective user is used here as in the ownership check, so
    // both speak of the same user.
    const passwd* entry = ::getpwuid(::geteuid());
    const std::string user = entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0'
                                 ? std::string(entry->pw_name)
                                 : "uid" + std::to_string(::geteuid());
    return linuxUserDir(user) / "AppData" / "Local" / "Zorvane" / "Host" / "display-scale.state";
}

DisplayScaleAccess nativeDisplayScaleAccess() {
    DisplayScaleAccess access;
    access.findTarget = findTarget;
    access.readRange = readRange;
    access.writeScale = writeScale;
    access.readState = []() -> std::optional<std::string> {
        try {
            const std::filesystem::path path = displayScaleStatePath();
            // The folder is checked as well as the file, because whoever may write the folder
            // could replace the file. A refused file and an unreadable one both come back as
            // nullopt.
            if (!ownedByUserAlone(path.parent_path()) || !ownedByUserAlone(path)) return std::nullopt;
            return readProtectedSmallFile(path);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Exceptions from finding the path or writing the file become false, which the store answers
    // as code 4 without changing the scale.
    access.writeState = [](const std::string& text) {
        try {
            return writeProtectedSmallFile(displayScaleStatePath(), text);
        } catch (const std::exception&) {
            return false;
        }
    };
    return access;
}

}  // namespace host
