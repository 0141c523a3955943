#include "display-helper/viewport/viewport_plan.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "display-helper/helper_layout.h"
#include "display-helper/helper_output.h"

namespace display_helper {
namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

bool virtualMode(const host::DisplayConfigPath& path) { return (path.flags & host::kPathVirtualMode) != 0; }

// IntersectRect: a non-empty common area; touching edges do not count.
bool intersects(const AttachedDisplay& a, const AttachedDisplay& b) {
    const std::int64_t left = std::max<std::int64_t>(a.left, b.left);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width);
    const std::int64_t top = std::max<std::int64_t>(a.top, b.top);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height);
    return left < right && top < bottom;
}

bool sameLuid(const host::DisplayConfigLuid& a, const host::DisplayConfigLuid& b) {
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// The same target and source, and the current target is there.
bool matches(const host::DisplayConfigPath& recorded, const host::DisplayConfigPath& current) {
    return sameLuid(recorded.targetInfo.adapterId, current.targetInfo.adapterId) &&
           recorded.targetInfo.id == current.targetInfo.id && recorded.sourceInfo.id == current.sourceInfo.id &&
           current.targetInfo.targetAvailable != 0;
}

const host::DisplayConfigPath* matchingPath(const host::DisplayConfigPath& recorded, const CcdSnapshot& current) {
    for (const host::DisplayConfigPath& path : current.paths) {
        if (matches(recorded, path)) return &path;
    }
    return nullptr;
}

// Copies each recorded mode once and answers its index in the result.
class ModeCopier {
public:
    ModeCopier(const std::vector<host::DisplayConfigMode>& recorded, std::vector<host::DisplayConfigMode>& result)
        : recorded_(recorded), result_(result) {}

    std::uint32_t copy(std::uint32_t index, std::uint32_t type) {
        if (index >= recorded_.size() || recorded_[index].infoType != type) fail("viewport_ccd_mode_invalid");
        const auto known = copied_.find(index);
        if (known != copied_.end()) return known->second;
        const std::uint32_t at = append(result_, recorded_[index]);
        copied_.emplace(index, at);
        return at;
    }

    static std::uint32_t append(std::vector<host::DisplayConfigMode>& modes, const host::DisplayConfigMode& mode) {
        if (modes.size() >= kSnapshotModeLimit) fail("viewport_ccd_snapshot_limit");
        modes.push_back(mode);
        return static_cast<std::uint32_t>(modes.size() - 1);
    }

private:
    const std::vector<host::DisplayConfigMode>& recorded_;
    std::vector<host::DisplayConfigMode>& result_;
    std::map<std::uint32_t, std::uint32_t> copied_;
};

host::DisplayConfigPath ownedPath(const host::DisplayConfigPath& currentPath, const OwnedDisplay& planned,
                                  std::vector<host::DisplayConfigMode>& modes) {
    host::DisplayConfigMode source;
    source.infoType = host::kModeSource;
    source.id = currentPath.sourceInfo.id;
    source.adapterId = currentPath.sourceInfo.adapterId;
    source.sourceMode.width = planned.display.width;
    source.sourceMode.height = planned.display.height;
    source.sourceMode.pixelFormat = 4;  // 32 bits per pixel
    source.sourceMode.position = {planned.display.left, planned.display.top};
    const std::uint32_t index = ModeCopier::append(modes, source);
    host::DisplayConfigPath path = currentPath;
    path.sourceInfo.modeInfoIdx = virtualMode(path) ? (index << 16) | host::kNoHalf : index;
    path.targetInfo.modeInfoIdx = host::kNoIndex;
    path.targetInfo.scaling = 1;  // identity
    path.targetInfo.refreshRate = {planned.display.refreshRate, 1};
    return path;
}

host::DisplayConfigPath foreignPath(const host::DisplayConfigPath& recorded, ModeCopier& copier) {
    host::DisplayConfigPath path = recorded;
    const std::uint32_t source = copier.copy(pathSourceModeIndex(recorded), host::kModeSource);
    const std::uint32_t target = copier.copy(pathTargetModeIndex(recorded), host::kModeTarget);
    if (!virtualMode(recorded)) {
        path.sourceInfo.modeInfoIdx = source;
        path.targetInfo.modeInfoIdx = target;
        return path;
    }
    std::uint32_t image = recorded.targetInfo.modeInfoIdx & host::kNoHalf;
    if (image != host::kNoHalf) image = copier.copy(image, host::kModeDesktopImage);
    path.sourceInfo.modeInfoIdx = (source << 16) | (recorded.sourceInfo.modeInfoIdx & host::kNoHalf);
    path.targetInfo.modeInfoIdx = (target << 16) | image;
    return path;
}

}  // namespace

