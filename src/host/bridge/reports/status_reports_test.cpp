#include <gtest/gtest.h>

#include "broker/channel/agent_testing.h"
#include "foundation/text/text.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/reports/status_reports.h"

namespace host {
namespace {

using testing::BridgeHarness;

using testing::valueOf;

TEST(StatusReports, UnavailableReportNeedsASinkAndQuotesItsTexts) {
    BridgeHarness h;
    auto bridge = h.make();
    bridge->reportUnavailable("worker_failed", true);  // no session yet: no sink, nothing happens
    EXPECT_TRUE(h.events.all().empty());

    h.unlocked = false;  // the start is refused, but the session's sink and id are taken
    bridge->start(testing::sessionStart("a\"b"), h.client.sink());
    bridge->reportUnavailable("encoder_failed", true);
    bridge->reportUnavailable("rdp_not_supported", false);
    const auto texts = h.client.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "{\"type\":\"stream.unavailable\",\"sessionId\":\"a\\\"b\",\"reason\":\"encoder_failed\"}");
    EXPECT_EQ(texts[2], "{\"type\":\"session.unavailable\",\"sessionId\":\"a\\\"b\",\"reason\":\"rdp_not_supported\"}");
    const auto logged = h.events.find(200, 50);
    ASSERT_EQ(logged.size(), 2u) << "the session report logs nothing";
    EXPECT_EQ(valueOf(logged[1], "error"), 6);
    EXPECT_EQ(valueOf(logged[1], "ok"), 0);
}

TEST(StatusReports, SessionEndKeepsOnlyAWorkerThatOutlivedItsSession) {
    struct Case {
        const char* name;
        bool exited, startSent, launched;
        ProcessValue handle;
        bool released;     // console released afterwards
        bool logged;       // hostAction 220 stage 1
        bool changed;      // its "changed" value
        int closed;        // handles closed by the bookkeeping
    } cases[] = {
        {"worker ended", true, true, true, 0, true, false, false, 0},
        {"ended with a handle left", true, true, true, 42, true, false, false, 1},
        {"never launched, nothing sent", false, false, false, 0, true, false, false, 0},
        {"still running: kept", false, true, true, 42, false, true, true, 0},
        {"still running without a handle", false, true, true, 0, false, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        auto bridge = h.make();
        bridge->recordSessionEnd(c.exited, c.startSent, c.launched, c.handle);
        EXPECT_EQ(bridge->qemuConsoleReleased(), c.released);
        const auto logged = h.events.find(220, 1);
        EXPECT_EQ(logged.size(), c.logged ? 1u : 0u);
        if (c.logged && !logged.empty()) {
            EXPECT_EQ(valueOf(logged[0], "changed"), c.changed ? 1 : 0);
        }
        EXPECT_EQ(h.closedProcesses.load(), c.closed);
        EXPECT_TRUE(bridge->stopFence().waitFor(0)) << "the fence is released";
    }
}

TEST(StatusReports, KeptWorkerReleasesTheConsoleOnceItEnds) {
    BridgeHarness h;
    auto bridge = h.make();
    bridge->recordSessionEnd(false, true, true, 42);
    EXPECT_FALSE(bridge->qemuConsoleReleased());
    EXPECT_TRUE(h.events.find(220, 2).empty()) << "nothing is released while the worker runs";
    h.processEnded = true;
    EXPECT_TRUE(bridge->qemuConsoleReleased());
    EXPECT_EQ(h.closedProcesses.load(), 1);
    // The exit seen is recorded once: hostAction 220, stage 2, ok.
    EXPECT_TRUE(bridge->qemuConsoleReleased());
    const auto released = h.events.find(220, 2);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(valueOf(released[0], "ok"), 1);
    // A second kept worker replaces nothing that is still held.
    bridge->recordSessionEnd(false, true, true, 43);
    bridge->recordSessionEnd(false, true, true, 44);
    EXPECT_EQ(h.closedProcesses.load(), 2) << "the handle replaced is closed";
    bridge.reset();
    EXPECT_EQ(h.closedProcesses.load(), 3) << "the bridge closes what it still holds";
}

TEST(StatusReports, InvalidationTurnsTicketsStaleAndMarksCapabilities) {
    BridgeHarness h;
    auto bridge = h.make();
    const DisplayTicket ticket = bridge->displayCache().ticket(7, {});
    EXPECT_FALSE(bridge->capabilitiesDirty());
    bridge->invalidateDisplayState();
    EXPECT_TRUE(bridge->capabilitiesDirty());
    EXPECT_FALSE(bridge->displayCache().store(ticket, DisplayState{}, 1, true, false));
}

// A worker's agent: every message goes to the output sink, as it does to the pipe.
struct WorkerAgent {
    struct CountingInput : RemoteInput {
        void releaseAll() override { releases++; }
        std::atomic<int> releases{0};
    };

    explicit WorkerAgent(bool withSink = true) {
        Agent::OutputSink sink;
        if (withSink) {
            sink = [this](bool text, std::vector<std::uint8_t> bytes) {
                std::lock_guard lock(mutex);
                if (text) sent.emplace_back(bytes.begin(), bytes.end());
            };
        }
        agent = std::make_unique<Agent>([this](const std::u16string& text) { statuses.push_back(text); }, nullptr,
                                        std::move(sink), nullptr, clock.platform(channel));
        agent->setRemoteInput(input);
        agent->streamFailureReporter = [this](std::uint32_t stage, std::uint32_t error) {
            reports.emplace_back(stage, error);
        };
    }

    testing::FakeChannel channel;
    testing::ManualClock clock;
    std::shared_ptr<CountingInput> input = std::make_shared<CountingInput>();
    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<std::u16string> statuses;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    std::unique_ptr<Agent> agent;
};

TEST(StreamStopReport, ReportsTheCodeShowsTheTextAndEndsTheStream) {
    struct Case {
        const char* name;
        const char* message;
        bool allowed;      // frame failure codes may reach the client
        bool interactive;  // the input desktop is current
        bool resized;      // the stream came from a resize and sent no "stream.info"
        std::uint32_t code;
        const char* sent;
    } cases[] = {
        {"first message of the table", "No initial virtual display frame", true, true, false, 1,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"capture_failed"})"},
        {"a desktop message", "Interactive desktop is locked, secure or unavailable", false, true, false, 4,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"capture_failed"})"},
        {"frame failure code, allowed", "encoder_format_unsupported", true, true, false, 13,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"encoder_format_unsupported"})"},
        {"frame failure code, not allowed", "frame_memory_unavailable", false, true, false, 11,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"capture_failed"})"},
        {"a message outside the table", "Capture exploded", true, true, false, 0,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"capture_failed"})"},
        {"no interactive desktop wins over a frame code", "frame_layout_unsupported", true, false, false, 10,
         R"({"type":"stream.unavailable","sessionId":"s-1","reason":"no_interactive_session"})"},
        {"a resized stream that never described itself", "Desktop capture is unavailable", true, true, true, 5,
         R"({"type":"stream.resize.failed","reason":"resize_failed","sessionId":"s-1","epoch":3,"requestId":"q","resizeId":"r"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerAgent w;
        StreamStopState stream;
        stream.stage = 17;
        stream.frameFailureAllowed = c.allowed;
        stream.facts.sessionId = "s-1";
        stream.facts.startedByResize = c.resized;
        stream.facts.identitySuffix = R"(,"sessionId":"s-1","epoch":3,"requestId":"q","resizeId":"r")";
        reportStreamStop(*w.agent, stream, c.message, [&] { return c.interactive; });

        EXPECT_EQ(w.reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{17, c.code}}));
        ASSERT_EQ(w.statuses.size(), 1u);
        EXPECT_EQ(w.statuses[0], u"화면 전송 중단: " + toWide(c.message));
        EXPECT_EQ(w.sent, std::vector<std::string>{c.sent});
        EXPECT_FALSE(w.agent->streaming());
        EXPECT_TRUE(w.agent->streamIdle());
        EXPECT_EQ(w.input->releases.load(), 1);
    }
}

