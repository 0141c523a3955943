#include "foundation/events/event_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/events/event_log_testing.h"
#include "foundation/events/stream_observation.h"

namespace host {
namespace {

constexpr char kTime[] = "2024-01-02T03:04:05.678Z";
constexpr char kSession[] = "0123abcd-4567-89ab-cdef-0123456789AB";

std::string eventReaderRecord(std::string_view values, std::string_view event = "hostAction",
                   std::string_view time = kTime) {
    return "{\"time\":\"" + std::string(time) + "\",\"event\":\"" + std::string(event) +
           "\",\"values\":" + std::string(values) + "}";
}

std::string canonicalOf(std::string_view text) {
    return canonicalEventLine(parseControlJson(text));
}

TEST(CanonicalEventLine, ReshapesWhatTheFilesHold) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"writer shape unchanged", eventReaderRecord("{\"action\":200,\"ok\":true,\"stage\":3}"),
         eventReaderRecord("{\"action\":200,\"ok\":true,\"stage\":3}")},
        {"key order", eventReaderRecord("{\"stage\":3,\"action\":200}"),
         eventReaderRecord("{\"action\":200,\"stage\":3}")},
        {"empty values", eventReaderRecord("{}"), eventReaderRecord("{}")},
        {"shape-only time check", eventReaderRecord("{}", "hostAction", "2024-13-02T99:04:05.678Z"),
         eventReaderRecord("{}", "hostAction", "2024-13-02T99:04:05.678Z")},
        {"time without milliseconds", eventReaderRecord("{}", "hostAction", "2024-01-02T03:04:05Z"), ""},
        {"values missing", "{\"time\":\"2024-01-02T03:04:05.678Z\",\"event\":\"hostAction\"}", ""},
        {"values an array", eventReaderRecord("[]"), ""},
        {"unknown event", eventReaderRecord("{}", "hostActions"), ""},
        {"bad members dropped alone",
         eventReaderRecord("{\"action\":1.5,\"stage\":4294967296,\"error\":\"x\",\"win32\":null,"
                "\"cause\":-3,\"items\":{},\"bogus\":1,\"ok\":false}"),
         eventReaderRecord("{\"cause\":-3,\"ok\":false}")},
        {"kinds not enforced", eventReaderRecord("{\"ok\":5,\"stage\":true}"),
         eventReaderRecord("{\"ok\":5,\"stage\":true}")},
        {"extra top-level members dropped",
         "{\"extra\":1,\"time\":\"2024-01-02T03:04:05.678Z\",\"event\":\"hostAction\","
         "\"values\":{\"action\":1}}",
         eventReaderRecord("{\"action\":1}")},
        {"not an object", "[1]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalOf(c.input), c.expected);
    }
}

TEST(EventTimeText, ShapeOnly) {
    EXPECT_TRUE(isEventTimeText("0000-00-00T00:00:00.000Z"));
    EXPECT_FALSE(isEventTimeText("2024-01-02T03:04:05.678"));
    EXPECT_FALSE(isEventTimeText("2024-01-02 03:04:05.678Z"));
    EXPECT_FALSE(isEventTimeText("2024-01-02T03:04:05.6a8Z"));
    EXPECT_FALSE(isEventTimeText("2024-01-02T03:04:05.6789Z"));
}

std::string observation(std::string_view members, std::string_view values,
                        std::string_view source = "host-service") {
    return "{\"time\":\"" + std::string(kTime) +
           "\",\"event\":\"streamObservation\",\"aggregation\":\"latest-snapshot\",\"source\":\"" +
           std::string(source) + "\",\"sessionId\":\"" + kSession + "\"" + std::string(members) +
           ",\"values\":" + std::string(values) + "}";
}

