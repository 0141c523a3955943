// The bridge the service's own createBridge makes: what each of its wiring calls gives the bridge
// (a tracks session's packets, a client's resize, the native display service's neighbours), its
// stream and display neighbours whole, the catalog runner's gate refusing a session and the
// service's device report in the diagnostics. Also in the Windows build, over its own readers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform/filled_table_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "host/bridge/service_bridge.h"
#include "host/service/service_components.h"
#include "media/capture/track_packet.h"
#include "servicecontrol/service_events.h"

namespace host {
namespace {

// The service's components as its main makes them, the catalog runner (made while the native
// display provider is off, as here) and the bridge after it.
class ServiceBridgeWiring : public ::testing::Test {
protected:
    void SetUp() override {
        components->createCatalog();
        components->createBridge(nullptr);
        bridge = serviceComponentsBridge(*components);
        ASSERT_NE(bridge, nullptr) << "createBridge made no bridge";
    }

    ScopedLinuxRoot root;
    std::unique_ptr<ServiceComponents> components = makeServiceComponents(platformServiceEventAccess());
    ServiceBridge* bridge = nullptr;
};

std::vector<std::uint8_t> videoPacket() {
    static const std::uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
    TrackPacket packet;
    packet.kind = 1;
    packet.flags = 1;
    packet.track = 0;
    packet.topologyEpoch = 1;
    packet.trackEpoch = 1;
    packet.timestamp = 33333;
    packet.payload = frame;
    packet.payloadLength = sizeof(frame);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(packTrackPacket(packet, bytes, false));
    return bytes;
}

TEST_F(ServiceBridgeWiring, EachWiringCallReachesTheBridge) {
    struct Case {
        const char* call;  // createBridge's call that gives the bridge this
        const char* what;
        std::function<bool(ServiceBridge&)> holds;
    };
    const Case cases[] = {
        {"addTrackStreamAccess", "tells a tracks session's video packets from the worker's other frames",
         [](ServiceBridge& b) {
             const std::vector<std::uint8_t> packet = videoPacket();
             const auto& kind = b.neighbours().stream.trackPacketKind;
             return kind && kind(packet.data(), packet.size(), false) == std::optional<int>(1);
         }},
        {"addTrackStreamAccess", "takes a tracks session's source tracks from its start",
         [](ServiceBridge& b) { return bool(b.neighbours().stream.initialSourceTrackResize); }},
        {"addResizeStreamAccess", "reads a client's \"stream.resize\"",
         [](ServiceBridge& b) {
             const auto& parse = b.neighbours().stream.parseStreamResize;
             const Json message = parseControlJson(
                 R"({"type":"stream.resize","sessionId":"5f0c1b2e-3d4a-4b5c-8d6e-7f8091a2b3c4",)"
                 R"("requestId":"resize-1","resizeId":"3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f",)"
                 R"("epoch":1,"monitor":"0","width":1280,"height":720,"fps":30})");
             return parse && parse(message, false).requestId == "resize-1";
         }},
        {"addResizeStreamAccess", "reads a resize's decoder limits and a start's encoder limits",
         [](ServiceBridge& b) {
             const StreamBridgeAccess& s = b.neighbours().stream;
             return s.parseResizeDecoderLimits && s.parseViewportEncoderLimits &&
                    !s.parseViewportEncoderLimits(parseControlJson(R"({"type":"session.start"})")).present;
         }},
        {"bindNativeDisplayNeighbours", "is bound to the service's native display service",
         [](ServiceBridge& b) { return b.neighbours().display.hasNativeDisplayService; }},
        {"bindNativeDisplayNeighbours", "answers a display v2 session's worker requests",
         [](ServiceBridge& b) {
             const Json request = parseControlJson(
                 R"({"type":"worker.v2.display.size","nonce":"n-1","monitor":"0","width":1280,"height":720})");
             return b.displayV2Packet(request, true).has_value();
         }},
        {"bindNativeDisplayNeighbours", "refuses a console profile request that does not read",
         [](ServiceBridge& b) {
             const auto& parse = b.neighbours().stream.parseConsoleProfileRequest;
             if (!parse) return false;
             try {
                 parse(parseControlJson(R"({"type":"session.start","consoleProfile":{"protocol":"unknown"}})"));
             } catch (const std::exception&) {
                 return true;
             }
             return false;
         }},
        {"bindNativeDisplayNeighbours", "knows whether a QEMU console's display v2 is on",
         [](ServiceBridge& b) { return bool(b.neighbours().console.hasQemuConsole); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string failure;
        try {
            if (!c.holds(*bridge)) failure = "it does not";
        } catch (const std::exception& e) {
            failure = std::string("it throws ") + e.what();
        }
        EXPECT_EQ(failure, "") << "the bridge createBridge makes no longer " << c.what << " (" << failure
                               << "): createBridge must call " << c.call;
    }
}

TEST_F(ServiceBridgeWiring, TheStreamNeighboursAreWhole) {
    const StreamBridgeAccess& table = bridge->neighbours().stream;
    testing::expectTableFilled(
        "createBridge's stream neighbours (addTrackStreamAccess, addResizeStreamAccess, bindNativeDisplayNeighbours)",
        {
            ZORVANE_MEMBER(table, parseStreamResize),
            ZORVANE_MEMBER(table, recordStreamMessage),
            ZORVANE_MEMBER(table, handleWorkerResizeMessage),
            ZORVANE_MEMBER(table, handleWorkerTracksResizeMessage),
            ZORVANE_MEMBER(table, trackPacketKind),
            ZORVANE_MEMBER(table, parseViewportEncoderLimits),
            ZORVANE_MEMBER(table, parseResizeDecoderLimits),
            ZORVANE_MEMBER(table, parseConsoleProfileRequest),
            ZORVANE_MEMBER(table, parseInitialViewport),
            ZORVANE_MEMBER(table, parseInitialProfileTracks),
            ZORVANE_FIELD(table, trackLayoutChanges),
            ZORVANE_MEMBER(table, initialSourceTrackResize),
            ZORVANE_MEMBER(table, checkInitialViewportReply),
            ZORVANE_MEMBER(table, profileTracksMatchState),
            ZORVANE_MEMBER(table, satisfiesTracks),
            ZORVANE_MEMBER(table, nativeStateConfirmsLease),
            ZORVANE_MEMBER(table, parseWorkerInitialResult),
        },
        {
            {"handleWorkerResizeMessage",
             "empty: the bridge judges a single-monitor session's worker resize messages itself (handleResizeMessage)"},
            {"handleWorkerTracksResizeMessage",
             "empty: the bridge judges a tracks session's worker resize messages itself (handleTrackResizeMessage)"},
        },
        sizeof(table));
    EXPECT_TRUE(table.trackLayoutChanges) << "a tracks session's owned monitors change on the native display path";
}

TEST_F(ServiceBridgeWiring, TheDisplayNeighboursAreWhole) {
    const BridgeDisplayAccess& table = bridge->neighbours().display;
    testing::expectTableFilled(
        "createBridge's display neighbours (bindNativeDisplayNeighbours, the catalog runner's, the device report's)",
        {
            ZORVANE_FIELD(table, hasNativeDisplayService),
            ZORVANE_MEMBER(table, nativeDisplayModeEnabled),
            ZORVANE_MEMBER(table, readNativeDisplayState),
            ZORVANE_MEMBER(table, nativeDisplayStateReady),
            ZORVANE_MEMBER(table, nativeDisplayStateSignature),
            ZORVANE_MEMBER(table, catalogGateEnter),
            ZORVANE_MEMBER(table, reservationHeld),
            ZORVANE_MEMBER(table, cancelResizeOperation),
            ZORVANE_MEMBER(table, cancelResizeForRecovery),
            ZORVANE_MEMBER(table, releaseLease),
            ZORVANE_MEMBER(table, renewReservation),
            ZORVANE_MEMBER(table, readStreamProfile),
            ZORVANE_MEMBER(table, resizeReceiptConfirmsProfile),
            ZORVANE_MEMBER(table, releaseUnpreparedStreamProfile),
            ZORVANE_MEMBER(table, offerProfileRecovery),
            ZORVANE_MEMBER(table, confirmProfileActive),
            ZORVANE_MEMBER(table, trackRestoreSettled),
            ZORVANE_MEMBER(table, displayV2Packet),
            ZORVANE_MEMBER(table, handleNativeTracksResize),
            ZORVANE_MEMBER(table, handleNativeViewportResize),
            ZORVANE_MEMBER(table, answerNativeViewportResize),
            ZORVANE_MEMBER(table, answerNativeTracksResize),
            ZORVANE_MEMBER(table, sessionRecoveryScope),
            ZORVANE_MEMBER(table, displayRestored),
            ZORVANE_MEMBER(table, resetRecoveryBackoffs),
            ZORVANE_MEMBER(table, acquireLease),
            ZORVANE_MEMBER(table, saveStreamProfileLaunch),
            ZORVANE_MEMBER(table, stateJson),
            ZORVANE_MEMBER(table, streamProfileTrialEnabled),
            ZORVANE_MEMBER(table, leaseFromNativeDisplayState),
            ZORVANE_MEMBER(table, parseNativeDisplayTargets),
            ZORVANE_MEMBER(table, parseDisplayState),
            ZORVANE_MEMBER(table, parseTracksStarted),
            ZORVANE_MEMBER(table, nativeDiagnostics),
            ZORVANE_MEMBER(table, nativeActivationJson),
            ZORVANE_MEMBER(table, nativeRecoveryFragment),
            ZORVANE_MEMBER(table, devicesFragment),
            ZORVANE_MEMBER(table, profileHeldOrPending),
            ZORVANE_MEMBER(table, readNativeDisplayConfig),
            ZORVANE_MEMBER(table, catalogOperationRunning),
            ZORVANE_MEMBER(table, catalogStatusText),
            ZORVANE_MEMBER(table, probeDisplayStatus),
            ZORVANE_MEMBER(table, catalogConsider),
            ZORVANE_MEMBER(table, displayHeld),
            ZORVANE_MEMBER(table, catalogGateEnterExclusive),
            ZORVANE_MEMBER(table, catalogTakeChanged),
            ZORVANE_MEMBER(table, configureDisplays),
        },
        {
            {"handleNativeTracksResize",
             "answerNativeTracksResize serves the tracks change requests within the session's authorization"},
            {"handleNativeViewportResize", "answerNativeViewportResize serves the viewport change requests likewise"},
            {"offerProfileRecovery", "the bridge keeps a profile nobody gave back as its own pending recovery"},
            {"resetRecoveryBackoffs", "the bridge resets its own profile recovery count and display v2 back-off"},
        },
        sizeof(table));
    EXPECT_TRUE(table.hasNativeDisplayService) << "createBridge must call bindNativeDisplayNeighbours";
}

TEST_F(ServiceBridgeWiring, TheOtherNeighboursAreThere) {
    const BridgeNeighbours& table = bridge->neighbours();
    testing::expectTableFilled("createBridge's neighbours",
                               {
                                   ZORVANE_FIELD(table, display),
                                   ZORVANE_FIELD(table, console),
                                   ZORVANE_PART(table, console.hasQemuConsole),
                                   ZORVANE_PART(table, console.consoleReadinessJson),
                                   ZORVANE_PART(table, console.retryWaitingProfileRecovery),
                                   ZORVANE_PART(table, console.checkProfileRecovery),
                                   ZORVANE_FIELD(table, stream),
                                   ZORVANE_MEMBER(table, trackRelay),
                                   ZORVANE_MEMBER(table, clipboard),
                                   ZORVANE_MEMBER(table, print),
                                   ZORVANE_MEMBER(table, drive),
                                   ZORVANE_MEMBER(table, driveCredentials),
                                   ZORVANE_MEMBER(table, usb),
                                   ZORVANE_FIELD(table, capabilities),
                                   ZORVANE_FIELD(table, recovery),
                               },
                               {
                                   {"console.retryWaitingProfileRecovery",
                                    "the bridge retries a waiting profile recovery itself"},
                                   {"console.checkProfileRecovery", "the bridge considers a profile recovery itself"},
                               },
                               sizeof(table));
}

// A catalog operation holds the display (its exclusive ticket): a session start is refused at
// once with "host_maintenance"; without it the gate lets the start through to its own checks.
TEST_F(ServiceBridgeWiring, TheCatalogGateRefusesASessionWhileItsOperationHoldsTheDisplay) {
    const Json start = parseControlJson(R"({"type":"session.start","sessionId":"s-1","mode":"stream"})");
    const auto startAndAnswer = [&] {
        std::vector<std::string> answers;
        bridge->start(start, [&answers](bool, std::vector<std::uint8_t> bytes) {
            answers.emplace_back(bytes.begin(), bytes.end());
        });
        bridge->stop();
        return answers;
    };
    const auto& display = bridge->neighbours().display;
    ASSERT_TRUE(display.catalogGateEnterExclusive);
    {
        const std::shared_ptr<void> operation = display.catalogGateEnterExclusive();
        ASSERT_NE(operation, nullptr) << "the catalog runner's gate is free before";
        const std::vector<std::string> refused = {
            R"({"type":"stream.unavailable","sessionId":"s-1","reason":"host_maintenance"})"};
        EXPECT_EQ(startAndAnswer(), refused) << "createBridge must bind the catalog runner's gate";
    }
    for (const std::string& answer : startAndAnswer())
        EXPECT_EQ(answer.find("host_maintenance"), std::string::npos) << answer;
}

TEST_F(ServiceBridgeWiring, TheDiagnosticsCarryTheServicesDeviceReport) {
    const std::string report = bridge->diagnostics();
    EXPECT_NE(report.find(R"(,"devices":{"schema":1,"displayAdapters":)"), std::string::npos)
        << "createBridge must bind its device report's devicesFragment\n"
        << report;
}

}  // namespace
}  // namespace host
