#include "display/topology/owned_layout.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"

namespace host {
namespace {

[[noreturn]] void viewportInvalid() { throw std::runtime_error("native_track_viewport_invalid"); }

constexpr std::int64_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinCoordinate = std::numeric_limits<std::int32_t>::min();

struct Box {
    std::int64_t left, top, right, bottom;
};

bool overlap(const Box& a, const Box& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

Box trackBox(const NativeTrack& t, std::int64_t dx, std::int64_t dy) {
    const std::int64_t x = std::int64_t{t.x} + dx, y = std::int64_t{t.y} + dy;
    return {x, y, x + t.width, y + t.height};
}

}  // namespace

NativeOwnedLayout validateOwnedLayout(const NativeTopologyBaseline& baseline, std::span<const NativeTrack> tracks) {
    if (tracks.empty() || tracks.size() > 2 || tracks.size() != baseline.targets.size()) viewportInvalid();
    const NativeTopologyBaseline again =
        validateTopologyBaseline(baseline.ccd, baseline.targets, baseline.replacedMonitor);
    if (again.layout.size() != baseline.layout.size()) viewportInvalid();
    for (std::size_t i = 0; i < again.layout.size(); ++i) {
        const NativeOutputPlacement &a = again.layout[i], &b = baseline.layout[i];
        if (a.id != b.id || a.x != b.x || a.y != b.y || a.primary != b.primary) viewportInvalid();
    }

    NativeOwnedLayout result;
    std::vector<NativeTrack> ordered;
    for (std::size_t h = 0; h < baseline.targets.size(); ++h) {
        const std::string id = std::to_string(h);
        const auto matches = std::count_if(tracks.begin(), tracks.end(), [&](const NativeTrack& t) { return t.id == id; });
        if (matches != 1) viewportInvalid();
        const NativeTrack& t = *std::find_if(tracks.begin(), tracks.end(), [&](const NativeTrack& x) { return x.id == id; });
        if (!validDisplaySize(t.width, t.height) || std::int64_t{t.x} + t.width > kMaxCoordinate ||
            std::int64_t{t.y} + t.height > kMaxCoordinate)
            viewportInvalid();
        ordered.push_back(t);
        NativeDisplayTarget target = baseline.targets[h];
        target.width = t.width;
        target.height = t.height;
        result.targets.push_back(target);
    }
    if (ordered.size() == 2 && overlap(trackBox(ordered[0], 0, 0), trackBox(ordered[1], 0, 0))) viewportInvalid();

    const NativeCcdData foreign = ccdWithoutTargets(baseline.ccd, baseline.targets);
    std::vector<Box> foreignBoxes;
    for (const DisplayConfigPath& path : foreign.paths) {
        const DisplayConfigSourceMode& mode = ccdSourceMode(foreign, path);
        foreignBoxes.push_back({mode.position.x, mode.position.y, std::int64_t{mode.position.x} + mode.width,
                                std::int64_t{mode.position.y} + mode.height});
    }

    if (baseline.layout.empty()) viewportInvalid();
    const auto primary = std::find_if(baseline.layout.begin(), baseline.layout.end(),
                                      [](const NativeOutputPlacement& p) { return p.primary; });
    const NativeOutputPlacement& anchor = primary != baseline.layout.end() ? *primary : baseline.layout.front();
    const auto anchorTrack =
        std::find_if(ordered.begin(), ordered.end(), [&](const NativeTrack& t) { return t.id == anchor.id; });
    if (anchorTrack == ordered.end()) viewportInvalid();
    const std::int64_t dx = std::int64_t{anchor.x} - anchorTrack->x;
    const std::int64_t dy = std::int64_t{anchor.y} - anchorTrack->y;

    const auto tryOffset = [&](std::int64_t ox, std::int64_t oy) -> std::optional<std::vector<NativeOutputPlacement>> {
        std::vector<NativeOutputPlacement> layout;
        for (const NativeTrack& t : ordered) {
            const Box box = trackBox(t, ox, oy);
            if (t.width == 0 || t.height == 0 || box.left < kMinCoordinate || box.left > kMaxCoordinate ||
                box.top < kMinCoordinate || box.top > kMaxCoordinate || box.right > kMaxCoordinate ||
                box.bottom > kMaxCoordinate)
                return std::nullopt;
            for (const Box& f : foreignBoxes) {
                if (overlap(box, f)) return std::nullopt;
            }
            layout.push_back({t.id, static_cast<std::int32_t>(box.left), static_cast<std::int32_t>(box.top),
                              box.left == 0 && box.top == 0});
        }
        if (primary != baseline.layout.end()) {
            const auto placed = std::find_if(layout.begin(), layout.end(),
                                             [&](const NativeOutputPlacement& p) { return p.id == primary->id; });
            if (placed == layout.end() || !placed->primary) return std::nullopt;
        }
        return layout;
    };

    if (auto layout = tryOffset(dx, dy)) {
        result.layout = std::move(*layout);
        return result;
    }
    if (primary == baseline.layout.end() && !foreignBoxes.empty()) {
        Box f = foreignBoxes.front();
        for (const Box& b : foreignBoxes) f = {std::min(f.left, b.left), std::min(f.top, b.top), std::max(f.right, b.right),
                                                std::max(f.bottom, b.bottom)};
        Box t = trackBox(ordered.front(), 0, 0);
        for (const NativeTrack& track : ordered) {
            const Box b = trackBox(track, 0, 0);
            t = {std::min(t.left, b.left), std::min(t.top, b.top), std::max(t.right, b.right), std::max(t.bottom, b.bottom)};
        }
        const std::pair<std::int64_t, std::int64_t> offsets[] = {
            {f.right - t.left, dy}, {f.left - t.right, dy}, {dx, f.bottom - t.top}, {dx, f.top - t.bottom}};
        for (const auto& [ox, oy] : offsets) {
            if (auto layout = tryOffset(ox, oy)) {
                result.layout = std::move(*layout);
                return result;
            }
        }
    }
    viewportInvalid();
}

}  // namespace host