TEST(CanonicalStreamObservation, AcceptsOnlyTheWritersShape) {
    const std::string common = ",\"windowMs\":10,\"samples\":3,\"droppedRecords\":0,\"final\":true";
    const std::string epoch = ",\"epoch\":7" + common;
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"service metrics in key order",
         observation(epoch, "{\"serviceCpuPct10\":5,\"hostQueueBytes\":16777217,\"hostWriteUs\":9,"
                            "\"readbackUs\":3}"),
         observation(epoch, "{\"hostWriteUs\":9,\"serviceCpuPct10\":5}")},
        {"topology epoch", observation(",\"topologyEpoch\":70000" + common, "{\"readbackUs\":1}", "host-worker"),
         observation(",\"topologyEpoch\":70000" + common, "{\"readbackUs\":1}", "host-worker")},
        {"samples 0", observation(",\"epoch\":7,\"windowMs\":1,\"samples\":0,\"droppedRecords\":0,\"final\":true", "{\"hostWriteUs\":1}"), ""},
        {"samples 4097", observation(",\"epoch\":7,\"windowMs\":1,\"samples\":4097,\"droppedRecords\":0,\"final\":true", "{\"hostWriteUs\":1}"), ""},
        {"epoch 65536", observation(",\"epoch\":65536" + common, "{\"hostWriteUs\":1}"), ""},
        {"both epochs", observation(",\"topologyEpoch\":1,\"epoch\":1" + common, "{\"hostWriteUs\":1}"), ""},
        {"other source", observation(epoch, "{\"hostWriteUs\":1}", "host-tray"), ""},
        {"only a worker metric from the service", observation(epoch, "{\"readbackUs\":1}"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalOf(c.input), c.expected);
    }
    EXPECT_EQ(observabilityMetricLimit("hostQueueBytes"), 16777216u);
    EXPECT_FALSE(observabilityMetricLimit("hostQueue").has_value());
}

