#include "host/bridge/reports/capabilities_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

using testing::BridgeHarness;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

DisplayMonitor monitor(const char* id, std::uint32_t width, std::uint32_t height, bool primary) {
    DisplayMonitor m;
    m.id = id;
    m.width = width;
    m.height = height;
    m.primary = primary;
    return m;
}

// A console display the host owns and can resize.
DisplayState readyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.viewportProvisioning = s.clipboardSupported = s.monitorControlSupported = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY3";
    s.monitors = {monitor("0", 1920, 1080, true)};
    return s;
}

// A bridge whose session 7 is the unlocked console session, with every report input faked.
struct ReportRig {
    BridgeHarness harness;
    std::atomic<std::int64_t> now{100 * kSecond};
    std::atomic<std::uint64_t> generation{1};
    std::atomic<std::uint32_t> consoleSession{7};
    std::atomic<bool> settingsBroken{false};
    std::atomic<bool> settingsDamaged{false};
    std::atomic<bool> settingsBeyondBounds{false};
    bool driveAvailable = false;
    bool driveFs = false;
    std::string usbField;
    bool profileCapable = false;
    bool tracksEligible = false;
    bool profileThrows = false;
    bool consoleSupported = false;
    bool readinessThrows = false;
    WindowsSessionReadiness readiness;
    std::atomic<int> identityComputations{0};
    std::atomic<int> viewComputations{0};
    std::mutex eventsMutex;
    std::vector<std::vector<OperationalEventValue>> observed;
    std::vector<std::vector<OperationalEventValue>> actions;
    std::vector<std::pair<std::uint32_t, bool>> refreshOffers;
    BridgeNeighbours neighbours = harness.neighbours();
    std::unique_ptr<ServiceBridge> bridge;

    ReportRig() {
        CapabilitySources& s = neighbours.capabilities;
        s.sessionChangeGeneration = [this] { return generation.load(); };
        s.activeConsoleSessionId = [this] { return consoleSession.load(); };
        s.processId = [] { return 4242u; };
        s.readMachineSettings = [this] {
            if (settingsBroken) throw std::runtime_error("Host machine settings permissions need administrator repair");
            if (settingsDamaged) throw DamagedMachineSettings("Invalid JSON value", settingsBeyondBounds);
            return Json(JsonObject{});
        };
        s.appendEvent = [this](const char* event, const std::vector<OperationalEventValue>& values) {
            std::lock_guard lock(eventsMutex);
            if (std::string(event) == "displayObserved") observed.push_back(values);
            if (std::string(event) == "hostAction") actions.push_back(values);
        };
        s.printField = [] { return std::string(",\"printUnavailableReason\":\"print_spooler_unavailable\""); };
        s.usbField = [this] { return usbField; };
        s.driveAvailable = [this] { return driveAvailable; };
        s.driveFileSystem = [this] { return driveFs; };
        s.streamProfileCapable = [this](const DisplayState&, const Json&, bool, bool, bool) {
            if (profileThrows) throw std::runtime_error("native_display_configuration_untrusted");
            return profileCapable;
        };
        s.streamProfileTracksEligible = [this](const DisplayState&, const Json&, bool, bool, bool, const Json&,
                                               std::uint32_t) {
            if (profileThrows) throw std::runtime_error("native_display_configuration_untrusted");
            return tracksEligible;
        };
        s.consoleIdentity = [this](std::uint32_t) {
            ++identityComputations;
            return StreamConsoleIdentity{};
        };
        s.consoleIdentityExtraKey = [] { return std::optional<MachineFileStamp>(); };
        s.consoleDisplayStatus = [this](const ConsoleIdentityFunction& lookup) {
            if (readinessThrows) throw std::runtime_error("windows_session_unknown");
            ConsoleDisplayStatus status;
            status.nativeProviderEnabled = consoleSupported;
            status.identity = lookup(consoleSession.load());
            return status;
        };
        s.sessionReadiness = [this](const ConsoleDisplayStatus&) { return readiness; };
        s.startProfileRecoveryIfDue = [this](std::uint32_t id, bool unlocked) {
            std::lock_guard lock(eventsMutex);
            refreshOffers.emplace_back(id, unlocked);
        };
        s.thumbnailToken = [] { return std::string(kToken); };
    }

    ServiceBridge& make() {
        BridgePlatform platform = harness.platform();
        platform.steadyNs = [this] { return now.load(); };
        auto activeUser = platform.activeUserSessionId;
        platform.activeUserSessionId = [this, activeUser] {
            ++viewComputations;
            return activeUser();
        };
        bridge = std::make_unique<ServiceBridge>(std::move(platform), neighbours);
        return *bridge;
    }

    void store(DisplayState state, bool desktopAvailable = true) {
        const DisplayTicket ticket = bridge->displayCache().ticket(harness.activeSession.load(), {});
        ASSERT_TRUE(bridge->displayCache().store(ticket, std::move(state), now.load(), desktopAvailable, false));
    }

