#include "display/topology/topology_baseline.h"

#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_plan.h"
#include "display/topology/topology_verification.h"

namespace host {
namespace {

[[noreturn]] void baselineInvalid() { throw std::runtime_error("native_topology_baseline_invalid"); }

}  // namespace

NativeTopologyBaseline validateTopologyBaseline(const NativeCcdData& s, std::span<const NativeDisplayTarget> targets,
                                                const std::string& replaced) {
    if (targets.empty() || targets.size() > 2 || s.paths.size() > kMaxQueryPaths || s.modes.size() > kMaxQueryModes ||
        (replaced != "0" && replaced != "1"))
        baselineInvalid();
    NativeTopologyBaseline b;
    b.ccd = compactActiveCcd(s);
    b.targets.assign(targets.begin(), targets.end());
    b.replacedMonitor = replaced;
    if (b.ccd.paths.size() > 64 || b.ccd.modes.size() > 256) baselineInvalid();
    std::vector<const DisplayConfigPath*> usedSources;
    for (std::size_t j = 0; j < targets.size(); ++j) {
        const NativeDisplayTarget& t = targets[j];
        if (t.id != std::to_string(j)) baselineInvalid();
        int found = 0;
        for (const DisplayConfigPath& p : s.paths) {
            if (!pathActive(p) || !pathEndsAtTarget(p, std::span<const NativeDisplayTarget>(&t, 1))) continue;
            const DisplayConfigSourceMode& sm = ccdSourceMode(s, p);
            ccdTargetMode(s, p);
            if (p.targetInfo.targetAvailable == 0 || sm.width != t.width || sm.height != t.height) baselineInvalid();
            for (const DisplayConfigPath* u : usedSources)
                if (sameSource(*u, p)) baselineInvalid();
            b.layout.push_back(NativeOutputPlacement{t.id, sm.position.x, sm.position.y,
                                                     sm.position.x == 0 && sm.position.y == 0});
            usedSources.push_back(&p);
            ++found;
        }
        if (found != 1) baselineInvalid();
    }
    bool named = false;
    for (const auto& t : targets) named = named || t.id == replaced;
    if (!named) baselineInvalid();
    pathFingerprints(s, {});
    return b;
}

void validateStoredTopology(const NativeTopologyBaseline& topology) {
    if (topology.ccd.paths.empty() || topology.ccd.paths.size() > 64 || topology.ccd.modes.size() > 256)
        throw std::runtime_error("native_baseline_invalid");
    const NativeTopologyBaseline derived =
        validateTopologyBaseline(topology.ccd, topology.targets, topology.replacedMonitor);
    if (derived.layout != topology.layout) throw std::runtime_error("native_baseline_invalid");
    const NativeTopologyPlan plan = buildNativeTopologyPlan(topology.ccd, topology.targets, topology.layout);
    if (!verifyPlannedTopology(plan, topology.ccd, topology.ccd)) throw std::runtime_error("native_baseline_invalid");
}

}  // namespace host
