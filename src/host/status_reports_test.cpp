#include <gtest/gtest.h>

#include "host/bridge_testing.h"
#include "host/service_bridge.h"

namespace host {
namespace {

using testing::BridgeHarness;

std::int64_t valueOf(const testing::RecordedEvent& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() ? -999 : it->second;
}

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
    h.processEnded = true;
    EXPECT_TRUE(bridge->qemuConsoleReleased());
    EXPECT_EQ(h.closedProcesses.load(), 1);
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

}  // namespace
}  // namespace host