    Json report() { return parseControlJson(bridge->capabilities()); }
};

bool member(const Json& report, const char* key) { return std::get<bool>(jsonMember(&report, key)); }
std::string capabilitiesReportText(const Json& report, const char* key) { return jsonString(&jsonMember(&report, key)); }
bool has(const Json& report, const char* key) { return std::get<JsonObject>(report).count(key) != 0; }

const char* kHead =
    "{\"observabilityProtocol\":\"stream-observability-v1\",\"streamSizeProtocol\":\"stream-size-v1\","
    "\"streamSizeProtocols\":[\"stream-size-v1\",\"stream-size-v2\"],\"sessionStopProtocol\":\"stop-v1\","
    "\"keyFrameProtocol\":\"keyframe-v1\",\"hostResumeProtocol\":\"host-resume-v1\",\"udpMediaProtocol\":\"udp-media-v1\","
    "\"audioCodecProtocol\":\"audio-opus-v1\",\"audioCodecTracksProtocol\":\"audio-opus-tracks-v1\","
    "\"trackResumeProtocol\":\"tracks-resume-v1\",\"bitrateProtocol\":\"bitrate-adaptive-v1\",\"maxBitrate\":100000000,"
    "\"inputLatencyProtocol\":\"input-latency-v1\",\"cursorProtocol\":\"cursor-v1\",\"cursorTracksProtocol\":\"cursor-tracks-v1\","
    "\"cursorEchoProtocol\":\"cursor-echo-v1\",\"cursorComposeProtocol\":\"cursor-compose-v1\","
    "\"textInputProtocol\":\"text-input-v1\",\"displayScaleProtocol\":\"display-scale-v1\","
    "\"displayScaleOutputsProtocol\":\"display-scale-outputs-v1\",\"touchInputProtocol\":\"touch-input-v1\","
    "\"relativeMouseProtocol\":\"relative-mouse-v1\",\"relativeMouseTracksProtocol\":\"relative-mouse-tracks-v1\","
    "\"caretProtocol\":\"caret-v1\",\"printUnavailableReason\":\"print_spooler_unavailable\"";

TEST(CapabilitiesReport, ExactTextForAReadyConsoleAndForNoSession) {
    {
        SCOPED_TRACE("ready unlocked console session");
        ReportRig rig;
        rig.driveAvailable = rig.driveFs = true;
        rig.usbField = ",\"usbProtocol\":\"usb-v1\"";
        rig.readiness.ready = true;
        rig.readiness.reason = "";
        rig.consoleSupported = true;
        rig.make();
        DisplayState state = readyState();
        state.monitors.push_back(monitor("1", 5120, 2880, false));
        rig.store(state);
        EXPECT_EQ(rig.bridge->capabilities(),
                  std::string(kHead) +
                      ",\"usbProtocol\":\"usb-v1\",\"driveProtocol\":\"drive-v1\",\"driveFs\":true,"
                      "\"diagnosticsSupported\":true,\"service\":true,\"interactiveSession\":true,\"streaming\":true,"
                      "\"rdpSupported\":false,\"rdpEnabled\":false,\"virtualDisplayReady\":true,\"clipboard\":true,"
                      "\"clipboardSync\":true,\"virtualMonitorControl\":true,\"dynamicResolution\":true,"
                      "\"viewportProvisioning\":true,\"viewportFailureReason\":\"\",\"resizeProtocol\":\"epoch-v1\","
                      "\"consoleRecoverySupported\":true,\"consoleRecoveryAvailable\":false,"
                      "\"consoleRecoveryReason\":\"console_ready\","
                      "\"thumbnailPrivacy\":{\"protocol\":\"thumbnail-privacy-v1\",\"epoch\":\"0123456789abcdef0000000000000001\","
                      "\"allowed\":true},\"thumbnailCaptureProtocol\":\"thumbnail-capture-v1\","
                      "\"monitors\":[{\"id\":\"0\",\"width\":1920,\"height\":1080,\"primary\":true,"
                      "\"modes\":[{\"width\":1920,\"height\":1080,\"refreshRate\":60}]},"
                      "{\"id\":\"1\",\"width\":5120,\"height\":2880,\"primary\":false,"
                      "\"modes\":[{\"width\":1920,\"height\":1080,\"refreshRate\":60}]}]}");
    }
    {
        SCOPED_TRACE("no interactive session");
        ReportRig rig;
        rig.driveAvailable = true;
        rig.harness.activeSession = 0xFFFFFFFFu;
        rig.make();
        EXPECT_EQ(rig.bridge->capabilities(),
                  std::string(kHead) +
                      ",\"diagnosticsSupported\":true,\"service\":true,\"interactiveSession\":false,\"streaming\":false,"
                      "\"rdpSupported\":false,\"rdpEnabled\":false,\"virtualDisplayReady\":false,\"clipboard\":false,"
                      "\"clipboardSync\":false,\"virtualMonitorControl\":false,\"dynamicResolution\":false,"
                      "\"viewportProvisioning\":false,\"viewportFailureReason\":\"no_interactive_session\","
                      "\"consoleRecoverySupported\":false,\"consoleRecoveryAvailable\":false,"
                      "\"consoleRecoveryReason\":\"windows_session_unknown\","
                      "\"thumbnailPrivacy\":{\"protocol\":\"thumbnail-privacy-v1\",\"epoch\":\"0123456789abcdef0000000000000001\","
                      "\"allowed\":false},\"thumbnailCaptureProtocol\":\"thumbnail-capture-v1\",\"monitors\":[]}");
    }
}

