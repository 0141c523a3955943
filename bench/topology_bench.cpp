// The topology engine's per-call cost for 4 and 64 paths (a plan holds at most 64; the world
// here is paths - 1 foreign monitors plus the owned output's candidates):
//   Copy      the bare copy of the two tables a query hands back (the floor of any query);
//   Query     queryNativeCcd over an in-memory answer (sizes, zero-filled tables, the copy);
//   Pipeline  query, compaction, the fingerprints of every active path and a plan that puts one
//             owned output beside the foreign monitors.
// Portable: runs in both builds. The plan is built anew on every apply retry, so its figure is
// per call, next to the copy's.
#include <benchmark/benchmark.h>

#include <cstring>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_plan.h"

namespace {

using host::NativeCcdData;

constexpr std::uint32_t kVirtualAdapterLow = 0x2000;

// paths - 1 foreign 1920 x 1080 monitors in a row, each on its own adapter, and the two
// candidate paths of the virtual adapter's target 0.
NativeCcdData world(int paths) {
    NativeCcdData d;
    for (int i = 0; i < paths - 1; ++i) {
        host::DisplayConfigPath p;
        p.sourceInfo.adapterId = p.targetInfo.adapterId = {0x1000u + static_cast<std::uint32_t>(i), 0};
        p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(d.modes.size());
        p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
        p.targetInfo.rotation = p.targetInfo.scaling = p.targetInfo.scanLineOrdering = 1;
        p.targetInfo.refreshRate = {60, 1};
        p.targetInfo.targetAvailable = 1;
        p.flags = host::kPathActive;
        host::DisplayConfigMode s, t;
        s.infoType = host::kModeSource;
        s.adapterId = p.sourceInfo.adapterId;
        s.sourceMode = {1920, 1080, 4, {i * 1920, 0}};
        t.infoType = host::kModeTarget;
        t.adapterId = p.sourceInfo.adapterId;
        t.targetMode.targetVideoSignalInfo.activeSize = {1920, 1080};
        t.targetMode.targetVideoSignalInfo.vSyncFreq = {60, 1};
        d.modes.push_back(s);
        d.modes.push_back(t);
        d.paths.push_back(p);
    }
    for (std::uint32_t source = 0; source < 2; ++source) {
        host::DisplayConfigPath p;
        p.sourceInfo.adapterId = p.targetInfo.adapterId = {kVirtualAdapterLow, 0};
        p.sourceInfo.id = source;
        p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = host::kNoIndex;
        p.targetInfo.targetAvailable = 1;
        d.paths.push_back(p);
    }
    return d;
}

host::NativeCcdQueryAccess answering(const NativeCcdData& d) {
    host::NativeCcdQueryAccess a;
    a.bufferSizes = [&d](std::uint32_t, std::uint32_t& p, std::uint32_t& m) {
        p = static_cast<std::uint32_t>(d.paths.size());
        m = static_cast<std::uint32_t>(d.modes.size());
        return 0;
    };
    a.query = [&d](std::uint32_t, std::uint32_t& pc, host::DisplayConfigPath* p, std::uint32_t& mc,
                   host::DisplayConfigMode* m) {
        std::memcpy(static_cast<void*>(p), d.paths.data(), d.paths.size() * sizeof(*p));
        std::memcpy(static_cast<void*>(m), d.modes.data(), d.modes.size() * sizeof(*m));
        pc = static_cast<std::uint32_t>(d.paths.size());
        mc = static_cast<std::uint32_t>(d.modes.size());
        return 0;
    };
    return a;
}

void Copy(benchmark::State& state) {
    const NativeCcdData d = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        NativeCcdData copy = d;
        benchmark::DoNotOptimize(copy.paths.data());
        benchmark::DoNotOptimize(copy.modes.data());
    }
}

void Query(benchmark::State& state) {
    const NativeCcdData d = world(static_cast<int>(state.range(0)));
    const auto access = answering(d);
    for (auto _ : state) benchmark::DoNotOptimize(host::queryNativeCcd(access, host::kQueryAllPaths));
}

void Pipeline(benchmark::State& state) {
    const NativeCcdData d = world(static_cast<int>(state.range(0)));
    const auto access = answering(d);
    const host::NativeDisplayTarget target{"0", kVirtualAdapterLow, 0, 0, 1920, 1080};
    for (auto _ : state) {
        NativeCcdData snapshot = host::queryNativeCcd(access, host::kQueryAllPaths);
        host::unpackVirtualModeIndices(snapshot.paths, snapshot.modes);
        benchmark::DoNotOptimize(host::compactActiveCcd(snapshot));
        benchmark::DoNotOptimize(host::pathFingerprints(snapshot, {}));
        benchmark::DoNotOptimize(host::buildNativeTopologyPlan(snapshot, std::span(&target, 1), {}));
    }
}

BENCHMARK(Copy)->Arg(4)->Arg(64);
BENCHMARK(Query)->Arg(4)->Arg(64);
BENCHMARK(Pipeline)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
