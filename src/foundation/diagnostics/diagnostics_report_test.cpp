#include "foundation/diagnostics/diagnostics_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/events/event_reader.h"

namespace host {
namespace {

// A record whose time is unique per index, so that no two lines of a fixture are equal.
std::string diagnosticsReportRecord(int index, const std::string& values, const char* event = "hostAction") {
    char time[32];
    std::snprintf(time, sizeof time, "2024-01-02T%02d:%02d:%02d.%03dZ", (index / 3600) % 24, (index / 60) % 60,
                  index % 60, index % 1000);
    return std::string("{\"time\":\"") + time + "\",\"event\":\"" + event + "\",\"values\":" + values + "}";
}

Json eventsOf(const std::vector<std::string>& records) {
    JsonArray array;
    for (const std::string& r : records) array.push_back(parseControlJson(r));
    return Json(std::move(array));
}

// Positions of the selected lines in `records`.
std::vector<int> positionsOf(const DiagnosticEventSelection& selection, const std::vector<std::string>& records) {
    std::vector<int> positions;
    for (const std::string& line : selection.lines) {
        int found = -1;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (canonicalEventLine(parseControlJson(records[i])) == line) found = static_cast<int>(i);
        }
        positions.push_back(found);
    }
    return positions;
}

std::vector<std::string> others(int count, int firstIndex = 0) {
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) records.push_back(diagnosticsReportRecord(firstIndex + i, "{\"action\":999,\"stage\":" + std::to_string(i) + "}"));
    return records;
}

TEST(DiagnosticEventSelection, PassesDecideWhoGetsTheEightLines) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<int> expected;  // positions, oldest first
    };
    const std::vector<std::string> crowded = {
        diagnosticsReportRecord(0, "{\"action\":275,\"stage\":1}"),
        diagnosticsReportRecord(1, "{\"action\":274,\"stage\":1}"),
        diagnosticsReportRecord(2, "{\"action\":241,\"stage\":1,\"error\":0,\"ok\":false}"),
        diagnosticsReportRecord(3, "{\"action\":241,\"stage\":2,\"error\":5,\"cause\":1006,\"ok\":false}"),
        diagnosticsReportRecord(4, "{\"action\":200,\"stage\":205,\"error\":1,\"ok\":false}"),
        diagnosticsReportRecord(5, "{\"action\":220,\"stage\":3,\"ok\":false}"),
        diagnosticsReportRecord(6, "{\"action\":220,\"stage\":4,\"ok\":false}"),
        diagnosticsReportRecord(7, "{\"action\":210,\"stage\":1,\"ok\":false}"),
        diagnosticsReportRecord(8, "{\"action\":214,\"stage\":1,\"ok\":false}"),
        diagnosticsReportRecord(9, "{\"action\":200,\"stage\":50,\"ok\":false}"),
        diagnosticsReportRecord(10, "{\"action\":253,\"stage\":5,\"error\":7,\"ok\":false}"),
        diagnosticsReportRecord(11, "{\"action\":253,\"stage\":5,\"error\":7,\"ok\":false}"),
        diagnosticsReportRecord(12, "{\"action\":253,\"stage\":5,\"error\":7,\"ok\":false}"),
        diagnosticsReportRecord(13, "{\"action\":999,\"stage\":1}"),
    };
    std::vector<std::string> windowed = others(199, 1);
    windowed.insert(windowed.begin(), diagnosticsReportRecord(0, "{\"action\":241,\"stage\":1,\"error\":0,\"ok\":false}"));
    const std::vector<Case> cases = {
        // One clipboard key, the newer close, the stage failure standing for category 3, the
        // other four outcome categories and the newest kind: eight, the rest waits.
        {"priorities over eight candidates", crowded, {1, 3, 4, 5, 6, 7, 8, 12}},
        {"few records all go, oldest first", {diagnosticsReportRecord(0, "{\"action\":1}"), diagnosticsReportRecord(1, "{\"action\":2}")}, {0, 1}},
        {"only the newest 192 records are looked at", windowed,
         {192, 193, 194, 195, 196, 197, 198, 199}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagnosticEventSelection selection = selectDiagnosticEvents(eventsOf(c.records), 4000, nullptr);
        EXPECT_EQ(positionsOf(selection, c.records), c.expected);
        EXPECT_FALSE(selection.morePending) << "without a delivery nothing is pending";
    }
}