// The members in the order the broker reads them, with every optional member present once.
TEST(CapabilitiesReport, MembersInTheirOrderWithEveryOptionalMember) {
    ReportRig rig;
    rig.driveAvailable = rig.driveFs = true;
    rig.usbField = ",\"usbProtocol\":\"usb-v1\"";
    rig.profileCapable = rig.tracksEligible = true;
    rig.neighbours.capabilities.printField = [] { return std::string(",\"printProtocol\":\"print-v1\""); };
    rig.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
    rig.neighbours.display.readNativeDisplayState = [] { return Json(JsonObject{}); };
    rig.neighbours.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig"); };
    rig.neighbours.display.nativeDisplayStateReady = [](const Json&) { return true; };
    rig.neighbours.console.hasQemuConsole = [] { return true; };
    rig.neighbours.display.hasNativeDisplayService = true;
    rig.make();
    rig.store(readyState());
    const char* const members[] = {
        "observabilityProtocol", "streamSizeProtocol", "streamSizeProtocols", "sessionStopProtocol",
        "keyFrameProtocol", "hostResumeProtocol", "udpMediaProtocol", "audioCodecProtocol",
        "audioCodecTracksProtocol", "trackResumeProtocol", "bitrateProtocol", "maxBitrate", "inputLatencyProtocol",
        "cursorProtocol", "cursorTracksProtocol", "cursorEchoProtocol", "cursorComposeProtocol", "textInputProtocol",
        "displayScaleProtocol", "displayScaleOutputsProtocol", "touchInputProtocol", "relativeMouseProtocol",
        "relativeMouseTracksProtocol", "caretProtocol", "printProtocol", "usbProtocol", "driveProtocol", "driveFs",
        "diagnosticsSupported", "service", "interactiveSession", "streaming", "rdpSupported", "rdpEnabled",
        "virtualDisplayReady", "clipboard", "clipboardSync", "virtualMonitorControl", "dynamicResolution",
        "viewportProvisioning", "viewportFailureReason", "resizeProtocol", "consoleRecoverySupported",
        "consoleRecoveryAvailable", "consoleRecoveryReason", "streamProfileProtocol", "streamProfileViewportProtocol",
        "initialViewportProtocol", "viewportEncoderLimitsProtocol", "streamProfileTracksProtocol",
        "videoTrackProtocol", "trackViewportProvisioning", "qemuConsoleProtocol", "thumbnailPrivacy",
        "thumbnailCaptureProtocol", "monitors",
    };
    const std::string capabilitiesReportText = rig.bridge->capabilities();
    std::size_t at = 0;
    for (const char* name : members) {
        SCOPED_TRACE(name);
        const std::size_t found = capabilitiesReportText.find(std::string("\"") + name + "\":", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order";
        at = found + 1;
    }
    EXPECT_EQ(std::get<JsonObject>(parseControlJson(capabilitiesReportText)).size(), std::size(members)) << "no member twice or extra";
}

TEST(CapabilitiesReport, ExactTextDuringMaintenance) {
    ReportRig rig;
    rig.driveAvailable = true;
    rig.readiness.eligible = true;
    rig.consoleSupported = true;
    rig.make();
    rig.store(readyState());
    rig.bridge->setMaintenanceRunning(true);
    EXPECT_EQ(rig.bridge->capabilities(),
              std::string(kHead) +
                  ",\"driveProtocol\":\"drive-v1\",\"diagnosticsSupported\":true,\"service\":true,"
                  "\"interactiveSession\":true,\"streaming\":false,\"rdpSupported\":false,\"rdpEnabled\":false,"
                  "\"virtualDisplayReady\":false,\"clipboard\":false,\"clipboardSync\":false,"
                  "\"virtualMonitorControl\":false,\"dynamicResolution\":false,\"viewportProvisioning\":false,"
                  "\"viewportFailureReason\":\"host_maintenance\",\"consoleRecoverySupported\":true,"
                  "\"consoleRecoveryAvailable\":false,\"consoleRecoveryReason\":\"windows_session_unknown\","
                  "\"thumbnailPrivacy\":{\"protocol\":\"thumbnail-privacy-v1\",\"epoch\":\"0123456789abcdef0000000000000001\","
                  "\"allowed\":true},\"thumbnailCaptureProtocol\":\"thumbnail-capture-v1\","
                  "\"monitors\":[{\"id\":\"0\",\"width\":1920,\"height\":1080,\"primary\":true}]}");
}

TEST(CapabilitiesReport, SessionViewsAndDisplayStates) {
    struct Expect {
        bool interactive, streaming, virtualDisplayReady, clipboard, monitorControl, dynamic;
        std::string viewportFailure;
        bool driveKeys;
        bool thumbnailsAllowed;
    };
    struct Case {
        const char* name;
        std::function<void(ReportRig&)> before;  // before the bridge is made
        std::function<void(ReportRig&)> after;   // after the ready state was stored
        Expect expect;
    };
    const Case cases[] = {
        {"ready console", nullptr, nullptr, {true, true, true, true, true, true, "", true, true}},
        {"locked console", nullptr, [](ReportRig& r) { r.harness.unlocked = false; },
         {false, false, false, false, false, false, "no_interactive_session", false, false}},
        {"no active user session", [](ReportRig& r) { r.harness.activeSession = 0xFFFFFFFFu; }, nullptr,
         {false, false, false, false, false, false, "no_interactive_session", false, false}},
        {"another session has the console", [](ReportRig& r) { r.consoleSession = 3; }, nullptr,
         {true, true, true, true, false, false, "interactive_console_required", true, false}},
        {"desktop not confirmed", nullptr, [](ReportRig& r) { r.store(readyState(), false); },
         {true, false, true, false, false, false, "viewport_probe_pending", true, true}},
        {"display without viewport support", nullptr,
         [](ReportRig& r) {
             DisplayState s = readyState();
             s.viewportProvisioning = 0;
             r.store(s);
         },
         {true, true, true, true, true, false, "viewport_support_unavailable", true, true}},
        {"maintenance running", nullptr, [](ReportRig& r) { r.bridge->setMaintenanceRunning(true); },
         {true, false, false, false, false, false, "host_maintenance", true, true}},
        {"catalog operation running",
         [](ReportRig& r) {
             r.neighbours.display.catalogOperationRunning = [] { return true; };
             r.neighbours.display.catalogStatusText = [] { return std::string("host_maintenance"); };
         },
         nullptr, {true, false, false, false, false, false, "host_maintenance", true, true}},
        {"catalog failed earlier",
         [](ReportRig& r) {
             r.neighbours.display.catalogOperationRunning = [] { return false; };
             r.neighbours.display.catalogStatusText = [] { return std::string("mode_catalog_timeout"); };
         },
         nullptr, {true, true, true, true, true, true, "mode_catalog_timeout", true, true}},
        {"native activation still pending",
         [](ReportRig& r) {
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.neighbours.display.readNativeDisplayState = [] { return Json(JsonObject{}); };
             r.neighbours.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig"); };
             r.neighbours.display.nativeDisplayStateReady = [](const Json&) { return true; };
         },
         [](ReportRig& r) { r.bridge->nativeActivation().record("7:sig", true); },
         {true, false, false, false, false, false, "native_display_change_pending", true, true}},
        {"native activation recorded for another state",
         [](ReportRig& r) {
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.neighbours.display.readNativeDisplayState = [] { return Json(JsonObject{}); };
             r.neighbours.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig"); };
             r.neighbours.display.nativeDisplayStateReady = [](const Json&) { return true; };
         },
         [](ReportRig& r) { r.bridge->nativeActivation().record("7:old", true); },
         {true, true, true, true, true, true, "", true, true}},
        {"native state unreadable",
         [](ReportRig& r) {
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.neighbours.display.readNativeDisplayState = []() -> Json {
                 throw std::runtime_error("native_display_snapshot_invalid");
             };
         },
         nullptr, {true, false, false, false, false, false, "native_display_change_pending", true, true}},
        {"native maintenance launched for this state",
         [](ReportRig& r) {
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.neighbours.display.readNativeDisplayState = [] { return Json(JsonObject{}); };
             r.neighbours.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig"); };
             r.neighbours.display.nativeDisplayStateReady = [](const Json&) { return true; };
         },
         [](ReportRig& r) { r.bridge->setNativeMaintenanceRecord(NativeMaintenanceRecord{7, "sig", 2, 0}); },
         {true, true, true, true, true, false, "", true, true}},
        {"stream profile holds the display",
         [](ReportRig& r) {
             r.neighbours.display.hasNativeDisplayService = true;
             r.neighbours.display.profileHeldOrPending = [] { return true; };
         },
         nullptr, {true, false, false, false, false, false, "native_topology_recovery_required", true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRig rig;
        rig.driveAvailable = true;
        if (c.before) c.before(rig);
        rig.make();
        rig.store(readyState());
        if (c.after) c.after(rig);
        const Json report = rig.report();
        const Expect& e = c.expect;
        EXPECT_EQ(member(report, "interactiveSession"), e.interactive);
        EXPECT_EQ(member(report, "streaming"), e.streaming);
        EXPECT_EQ(member(report, "virtualDisplayReady"), e.virtualDisplayReady);
        EXPECT_EQ(member(report, "clipboard"), e.clipboard);
        EXPECT_EQ(member(report, "clipboardSync"), e.clipboard);
        EXPECT_EQ(member(report, "virtualMonitorControl"), e.monitorControl);
        EXPECT_EQ(member(report, "dynamicResolution"), e.dynamic);
        EXPECT_EQ(member(report, "viewportProvisioning"), e.dynamic);
        EXPECT_EQ(has(report, "resizeProtocol"), e.dynamic);
        EXPECT_EQ(capabilitiesReportText(report, "viewportFailureReason"), e.viewportFailure);
        EXPECT_EQ(has(report, "driveProtocol"), e.driveKeys);
        EXPECT_FALSE(has(report, "driveUnavailableReason"));
        const Json& privacy = jsonMember(&report, "thumbnailPrivacy");
        EXPECT_EQ(std::get<bool>(jsonMember(&privacy, "allowed")), e.thumbnailsAllowed);
        const Json& monitors = jsonMember(&report, "monitors");
        const auto& list = std::get<JsonArray>(monitors);
        if (e.interactive) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(std::get<JsonObject>(list[0]).count("modes") != 0, e.dynamic);
        } else {
            EXPECT_TRUE(list.empty());
        }
    }
}

TEST(CapabilitiesReport, FeatureMembersFollowTheirSources) {
    struct Case {
        const char* name;
        std::function<void(ReportRig&)> setUp;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"drive through the web client only", [](ReportRig& r) { r.driveAvailable = true; },
         {",\"driveProtocol\":\"drive-v1\",\"diagnosticsSupported\""}, {"driveFs", "driveUnavailableReason"}},
        {"drive unavailable", nullptr, {",\"driveUnavailableReason\":\"drive_webclient_unavailable\","},
         {"driveProtocol"}},
        {"USB available", [](ReportRig& r) { r.usbField = ",\"usbProtocol\":\"usb-v1\""; },
         {"\"print_spooler_unavailable\",\"usbProtocol\":\"usb-v1\","}, {}},
        {"clipboard unsupported by the display",
         [](ReportRig& r) {
             DisplayState s = readyState();
             s.clipboardSupported = 0;
             r.store(s);
         },
         {"\"clipboard\":false,\"clipboardSync\":false", "\"streaming\":true"}, {}},
        {"stream profile capable", [](ReportRig& r) { r.profileCapable = true; },
         {",\"consoleRecoveryReason\":\"windows_session_unknown\",\"streamProfileProtocol\":\"console-profile-v1\","
          "\"streamProfileViewportProtocol\":\"epoch-v1\",\"initialViewportProtocol\":\"epoch-v1\","
          "\"viewportEncoderLimitsProtocol\":\"separate-v1\",\"thumbnailPrivacy\""},
         {"streamProfileTracksProtocol"}},
        {"stream profile tracks only", [](ReportRig& r) { r.tracksEligible = true; },
         {"\"windows_session_unknown\",\"streamProfileProtocol\":\"console-profile-v1\",\"streamProfileTracksProtocol\":"
          "\"group-v1\",\"videoTrackProtocol\":\"tracks-v1\",\"trackViewportProvisioning\":true,\"thumbnailPrivacy\""},
         {"streamProfileViewportProtocol"}},
        {"stream profile and its tracks",
         [](ReportRig& r) { r.profileCapable = r.tracksEligible = true; },
         {"\"separate-v1\",\"streamProfileTracksProtocol\":\"group-v1\""}, {}},
        {"stream profile predicates throw",
         [](ReportRig& r) { r.profileCapable = r.tracksEligible = r.profileThrows = true; }, {},
         {"streamProfileProtocol", "streamProfileTracksProtocol"}},
        {"console ready", [](ReportRig& r) {
             r.consoleSupported = true;
             r.readiness.ready = true;
         },
         {"\"consoleRecoverySupported\":true,\"consoleRecoveryAvailable\":false,\"consoleRecoveryReason\":\"console_ready\""},
         {}},
        {"console hand-off possible", [](ReportRig& r) {
             r.consoleSupported = true;
             r.readiness.eligible = true;
             r.readiness.reason = "rdp_session_active";
         },
         {"\"consoleRecoveryAvailable\":true,\"consoleRecoveryReason\":\"rdp_session_active\""}, {}},
        {"console hand-off possible but maintenance runs", [](ReportRig& r) {
             r.consoleSupported = true;
             r.readiness.eligible = true;
             r.readiness.reason = "rdp_session_active";
             r.bridge->setMaintenanceRunning(true);
         },
         {"\"consoleRecoveryAvailable\":false,\"consoleRecoveryReason\":\"rdp_session_active\""}, {}},
        {"unknown console reason", [](ReportRig& r) { r.readiness.reason = "session_gone_fishing"; },
         {"\"consoleRecoveryReason\":\"worker_failed\""}, {}},
        {"console readiness throws", [](ReportRig& r) {
             r.consoleSupported = true;
             r.readiness.ready = true;
             r.readinessThrows = true;
         },
         {"\"consoleRecoverySupported\":false,\"consoleRecoveryAvailable\":false,"
          "\"consoleRecoveryReason\":\"windows_session_unknown\""},
         {}},
        {"QEMU console without native display mode", [](ReportRig& r) {
             r.bridge.reset();
             r.neighbours.console.hasQemuConsole = [] { return true; };
             r.neighbours.display.hasNativeDisplayService = true;
             r.make();
             r.store(readyState());
         },
         {}, {"qemuConsoleProtocol"}},
        {"QEMU console with native display mode", [](ReportRig& r) {
             r.bridge.reset();
             r.neighbours.console.hasQemuConsole = [] { return true; };
             r.neighbours.display.hasNativeDisplayService = true;
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.make();
             r.store(readyState());
         },
         {",\"qemuConsoleProtocol\":\"qemu-console-v2\",\"thumbnailPrivacy\""}, {}},
        {"QEMU console flag without a native display service", [](ReportRig& r) {
             r.bridge.reset();
             r.neighbours.console.hasQemuConsole = [] { return true; };
             r.neighbours.display.nativeDisplayModeEnabled = [] { return true; };
             r.make();
             r.store(readyState());
         },
         {}, {"qemuConsoleProtocol"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRig rig;
        rig.make();
        rig.store(readyState());
        if (c.setUp) c.setUp(rig);
        const std::string report = rig.bridge->capabilities();
        EXPECT_NO_THROW(parseControlJson(report));
        for (const std::string& part : c.present) EXPECT_NE(report.find(part), std::string::npos) << part;
        for (const std::string& key : c.absent) EXPECT_EQ(report.find(key), std::string::npos) << key;
    }
}

TEST(CapabilitiesReport, MonitorModesOnlyForValidSizesUnderDynamicResolution) {
    ReportRig rig;
    rig.make();
    DisplayState state = readyState();
    state.monitors = {monitor("0", 3840, 2160, true), monitor("1", 1921, 1080, false), monitor("2", 3842, 2160, false)};
    rig.store(state);
    const std::string report = rig.bridge->capabilities();
    EXPECT_NE(report.find("\"monitors\":[{\"id\":\"0\",\"width\":3840,\"height\":2160,\"primary\":true,"
                          "\"modes\":[{\"width\":3840,\"height\":2160,\"refreshRate\":60}]},"
                          "{\"id\":\"1\",\"width\":1921,\"height\":1080,\"primary\":false},"
                          "{\"id\":\"2\",\"width\":3842,\"height\":2160,\"primary\":false,"
                          "\"modes\":[{\"width\":1920,\"height\":1080,\"refreshRate\":60}]}]}"),
              std::string::npos)
        << report;
}

TEST(CapabilitiesReport, UntrustedMachineSettingsFailTheReport) {
    ReportRig rig;
    rig.settingsBroken = true;
    rig.make();
    EXPECT_THROW(rig.bridge->capabilities(), std::runtime_error);
}

// A trusted settings.json that does not parse: the report goes out as it does without the file,
// and the damage is logged once while it lasts.
TEST(CapabilitiesReport, DamagedMachineSettingsAreReadAsTheirDefaultsAndLoggedOnce) {
    ReportRig rig;
    rig.make();
    rig.store(readyState());
    const std::string sound = rig.bridge->capabilities();
    const auto damageEvents = [&] {
        std::lock_guard lock(rig.eventsMutex);
        std::vector<std::string> texts;
        for (const auto& values : rig.actions) {
            std::string text;
            for (const OperationalEventValue& v : values) text += std::string(v.key) + "=" + std::to_string(v.value) + ";";
            texts.push_back(text);
        }
        return texts;
    };
    rig.settingsDamaged = true;
    std::string damaged;
    ASSERT_NO_THROW(damaged = rig.bridge->capabilities());
    EXPECT_EQ(parseControlJson(damaged), parseControlJson(sound)) << "the settings' defaults";
    ASSERT_NO_THROW(rig.bridge->capabilities());
    EXPECT_EQ(damageEvents(), std::vector<std::string>{"action=285;stage=1;ok=0;"}) << "once while it lasts";

    // Repaired, then damaged again (beyond the parser's bounds this time): a second record.
    rig.settingsDamaged = false;
    rig.bridge->capabilities();
    rig.settingsDamaged = true;
    rig.settingsBeyondBounds = true;
    rig.bridge->capabilities();
    EXPECT_EQ(damageEvents(), (std::vector<std::string>{"action=285;stage=1;ok=0;", "action=285;stage=2;ok=0;"}));
}

TEST(CapabilitiesReport, SideEffectsOfACall) {
    ReportRig rig;
    rig.make();
    rig.bridge->capabilities();
    {
        std::lock_guard lock(rig.eventsMutex);
        EXPECT_TRUE(rig.observed.empty()) << "nothing observed for the session yet";
        ASSERT_EQ(rig.refreshOffers.size(), 1u);
        EXPECT_EQ(rig.refreshOffers[0], std::make_pair(7u, true));
    }
    DisplayState state = readyState();
    state.monitors.push_back(monitor("1", 1280, 720, false));
    rig.store(state);
    rig.bridge->capabilities();
    std::lock_guard lock(rig.eventsMutex);
    ASSERT_EQ(rig.observed.size(), 1u);
    std::string values;
    for (const OperationalEventValue& v : rig.observed[0]) values += std::string(v.key) + "=" + std::to_string(v.value) + " ";
    EXPECT_EQ(values, "installed=1 started=1 active=1 owned=1 pending=0 recovery=0 reboot=0 remote=0 monitors=2 ok=1 running=1 ");
}

TEST(CapabilitiesReport, ThumbnailEpochTurnsDeniedWhileLockedAndRenewsOnUnlock) {
    ReportRig rig;
    rig.make();
    rig.store(readyState());
    auto privacy = [&] {
        const Json report = rig.report();
        const Json& p = jsonMember(&report, "thumbnailPrivacy");
        return std::make_pair(capabilitiesReportText(p, "epoch"), std::get<bool>(jsonMember(&p, "allowed")));
    };
    const auto first = privacy();
    EXPECT_TRUE(first.second);
    rig.harness.unlocked = false;
    rig.generation++;
    const auto locked = privacy();
    EXPECT_EQ(locked, std::make_pair(first.first, false));
    EXPECT_EQ(privacy(), locked) << "stays denied while locked";
    rig.harness.unlocked = true;
    rig.generation++;
    rig.store(readyState());
    const auto unlocked = privacy();
    EXPECT_TRUE(unlocked.second);
    EXPECT_NE(unlocked.first, first.first) << "a client can tell the console was locked in between";
    EXPECT_EQ(unlocked.first, "0123456789abcdef0000000000000002");
}

TEST(CapabilitiesReport, SessionViewIsReusedUntilAChangeOrItsTimeToLive) {
    ReportRig rig;
    rig.make();
    struct Step {
        const char* name;
        std::function<void(ReportRig&)> change;
        bool recomputed;
    };
    const Step steps[] = {
        {"first report", nullptr, true},
        {"within 30 s", [](ReportRig& r) { r.now += 29 * kSecond; }, false},
        {"30 s after the store", [](ReportRig& r) { r.now += kSecond; }, true},
        {"clock went back", [](ReportRig& r) { r.now -= kSecond; }, true},
        {"session change notification", [](ReportRig& r) { r.generation++; }, true},
        {"display change signal", [](ReportRig& r) { r.bridge->displayChangeSignal().raise(); }, true},
        {"display state invalidated", [](ReportRig& r) { r.bridge->invalidateDisplayState(); }, true},
        {"nothing changed", nullptr, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.change) step.change(rig);
        const int before = rig.viewComputations.load();
        rig.bridge->capabilities();
        EXPECT_EQ(rig.viewComputations.load() - before, step.recomputed ? 1 : 0);
    }
}

TEST(CapabilitiesReport, ViewComputedAcrossAnInvalidationIsNotKept) {
    CapabilitySessionCache cache;
    int computations = 0;
    cache.setSources([] { return std::uint64_t{5}; }, [&] {
        ++computations;
        if (computations == 1) cache.invalidate();  // a display change lands mid-computation
        return CapabilitySessionView{7, true};
    });
    EXPECT_EQ(cache.get(kSecond), (CapabilitySessionView{7, true})) << "answered once";
    cache.get(kSecond);
    EXPECT_EQ(computations, 2) << "but not kept";
    cache.get(kSecond);
    EXPECT_EQ(computations, 2);
}

TEST(CapabilitiesReport, ConsoleIdentityIsLookedUpThroughTheCache) {
    ReportRig rig;
    rig.consoleSupported = true;
    rig.make();
    rig.bridge->capabilities();
    rig.now += 59 * kSecond;
    rig.bridge->capabilities();
    EXPECT_EQ(rig.identityComputations.load(), 1);
    rig.generation++;
    rig.bridge->capabilities();
    EXPECT_EQ(rig.identityComputations.load(), 2);
    rig.bridge->handleSessionChanges({SessionChange{5, 7}});
    rig.bridge->capabilities();
    EXPECT_EQ(rig.identityComputations.load(), 3);
}

TEST(NativeRecords, MatchOrClearAndActivationAcceptance) {
    ReportRig rig;
    ServiceBridge& bridge = rig.make();
    EXPECT_FALSE(bridge.matchOrClearNativeMaintenance(7, "sig")) << "nothing held";
    bridge.setNativeMaintenanceRecord(NativeMaintenanceRecord{7, "sig", 2, 0});
    EXPECT_TRUE(bridge.matchOrClearNativeMaintenance(7, "sig"));
    EXPECT_TRUE(bridge.lastNativeMaintenanceRecord().has_value());
    EXPECT_FALSE(bridge.matchOrClearNativeMaintenance(7, "Sig")) << "byte for byte";
    EXPECT_FALSE(bridge.lastNativeMaintenanceRecord().has_value()) << "a mismatch drops the record";
    bridge.setNativeMaintenanceRecord(NativeMaintenanceRecord{7, "sig", 2, 0});
    EXPECT_FALSE(bridge.matchOrClearNativeMaintenance(8, "sig"));
    EXPECT_FALSE(bridge.matchOrClearNativeMaintenance(7, "sig"));

    NativeActivationRecord activation;
    EXPECT_FALSE(activation.accepts(""));
    EXPECT_TRUE(activation.accepts("7:sig"));
    activation.record("7:sig", true);
    EXPECT_FALSE(activation.accepts("7:sig"));
    EXPECT_TRUE(activation.accepts("7:other"));
    activation.record("7:sig", false);
    EXPECT_TRUE(activation.accepts("7:sig"));

    EXPECT_TRUE(isActiveConsoleSession(3, 3));
    EXPECT_FALSE(isActiveConsoleSession(0, 0));
    EXPECT_FALSE(isActiveConsoleSession(0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_FALSE(isActiveConsoleSession(3, 4));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(CapabilitiesReport, ReportsRaceSessionChangesAndDisplayStores) {
    ReportRig rig;
    rig.consoleSupported = true;
    rig.make();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> reports{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const Json report = parseControlJson(rig.bridge->capabilities());
                EXPECT_TRUE(jsonMember(&report, "streaming").isBool());
                ++reports;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        rig.store(readyState());
        rig.harness.unlocked = round % 3 != 0;
        rig.generation++;
        if (round % 2) rig.bridge->handleSessionChanges({SessionChange{7, 7}});
        rig.bridge->invalidateDisplayState();
        rig.now += kSecond;
    }
    while (reports.load() < 30) std::this_thread::yield();
    stop = true;
    for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(ThumbnailPrivacyView, SnapshotsThatCannotVouchForTheCurrentEpoch) {
    auto setUp = [](ThumbnailPrivacyEpoch& epoch, std::uint64_t counter) {
        epoch.provider = [] { return std::string(kToken); };
        epoch.advance();
        epoch.epoch = counter;
        epoch.generation = counter;
    };
    {
        SCOPED_TRACE("nothing opened yet");
        ThumbnailPrivacyEpoch epoch;
        const auto view = epoch.capabilityView(epoch.snapshot(), true);
        EXPECT_EQ(view.epoch, "");
        EXPECT_FALSE(view.allowed);
    }
    {
        SCOPED_TRACE("snapshot from the future");
        ThumbnailPrivacyEpoch epoch;
        setUp(epoch, 3);
        const auto view = epoch.capabilityView({4, 4}, true);
        EXPECT_EQ(view.epoch, "");
        EXPECT_FALSE(view.allowed);
    }
    {
        SCOPED_TRACE("overtaken by an advance");
        ThumbnailPrivacyEpoch epoch;
        setUp(epoch, 3);
        const auto taken = epoch.snapshot();
        epoch.advance();
        const auto view = epoch.capabilityView(taken, true);
        EXPECT_EQ(view.epoch, "0123456789abcdef0000000000000003");
        EXPECT_FALSE(view.allowed);
        EXPECT_FALSE(epoch.denied) << "an overtaken view changes nothing";
    }
    {
        SCOPED_TRACE("denied at the largest counter cannot reopen");
        ThumbnailPrivacyEpoch epoch;
        setUp(epoch, ~std::uint64_t{0} - 1);
        epoch.epoch = ~std::uint64_t{0};
        EXPECT_FALSE(epoch.capabilityView(epoch.snapshot(), false).allowed);
        const auto view = epoch.capabilityView(epoch.snapshot(), true);
        EXPECT_EQ(view.epoch, "0123456789abcdefffffffffffffffff");
        EXPECT_FALSE(view.allowed);
        EXPECT_FALSE(epoch.updated);
    }
}

}  // namespace
}  // namespace host
