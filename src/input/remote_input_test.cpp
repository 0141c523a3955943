/*
 * Checks the injected records, refusals and owed releases of the remote input against a scripted
 * injector, without touching a real desktop. A test sends JSON events, scripts which injector
 * calls fail, then takes the recorded attempts and compares them in order. Most of the tests run
 * without the release thread, so that retries happen only at the next event and the record counts
 * are exact. One test starts that thread to see it recover by itself, and the last one covers the
 * auto-reset wake.
 */
#include "input/remote_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "input/touch_input.h"

namespace host {
namespace {

using testing::eventually;

// Records every injected record and answers from a script (1 once the script is empty).
struct Injector {
    // The release thread may call the injector while the test reads the records or extends the
    // script.
    std::mutex mutex;
    std::vector<InputRecord> records;
    std::deque<unsigned> answers;
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // RemoteInput using it. An attempt is recorded before its answer is chosen, so failed calls
    // count in the record lists too.
    InputInjector fn() {
        return [this](const InputRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
            if (answers.empty()) return 1u;
            const unsigned a = answers.front();
            answers.pop_front();
            return a;
        };
    }
    // Taking also empties the list, so a test can drop its setup records and compare just what
    // follows.
    std::vector<InputRecord> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(records, {});
    }
    // Appends answers for the coming calls, successes included: {1, 1, 0} lets two calls through
    // and fails the third.
    void fail(std::initializer_list<unsigned> next) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.insert(answers.end(), next);
    }
};

// The US layout's answers the tests rely on.
std::uint32_t layout(std::uint32_t vk) {
    switch (vk) {
    case 65: return 0x1E;
    case 0x25: return 0xE04B;
    case 0x2E: return 0xE053;
    case 0x11: case 0xA2: return 0x1D;
    case 0xA5: return 0xE038;
    // A 0 means the layout knows no scan code, and the key then goes out by its vk alone.
    default: return 0;
    }
}

InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = kInputKeyboard;
    r.wVk = vk;
    r.wScan = scan;
    r.dwFlags = flags;
    return r;
}

// Leaves the type at the record's default, whereas key() sets it.
InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    InputRecord r;
    r.dx = dx;
    r.dy = dy;
    r.mouseData = data;
    r.dwFlags = flags;
    return r;
}

// The member order matters: input is declared last and destroyed first, so its release thread has
// ended before the injector and the screen it refers to go away.
struct Fixture {
    Injector injector;
    InputRect screen{0, 0, 1920, 1080};
    std::unique_ptr<RemoteInput> input;
    explicit Fixture(bool releaseThread = false) {
        // The bounds function reads screen at each call, so a test may change it after
        // construction. The touch backend is empty, as these tests send no touch events.
        input = std::make_unique<RemoteInput>(injector.fn(), releaseThread, [this] { return screen; },
                                              TouchInjectionBackend{}, layout);
        // Without a region at least 2 by 2, positions and relative moves would be refused.
        input->setInputRegion(screen);
    }
    bool send(const std::string& json) { return input->inject(parseControlJson(json)); }
};