TEST(DiagnosticEventSelection, ClipboardFailuresOfOneKeyTakeOneLine) {
    // Six outcome records fill the report right after the clipboard pass, so that pass alone
    // decides how many clipboard lines go.
    const std::vector<std::string> records = {
        diagnosticsReportRecord(0, "{\"action\":253,\"stage\":7,\"ok\":false}"),
        diagnosticsReportRecord(1, "{\"action\":253,\"stage\":6,\"win32\":5,\"ok\":false}"),
        diagnosticsReportRecord(2, "{\"action\":253,\"stage\":6,\"win32\":5,\"ok\":false}"),
        diagnosticsReportRecord(3, "{\"action\":253,\"stage\":6,\"win32\":5,\"ok\":false}"),
        diagnosticsReportRecord(4, "{\"action\":241,\"stage\":1,\"error\":0,\"ok\":false}"),
        diagnosticsReportRecord(5, "{\"action\":200,\"stage\":205,\"error\":1,\"ok\":false}"),
        diagnosticsReportRecord(6, "{\"action\":220,\"stage\":3,\"ok\":false}"),
        diagnosticsReportRecord(7, "{\"action\":220,\"stage\":5,\"ok\":false}"),
        diagnosticsReportRecord(8, "{\"action\":210,\"stage\":1,\"ok\":false}"),
        diagnosticsReportRecord(9, "{\"action\":214,\"stage\":1,\"ok\":false}"),
    };
    const DiagnosticEventSelection selection = selectDiagnosticEvents(eventsOf(records), 4000, nullptr);
    EXPECT_EQ(positionsOf(selection, records), (std::vector<int>{0, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(DiagnosticEventSelection, EdgesOfThePasses) {
    std::vector<std::string> routine = others(20);
    // A start-up record and a crash record are kinds of their own: each newest one is kept.
    routine.insert(routine.begin() + 2, diagnosticsReportRecord(100, "{\"action\":274,\"stage\":1}"));
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"a channel close with cause 999 is passed over, one without a cause is taken",
         {diagnosticsReportRecord(0, "{\"action\":241,\"stage\":1,\"error\":0,\"ok\":false}"),
          diagnosticsReportRecord(1, "{\"action\":241,\"stage\":1,\"error\":0,\"cause\":999,\"ok\":false}"),
          diagnosticsReportRecord(2, "{\"action\":220,\"stage\":3,\"ok\":true}"), diagnosticsReportRecord(3, "{\"action\":220,\"stage\":3,\"ok\":true}"),
          diagnosticsReportRecord(4, "{\"action\":220,\"stage\":3,\"ok\":true}"), diagnosticsReportRecord(5, "{\"action\":220,\"stage\":3,\"ok\":true}"),
          diagnosticsReportRecord(6, "{\"action\":220,\"stage\":3,\"ok\":true}"), diagnosticsReportRecord(7, "{\"action\":220,\"stage\":3,\"ok\":true}"),
          diagnosticsReportRecord(8, "{\"action\":220,\"stage\":3,\"ok\":true}"), diagnosticsReportRecord(9, "{\"action\":220,\"stage\":3,\"ok\":true}")},
         {0, 3, 4, 5, 6, 7, 8, 9}},
        {"a session failure of stage 200 still stands for category 3",
         {diagnosticsReportRecord(0, "{\"action\":200,\"stage\":200,\"error\":1,\"ok\":false}"), diagnosticsReportRecord(1, "{\"action\":220,\"stage\":3,\"ok\":true}")},
         {0, 1}},
        {"routine records: the eight newest, and the one start-up record", routine, {2, 14, 15, 16, 17, 18, 19, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(positionsOf(selectDiagnosticEvents(eventsOf(c.records), 4000, nullptr), c.records), c.expected);
    }
}

TEST(DiagnosticEventSelection, StaysWithinItsBudget) {
    std::vector<std::string> records;
    for (int i = 0; i < 192; ++i) {
        records.push_back(diagnosticsReportRecord(i, "{\"action\":" + std::to_string(1000 + i) +
                                        ",\"admitMs\":4000000000,\"workerMs\":4000000000,\"displayMs\":4000000000,"
                                        "\"mediaMs\":4000000000,\"frameMs\":4000000000,\"stage\":4000000000}"));
    }
    const Json events = eventsOf(records);
    const std::size_t line = canonicalEventLine(events.isArray() ? std::get<JsonArray>(events)[0] : Json()).size();
    struct Case {
        std::size_t budget;
        std::size_t lines;
    };
    const Case cases[] = {{0, 0}, {2, 0}, {1 + line, 0}, {2 + line, 1}, {2 + 2 * line, 1}, {3 + 2 * line, 2}, {4000, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        const DiagnosticEventSelection selection = selectDiagnosticEvents(events, c.budget, nullptr);
        EXPECT_EQ(selection.lines.size(), c.lines);
        if (!selection.lines.empty()) {
            EXPECT_LE(selection.bytes, c.budget);
        }
    }
}

TEST(DiagnosticsDelivery, AcknowledgedEventsMakeRoomForTheRest) {
    const std::vector<std::string> records = others(20);
    const Json events = eventsOf(records);
    DiagnosticsDelivery delivery;
    auto report = [&] { return selectDiagnosticEvents(events, 4000, &delivery); };
    auto send = [&] {
        DiagnosticEventSelection s = report();
        const std::vector<int> positions = positionsOf(s, records);
        delivery.recordSent(s.lines, s.morePending);
        return std::make_pair(positions, s.morePending);
    };

    auto [first, firstMore] = send();
    EXPECT_EQ(first, (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_TRUE(firstMore);
    EXPECT_TRUE(delivery.recordDiagnosticStrings(true)) << "accepted, and more wait";

    auto [second, secondMore] = send();
    EXPECT_EQ(second, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11})) << "acknowledged lines are not sent again";
    EXPECT_TRUE(secondMore);
    EXPECT_FALSE(delivery.recordDiagnosticStrings(false)) << "refused";

    auto [again, againMore] = send();
    EXPECT_EQ(again, second) << "a refused report's events come again";
    EXPECT_TRUE(delivery.recordDiagnosticStrings(true));

    // Four unacknowledged records left: they go first, acknowledged ones only fill the room.
    auto [last, lastMore] = send();
    EXPECT_EQ(std::vector<int>(last.begin(), last.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lastMore);
    EXPECT_FALSE(delivery.recordDiagnosticStrings(true)) << "accepted, nothing more waits";
    EXPECT_EQ(delivery.acknowledged().size(), 20u) << "no line is acknowledged twice";
}

TEST(DiagnosticsDelivery, KeepsTheNewest256Acknowledgements) {
    DiagnosticsDelivery delivery;
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back("line" + std::to_string(i));
    delivery.recordSent(lines, false);
    EXPECT_FALSE(delivery.recordDiagnosticStrings(true));
    std::vector<std::string> kept = delivery.acknowledged();
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front(), "line44");
    EXPECT_EQ(kept.back(), "line299");
    // The sent lines are forgotten after an answer: a second acknowledgement adds nothing.
    delivery.recordSent({"line299", "new"}, true);
    EXPECT_TRUE(delivery.recordDiagnosticStrings(true));
    kept = delivery.acknowledged();
    EXPECT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.back(), "new");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "line299"), 1);
    EXPECT_TRUE(delivery.recordDiagnosticStrings(true)) << "the pending flag belongs to the last report";
}

TEST(DiagnosticsReport, ExactBytesOfASmallReport) {
    DiagnosticsReportInput input;
    input.collectedAt = "2024-05-06T07:08:09.010Z";
    input.interactiveSession = true;
    input.consoleSession = true;
    input.captureAvailable = true;
    input.observed = true;
    input.observationAgeMs = 1500;
    input.display.owned = 1;
    input.display.installed = 1;
    input.display.width = 1920;
    input.display.height = 1080;
    input.display.monitors.push_back({"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true});
    input.reason = "";
    input.consoleRecovery = ",\"consoleRecovery\":{}";
    input.devices = ",\"devices\":{}";
    input.events = eventsOf({diagnosticsReportRecord(1, "{\"action\":5}")});
    input.encoder = "{\"e\":1}";
    EXPECT_EQ(buildDiagnosticsReport(input, nullptr),
              "{\"protocol\":\"host-diagnostics-v1\",\"source\":\"host-service\",\"version\":\"1.0.0\","
              "\"collectedAt\":\"2024-05-06T07:08:09.010Z\",\"interactiveSession\":true,\"consoleSession\":true,"
              "\"captureAvailable\":true,\"display\":{\"observed\":true,\"observationAgeMs\":1500,\"installed\":true,"
              "\"deviceReady\":false,\"owned\":true,\"activeDisplay\":false,\"configurationPending\":false,"
              "\"recoveryRequired\":false,\"rebootRequired\":false,\"remoteSession\":false,\"monitorCount\":1,"
              "\"width\":1920,\"height\":1080,\"reason\":\"\",\"monitors\":[{\"id\":\"0\",\"width\":1920,"
              "\"height\":1080,\"left\":0,\"top\":0,\"primary\":true}]},\"native\":{\"available\":false},"
              "\"consoleRecovery\":{},\"devices\":{},\"events\":[" +
                  diagnosticsReportRecord(1, "{\"action\":5}") + "],\"encoder\":{\"e\":1}}");
}

TEST(DiagnosticsReport, UnobservedDisplayAndUnknownReason) {
    DiagnosticsReportInput input;
    input.collectedAt = "2024-05-06T07:08:09.010Z";
    input.observationAgeMs = 77;  // not used without an observation
    input.reason = "something_else";
    const std::string report = buildDiagnosticsReport(input, nullptr);
    EXPECT_NE(report.find("\"observed\":false,\"observationAgeMs\":null,"), std::string::npos);
    EXPECT_NE(report.find("\"reason\":\"viewport_probe_failed\"}"), std::string::npos);
    EXPECT_NE(report.find("\"events\":[]}"), std::string::npos) << "no event log gives an empty list";
}

TEST(DiagnosticsReport, NeverExceedsItsLimit) {
    std::vector<std::string> records;
    for (int i = 0; i < 300; ++i) {
        records.push_back(diagnosticsReportRecord(i, "{\"action\":" + std::to_string(i) +
                                        ",\"admitMs\":4000000000,\"workerMs\":4000000000,\"displayMs\":4000000000,"
                                        "\"mediaMs\":4000000000,\"frameMs\":4000000000,\"ok\":false}"));
    }
    struct Case {
        const char* name;
        std::size_t devicesBytes;
        std::size_t encoderBytes;
        bool eventsExpected;
    };
    const Case cases[] = {
        {"plain", 0, 0, true},
        {"large encoder object left out", 0, 5000, true},
        {"large devices fragment squeezes the events", 4500, 10, true},
        {"no room left for any event", 6000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsReportInput input;
        input.collectedAt = "2024-05-06T07:08:09.010Z";
        input.events = eventsOf(records);
        if (c.devicesBytes) input.devices = ",\"devices\":\"" + std::string(c.devicesBytes, 'd') + "\"";
        if (c.encoderBytes) input.encoder = "\"" + std::string(c.encoderBytes, 'e') + "\"";
        DiagnosticsDelivery delivery;
        const std::string report = buildDiagnosticsReport(input, &delivery);
        if (c.eventsExpected) {
            EXPECT_LE(report.size(), kMaxDiagnosticsReportBytes);
            const Json parsed = parseControlJson(report);
            const Json& events = jsonMember(&parsed, "events");
            ASSERT_TRUE(events.isArray());
            EXPECT_GE(std::get<JsonArray>(events).size(), 1u);
            EXPECT_LE(std::get<JsonArray>(events).size(), 8u);
            EXPECT_EQ(jsonMember(&parsed, "encoder").isNull(), c.encoderBytes != 10);
            EXPECT_TRUE(delivery.morePending());
        } else {
            EXPECT_NE(report.find("\"events\":[]}"), std::string::npos);
            EXPECT_GT(report.size(), kMaxDiagnosticsReportBytes) << "too long to send";
        }
    }
}

TEST(AppendEncoderDiagnostics, OnlyWhenItFits) {
    const std::string report = "{\"a\":\"" + std::string(6144 - 11 - 3 - 8, 'x') + "\"}";
    ASSERT_EQ(report.size(), 6144u - 11 - 3);
    EXPECT_EQ(appendEncoderDiagnostics(report, "{1}"),
              report.substr(0, report.size() - 1) + ",\"encoder\":{1}}");
    EXPECT_EQ(appendEncoderDiagnostics(report, "{12}"), report) << "one byte over";
    EXPECT_EQ(appendEncoderDiagnostics(report, ""), report);
    EXPECT_EQ(appendEncoderDiagnostics("{\"a\":1", "{}"), "{\"a\":1");
    EXPECT_EQ(appendEncoderDiagnostics("", "{}"), "");
}

TEST(NativeDiagnosticsObject, ReportsOnlyKnownValues) {
    auto activation = [](const Json& value) -> std::string {
        if (!value.isObject()) throw std::runtime_error("native_activation_diagnostic_invalid");
        return "{\"reason\":\"ok\"}";
    };
    const std::string flagsFalse =
        "\"installed\":false,\"started\":false,\"leaseActive\":false,\"activationVerified\":false,"
        "\"configurationPending\":false,\"recoveryRequired\":false,\"countControlAvailable\":false";
    struct Case {
        const char* name;
        std::string snapshot;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"schema 2", "{\"schema\":2,\"installed\":true}", "{\"available\":false}"},
        {"no schema", "{\"installed\":true}", "{\"available\":false}"},
        {"not an object", "[1]", "{\"available\":false}"},
        {"unknown phase and failure",
         "{\"schema\":1,\"installed\":true,\"started\":1,\"phase\":\"dancing\",\"failureReason\":\"oops\"}",
         "{\"available\":true,\"installed\":true,\"started\":false,\"leaseActive\":false,\"activationVerified\":false,"
         "\"configurationPending\":false,\"recoveryRequired\":false,\"countControlAvailable\":false,"
         "\"phase\":\"unknown\",\"failureReason\":\"internal_failure\",\"recovery\":{}}"},
        {"empty failure stays empty", "{\"schema\":1,\"phase\":\"stable\",\"failureReason\":\"\"}",
         "{\"available\":true," + flagsFalse + ",\"phase\":\"stable\",\"failureReason\":\"\",\"recovery\":{}}"},
        {"activation with its flag",
         "{\"schema\":1,\"phase\":\"recovery\",\"failureReason\":\"heartbeat_failed\",\"activation\":{},"
         "\"activationCurrent\":true}",
         "{\"available\":true," + flagsFalse +
             ",\"phase\":\"recovery\",\"failureReason\":\"heartbeat_failed\",\"activation\":{\"reason\":\"ok\"},"
             "\"activationCurrent\":true,\"recovery\":{}}"},
        {"activation that does not parse is left out with its flag",
         "{\"schema\":1,\"phase\":\"empty\",\"failureReason\":\"\",\"activation\":3,\"activationCurrent\":false}",
         "{\"available\":true," + flagsFalse + ",\"phase\":\"empty\",\"failureReason\":\"\",\"recovery\":{}}"},
        {"no activation without a boolean flag",
         "{\"schema\":1,\"phase\":\"empty\",\"failureReason\":\"\",\"activation\":{},\"activationCurrent\":1}",
         "{\"available\":true," + flagsFalse + ",\"phase\":\"empty\",\"failureReason\":\"\",\"recovery\":{}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nativeDiagnosticsObject(parseControlJson(c.snapshot), activation, ",\"recovery\":{}"), c.expected);
    }
    EXPECT_EQ(nativeDiagnosticsObject(Json(), activation, ""), "{\"available\":false}");
}

}  // namespace
}  // namespace host
