/*
 * Builds and judges display topologies in the Windows CCD form, where paths refer by index to a
 * shared table of modes. The activation plan carries paths alone, while the layout plan copies
 * each chosen path together with its modes into a new table and renumbers the indexes. Both put
 * the console path first and drop owned outputs and the other inactive paths. The ready check and
 * the layout comparison read a topology as it stands, so they serve both before and after a
 * change. Nothing is kept between calls.
 */
#include "accounts/qemu/qemu_console_plans.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"

namespace host {
namespace {

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

bool targetsConsole(const DisplayConfigPath& path, const VerifiedConsoleOutput& binding) {
    return sameLuid(path.targetInfo.adapterId, binding.adapter.adapterLuid) && path.targetInfo.id == binding.target;
}

bool sourceOnConsoleAdapter(const DisplayConfigPath& path, const VerifiedConsoleOutput& binding) {
    return sameLuid(path.sourceInfo.adapterId, binding.adapter.adapterLuid);
}

using SourceKey = std::tuple<std::int32_t, std::uint32_t, std::uint32_t>;  // adapter high, low, source id

SourceKey sourceKey(const DisplayConfigPath& path) {
    return {path.sourceInfo.adapterId.HighPart, path.sourceInfo.adapterId.LowPart, path.sourceInfo.id};
}

// A virtual path packs two 16-bit indexes into one word, so its mark for "no mode" is the
// half-word one.
std::uint32_t noIndex(const DisplayConfigPath& path) { return pathVirtual(path) ? kNoHalf : kNoIndex; }

std::uint32_t desktopImageIndex(const DisplayConfigPath& path) { return path.targetInfo.modeInfoIdx & 0xFFFF; }

// Compares the whole record, whichever kind of mode it holds. Two modes that differ in a single
// byte stay separate entries, which costs table space but cannot merge different modes.
bool sameModeBytes(const DisplayConfigMode& a, const DisplayConfigMode& b) {
    return std::memcmp(&a, &b, sizeof(DisplayConfigMode)) == 0;
}

// The index of an equal mode already in the result, else of the appended copy.
std::uint32_t addModeOnce(NativeCcdData& data, const DisplayConfigMode& mode) {
    for (std::size_t i = 0; i < data.modes.size(); ++i)
        if (sameModeBytes(data.modes[i], mode)) return static_cast<std::uint32_t>(i);
    // The table grows only at its end, so indexes handed out earlier stay valid.
    data.modes.push_back(mode);
    return static_cast<std::uint32_t>(data.modes.size() - 1);
}

// Copies the path's modes from `from` into `into`, the source mode at `position`, and points the
// copy at them in the path's own index form.
DisplayConfigPath copyWithModes(NativeCcdData& into, const NativeCcdData& from, const DisplayConfigPath& path,
                                DisplayConfigPoint position) {
    const std::uint32_t none = noIndex(path);
    // The source mode carries the size and position, so a path without one cannot be laid out. A
    // target mode or desktop image may be absent and then stays marked as none.
    if (sourceModeIndex(path) == none) fail("display_v2_mode_invalid");
    DisplayConfigMode source = ccdModeAt(from, sourceModeIndex(path), kModeSource);
    // Moving the source before the table lookup matters: paths that share a source and get the
    // same position end up with equal bytes and so share one entry.
    source.sourceMode.position = position;
    const std::uint32_t s = addModeOnce(into, source);
    std::uint32_t t = none;
    if (targetModeIndex(path) != none) t = addModeOnce(into, ccdModeAt(from, targetModeIndex(path), kModeTarget));
    DisplayConfigPath copy = path;
    if (pathVirtual(path)) {
        std::uint32_t image = kNoHalf;
        if (desktopImageIndex(path) != kNoHalf)
            image = addModeOnce(into, ccdModeAt(from, desktopImageIndex(path), kModeDesktopImage));
        // Indexes of a virtual path must fit 16 bits. The source limit is one lower because 0xFFFF
        // would read as "no mode", which is a legal outcome for the other two.
        if (s > 0xFFFE || t > 0xFFFF || image > 0xFFFF) fail("display_v2_mode_invalid");
        // The low half of the source word is not a mode index and is carried over. With s = 2 and
        // a low half of 5 the word becomes 0x00020005.
        copy.sourceInfo.modeInfoIdx = (s << 16) | (path.sourceInfo.modeInfoIdx & 0xFFFF);
        copy.targetInfo.modeInfoIdx = (t << 16) | image;
    } else {
        copy.sourceInfo.modeInfoIdx = s;
        copy.targetInfo.modeInfoIdx = t;
    }
    return copy;
}

// True when origin + size stays within 0x7FFFFFFF. The unsigned subtraction also works for
// negative origins: -1920 leaves 2147483647 + 1920 = 2147485567 units, while 0x7FFFFF00 leaves
// only 255.
bool fitsFrom(std::int32_t origin, std::uint32_t size) {
    return 0x7FFFFFFFu - static_cast<std::uint32_t>(origin) >= size;
}

}  // namespace

bool qemuConsoleReady(const NativeCcdData& topology, const VerifiedConsoleOutput& binding,
                      std::span<const NativeDisplayTarget> ownedTargets) {
    if (topology.paths.empty()) return false;
    const DisplayConfigPath* console = nullptr;
    for (const DisplayConfigPath& path : topology.paths) {
        if (!pathActive(path)) continue;
        // An active owned output rules out readiness wherever it lies, even if it does not touch
        // the console.
        if (pathEndsAtTarget(path, ownedTargets)) return false;
        if (!targetsConsole(path, binding)) continue;
        if (console != nullptr) return false;
        console = &path;
        const DisplayConfigSourceMode& mode = ccdSourceMode(topology, path);
        // A console off the origin is simply not ready; its size is not examined, so this case
        // does not throw.
        if (mode.position.x != 0 || mode.position.y != 0) return false;
        if (mode.width == 0 || mode.height == 0 || mode.width > 0x7FFFFFFFu || mode.height > 0x7FFFFFFFu)
            fail("display_v2_layout_bounds");
    }
    if (console == nullptr) return false;
    const DisplayConfigSourceMode& consoleMode = ccdSourceMode(topology, *console);
    const std::int64_t width = consoleMode.width;
    const std::int64_t height = consoleMode.height;
    // A second pass is needed because displays listed before the console could not be compared
    // with it yet. A clone fed by the console's own source has the same position and so counts as
    // covering it.
    for (const DisplayConfigPath& path : topology.paths) {
        if (!pathActive(path) || &path == console) continue;
        const DisplayConfigSourceMode& mode = ccdSourceMode(topology, path);
        const std::int32_t x = mode.position.x;
        const std::int32_t y = mode.position.y;
        if (mode.width == 0 || mode.height == 0 || !fitsFrom(x, mode.width) || !fitsFrom(y, mode.height))
            fail("display_v2_layout_bounds");
        // Edges are half-open and summed in 64 bits. For a 1024 wide console, a display at x =
        // 1000 overlaps because 1000 < 1024, and one at x = 1024 does not because 1024 < 1024 is
        // false.
        const bool overlaps = std::max<std::int64_t>(0, x) < std::min<std::int64_t>(std::int64_t{x} + mode.width, width) &&
                              std::max<std::int64_t>(0, y) < std::min<std::int64_t>(std::int64_t{y} + mode.height, height);
        if (overlaps) return false;
    }
    return true;
}

NativeCcdData planQemuConsoleActivation(const NativeCcdData& topology, const VerifiedConsoleOutput& binding,
                                        std::span<const NativeDisplayTarget> ownedTargets) {
    std::vector<DisplayConfigPath> kept;
    // Sources of the paths that stay on. An owned output's source is not listed, since its path is
    // dropped and the source becomes free.
    std::vector<SourceKey> used;
    for (const DisplayConfigPath& path : topology.paths) {
        if (!pathActive(path) || pathEndsAtTarget(path, ownedTargets)) continue;
        // The caller asks for activation only while the console is off, so an active console path
        // means the topology is not the expected one.
        if (targetsConsole(path, binding)) fail("qemu_console_identity_changed");
        kept.push_back(path);
        used.push_back(sourceKey(path));
    }
    const DisplayConfigPath* candidate = nullptr;
    for (const DisplayConfigPath& path : topology.paths) {
        // A source already feeding a kept display is skipped, because choosing it would make the
        // console a clone of that display.
        if (!targetsConsole(path, binding) || path.targetInfo.targetAvailable == 0 ||
            !sourceOnConsoleAdapter(path, binding) ||
            std::find(used.begin(), used.end(), sourceKey(path)) != used.end())
            continue;
        // All candidates share the console's adapter, so comparing bare source ids is enough. On
        // equal ids the first path listed wins.
        if (candidate == nullptr || path.sourceInfo.id < candidate->sourceInfo.id) candidate = &path;
    }
    if (candidate == nullptr) fail("qemu_console_unavailable");
    NativeCcdData plan;
    plan.paths.push_back(*candidate);
    plan.paths.front().flags |= kPathActive;
    plan.paths.insert(plan.paths.end(), kept.begin(), kept.end());
    // The plan has no mode table, so indexes copied from the topology would refer to entries that
    // do not exist.
    for (DisplayConfigPath& path : plan.paths) {
        path.sourceInfo.modeInfoIdx = kNoIndex;
        path.targetInfo.modeInfoIdx = kNoIndex;
    }
    return plan;
}

NativeCcdData planQemuConsoleLayout(const NativeCcdData& current, const NativeCcdData& base,
                                    const VerifiedConsoleOutput& binding,
                                    std::span<const NativeDisplayTarget> ownedTargets) {
    const DisplayConfigPath* console = nullptr;
    for (const DisplayConfigPath& path : base.paths) {
        if (!pathActive(path) || !targetsConsole(path, binding)) continue;
        if (console != nullptr) fail("qemu_console_identity_changed");
        console = &path;
    }
    if (console == nullptr) fail("qemu_console_state_invalid");
    if (!sourceOnConsoleAdapter(*console, binding)) fail("qemu_console_identity_changed");
    // The base may be older than the current topology, so the source it used must still be offered
    // for the console, active or not, by exactly one path.
    const auto matches = std::count_if(current.paths.begin(), current.paths.end(), [&](const DisplayConfigPath& p) {
        return p.targetInfo.targetAvailable != 0 && targetsConsole(p, binding) && sourceOnConsoleAdapter(p, binding) &&
               p.sourceInfo.id == console->sourceInfo.id;
    });
    if (matches != 1) fail("qemu_console_identity_changed");

    NativeCcdData plan;
    const std::uint32_t consoleWidth = ccdSourceMode(base, *console).width;
    plan.paths.push_back(copyWithModes(plan, base, *console, {0, 0}));
    // A larger width is held at the limit so the cast stays positive; a following display of
    // nonzero width then fails the fit check.
    std::int32_t x = static_cast<std::int32_t>(std::min<std::uint32_t>(consoleWidth, 0x7FFFFFFFu));
    // Left edge given to each source. Clones share a source and must share its place, so the width
    // is added once: after a 1024 wide console, a 1920 wide display lands at 1024, the next at
    // 2944, and a clone of the first again at 1024.
    std::map<SourceKey, std::int32_t> placed;
    for (const DisplayConfigPath& path : current.paths) {
        if (!pathActive(path) || pathEndsAtTarget(path, ownedTargets) || targetsConsole(path, binding)) continue;
        const SourceKey key = sourceKey(path);
        auto place = placed.find(key);
        if (place == placed.end()) {
            const std::uint32_t width = ccdSourceMode(current, path).width;
            if (!fitsFrom(x, width)) fail("qemu_console_state_invalid");
            place = placed.emplace(key, x).first;
            x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + width);
        }
        plan.paths.push_back(copyWithModes(plan, current, path, {place->second, 0}));
    }
    return plan;
}

