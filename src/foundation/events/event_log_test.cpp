#include "foundation/events/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/events/event_log_testing.h"
#include "foundation/events/event_reader.h"
#include "foundation/text/json.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { operationalLogEnabled = true; }
    void TearDown() override { operationalLogEnabled = false; }

    void append(const char* event, std::initializer_list<OperationalEventValue> values,
                bool skipUnchanged = false) {
        const OperationalLogAccess access = fake.access();
        appendOperationalEvent(access, event, values.begin(), values.end(), skipUnchanged);
    }

    FakeLogFiles fake;
};

constexpr char kTime[] = "2023-11-14T22:13:20.123Z";

std::string recordLine(std::string_view event, std::string_view values) {
    return std::string("{\"time\":\"") + kTime + "\",\"event\":\"" + std::string(event) +
           "\",\"values\":" + std::string(values) + "}\n";
}

TEST(EventLogVocabulary, NamesAndKeysAreExactAndCaseSensitive) {
    EXPECT_TRUE(eventNameAllowed("hostAction"));
    EXPECT_TRUE(eventNameAllowed("brokerState"));
    EXPECT_FALSE(eventNameAllowed("hostaction"));
    EXPECT_FALSE(eventNameAllowed("streamObservation"));
    EXPECT_TRUE(eventValueKeyAllowed("runSeconds"));
    EXPECT_TRUE(eventValueKeyAllowed("remapped"));
    EXPECT_FALSE(eventValueKeyAllowed("Action"));
    EXPECT_FALSE(isBooleanEventKey("win32"));
    EXPECT_TRUE(isBooleanEventKey("ok"));
}

TEST(EventLogTime, FormatsUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(formatOperationalEventTime(system_clock::time_point(milliseconds(1700000000123))),
              kTime);
    EXPECT_EQ(formatOperationalEventTime(system_clock::time_point(milliseconds(5))),
              "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(operationalEventTime().size(), 24u);
}

TEST_F(EventLogTest, ValuesKeepCallerOrderAndDropWhatIsNotAllowed) {
    struct Case {
        const char* name;
        std::vector<OperationalEventValue> values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"order", {{"action", 200}, {"ok", 1}, {"stage", 3}}, "{\"action\":200,\"ok\":true,\"stage\":3}"},
        {"unknown key and too large",
         {{"bogus", 1}, {"action", 4294967296ull}, {"stage", 4294967295ull}},
         "{\"stage\":4294967295}"},
        {"widened negative", {{"error", static_cast<std::uint64_t>(-1)}}, "{}"},
        {"boolean 7 and numeric 0", {{"running", 7}, {"win32", 0}}, "{\"running\":true,\"win32\":0}"},
        {"nothing left", {{"nope", 1}}, "{}"},
    };
    std::string expectedFile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appendOperationalEvent(fake.access(), "hostAction", c.values.data(),
                               c.values.data() + c.values.size(), false);
        expectedFile += recordLine("hostAction", c.expected);
        EXPECT_EQ(fake.files["events.jsonl"], expectedFile);
    }
}

TEST_F(EventLogTest, NothingHappensWhenOffOrForAnUnknownEvent) {
    operationalLogEnabled = false;
    append("hostAction", {{"action", 1}});
    EXPECT_FALSE(writeOperationalLogLine(fake.access(), "{}"));
    operationalLogEnabled = true;
    append("somethingElse", {{"action", 1}});
    EXPECT_TRUE(fake.files.empty());
    EXPECT_EQ(fake.mutexRequests, 0);
}

TEST_F(EventLogTest, SkipUnchangedComparesWithTheLastWrittenRecordOfThatName) {
    append("displayObserved", {{"monitors", 9001}}, true);
    append("displayObserved", {{"monitors", 9001}}, true);  // same: skipped
    append("hostAction", {{"monitors", 9001}}, true);       // another name: written
    fake.failWrite = true;
    append("displayObserved", {{"monitors", 9002}}, true);  // lost, not remembered
    fake.failWrite = false;
    append("displayObserved", {{"monitors", 9001}}, true);  // still equals the last written
    append("displayObserved", {{"monitors", 9002}}, true);  // retried
    EXPECT_EQ(fake.files["events.jsonl"], recordLine("displayObserved", "{\"monitors\":9001}") +
                                              recordLine("hostAction", "{\"monitors\":9001}") +
                                              recordLine("displayObserved", "{\"monitors\":9002}"));
}

