#include "foundation/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/event_log_testing.h"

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

}  // namespace
}  // namespace host