TEST(RemoteInputKeys, RecordsAsWindowsWouldGetThem) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::vector<bool> results;
        std::vector<InputRecord> records;
    };
    // Each case lists its events, their answers and the records expected from the whole sequence.
    // In the first, the key-up names scan 44 but must repeat the 0x1E of the key-down. In the
    // Delete cases 162 is left Control, 165 right Alt and 46 Delete; the refused Delete leaves no
    // record.
    const Case cases[] = {
        {"vk without scan is mapped, no SCANCODE; its key-up repeats the key-down's form",
         {R"({"event":"key","vk":65,"down":true})", R"({"event":"key","vk":65,"scan":44,"down":false})"},
         {true, true},
         {key(65, 0x1E, 0), key(65, 0x1E, kKeyUp)}},
        {"a client scan code is sent as a scan code", {R"({"event":"key","vk":65,"scan":30,"down":true})"}, {true},
         {key(0, 30, kKeyScanCode)}},
        {"left arrow is extended although the client did not say so",
         {R"({"event":"key","vk":37,"extended":false,"down":true})"}, {true}, {key(37, 0x4B, kKeyExtended)}},
        {"kana ignores scan and extended", {R"({"event":"key","vk":21,"scan":30,"extended":true,"down":true})"},
         {true}, {key(21, 0, 0)}},
        {"out of range", {R"({"event":"key","vk":0})", R"({"event":"key","vk":256})", R"({"event":"key","vk":65.5})",
                          R"({"event":"key","vk":65,"scan":-1})", R"({"event":"key","vk":"65"})"},
         {false, false, false, false, false}, {}},
        {"Ctrl+Alt+Delete is refused",
         {R"({"event":"key","vk":162,"down":true})", R"({"event":"key","vk":165,"down":true})",
          R"({"event":"key","vk":46,"down":true})"},
         {true, true, false},
         {key(162, 0x1D, 0), key(165, 0x38, kKeyExtended)}},
        {"Delete with only Control held is injected",
         {R"({"event":"key","vk":17,"down":true})", R"({"event":"key","vk":46,"down":true})"},
         {true, true},
         {key(17, 0x1D, 0), key(46, 0x53, kKeyExtended)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps held keys from leaking into the next one, where they
        // would change the form of a key or the Delete check.
        Fixture f;
        for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(f.send(c.events[i]), c.results[i]) << c.events[i];
        EXPECT_EQ(f.injector.take(), c.records);
    }
}

TEST(RemoteInputMouse, PositionsFlagsAndRefusals) {
    constexpr std::uint32_t kAbs = kMouseMove | kMouseAbsolute | kMouseVirtualDesk;
    struct Case {
        const char* name;
        InputRect screen;
        InputRect region;
        std::string event;
        std::optional<InputRecord> record;
    };
    const InputRect hd{0, 0, 1920, 1080};
    const InputRect wide{0, 0, 3840, 1080};
    // The expected positions follow the scaling by width - 1. Half way across 1920 pixels is 959.5
    // * 65535 / 1919 = 32767.5, cut to 32767. The second monitor starts at 1920 * 65535 / 3839,
    // cut to 32776. The region from 1 to 1921 sticks out of the screen by one pixel and is
    // refused.
    const Case cases[] = {
        {"bottom-right", hd, hd, R"({"event":"move","x":1,"y":1})", mouse(65535, 65535, 0, kAbs)},
        {"half way truncates", hd, hd, R"({"event":"move","x":0.5,"y":0})", mouse(32767, 0, 0, kAbs)},
        {"second monitor's left edge", wide, {1920, 0, 3840, 1080}, R"({"event":"move","x":0,"y":0})",
         mouse(32776, 0, 0, kAbs)},
        {"region outside the screen", hd, {1, 0, 1921, 1080}, R"({"event":"move","x":0,"y":0})", std::nullopt},
        {"no region", hd, {}, R"({"event":"move","x":0,"y":0})", std::nullopt},
        {"move needs a position", hd, hd, R"({"event":"move"})", std::nullopt},
        {"x beyond 1", hd, hd, R"({"event":"move","x":1.0001,"y":0})", std::nullopt},
        {"only x present", hd, hd, R"({"event":"wheel","delta":120,"x":0.5})", std::nullopt},
        {"relative", hd, hd, R"({"event":"moveRelative","dx":16384,"dy":-3})", mouse(16384, -3, 0, kMouseMove)},
        {"relative zero", hd, hd, R"({"event":"moveRelative","dx":0,"dy":0})", std::nullopt},
        {"relative too far", hd, hd, R"({"event":"moveRelative","dx":16385,"dy":0})", std::nullopt},
        {"relative with x", hd, hd, R"({"event":"moveRelative","dx":1,"dy":0,"x":0})", std::nullopt},
        {"relative without region", hd, {}, R"({"event":"moveRelative","dx":1,"dy":0})", std::nullopt},
        {"wheel without position", hd, hd, R"({"event":"wheel","delta":-120})", mouse(0, 0, -120, kMouseWheel)},
        {"wheel too far", hd, hd, R"({"event":"wheel","delta":12001})", std::nullopt},
        {"wheel fraction", hd, hd, R"({"event":"wheel","delta":120.5})", std::nullopt},
        {"click with position", hd, hd, R"({"event":"button","button":"right","down":true,"x":0,"y":0})",
         mouse(0, 0, 0, 0x0008 | kAbs)},
        {"x2 button up", hd, hd, R"({"event":"button","button":"x2","down":false})", mouse(0, 0, 2, 0x0100)},
        {"down as a string", hd, hd, R"({"event":"button","button":"left","down":"true"})", std::nullopt},
        {"unknown button", hd, hd, R"({"event":"button","button":"x3","down":true})", std::nullopt},
        {"unknown event", hd, hd, R"({"event":"scroll","delta":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.screen = c.screen;
        f.input->setInputRegion(c.region);
        // Both halves matter: the answer must be false for a refusal, and the injector must not
        // have been called either.
        EXPECT_EQ(f.send(c.event), c.record.has_value());
        const auto records = f.injector.take();
        if (c.record) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0], *c.record);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST(RemoteInputMouse, ThrowingBoundsRefusesAndTheObjectSurvives) {
    Injector injector;
    bool fail = true;
    // The flag is captured by reference, so the same object first meets a throwing bounds function
    // and then a working one. The second move also shows that the input lock was freed after the
    // failure.
    RemoteInput input(injector.fn(), false, [&]() -> InputRect {
        if (fail) throw std::runtime_error("metrics");
        return InputRect{0, 0, 100, 100};
    }, {});
    input.setInputRegion({0, 0, 100, 100});
    EXPECT_FALSE(input.inject(parseControlJson(R"({"event":"move","x":0,"y":0})")));
    fail = false;
    EXPECT_TRUE(input.inject(parseControlJson(R"({"event":"move","x":0,"y":0})")));
}

// The script's three zeros are meant for the button-up itself, the release tried at the gate by
// the key event, and a retry by the thread. With the first button-down and the retry that
// succeeds, that makes at least five records.
TEST(RemoteInputRelease, FailedButtonUpBlocksInputUntilTheReleaseThreadSucceeds) {
    Fixture f(true);
    ASSERT_TRUE(f.send(R"({"event":"button","button":"left","down":true})"));
    ASSERT_TRUE(f.input->hasHeldButtons());
    // The up fails, and so do the release at the next event and the thread's first retries.
    f.injector.fail({0, 0, 0});
    EXPECT_FALSE(f.send(R"({"event":"button","button":"left","down":false})"));
    EXPECT_FALSE(f.send(R"({"event":"key","vk":65,"down":true})"));
    // The thread keeps retrying every 25 ms until a left-up goes through.
    EXPECT_TRUE(eventually([&] { return !f.input->hasHeldButtons(); }));
    const auto records = f.injector.take();
    ASSERT_GE(records.size(), 5u);
    // From the second record on there are only left button-ups, so the key event refused in
    // between never reached the injector.
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i], mouse(0, 0, 0, 0x0004)) << i;
    EXPECT_TRUE(f.send(R"({"event":"key","vk":65,"down":true})"));
}

