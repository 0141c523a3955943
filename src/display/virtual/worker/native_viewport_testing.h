// The service side of a single monitor's native viewport change in memory, beside the machine of
// the native change tests: the worker's viewport access over that world, whose requests the
// service answers as a case scripts them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "display/virtual/worker/native_change_testing.h"
#include "display/virtual/worker/native_worker_viewport.h"

namespace host::testing {

// The service resizes output "0" on prepare and puts the baseline size back on rollback, as
// scripted per phase: "accept" (default), "refuse", "silent" (sent, never answered), "rekeyed"
// (accepted with a snapshot of another generation).
struct ViewportWorld : testing::NativeChangeWorld {
    std::map<std::string, std::string> script;
    std::vector<std::string> trace;
    std::uint32_t baseWidth = 1280, baseHeight = 720;
    std::uint32_t askedWidth = 0, askedHeight = 0;
    int nativeReads = 0;
    int pendingFromRead = 0;  // the state shows a change pending from this read on (0: never)
    bool helperCalled = false;

    ViewportWorld() {
        all = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, baseWidth, baseHeight).foreign(1, -1920, 0, 1920, 1080).data;
        outputs = {{baseWidth, baseHeight}};
    }

    NativeWorkerViewportReply serve(const std::string& type, const std::string& leaseKey, const std::string& baseline) {
        const std::string phase = type.substr(std::string("worker.native.resize.").size());
        trace.push_back(phase + (leaseKey.empty() ? "" : " key") + (baseline.empty() ? "" : " baseline"));
        NativeWorkerViewportReply reply;
        reply.sent = reply.recoveryRequired = true;
        const std::string how = script.count(phase) ? script[phase] : "accept";
        if (how == "silent") return reply;
        reply.answered = true;
        reply.recoveryRequired = false;
        if (how == "refuse") {
            reply.reason = "native_change_rejected";
            reply.snapshot = parseControlJson(stateText());
            return reply;
        }
        if (phase == "prepare") outputs[0] = {askedWidth, askedHeight}, pending = true, ++generation;
        if (phase == "rollback") outputs[0] = {baseWidth, baseHeight}, pending = true, ++generation;
        if (phase == "commit" || phase == "restored") pending = false;
        reply.accepted = true;
        reply.reason.clear();
        reply.pending = pending;
        reply.driverChangeAttempted = phase == "prepare" || phase == "rollback";
        if (how == "rekeyed") ++generation;
        reply.snapshot = parseControlJson(stateText());
        if (how == "rekeyed") --generation;
        return reply;
    }

    Json nativeState() {
        ++nativeReads;
        const bool wasPending = pending;
        if (pendingFromRead != 0 && nativeReads >= pendingFromRead) pending = true;
        Json snapshot = parseControlJson(stateText());
        pending = wasPending;
        return snapshot;
    }

    NativeWorkerViewportAccess access(const StreamResize& resize) {
        askedWidth = resize.width;
        askedHeight = resize.height;
        NativeWorkerViewportAccess a;
        a.displayState = [this](std::uint32_t) { return displayState(); };
        a.monitors = [this] { return monitors(); };
        a.consoleReady = [] { return true; };
        a.administrator = [] { return true; };
        a.applyViewport = [this](const std::u16string&, int, int, std::uint32_t) {
            helperCalled = true;
            return DisplayHelperOutput{};
        };
        a.nativeState = [this] { return nativeState(); };
        a.topology = topology();
        a.request = [this](const std::string& type, const std::string& key, bool, const std::string& baseline) {
            return serve(type, key, baseline);
        };
        // The foreign monitor's path, described as Windows names it.
        a.recoveryScope = [](const NativeTopologyBaseline&) {
            NativeRecoveryScope s;
            s.session = 2;
            s.logon = std::string(64, 'c');
            s.tick = 5000;
            NativeForeignBinding f;
            f.sourceAdapterLow = f.targetAdapterLow = 0x1001;
            f.sourcePath = "\\\\?\\PCI#VEN_1234&DEV_0001#source";
            f.targetPath = "\\\\?\\PCI#VEN_1234&DEV_0001#target";
            f.monitorPath = "\\\\?\\DISPLAY#ABC0001#monitor";
            f.complete = true;
            s.foreign.push_back(f);
            return s;
        };
        return a;
    }

    std::uint32_t ownedWidth() const {
        const auto owned = ownedMonitors();
        return owned.empty() ? 0 : owned[0].width;
    }
};

}  // namespace host::testing
