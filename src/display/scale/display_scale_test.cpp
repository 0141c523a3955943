/*
 * Drives the display scale store, the per-output stores and the message functions against displays
 * held in memory. A test gives a display a step range, selects it through a start message or by
 * name, requests a percent, and then compares both the answer and the step left on the display.
 * Selection comes before the request, since a request without a display answers code 5. The fake
 * also holds the saved-state text, so one store can leave a line and a second store can find it,
 * as after a crash.
 */
#include "display/scale/display_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Displays by GDI name with their scale steps, and display-scale.state in memory.
struct FakeDisplays {
    struct Display {
        std::u16string path;
        DisplayScaleRange range;
    };
    // Keyed by GDI name, while the saved state and the lookups below go by the monitor path.
    std::map<std::u16string, Display> displays;
    std::optional<std::string> state;
    // failWrite refuses a scale change, failSave refuses the state text, and ignoreWrite reports
    // success but leaves the step as it was.
    bool failWrite = false;
    bool failSave = false;
    bool ignoreWrite = false;
    // Counts accepted writes, ignored ones included, so a test can tell a skipped write from one
    // that set the same step.
    int scaleWrites = 0;

    // Points into the map, whose nodes stay in place when others are added; null when no display
    // has the path.
    Display* byPath(const std::u16string& path) {
        for (auto& [name, d] : displays)
            if (d.path == path) return &d;
        return nullptr;
    }
    // The slots capture this, so the fake must outlive the stores built from the table and must
    // not move. Ranges are read live: a test that sets range.current changes what the store reads
    // next.
    DisplayScaleAccess access() {
        DisplayScaleAccess a;
        a.findTarget = [this](const std::u16string& name) -> std::optional<DisplayScaleTarget> {
            const auto it = displays.find(name);
            if (it == displays.end()) return std::nullopt;
            // The adapter and source numbers are the same for each display, so the monitor path
            // alone tells two targets apart.
            return DisplayScaleTarget{{0x1000, 0}, 0, it->second.path};
        };
        a.readRange = [this](const DisplayScaleTarget& t) -> std::optional<DisplayScaleRange> {
            const Display* d = byPath(t.monitorDevicePath);
            if (!d) return std::nullopt;
            return d->range;
        };
        a.writeScale = [this](const DisplayScaleTarget& t, std::int32_t step) {
            Display* d = byPath(t.monitorDevicePath);
            if (failWrite || !d) return false;
            ++scaleWrites;
            if (!ignoreWrite) d->range.current = step;
            return true;
        };
        a.readState = [this] { return state; };
        a.writeState = [this](const std::string& text) {
            if (failSave) return false;
            // Empty text clears the state rather than storing an empty string; the tests check for
            // nullopt once the last saved line is gone.
            state = text.empty() ? std::nullopt : std::optional(text);
            return true;
        };
        return a;
    }
};

// The name is escaped for JSON inside a raw string and decodes to \\.\DISPLAY1. Text passed as
// extra lands before the closing brace, so it must begin with a comma.
Json startMessage(const char* extra = "") {
    return parseControlJson(std::string(R"({"type":"session.start","displayScaleProtocol":"display-scale-v1",)"
                                        R"("displayDeviceName":"\\\\.\\DISPLAY1")") +
                            extra + "}");
}