TEST(RemoteInputRelease, UnparsableButtonUpOfAHeldButtonOwesARelease) {
    Fixture f;
    ASSERT_TRUE(f.send(R"({"event":"button","button":"left","down":true})"));
    f.injector.take();
    // The x of 2 is outside 0..1, so the event cannot be parsed, although it clearly names a held
    // button as released.
    EXPECT_FALSE(f.send(R"({"event":"button","button":"left","down":false,"x":2,"y":0})"));
    {
        // heldState expects the caller to hold the lock. The block ends before the next send,
        // because inject takes the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(f.input->inputLock);
        EXPECT_TRUE(f.input->heldState().pending);
    }
    // The next event releases first, then goes through.
    EXPECT_TRUE(f.send(R"({"event":"wheel","delta":120})"));
    EXPECT_EQ(f.injector.take(), (std::vector<InputRecord>{mouse(0, 0, 0, 0x0004), mouse(0, 0, 120, kMouseWheel)}));
}

TEST(RemoteInputRelease, ReleaseAllGoesKeysInOrderThenButtonsThenTouch) {
    Injector injector;
    std::vector<std::vector<TouchRecord>> touches;
    // The touch backend's answer for success is 0, unlike the record injector's 1.
    TouchInjectionBackend touch{[] { return true; },
                                [&](const std::vector<TouchRecord>& r) {
                                    touches.push_back(r);
                                    return 0u;
                                }};
    RemoteInput input(injector.fn(), false, [] { return InputRect{0, 0, 1920, 1080}; }, touch, layout);
    input.setInputRegion({0, 0, 1920, 1080});
    // The events are pressed in another order than the releases are expected: 65 before 17 and x1
    // before left. The release goes by ascending vk and by button name. Key 65 went down with a
    // client scan code, so its key-up carries scan 30 and no vk.
    for (const char* e : {R"({"event":"key","vk":65,"scan":30,"down":true})", R"({"event":"key","vk":17,"down":true})",
                          R"({"event":"button","button":"x1","down":true})",
                          R"({"event":"button","button":"left","down":true})"}) {
        ASSERT_TRUE(input.inject(parseControlJson(e))) << e;
    }
    ASSERT_TRUE(input.injectTouch(parseControlJson(
        R"({"type":"input","event":"touch","contacts":[{"id":7,"phase":"down","x":0.5,"y":0.5}]})")));
    injector.take();
    touches.clear();
    input.releaseAll();
    EXPECT_EQ(injector.take(), (std::vector<InputRecord>{key(17, 0x1D, kKeyUp), key(0, 30, kKeyUp | kKeyScanCode),
                                                          mouse(0, 0, 0, 0x0004), mouse(0, 0, 1, 0x0100)}));
    // The contact is ended by a single frame marked as cancelled, and afterwards none is active.
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_EQ(touches[0].at(0).pointerFlags, kPointerCanceled);
    EXPECT_EQ(input.touch()->activeCount(), 0u);
}

