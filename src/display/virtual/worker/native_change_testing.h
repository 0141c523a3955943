// Windows, the service's published state and the desktop of one machine in memory, for the
// worker's native change tests. Windows applies the active paths it is given; the state lists
// the service's outputs with their sizes; the display state and the capture monitors are read
// from the active paths (the virtual adapter's are owned, any other is a foreign monitor).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_access.h"
#include "display/virtual/worker/stream_resize_budget.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "media/selection/capture_selection.h"

namespace host::testing {

struct NativeChangeWorld {
    NativeCcdData all = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).inactive(kVirtualAdapter, 1, 1).data;
    std::uint64_t clock = 1000;
    std::int32_t applyResult = 0;
    // The service's outputs, "0" first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outputs{{1920, 1080}};
    bool pending = false;
    int generation = 7;
    std::int64_t steady = 100000;

    void apply(const NativeCcdData& supplied) {
        NativeCcdData next;
        for (DisplayConfigPath p : supplied.paths) {
            const DisplayConfigMode source = supplied.modes[sourceModeIndex(p)];
            p.flags &= ~kPathVirtualMode;
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(next.modes.size());
            p.targetInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx + 1;
            next.modes.push_back(source);
            const auto& s = source.sourceMode;
            next.modes.push_back(
                CcdBuilder{}.active(p.targetInfo.adapterId, p.sourceInfo.id, p.targetInfo.id, 0, 0, s.width, s.height)
                    .data.modes[1]);
            next.paths.push_back(p);
        }
        for (DisplayConfigPath p : all.paths) {
            bool shown = false;
            for (const auto& q : next.paths) shown = shown || samePathIdentity(p, q);
            if (shown) continue;
            p.flags &= ~kPathActive;
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            next.paths.push_back(p);
        }
        all = std::move(next);
    }

    std::string stateText() const {
        std::string targets;
        for (std::size_t i = 0; i < outputs.size(); ++i)
            targets += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\",\"width\":" +
                       std::to_string(outputs[i].first) + ",\"height\":" + std::to_string(outputs[i].second) +
                       ",\"adapterLow\":8192,\"adapterHigh\":0,\"target\":" + std::to_string(i) + "}";
        return R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":)" +
               std::to_string(generation) +
               R"(,"tick":1,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,"activationVerified":true,"recoveryBaselineAvailable":false,"recoveryScopeAvailable":false,"configurationPending":)" +
               (pending ? "true" : "false") + R"(,"recoveryRequired":false,"targets":[)" + targets +
               R"(],"renderPreference":{"status":"accepted","reason":"request_acknowledged","requestedAdapterLuid":null,"nativeError":0,"actualRenderAdapterLuid":null,"warp":null,"actualVerified":null}})";
    }

    static bool ownedPath(const DisplayConfigPath& p) {
        return p.targetInfo.adapterId.LowPart == kVirtualAdapter.LowPart &&
               p.targetInfo.adapterId.HighPart == kVirtualAdapter.HighPart;
    }

    static std::string deviceName(const DisplayConfigPath& p) {
        return "\\\\.\\DISPLAY" + std::to_string(p.targetInfo.id + (ownedPath(p) ? 1 : 10));
    }

    std::vector<DisplayMonitor> ownedMonitors() const {
        std::vector<DisplayMonitor> list;
        for (const DisplayConfigPath& p : all.paths) {
            if (!(p.flags & kPathActive) || !ownedPath(p)) continue;
            const auto& s = ccdSourceMode(all, p);
            DisplayMonitor m;
            m.id = std::to_string(p.targetInfo.id);
            m.displayDeviceName = deviceName(p);
            m.left = s.position.x;
            m.top = s.position.y;
            m.width = s.width;
            m.height = s.height;
            m.primary = s.position.x == 0 && s.position.y == 0;
            list.push_back(m);
        }
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return list;
    }

    DisplayState displayState() const {
        DisplayState d;
        d.installed = d.deviceReady = d.activeDisplay = d.owned = d.monitorControlSupported = 1;
        d.configurationPending = pending;
        d.monitors = ownedMonitors();
        d.displayDeviceName = d.monitors.empty() ? "" : d.monitors[0].displayDeviceName;
        for (const auto& m : d.monitors) {
            d.width = std::max(d.width, static_cast<std::uint32_t>(m.left) + m.width);
            d.height = std::max(d.height, static_cast<std::uint32_t>(m.top) + m.height);
        }
        return d;
    }

    std::vector<CaptureMonitor> monitors() const {
        std::vector<CaptureMonitor> list;
        for (const DisplayConfigPath& p : all.paths) {
            if (!(p.flags & kPathActive)) continue;
            const auto& s = ccdSourceMode(all, p);
            CaptureMonitor c;
            c.name = toWide(deviceName(p));
            c.identity = ownedPath(p) ? u"virtual" : u"foreign";
            c.rect = {s.position.x, s.position.y, s.position.x + static_cast<std::int32_t>(s.width),
                      s.position.y + static_cast<std::int32_t>(s.height)};
            c.primary = s.position.x == 0 && s.position.y == 0;
            list.push_back(c);
        }
        return list;
    }

    NativeTopologyAccess topology() {
        NativeTopologyAccess t;
        t.query = [this] { return all; };
        t.configure = [this](const NativeCcdData& d, std::uint32_t flags) {
            if (flags == kConfigureValidate) return 0;
            if (applyResult != 0) return applyResult;
            apply(d);
            return 0;
        };
        t.interactive = [] { return true; };
        t.now = [this] { return clock; };
        t.sleep = [this] { clock += 50; };
        return t;
    }

    StreamResizeBudget budget(std::int64_t ms = 25000) {
        StreamResizeBudget b;
        b.clock = [this] { return steady; };
        b.cancelled = [] { return false; };
        b.deadlineMs = steady + ms;
        return b;
    }
};

}  // namespace host::testing