TEST_F(EventLogTest, RotatesOnlyAboveTheBoundary) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    for (const Case c : {Case{64000, false}, Case{64001, true}}) {
        SCOPED_TRACE(c.size);
        fake.files.clear();
        fake.files["events.jsonl"] = std::string(c.size, '\n');
        fake.files["events.previous.jsonl"] = "old";
        ASSERT_TRUE(writeOperationalLogLine(fake.access(), "{}"));
        if (c.rotated) {
            EXPECT_EQ(fake.files["events.previous.jsonl"], std::string(c.size, '\n'));
            EXPECT_EQ(fake.files["events.jsonl"], "{}\n");
        } else {
            EXPECT_EQ(fake.files["events.previous.jsonl"], "old");
            EXPECT_EQ(fake.files["events.jsonl"].size(), c.size + 3);
        }
    }
}

TEST_F(EventLogTest, RefusesWhatItCannotTrust) {
    struct Case {
        const char* name;
        std::function<void(FakeLogFiles&)> setUp;
        bool written;
    };
    const std::vector<Case> cases = {
        {"plain", [](FakeLogFiles&) {}, true},
        {"directory untrusted", [](FakeLogFiles& f) { f.untrusted.insert("/data"); }, false},
        {"log untrusted",
         [](FakeLogFiles& f) {
             f.files["events.jsonl"] = "";
             f.untrusted.insert("events.jsonl");
         },
         false},
        {"previous untrusted while rotation is due",
         [](FakeLogFiles& f) {
             f.files["events.jsonl"] = std::string(64001, 'x');
             f.files["events.previous.jsonl"] = "";
             f.untrusted.insert("events.previous.jsonl");
         },
         false},
        {"previous untrusted, no rotation due",
         [](FakeLogFiles& f) {
             f.files["events.previous.jsonl"] = "";
             f.untrusted.insert("events.previous.jsonl");
         },
         true},
        {"rotation move fails",
         [](FakeLogFiles& f) {
             f.files["events.jsonl"] = std::string(64001, 'x');
             f.failMove = true;
         },
         false},
        {"extra hard link", [](FakeLogFiles& f) { f.links = 2; }, false},
        {"mutex held elsewhere", [](FakeLogFiles& f) { f.mutexAvailable = false; }, false},
        {"short write", [](FakeLogFiles& f) { f.failWrite = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLogFiles files;
        c.setUp(files);
        EXPECT_EQ(writeOperationalLogLine(files.access(), "{\"a\":1}"), c.written);
        EXPECT_EQ(files.files["events.jsonl"].find("{\"a\":1}\n") != std::string::npos, c.written);
    }
}

// Someone else's object in the named mutex's place (made first, or with a list that shuts the
// service out) must not silence the log: records go on without the mutex, and each spell of
// refusals is noted once.
TEST_F(EventLogTest, ARefusedMutexNameDoesNotSilenceTheLog) {
    const std::string refused = recordLine("hostAction", "{\"action\":290,\"stage\":1,\"ok\":false}");
    fake.mutexRefused = true;
    append("hostAction", {{"action", 1}});
    append("hostAction", {{"action", 2}});
    fake.mutexRefused = false;
    append("hostAction", {{"action", 3}});
    fake.mutexRefused = true;
    append("hostAction", {{"action", 4}});
    EXPECT_EQ(fake.files["events.jsonl"], refused + recordLine("hostAction", "{\"action\":1}") +
                                              recordLine("hostAction", "{\"action\":2}") +
                                              recordLine("hostAction", "{\"action\":3}") + refused +
                                              recordLine("hostAction", "{\"action\":4}"));
    fake.mutexRefused = false;
    append("hostAction", {{"action", 5}});  // ends the spell for the tests that follow
}

TEST_F(EventLogTest, LineLengthLimit) {
    struct Case {
        std::size_t length;
        bool written;
    };
    for (const Case c : {Case{0, false}, Case{2048, true}, Case{2049, false}}) {
        SCOPED_TRACE(c.length);
        FakeLogFiles files;
        EXPECT_EQ(writeOperationalLogLine(files.access(), std::string(c.length, 'x')), c.written);
        EXPECT_EQ(files.files["events.jsonl"].size(), c.written ? c.length + 1 : 0u);
    }
}


// ---- Records from outside sources ----

// The log's records in order as a reader sees them; both files, oldest first.
std::vector<Json> eventLogRecords(FakeLogFiles& fake) {
    std::vector<Json> out;
    for (const char* name : {"events.previous.jsonl", "events.jsonl"}) {
        const std::string& text = fake.files[name];
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            out.push_back(parseControlJson(canonicalEventLine(parseControlJson(text.substr(start, end - start)))));
            start = end + 1;
        }
    }
    return out;
}

double valueOf(const Json& record, const char* key) {
    const Json& value = jsonMember(&jsonMember(&record, "values"), key);
    return value.isNumber() ? std::get<double>(value) : -1;
}

class SourcedEventLogTest : public EventLogTest {
protected:
    void TearDown() override {
        for (const char* source : {"client-a", "client-b", "peer"}) endOperationalEventSource(access(), source);
        EventLogTest::TearDown();
    }
    OperationalLogAccess access() {
        OperationalLogAccess a = fake.access();
        a.now = [this] { return now; };
        return a;
    }
    void from(const char* source, std::uint32_t stage, bool ok) {
        const OperationalEventValue values[] = {{"action", 242}, {"stage", stage}, {"ok", ok}, {"error", 0}};
        appendSourcedOperationalEvent(access(), source, "hostAction", std::begin(values), std::end(values));
    }
    void own(std::uint32_t action) {
        const OperationalEventValue values[] = {{"action", action}, {"ok", 1}};
        appendOperationalEvent(access(), "hostAction", std::begin(values), std::end(values), false);
    }
    // Every occurrence of (action 242, stage) the log stands for: a record counts one, or its
    // "dropped" when it carries one.
    double occurrences(std::uint32_t stage) {
        double total = 0;
        for (const Json& r : eventLogRecords(fake)) {
            if (valueOf(r, "action") != 242 || valueOf(r, "stage") != stage) continue;
            const double dropped = valueOf(r, "dropped");
            total += dropped >= 0 ? dropped : 1;
        }
        return total;
    }
    std::chrono::system_clock::time_point now{std::chrono::milliseconds(1700000000123)};
};

// 2 000 results at 100 a second from one remote client and 300 refused connections from a local
// peer leave the session's own records in place and the counts in the log.
TEST_F(SourcedEventLogTest, FloodsAreCountedAndPushOutNothing) {
    own(200);  // the session start
    for (int i = 0; i < 2000; ++i) {
        from("client-a", 21, true);
        if (i < 300) from("peer", 7, false);
        now += std::chrono::milliseconds(10);
    }
    from("client-b", 21, true);  // another client's first record is written at once
    EXPECT_EQ(eventLogRecords(fake).size(), 4u);
    now += kRepeatWindowFirst;
    own(201);  // the next record writes the counts of the windows that ended
    const std::vector<Json> log = eventLogRecords(fake);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(valueOf(log[0], "action"), 200);
    EXPECT_EQ(valueOf(log[6], "action"), 201);
    EXPECT_EQ(occurrences(21), 2001);
    EXPECT_EQ(occurrences(7), 300);
}

// A flood that goes on writes ever fewer records (the window doubles up to an hour), and a
// source that varies its records is held to its hourly budget; every occurrence is still counted.
TEST_F(SourcedEventLogTest, LongFloodsAndVariedRecordsStayWithinBudget) {
    own(200);
    for (int second = 0; second < 3 * 3600; ++second) {
        from("client-a", 21, true);
        now += std::chrono::seconds(1);
    }
    const std::size_t flood = eventLogRecords(fake).size() - 1;
    EXPECT_LE(flood, 12u) << "one record, then one count per window";
    for (std::uint32_t stage = 100; stage < 140; ++stage) from("client-b", stage, true);
    EXPECT_EQ(eventLogRecords(fake).size() - 1 - flood, kSourceRecordsPerHour);
    endOperationalEventSource(access(), "client-b");  // the client has gone: its counts go out
    endOperationalEventSource(access(), "client-a");
    EXPECT_EQ(occurrences(21), 3 * 3600);
    for (std::uint32_t stage = 100; stage < 140; ++stage) EXPECT_EQ(occurrences(stage), 1) << stage;
    EXPECT_EQ(valueOf(eventLogRecords(fake)[0], "action"), 200);
}

}  // namespace
}  // namespace host
