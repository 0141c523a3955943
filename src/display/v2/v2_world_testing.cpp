#include "display/v2/v2_world_testing.h"

#include <algorithm>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/v2/v2_topology.h"

namespace host::testing {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

bool sameKeys(const DisplayConfigPath& a, const DisplayConfigPath& b) {
    return sourceKeyOf(a) == sourceKeyOf(b) && targetKeyOf(a) == targetKeyOf(b);
}

}  // namespace

DisplayV2Access DisplayV2World::access() {
    DisplayV2Access a = defaultDisplayV2Access();
    a.queryCcd = [this] { return current; };
    a.configure = [this](const NativeCcdData& plan, std::uint32_t flags) -> std::int32_t {
        configureFlags.push_back(flags);
        if (flags & kSdcValidate) {
            if (rejectValidations > 0) {
                --rejectValidations;
                return 31;
            }
            return 0;
        }
        // The applied paths are what shows; every other path stays as an inactive candidate.
        NativeCcdData next = plan;
        for (DisplayConfigPath& p : next.paths) p.flags |= 1u;
        for (const DisplayConfigPath& p : current.paths) {
            const bool applied = std::any_of(plan.paths.begin(), plan.paths.end(),
                                             [&](const DisplayConfigPath& q) { return sameKeys(p, q); });
            if (applied) continue;
            DisplayConfigPath idle = p;
            idle.flags &= ~1u;
            idle.sourceInfo.modeInfoIdx = kNone;
            idle.targetInfo.modeInfoIdx = kNone;
            next.paths.push_back(idle);
        }
        current = std::move(next);
        if (afterApply) afterApply(*this);
        return 0;
    };
    a.readTargets = [this] { return owned; };
    a.setCount = [this](std::uint32_t count) -> DisplayV2Targets {
        countRequests.push_back(count);
        std::vector<NativeDisplayTarget> next = {owned.at(0)};
        if (count == 2) next.push_back(ownedTarget(1, 1280, 720));
        owned = countAnswer ? countAnswer(count) : next;
        // A monitor the driver no longer has leaves the topology at once.
        for (DisplayConfigPath& p : current.paths) {
            if (p.targetInfo.adapterId.LowPart != kVirtualAdapter.LowPart) continue;
            const bool kept = std::any_of(owned.begin(), owned.end(),
                                          [&](const NativeDisplayTarget& t) { return t.target == p.targetInfo.id; });
            p.targetInfo.targetAvailable = kept ? 1 : 0;
            if (!kept) {
                p.flags &= ~1u;
                p.sourceInfo.modeInfoIdx = kNone;
                p.targetInfo.modeInfoIdx = kNone;
            }
        }
        return owned;
    };
    a.resizeOutput = [this](const std::string& id, std::uint32_t width, std::uint32_t height) -> DisplayV2Targets {
        resizeRequests.push_back(id + ":" + std::to_string(width) + "x" + std::to_string(height));
        if (resizeFailures > 0) {
            --resizeFailures;
            return std::nullopt;
        }
        for (NativeDisplayTarget& t : owned)
            if (t.id == id) t.width = width, t.height = height;
        return owned;
    };
    a.store.read = [this] { return stateFile; };
    a.store.write = [this](const std::string& text) {
        stateFile = text;
        return true;
    };
    a.store.remove = [this] {
        stateFile.reset();
        return true;
    };
    a.store.quarantine = [this] {
        badFile = stateFile;
        stateFile.reset();
    };
    a.now = [this] { return clock; };
    a.sleep = [this] { clock += 50; };
    a.skipForeignAdapter = [](DisplayConfigLuid) { return true; };
    return a;
}

DisplayV2World countChangeWorld() {
    DisplayV2World world;
    world.current =
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1920, 1080).virtualCandidates().data;
    world.owned = {ownedTarget(0, 1920, 1080)};
    return world;
}

std::vector<std::string> DisplayV2World::activeLayout() const {
    std::vector<std::string> out;
    for (const DisplayConfigPath& p : current.paths) {
        if (!pathActive(p)) continue;
        const DisplayConfigSourceMode& m = ccdSourceMode(current, p);
        out.push_back(std::to_string(p.targetInfo.adapterId.LowPart) + ":" + std::to_string(p.targetInfo.id) + "@" +
                      std::to_string(m.position.x) + "," + std::to_string(m.position.y) + " " +
                      std::to_string(m.width) + "x" + std::to_string(m.height));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace host::testing