TEST(HostActionKinds, PickTheirRecords) {
    using Test = bool (*)(const Json&);
    struct Case {
        const char* name;
        Test test;
        std::string values;
        bool expected;
    };
    const std::string good255 =
        "\"ok\":false,\"active\":true,\"action\":255,\"win32\":0,\"cause\":1,\"error\":32,"
        "\"fallback\":1,\"items\":0,\"expected\":65535";
    const std::vector<Case> cases = {
        {"274", isHostAction274Event, "{\"action\":274}", true},
        {"275 as text", isHostAction275Event, "{\"action\":\"275\"}", false},
        {"250/31", isHostAction250Stage31Event, "{\"action\":250,\"stage\":31}", true},
        {"250/30", isHostAction250Stage31Event, "{\"action\":250,\"stage\":30}", false},
        {"271/3", isHostAction271Event, "{\"action\":271,\"stage\":3}", true},
        {"271/1", isHostAction271Event, "{\"action\":271,\"stage\":1}", false},
        {"273/5", isHostAction273Event, "{\"action\":273,\"stage\":5}", true},
        {"273/2", isHostAction273Event, "{\"action\":273,\"stage\":2}", false},
        {"272 stage 1 ok", isHostAction272Event, "{\"action\":272,\"stage\":1,\"ok\":true}", true},
        {"272 stage 2 ok", isHostAction272Event, "{\"action\":272,\"stage\":2,\"ok\":true}", false},
        {"270 stage 1 ok", isHostAction270Event, "{\"action\":270,\"stage\":1,\"error\":7,\"ok\":true}", true},
        {"270 stage 2 ok", isHostAction270Event, "{\"action\":270,\"stage\":2,\"error\":0,\"ok\":true}", false},
        {"270 error 8", isHostAction270Event, "{\"action\":270,\"stage\":2,\"error\":8,\"ok\":false}", false},
        {"255 stage 7 Intel", isHostAction255Event, "{" + good255 + ",\"stage\":7,\"format\":32902}", true},
        {"255 stage 105 AMD", isHostAction255Event, "{" + good255 + ",\"stage\":105,\"format\":4098}", false},
        {"255 stage 105 NVIDIA", isHostAction255Event, "{" + good255 + ",\"stage\":105,\"format\":4318}", true},
        {"255 stage 16", isHostAction255Event, "{" + good255 + ",\"stage\":16,\"format\":4318}", false},
        {"260 stage 3 win32", isHostAction260Event, "{\"ok\":false,\"action\":260,\"stage\":3,\"cause\":13,\"win32\":5}", true},
        {"260 stage 3 running", isHostAction260Event, "{\"ok\":false,\"action\":260,\"stage\":3,\"cause\":0,\"running\":false}", false},
        {"260 stage 4 no win32", isHostAction260Event, "{\"ok\":false,\"action\":260,\"stage\":4,\"cause\":0,\"running\":false}", false},
        {"260 stage 2", isHostAction260Event, "{\"ok\":false,\"action\":260,\"stage\":2,\"cause\":0,\"running\":false,\"error\":3}", true},
        {"260 cause 14", isHostAction260Event, "{\"ok\":false,\"action\":260,\"stage\":0,\"cause\":14}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.test(parseControlJson(eventReaderRecord(c.values))), c.expected);
    }
    EXPECT_FALSE(isHostAction274Event(parseControlJson(eventReaderRecord("{\"action\":274}", "serviceState"))));
}

TEST(CollectStreamObservation, BoundsTheSelection) {
    std::vector<Json> records;
    for (int i = 0; i < 10; ++i) {
        records.push_back(parseControlJson(eventReaderRecord("{\"action\":" + std::to_string(i) + "}")));
    }
    records.push_back(parseControlJson(eventReaderRecord("{}", "nope")));
    const std::size_t lineBytes = canonicalEventLine(records[0]).size();

    StreamObservationScan scan;
    scan.records = &records;
    scan.budget = lineBytes;  // an empty selection counts no comma
    EXPECT_TRUE(collectStreamObservation(scan, 0));
    EXPECT_FALSE(collectStreamObservation(scan, 0));  // already selected
    scan.budget = 2 * lineBytes;                      // one byte short for the comma
    EXPECT_FALSE(collectStreamObservation(scan, 1));
    scan.budget = 100000;
    EXPECT_FALSE(collectStreamObservation(scan, 10));  // refused record
    const std::set<std::string> reported = {canonicalEventLine(records[1])};
    scan.reported = &reported;
    scan.skipReported = true;
    EXPECT_FALSE(collectStreamObservation(scan, 1));
    for (std::size_t i = 2; i <= 8; ++i) EXPECT_TRUE(collectStreamObservation(scan, i));
    EXPECT_FALSE(collectStreamObservation(scan, 9));  // a ninth line
    EXPECT_EQ(scan.selection.size(), 8u);
    EXPECT_EQ(scan.usedBytes, 8 * lineBytes + 7);
}

class EventReaderTest : public ::testing::Test {
protected:
    std::string read() { return readOperationalEvents(fake.access()); }
    FakeLogFiles fake;
};

TEST_F(EventReaderTest, NewestRecordsOfBothFilesOldestFirst) {
    std::string previous;
    std::string current;
    for (int i = 0; i < 250; ++i) {
        (i < 100 ? previous : current) += eventReaderRecord("{\"action\":" + std::to_string(i) + "}") + "\n";
    }
    fake.files["events.previous.jsonl"] = previous;
    fake.files["events.jsonl"] = current;
    const Json result = parseControlJson(read());
    ASSERT_TRUE(result.isArray());
    const JsonArray& records = std::get<JsonArray>(result);
    ASSERT_EQ(records.size(), 192u);
    EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&records.front(), "values"), "action"), -1), 58);
    EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&records.back(), "values"), "action"), -1), 249);
}

