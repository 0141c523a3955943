#include "display/topology/ccd/ccd_testing.h"

namespace host::testing {

CcdBuilder& CcdBuilder::active(DisplayConfigLuid adapter, std::uint32_t source, std::uint32_t target, std::int32_t x,
                               std::int32_t y, std::uint32_t width, std::uint32_t height) {
    DisplayConfigPath p;
    p.sourceInfo.adapterId = p.targetInfo.adapterId = adapter;
    p.sourceInfo.id = source;
    p.targetInfo.id = target;
    p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(data.modes.size());
    p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
    p.targetInfo.rotation = p.targetInfo.scaling = 1;
    p.targetInfo.refreshRate = {60, 1};
    p.targetInfo.scanLineOrdering = 1;
    p.targetInfo.targetAvailable = 1;
    p.flags = kPathActive;
    DisplayConfigMode s;
    s.infoType = kModeSource;
    s.id = source;
    s.adapterId = adapter;
    s.sourceMode = {width, height, 4, {x, y}};
    DisplayConfigMode t;
    t.infoType = kModeTarget;
    t.id = target;
    t.adapterId = adapter;
    auto& v = t.targetMode.targetVideoSignalInfo;
    v.pixelRate = std::uint64_t{width} * height * 60;
    v.vSyncFreq = {60, 1};
    v.hSyncFreq = {60 * height, 1};
    v.activeSize = v.totalSize = {width, height};
    v.scanLineOrdering = 1;
    data.modes.push_back(s);
    data.modes.push_back(t);
    data.paths.push_back(p);
    return *this;
}

CcdBuilder& CcdBuilder::inactive(DisplayConfigLuid adapter, std::uint32_t source, std::uint32_t target) {
    DisplayConfigPath p;
    p.sourceInfo.adapterId = p.targetInfo.adapterId = adapter;
    p.sourceInfo.id = source;
    p.targetInfo.id = target;
    p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
    p.targetInfo.outputTechnology = 16;
    p.targetInfo.rotation = p.targetInfo.scaling = 1;
    p.targetInfo.targetAvailable = 1;
    data.paths.push_back(p);
    return *this;
}

CcdBuilder& CcdBuilder::foreign(std::uint32_t n, std::int32_t x, std::int32_t y, std::uint32_t width,
                                std::uint32_t height) {
    return active(DisplayConfigLuid{0x1000 + n, 0}, 0, 0, x, y, width, height);
}

CcdBuilder& CcdBuilder::virtualCandidates(std::uint32_t targets) {
    for (std::uint32_t t = 0; t < targets; ++t)
        for (std::uint32_t s = 0; s < 2; ++s) inactive(kVirtualAdapter, s, t);
    return *this;
}

NativeDisplayTarget ownedTarget(std::uint32_t n, std::uint32_t width, std::uint32_t height) {
    return NativeDisplayTarget{std::to_string(n), kVirtualAdapter.LowPart, kVirtualAdapter.HighPart, n, width, height};
}

}  // namespace host::testing