TEST(DisplayScale, StepsMapToPercentsAndRequestsAreClamped) {
    FakeDisplays world;
    // The percent's index is the step minus the minimum: step 0 is index 2, so 150 %, and the
    // maximum 3 is index 5, so 225 %. A request for 300 is therefore clamped to step 3.
    world.displays[u"\\\\.\\DISPLAY1"] = {u"MON#1", {-2, 0, 3}};
    DisplayScaleStore store(world.access());
    EXPECT_EQ(store.selectDisplayFromMessage(startMessage()), (DisplayScaleResult{true, 150, 225, 0}));
    struct Case {
        std::int32_t percent;
        DisplayScaleResult want;
        std::int32_t step;
    };
    const Case cases[] = {{100, {true, 100, 225, 0}, -2}, {300, {true, 225, 225, 0}, 3}, {150, {true, 150, 225, 0}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(store.requestScale(c.percent), c.want);
        EXPECT_EQ(world.displays[u"\\\\.\\DISPLAY1"].range.current, c.step);
    }
    // 130 is not in the percent table, so there is no answer at all; clamping applies to listed
    // percents above the maximum.
    EXPECT_EQ(store.requestScale(130), std::nullopt);
    // Requesting the current scale writes nothing.
    const int writes = world.scaleWrites;
    EXPECT_EQ(store.requestScale(150), (DisplayScaleResult{true, 150, 225, 0}));
    EXPECT_EQ(world.scaleWrites, writes);
}

TEST(DisplayScale, UnusableRangesAndFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        DisplayScaleRange range;
        bool failWrite, failSave, ignoreWrite;
        DisplayScaleResult want;
    };
    // The table has twelve percents, so a span of 11 still fits (step 6 is index 11, 500 %) and a
    // span of 12 does not. With a minimum of -5, 175 % is index 3, step -2. In the last row the
    // write claims success, so only the range read afterwards can reveal code 3.
    const Case cases[] = {
        {"max - min = 12", {-6, 0, 6}, false, false, false, {false, 0, 0, 2}},
        {"min = 1", {1, 1, 3}, false, false, false, {false, 0, 0, 2}},
        {"max - min = 11", {-5, 0, 6}, false, false, false, {true, 175, 500, 0}},
        {"save fails", {-2, 0, 3}, false, true, false, {false, 150, 225, 4}},
        {"write fails", {-2, 0, 3}, true, false, false, {false, 150, 225, 3}},
        {"write did not take", {-2, 0, 3}, false, false, true, {false, 150, 225, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisplays world;
        world.displays[u"D"] = {u"MON#1", c.range};
        world.failWrite = c.failWrite;
        world.failSave = c.failSave;
        world.ignoreWrite = c.ignoreWrite;
        DisplayScaleStore store(world.access());
        // Set by hand because these rows select the display directly, without a start message that
        // would offer the protocol.
        store.initialised = store.supported = true;
        store.displayScaleRangeFor(u"D");
        EXPECT_EQ(store.requestScale(175), c.want);
        if (c.failSave) {
            EXPECT_EQ(world.scaleWrites, 0);  // never changed without a way back
        }
    }
    // Two different failures: no display was ever selected (code 5), and a selected name that
    // resolves to no target (code 1).
    FakeDisplays none;
    DisplayScaleStore store(none.access());
    store.initialised = store.supported = true;
    EXPECT_EQ(store.requestScale(150), (DisplayScaleResult{false, 0, 0, 5}));
    EXPECT_EQ(store.displayScaleRangeFor(u"missing"), (DisplayScaleResult{false, 0, 0, 1}));
}

TEST(DisplayScale, PreviousScaleIsSavedAndPutBack) {
    FakeDisplays world;
    world.displays[u"D"] = {u"MON#1", {-2, 0, 3}};
    DisplayScaleStore store(world.access());
    store.selectDisplayFromMessage(parseControlJson(R"({"displayScaleProtocol":"display-scale-v1","displayDeviceName":"D"})"));
    // 200 % is step 2. The saved line holds the step from before the change, a tab and the monitor
    // path.
    EXPECT_TRUE(store.requestScale(200)->ok);
    EXPECT_EQ(world.state, "0\tMON#1\n");
    EXPECT_TRUE(store.requestScale(225)->ok);
    EXPECT_EQ(world.state, "0\tMON#1\n");  // the first previous scale stays the one to put back
    EXPECT_TRUE(store.restorePrevious());
    EXPECT_EQ(world.displays[u"D"].range.current, 0);
    EXPECT_EQ(world.state, std::nullopt);

    // A worker that died with the scale changed leaves the line for the next one.
    world.displays[u"D"].range.current = 3;
    world.state = "0\tMON#1\n";
    DisplayScaleStore next(world.access());
    // The client offers no display scale here, yet selecting the display still puts the leftover
    // step back and drops its line.
    next.selectDisplayFromMessage(parseControlJson(R"({"displayDeviceName":"D"})"));
    EXPECT_EQ(world.displays[u"D"].range.current, 0);
    EXPECT_EQ(world.state, std::nullopt);

    // With a percent requested the leftover becomes the scale to put back.
    world.displays[u"D"].range.current = 3;
    world.state = "-1\tMON#1\n";
    // The leftover -1 must survive the new request: saving the current step 3 instead would make
    // the crashed session's scale the one to return to.
    DisplayScaleStore asked(world.access());
    EXPECT_EQ(asked.selectDisplayFromMessage(parseControlJson(
                  R"({"displayScaleProtocol":"display-scale-v1","displayScale":200,"displayDeviceName":"D"})")),
              (DisplayScaleResult{true, 200, 225, 0}));
    EXPECT_EQ(world.state, "-1\tMON#1\n");
    EXPECT_TRUE(asked.restorePrevious());
    EXPECT_EQ(world.displays[u"D"].range.current, -1);
}

TEST(DisplayScale, SavedListKeepsEightNewestFirst) {
    FakeDisplays world;
    DisplayScaleStore store(world.access());
    // The ninth entry pushes out the oldest, MON#1.
    for (int i = 1; i <= 9; ++i) EXPECT_TRUE(store.savePrevious({u"MON#" + toWide(std::to_string(i)), i - 5}));
    auto saved = store.savedScales();
    ASSERT_EQ(saved.size(), 8u);
    EXPECT_EQ(saved.front().name, u"MON#9");
    EXPECT_EQ(saved.back().name, u"MON#2");
    // Saving a known monitor again replaces its entry and moves it to the front, so the list stays
    // at eight without a duplicate.
    EXPECT_TRUE(store.savePrevious({u"MON#5", 1}));
    saved = store.savedScales();
    EXPECT_EQ(saved.size(), 8u);
    EXPECT_EQ(saved.front(), (SavedDisplayScale{u"MON#5", 1}));
    EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [](const auto& s) { return s.name == u"MON#5"; }), 1);
    // Lines are judged one by one: step 12, a step that is no number and a line without a tab are
    // dropped, and the last line is still read.
    world.state = "12\tA\nx\tB\nno tab\n-3\tC\n";
    saved = store.savedScales();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (SavedDisplayScale{u"C", -3}));
}