TEST_F(EventReaderTest, SkipsBadLinesAndBadFiles) {
    struct Case {
        const char* name;
        std::function<void(FakeLogFiles&)> setUp;
        std::string expected;
    };
    const std::string one = eventReaderRecord("{\"action\":1}");
    const std::string two = eventReaderRecord("{\"action\":2}");
    const std::vector<Case> cases = {
        {"nothing", [](FakeLogFiles&) {}, "[]"},
        {"directory untrusted",
         [&](FakeLogFiles& f) {
             f.files["events.jsonl"] = one + "\n";
             f.untrusted.insert("/data");
         },
         "[]"},
        {"bad lines",
         [&](FakeLogFiles& f) {
             f.files["events.jsonl"] = "\n" + one + " x\n" + std::string(2049, ' ') + "\n" +
                                       one + "\r\n" + two.substr(0, 20);
         },
         "[" + one + "]"},
        {"a line of 2048 bytes is read",
         [&](FakeLogFiles& f) {
             f.files["events.jsonl"] = one + std::string(2048 - one.size(), ' ') + "\n";
         },
         "[" + one + "]"},
        {"untrusted previous contributes nothing",
         [&](FakeLogFiles& f) {
             f.files["events.previous.jsonl"] = one + "\n";
             f.untrusted.insert("events.previous.jsonl");
             f.files["events.jsonl"] = two + "\n";
         },
         "[" + two + "]"},
        {"extra hard link",
         [&](FakeLogFiles& f) {
             f.files["events.jsonl"] = two + "\n";
             f.links = 2;
         },
         "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLogFiles files;
        c.setUp(files);
        EXPECT_EQ(readOperationalEvents(files.access()), c.expected);
    }
}

// The largest file comes from the writer itself: a writer killed mid-line left events.jsonl at
// exactly the rotation size, and the next record closes the broken line before its own.
TEST_F(EventReaderTest, ReadsEveryFileTheWriterCanLeave) {
    const std::string line = eventReaderRecord("{\"action\":1}");
    std::string killed;
    while (killed.size() + line.size() + 1 <= kEventsRotateAboveBytes) killed += line + "\n";
    killed += line.substr(0, kEventsRotateAboveBytes - killed.size());
    ASSERT_EQ(killed.size(), 64000u);
    ASSERT_NE(killed.back(), '\n');
    fake.files["events.jsonl"] = killed;

    const std::string last = eventReaderRecord("{\"action\":2}");
    const std::string maximal = last + std::string(kMaxEventLineBytes - last.size(), ' ');
    operationalLogEnabled = true;
    EXPECT_TRUE(writeOperationalLogLine(fake.access(), maximal));
    ASSERT_EQ(fake.files["events.jsonl"].size(), 66050u) << "64000 + line feed + 2048 + line feed";
    EXPECT_EQ(kMaxEventsFileBytes, 66050u);
    std::string text = read();
    EXPECT_NE(text.find(last), std::string::npos) << "the newest file is read";
    EXPECT_LE(text.size(), kMaxReadEventsTextBytes + 2);

    // The next record rotates that file away whole; it still reads as the previous file.
    const std::string next = eventReaderRecord("{\"action\":3}");
    EXPECT_TRUE(writeOperationalLogLine(fake.access(), next));
    operationalLogEnabled = false;
    EXPECT_EQ(fake.files["events.previous.jsonl"].size(), 66050u);
    text = read();
    EXPECT_NE(text.find(last), std::string::npos);
    EXPECT_NE(text.find(next), std::string::npos);

    fake.files["events.previous.jsonl"] += "\n";
    EXPECT_EQ(read(), "[" + next + "]") << "one byte more than the writer can leave";
}

TEST_F(EventReaderTest, ResultStaysWithinItsBudget) {
    std::string lines;
    std::string values = "{";
    for (const char* key : {"action", "admitMs", "brokerMs", "configMs", "displayMs", "dropped",
                            "error", "expected", "fallback", "format", "frameMs", "height"}) {
        values += std::string(values.size() > 1 ? "," : "") + "\"" + key + "\":4294967295";
    }
    const std::string padded = eventReaderRecord(values + "}");
    for (int i = 0; i < 192; ++i) lines += padded + "\n";
    fake.files["events.jsonl"] = lines;
    const std::string text = read();
    EXPECT_LE(text.size(), kMaxReadEventsTextBytes + 2);
    EXPECT_NO_THROW(parseControlJson(text));
    EXPECT_LT(std::get<JsonArray>(parseControlJson(text)).size(), 192u);
}

}  // namespace
}  // namespace host