TEST(StreamStopReport, RunsOncePerStream) {
    WorkerAgent w;
    StreamStopState stream;
    stream.facts.sessionId = "s";
    reportStreamStop(*w.agent, stream, "Desktop capture is unavailable", [] { return true; });
    reportStreamStop(*w.agent, stream, "encoder_format_unsupported", [] { return true; });
    EXPECT_EQ(w.reports.size(), 1u);
    EXPECT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.statuses.size(), 1u);
    EXPECT_EQ(w.input->releases.load(), 1);

    StreamStopState next;  // the next stream reports again
    next.facts.sessionId = "s";
    reportStreamStop(*w.agent, next, "Desktop capture is unavailable", [] { return true; });
    EXPECT_EQ(w.sent.size(), 2u);
}

TEST(StreamStopReport, WithoutAPathToTheClientNothingIsSentAndTheRestHappens) {
    WorkerAgent w(false);
    EXPECT_FALSE(w.agent->hasHostChannel());
    StreamStopState stream;
    stream.facts.sessionId = "s";
    reportStreamStop(*w.agent, stream, "Desktop capture is unavailable", [] { return true; });
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(w.reports.size(), 1u);
    EXPECT_EQ(w.input->releases.load(), 1);
}

TEST(StreamStopReport, FailingHooksAndChecksDoNotStopTheReport) {
    WorkerAgent w;
    w.agent->streamFailureReporter = [](std::uint32_t, std::uint32_t) { throw std::runtime_error("hook"); };
    StreamStopState stream;
    stream.facts.sessionId = "s";
    reportStreamStop(*w.agent, stream, "Desktop capture is unavailable", [] () -> bool { throw std::runtime_error("desk"); });
    EXPECT_EQ(w.sent, std::vector<std::string>{
                          R"({"type":"stream.unavailable","sessionId":"s","reason":"no_interactive_session"})"});
}

}  // namespace
}  // namespace host