TEST(DisplayScale, MessagesAndAnswers) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> percent;
    };
    const Case cases[] = {
        {R"({"type":"display.scale","sessionId":"s","scale":150})", 150},
        {R"({"type":"display.scale","sessionId":"s","scale":130})", std::nullopt},
        {R"({"type":"display.scale","sessionId":"s","scale":125.5})", std::nullopt},
        {R"({"type":"display.scale","sessionId":"s","scale":"125"})", std::nullopt},
        {R"({"type":"display.scale","sessionId":"s","scale":600})", std::nullopt},
        {R"({"type":"stream.resize","scale":150})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDisplayScaleMessage(parseControlJson(c.text)), c.percent);
    }
    EXPECT_EQ(displayScaleAppliedJson("s-1", {true, 150, 225, 0}),
              R"({"type":"display.scale.applied","sessionId":"s-1","protocol":"display-scale-v1","ok":true,)"
              R"("scale":150,"maximum":225,"code":0})");
    // One failed output makes the whole answer not ok and lends it its code 5, while the top-level
    // scale and maximum match output 0, which succeeded.
    EXPECT_EQ(displayScaleOutputsJson("s", {{"0", {true, 150, 225, 0}}, {"1", {false, 0, 0, 5}}}),
              R"({"type":"display.scale.applied","sessionId":"s","protocol":"display-scale-v1","ok":false,)"
              R"("scale":150,"maximum":225,"code":5,"outputs":[{"id":"0","ok":true,"scale":150,"maximum":225,"code":0},)"
              R"({"id":"1","ok":false,"scale":0,"maximum":0,"code":5}]})");
    // A start without a display answers code 5.
    DisplayScaleStore store;
    // The store has empty slots, and calling an empty std::function throws, so this answer has to
    // come without touching the platform.
    EXPECT_EQ(store.selectDisplayFromMessage(parseControlJson(R"({"displayScaleProtocol":"display-scale-v1"})")),
              (DisplayScaleResult{false, 0, 0, 5}));
    DisplayScaleStore silent;
    EXPECT_EQ(silent.selectDisplayFromMessage(parseControlJson(R"({"displayDeviceName":"D"})")), std::nullopt);
}

TEST(DisplayScale, TrackOutputsEachKeepTheirOwnStore) {
    FakeDisplays world;
    world.displays[u"A"] = {u"MON#A", {-2, 0, 3}};
    // With a minimum of 0, step 0 is 100 % and the maximum 2 is 150 %, so the 175 requested below
    // is clamped for B but not for A.
    world.displays[u"B"] = {u"MON#B", {0, 0, 2}};
    DisplayScaleOutputs outputs(world.access());
    const Json start = parseControlJson(
        R"({"displayScaleProtocol":"display-scale-v1","displayScaleOutputsProtocol":"display-scale-outputs-v1"})");
    const auto selected = outputs.selectOutputs(start, {{"0", u"A"}, {"1", u""}});
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ((*selected)[0].second, (DisplayScaleResult{true, 150, 225, 0}));
    EXPECT_EQ((*selected)[1].second, (DisplayScaleResult{false, 0, 0, 5}));
    // The second position now names a display, so its store goes from code 5 to a usable range.
    outputs.selectOutputs(start, {{"0", u"A"}, {"1", u"B"}});
    const auto answered = outputs.requestScale(175);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)[0].second, (DisplayScaleResult{true, 175, 225, 0}));
    EXPECT_EQ((*answered)[1].second, (DisplayScaleResult{true, 150, 150, 0}));
    // Both stores saved into the same state text, so it is gone only once both lines have been
    // removed.
    EXPECT_TRUE(outputs.restorePrevious());
    EXPECT_EQ(world.displays[u"A"].range.current, 0);
    EXPECT_EQ(world.displays[u"B"].range.current, 0);
    EXPECT_EQ(world.state, std::nullopt);
    EXPECT_EQ(outputs.selectOutputs(start, {}), std::nullopt);

    // A client without the protocols still gets leftovers put back.
    world.displays[u"A"].range.current = 2;
    world.state = "0\tMON#A\n";
    // The answer is nullopt because nothing was offered, but the step still goes from 2 back to 0.
    DisplayScaleOutputs plain(world.access());
    EXPECT_EQ(plain.selectOutputs(parseControlJson("{}"), {{"0", u"A"}}), std::nullopt);
    EXPECT_EQ(world.displays[u"A"].range.current, 0);
}

}  // namespace
}  // namespace host