std::uint32_t pathSourceModeIndex(const host::DisplayConfigPath& path) {
    return virtualMode(path) ? path.sourceInfo.modeInfoIdx >> 16 : path.sourceInfo.modeInfoIdx;
}

std::uint32_t pathTargetModeIndex(const host::DisplayConfigPath& path) {
    return virtualMode(path) ? path.targetInfo.modeInfoIdx >> 16 : path.targetInfo.modeInfoIdx;
}

std::vector<OwnedDisplay> planViewportLayout(const ViewportSnapshot& snapshot, std::uint32_t width,
                                             std::uint32_t height) {
    std::vector<OwnedDisplay> planned = snapshot.ownedDisplays;
    OwnedDisplay* target = nullptr;
    for (OwnedDisplay& owned : planned) {
        if (owned.connectorInstance == snapshot.targetConnector) target = &owned;
    }
    if (!target) fail("monitor_not_available");
    target->display.width = width;
    target->display.height = height;
    target->display.refreshRate = 60;
    for (const OwnedDisplay& other : planned) {
        if (&other == target || !other.display.primary) continue;
        if (intersects(other.display, target->display)) {
            target->display.left = other.display.left - static_cast<std::int32_t>(target->display.width);
        }
    }
    for (OwnedDisplay& other : planned) {
        if (&other == target || !intersects(other.display, target->display)) continue;
        if (other.display.primary) fail("viewport_would_move_primary");
        other.display.left = target->display.left + static_cast<std::int32_t>(target->display.width);
    }
    for (const OwnedDisplay& owned : planned) {
        for (const AttachedDisplay& foreign : snapshot.foreignDisplays) {
            if (intersects(owned.display, foreign)) fail("resize_would_overlap_existing_display");
        }
    }
    return planned;
}

CcdSnapshot buildViewportCcdConfig(const ViewportSnapshot& snapshot, const std::vector<OwnedDisplay>& planned,
                                   const CcdSnapshot& current, const std::vector<OwnedSource>& sources) {
    if (snapshot.paths.empty() || snapshot.modes.empty() ||
        snapshot.pathLinks.size() != snapshot.ownedDisplays.size()) {
        fail("viewport_ccd_snapshot_invalid");
    }
    CcdSnapshot result;
    ModeCopier copier(snapshot.modes, result.modes);
    for (std::uint32_t index = 0; index < snapshot.paths.size(); ++index) {
        const PathLink* link = nullptr;
        for (const PathLink& candidate : snapshot.pathLinks) {
            if (candidate.pathIndex == index) link = &candidate;
        }
        host::DisplayConfigPath path;
        if (link) {
            const OwnedDisplay* display = nullptr;
            for (const OwnedDisplay& owned : planned) {
                if (owned.connectorInstance == link->connectorInstance) display = &owned;
            }
            if (!display) continue;  // a detached owned display: the count check refuses it
            const OwnedSource* source = nullptr;
            for (const OwnedSource& candidate : sources) {
                if (candidate.connectorInstance == link->connectorInstance) source = &candidate;
            }
            if (!source) fail("viewport_connector_identity_changed");
            const host::DisplayConfigPath* now = matchingPath(source->path, current);
            if (!now) fail("viewport_ccd_owned_identity_invalid");
            path = ownedPath(*now, *display, result.modes);
        } else {
            if (!matchingPath(snapshot.paths[index], current)) fail("viewport_external_identity_changed");
            path = foreignPath(snapshot.paths[index], copier);
        }
        path.flags |= host::kPathActive;
        result.paths.push_back(path);
    }
    if (result.paths.size() != snapshot.paths.size() || result.paths.size() > kSnapshotPathLimit ||
        result.modes.size() > kSnapshotModeLimit) {
        fail("viewport_ccd_count_changed");
    }
    return result;
}

}  // namespace display_helper
