#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/virtual/stream_profile/profile_active_check.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::launchReceipt;
using testing::preparedProfile;

// The launch fixture's lease as the service publishes it: service 100, generation 3.
Json publishedState() {
    return parseControlJson(
        R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":100,"generation":3,"leaseActive":true,"activationVerified":true,"configurationPending":false,"recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":4660,"adapterHigh":0,"target":7},{"id":"1","width":1280,"height":720,"adapterLow":4660,"adapterHigh":0,"target":8}]})");
}

DisplayState readyDisplay() {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
    d.width = 1920;
    d.height = 1080;
    d.displayDeviceName = "\\\\.\\DISPLAY2";
    d.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}, {"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
    return d;
}

NativeRuntimeJournalAccess memory(std::optional<std::string>& text) {
    NativeRuntimeJournalAccess file;
    file.read = [&text] { return text; };
    file.replace = [](const std::optional<std::string>&, const std::string&) { return false; };
    return file;
}

struct ActiveRig {
    NativeStreamLaunchReceipt launch = launchReceipt();
    NativeStreamProfileRecord profile;
    std::optional<std::string> profileText;
    std::optional<std::string> launchText;
    Json state = publishedState();
    NativeStreamProcessIdentity worker = launchReceipt().worker;
    bool running = true;
    DisplayState display = readyDisplay();
    StreamProfileKey key{"stream-1", std::string(64, 'b'), "ROOT\\DISPLAY\\0001", 2};

    ActiveRig() {
        profile = preparedProfile(sha256Hex(nativeStreamLaunchJson(launch)));
        profile.phase = NativeStreamProfilePhase::active;
        profile.revision = 2;
    }
    bool confirmed() {
        launchText = nativeStreamLaunchJson(launch);
        profileText = nativeStreamProfileJson(profile);
        StreamProfileActiveAccess a;
        a.profile = memory(profileText);
        a.launch = memory(launchText);
        a.readNativeDisplayState = [this] { return state; };
        a.servicePid = 100;
        a.processIdentity = [this](std::uintptr_t) { return worker; };
        a.processRunning = [this](std::uintptr_t) { return running; };
        return streamProfileActiveConfirmed(display, key, 42, a);
    }
};

TEST(StreamProfileActiveCheck, OnlyThisSessionsActiveProfileOnTheHeldLeaseIsConfirmed) {
    EXPECT_TRUE(ActiveRig().confirmed());
    struct Case {
        const char* name;
        std::function<void(ActiveRig&)> change;
    };
    const Case refused[] = {
        {"display not ready", [](ActiveRig& r) { r.display.deviceReady = 0; }},
        {"monitor 1 first", [](ActiveRig& r) { std::swap(r.display.monitors[0], r.display.monitors[1]); }},
        {"monitor 0 not primary", [](ActiveRig& r) { r.display.monitors[0].primary = false; }},
        {"prepared only", [](ActiveRig& r) { r.profile.phase = NativeStreamProfilePhase::prepared; }},
        {"stop requested", [](ActiveRig& r) { r.profile.stopRequested = true; }},
        {"resize in flight",
         [](ActiveRig& r) {
             r.profile.resizeSequence = 1;
             r.profile.resize = NativeStreamProfileResize{std::string(64, 'd'), std::string(64, 'e'), 1};
         }},
        {"another operation", [](ActiveRig& r) { r.key.profileOperation = std::string(64, 'f'); }},
        {"another Windows session", [](ActiveRig& r) { r.key.windowsSessionId = 3; }},
        {"a newer lease", [](ActiveRig& r) { std::get<JsonObject>(r.state)["generation"] = 4.0; }},
        {"launch of another digest", [](ActiveRig& r) { r.profile.launchSha256 = std::string(64, '0'); }},
        {"another worker", [](ActiveRig& r) { r.worker.creationTime += 1; }},
        {"worker ended", [](ActiveRig& r) { r.running = false; }},
        {"no monitors", [](ActiveRig& r) { r.display.monitors.clear(); }},
        {"another session id", [](ActiveRig& r) { r.key.sessionId = "stream-2"; }},
        {"another display device", [](ActiveRig& r) { r.key.deviceInstanceId = "ROOT\\DISPLAY\\0002"; }},
        {"restoring", [](ActiveRig& r) {
             r.profile.phase = NativeStreamProfilePhase::restoring;
             r.profile.stopRequested = true;
         }},
        {"a lease of another service", [](ActiveRig& r) { std::get<JsonObject>(r.state)["servicePid"] = 101.0; }},
        {"a state without an active lease", [](ActiveRig& r) { std::get<JsonObject>(r.state)["leaseActive"] = false; }},
        {"a launch of another entry lease", [](ActiveRig& r) {
             r.launch.entry.generation = 2;
             r.profile.launchSha256 = sha256Hex(nativeStreamLaunchJson(r.launch));
         }},
        {"the worker's identity unreadable", [](ActiveRig& r) { r.worker = {0, 0}; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ActiveRig rig;
        c.change(rig);
        EXPECT_FALSE(rig.confirmed());
    }
    ActiveRig missing;
    missing.confirmed();
    StreamProfileActiveAccess a;
    std::optional<std::string> none;
    a.profile = memory(none);
    a.launch = memory(missing.launchText);
    a.readNativeDisplayState = [] { return publishedState(); };
    a.servicePid = 100;
    a.processIdentity = [](std::uintptr_t) { return launchReceipt().worker; };
    a.processRunning = [](std::uintptr_t) { return true; };
    EXPECT_FALSE(streamProfileActiveConfirmed(readyDisplay(), missing.key, 42, a)) << "no profile record";
    a.profile = memory(missing.profileText);
    a.launch = memory(none);
    EXPECT_FALSE(streamProfileActiveConfirmed(readyDisplay(), missing.key, 42, a)) << "no launch record";
    a.launch = memory(missing.launchText);
    EXPECT_TRUE(streamProfileActiveConfirmed(readyDisplay(), missing.key, 42, a));
    EXPECT_FALSE(streamProfileActiveConfirmed(readyDisplay(), missing.key, 0, a)) << "no worker process";
}

}  // namespace
}  // namespace host