TEST(RemoteInputText, RecordsRefusalsAndFailures) {
    struct Case {
        const char* name;
        std::string text;  // the JSON text of the "text" member, or a whole extra member set
        bool accepted;
        std::size_t records;
    };
    // A code unit makes two records, so the character outside the basic plane, a surrogate pair,
    // makes four. 768 bytes of ASCII pass the byte limit but give 768 code units, over the limit
    // of 256. The next case has 767 + 2 = 769 bytes and fails on bytes already.
    const Case cases[] = {
        {"e acute", "\"\xC3\xA9\"", true, 2},
        {"outside the basic plane", "\"\xF0\x9F\x98\x80\"", true, 4},
        {"tab", "\"a\\tb\"", false, 0},
        {"line feed", "\"a\\nb\"", false, 0},
        {"DEL", "\"a\x7F\"", false, 0},
        {"C1 control", "\"\xC2\x85\"", false, 0},
        {"lone high surrogate", "\"\\ud800x\"", false, 0},
        {"lone low surrogate", "\"\\udc00\"", false, 0},
        {"256 characters", "\"" + std::string(256, 'a') + "\"", true, 512},
        {"768 bytes of ASCII", "\"" + std::string(768, 'a') + "\"", false, 0},
        {"769 bytes", "\"" + std::string(767, 'a') + "\xC3\xA9\"", false, 0},
        {"empty", "\"\"", false, 0},
        {"not a string", "5", false, 0},
        {"invalid UTF-8", "\"\xFF\"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Json message;
        // Some of these texts may already be refused by the JSON parser. That is as good as a
        // refusal by injectText, provided the case was not meant to be accepted.
        try {
            message = parseControlJson(R"({"type":"input","event":"text","text":)" + c.text + "}");
        } catch (...) {
            EXPECT_FALSE(c.accepted);
            continue;
        }
        EXPECT_EQ(f.input->injectText(message), c.accepted);
        EXPECT_EQ(f.injector.take().size(), c.records);
    }
    Fixture f;
    // One member outside the permitted set refuses the whole event, while sessionId in the next
    // line is allowed.
    EXPECT_FALSE(f.input->injectText(parseControlJson(R"({"type":"input","event":"text","text":"a","topologyEpoch":1})")));
    EXPECT_TRUE(f.input->injectText(parseControlJson(R"({"type":"input","event":"text","text":"\u00e9","sessionId":"s"})")));
    InputRecord down = key(0, 0xE9, kKeyUnicode);
    EXPECT_EQ(f.injector.take(), (std::vector<InputRecord>{down, key(0, 0xE9, kKeyUnicode | kKeyUp)}));
}

TEST(RemoteInputText, AFailedKeyUpOwesTheUnicodeKeyRelease) {
    const Json text = parseControlJson(R"({"type":"input","event":"text","text":"ab"})");
    {
        Fixture f;
        f.injector.fail({1, 1, 0});  // the second key-down fails: nothing owed
        EXPECT_FALSE(f.input->injectText(text));
        EXPECT_EQ(f.injector.take().size(), 3u);
        // The lock is declared after the fixture and so is released first; the destructor of the
        // input needs the same mutex.
        std::lock_guard<std::mutex> lock(f.input->inputLock);
        EXPECT_FALSE(f.input->heldState().pending);
    }
    Fixture f;
    // The answers go to a down, a up, b down, b up and the release tried by the first key event.
    // The second key event finds the script empty: its gate releases b, then the key goes through,
    // which makes 4 + 1 + 2 = 7 records.
    f.injector.fail({1, 1, 1, 0, 0});  // the second key-up fails, and its first release too
    EXPECT_FALSE(f.input->injectText(text));
    EXPECT_FALSE(f.send(R"({"event":"key","vk":65,"down":true})"));
    EXPECT_TRUE(f.send(R"({"event":"key","vk":65,"down":true})"));
    const auto records = f.injector.take();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[5], key(0, 'b', kKeyUnicode | kKeyUp));
    EXPECT_EQ(records[6], key(65, 0x1E, 0));
}

TEST(InputWake, AutoResets) {
    InputWake wake;
    EXPECT_FALSE(wake.take());
    wake.set();
    // The deadline has already passed, yet a wake that is set is still reported, because the flag
    // is checked before the time. The second call finds it consumed.
    EXPECT_TRUE(wake.waitUntil(std::chrono::steady_clock::now()));
    EXPECT_FALSE(wake.waitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace host
