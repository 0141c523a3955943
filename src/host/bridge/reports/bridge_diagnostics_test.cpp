#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/time/clocks.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"

namespace host {
namespace {

using testing::BridgeHarness;

std::string eventRecord(int second, int action) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "{\"time\":\"2024-01-02T03:04:%02d.000Z\",\"event\":\"hostAction\",\"values\":{\"action\":%d}}",
                  second, action);
    return text;
}

std::string eventsText(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += eventRecord(i, 900 + i);
    }
    text += ']';
    return text;
}

const char kReadiness[] =
    "{\"reason\":\"console_busy\",\"ready\":false,\"eligible\":true,\"complete\":true,\"configuredIdentity\":false,"
    "\"consoleIdentityKnown\":true,\"consoleOccupied\":false,\"activeRdpSessions\":0,\"disconnectedRdpSessions\":1,"
    "\"disconnectedConsoleSessions\":0,\"unknownSessions\":0,\"lockedSessions\":2}";

std::string memberOf(const Json& report, const char* object, const char* key) {
    return serializeJson(&jsonMember(&jsonMember(&report, object), key));
}

std::string member(const Json& report, const char* key) { return serializeJson(&jsonMember(&report, key)); }

std::string js(const Json& value) { return serializeJson(&value); }

TEST(BridgeDiagnostics, SessionAndDisplayFromTheCache) {
    struct Case {
        const char* name;
        bool unlocked;
        bool console;
        bool store;
        DisplayState state;
        bool desktop;
        std::string reason;
    };
    DisplayState reboot;
    reboot.rebootRequired = 1;
    reboot.width = 2560;
    DisplayState activation;
    activation.error = "native_display_activation_pending";
    DisplayState plain;
    plain.installed = 1;
    plain.deviceReady = 1;
    const std::vector<Case> cases = {
        {"locked, nothing observed", false, true, false, {}, false, "no_interactive_session"},
        {"console, nothing observed", true, true, false, {}, false, "viewport_probe_pending"},
        {"not the console", true, false, false, {}, false, "interactive_console_required"},
        {"locked session ignores what is stored", false, true, true, reboot, true, "no_interactive_session"},
        {"reboot pending", true, true, true, reboot, true, "reboot_required"},
        {"activation still pending", true, true, true, activation, false, "native_display_change_pending"},
        {"no owned virtual display", true, true, true, plain, true, "owned_virtual_display_not_ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        h.unlocked = c.unlocked;
        BridgePlatform platform = h.platform();
        platform.isActiveConsoleUserSession = [&](std::uint32_t id) { return c.console && id == 7; };
        platform.readOperationalEvents = [] { return std::string("[]"); };
        ServiceBridge bridge(std::move(platform), h.neighbours());
        if (c.store) {
            ASSERT_TRUE(bridge.displayCache().store(bridge.displayCache().ticket(7, {}), c.state,
                                                    steadyNanoseconds() - 2000000000, c.desktop, false));
        }
        const std::string text = bridge.diagnostics();
        ASSERT_LE(text.size(), kMaxDiagnosticsReportBytes);
        const Json report = parseControlJson(text);
        const bool observed = c.store && c.unlocked;
        EXPECT_EQ(member(report, "interactiveSession"), js(Json(c.unlocked)));
        EXPECT_EQ(member(report, "consoleSession"), js(Json(c.console)));
        EXPECT_EQ(member(report, "captureAvailable"), js(Json(observed && c.desktop)));
        EXPECT_EQ(memberOf(report, "display", "observed"), js(Json(observed)));
        const Json age = jsonMember(&jsonMember(&report, "display"), "observationAgeMs");
        if (observed) {
            ASSERT_TRUE(age.isNumber());
            EXPECT_GE(std::get<double>(age), 2000);
            EXPECT_LT(std::get<double>(age), 60000);
        } else {
            EXPECT_TRUE(age.isNull());
        }
        EXPECT_EQ(memberOf(report, "display", "rebootRequired"), js(Json(observed && c.state.rebootRequired != 0)));
        EXPECT_EQ(memberOf(report, "display", "width"), js(Json(observed ? c.state.width : 0u)));
        EXPECT_EQ(memberOf(report, "display", "reason"), js(Json(c.reason)));
        EXPECT_EQ(member(report, "native"), js(parseControlJson("{\"available\":false}")));
    }
}

// Every neighbour answers, or every neighbour fails: the report goes either way.
TEST(BridgeDiagnostics, SourcesAndTheirFallbacks) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing sources" : "answering sources");
        BridgeHarness h;
        BridgePlatform platform = h.platform();
        platform.readOperationalEvents = [failing]() -> std::string {
            if (failing) throw std::runtime_error("Administrator approval is required to change machine settings");
            return eventsText(3);
        };
        platform.steadyNs = [] { return std::int64_t{90'000'000'000}; };
        BridgeNeighbours n = h.neighbours();
        std::uint32_t recoverySession = 0;
        n.display.hasNativeDisplayService = true;
        n.display.nativeDisplayModeEnabled = [] { return true; };
        n.display.nativeDiagnostics = [failing]() -> Json {
            if (failing) throw std::runtime_error("native_display_snapshot_invalid");
            return parseControlJson("{\"schema\":1,\"started\":true,\"phase\":\"stable\",\"failureReason\":\"\"}");
        };
        n.display.nativeRecoveryFragment = [&, failing](std::uint32_t session) -> std::string {
            recoverySession = session;
            if (failing) throw std::runtime_error("native_recovery_scope_unavailable");
            return ",\"recovery\":{\"records\":0}";
        };
        n.display.devicesFragment = [failing]() -> std::string {
            if (failing) throw std::runtime_error("inventory");
            return ",\"devices\":{\"usbController\":\"ok\"}";
        };
        n.console.consoleReadinessJson = [failing]() -> std::string { return failing ? "{\"reason\":" : kReadiness; };
        ServiceBridge bridge(std::move(platform), std::move(n));
        // The encoder entries of a running worker, observed just now.
        const std::uint64_t worker = bridge.activeSession().begin();
        EncoderInfo x264;
        x264.backend = "x264";
        x264.initialized = true;
        ASSERT_TRUE(bridge.activeSession().storeEncoderEntries(
            worker, {{"0", 3, x264}}, 90'000 - 5'000));
        const Json report = parseControlJson(bridge.diagnostics());
        EXPECT_EQ(memberOf(report, "encoder", "observed"), js(Json(true)));
        EXPECT_EQ(memberOf(report, "encoder", "protocol"), js(Json("host-encoder-diagnostics-v1")));
        if (failing) {
            EXPECT_EQ(member(report, "native"), js(parseControlJson("{\"available\":false}")));
            EXPECT_TRUE(jsonMember(&report, "consoleRecovery").isNull());
            EXPECT_TRUE(jsonMember(&report, "devices").isNull());
            EXPECT_EQ(member(report, "events"), "[]");
        } else {
            EXPECT_EQ(recoverySession, 7u) << "the console session's recovery scope";
            EXPECT_EQ(memberOf(report, "native", "started"), js(Json(true)));
            EXPECT_EQ(memberOf(report, "native", "recovery"), js(parseControlJson("{\"records\":0}")));
            EXPECT_EQ(memberOf(report, "consoleRecovery", "reason"), js(Json("console_busy")));
            EXPECT_EQ(memberOf(report, "devices", "usbController"), js(Json("ok")));
            EXPECT_EQ(std::get<JsonArray>(jsonMember(&report, "events")).size(), 3u);
        }
    }
}

TEST(BridgeDiagnostics, AcknowledgedEventsThroughTheAgentLink) {
    BridgeHarness h;
    BridgePlatform platform = h.platform();
    platform.readOperationalEvents = [] { return eventsText(12); };
    auto bridge = std::make_unique<ServiceBridge>(std::move(platform), h.neighbours());
    ServiceBridgeAgentLink link(*bridge);
    auto events = [&] {
        const Json report = parseControlJson(link.diagnostics());
        std::vector<double> actions;
        for (const Json& e : std::get<JsonArray>(jsonMember(&report, "events")))
            actions.push_back(jsonNumber(&jsonMember(&jsonMember(&e, "values"), "action"), -1));
        return actions;
    };
    EXPECT_EQ(events(), (std::vector<double>{904, 905, 906, 907, 908, 909, 910, 911}));
    EXPECT_TRUE(link.diagnosticsAcknowledged(true)) << "four more wait";
    const std::vector<double> second = events();
    EXPECT_EQ(std::vector<double>(second.begin(), second.begin() + 4), (std::vector<double>{900, 901, 902, 903}));
    EXPECT_FALSE(link.diagnosticsAcknowledged(false));
    EXPECT_EQ(events(), second) << "a refused report's events come again";
    EXPECT_FALSE(link.diagnosticsAcknowledged(true)) << "nothing more waits";
}

}  // namespace
}  // namespace host