bool sameConsoleLayout(const NativeCcdData& expected, const NativeCcdData& current,
                       const VerifiedConsoleOutput& binding, std::span<const NativeDisplayTarget> ownedTargets) {
    using Entry = std::tuple<std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::int32_t, std::int32_t>;
    // Sorting makes path order irrelevant, while duplicates still count. Positions are left out
    // here, and refresh rates compare as written, so 60/1 and 120/2 differ.
    const auto entries = [](const NativeCcdData& data) {
        std::vector<Entry> out;
        for (const DisplayConfigPath& p : data.paths) {
            if (!pathActive(p)) continue;
            const DisplayConfigSourceMode& mode = ccdSourceMode(data, p);
            out.emplace_back(p.targetInfo.adapterId.HighPart, p.targetInfo.adapterId.LowPart, p.targetInfo.id, mode.width,
                             mode.height, p.targetInfo.refreshRate.Numerator, p.targetInfo.refreshRate.Denominator,
                             p.targetInfo.rotation, mode.pixelFormat);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    if (entries(expected) != entries(current)) return false;
    // Only the console and owned outputs must stand where they stood; another display may have
    // moved.
    for (const DisplayConfigPath& path : expected.paths) {
        if (!pathActive(path) || !(pathEndsAtTarget(path, ownedTargets) || targetsConsole(path, binding))) continue;
        const auto there = std::find_if(current.paths.begin(), current.paths.end(), [&](const DisplayConfigPath& p) {
            return pathActive(p) && sameTarget(p, path);
        });
        if (there == current.paths.end()) return false;
        const DisplayConfigPoint a = ccdSourceMode(expected, path).position;
        const DisplayConfigPoint b = ccdSourceMode(current, *there).position;
        if (a.x != b.x || a.y != b.y) return false;
    }
    return true;
}

// Values compare exactly, including letter case and the order of hardware ids. The adapter LUID is
// part of the identity, and Windows keeps a LUID only until restart, so a binding does not outlive
// a reboot.
bool identicalStreamConsoleIdentity(const VerifiedConsoleOutput& a, const VerifiedConsoleOutput& b) {
    return a.machineUuid == b.machineUuid && a.model == b.model && a.target == b.target &&
           sameLuid(a.adapter.adapterLuid, b.adapter.adapterLuid) && a.adapter.interfacePath == b.adapter.interfacePath &&
           a.adapter.instanceId == b.adapter.instanceId && a.adapter.enumerator == b.adapter.enumerator &&
           a.adapter.hardwareIds == b.adapter.hardwareIds;
}

}  // namespace host
