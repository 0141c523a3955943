/*
 * Runs the capture-and-encode stream on its own thread against fakes for desktop, monitors and
 * encoders, and judges it by what reaches a recording agent: text messages, packed media frames
 * and events. A rig holds the fakes and turns them into the access struct; a test alters them,
 * builds a stream side over the agent's link, starts it with a JSON message and waits until the
 * wanted output has come. The stream's thread and the test share that output, so a test takes the
 * agent's mutex to read it while the thread may still write. Whatever the stream borrows by
 * pointer or reference is declared before the side, so that the side is destroyed first.
 */
#include "stream/worker/worker_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "media/capture/desktop/capture_fakes_testing.h"
#include "foundation/platform/hresult_check.h"
#include "media/encode/encoder_fakes_testing.h"
#include "media/capture/audio/opus_audio_encoder.h"
#include "stream/worker/worker_stream_testing.h"

#ifndef _WIN32
#include "foundation/platform/linux_root_testing.h"
#include "input/linux/recording_input.h"
#endif

namespace host {
namespace {

using testing::FakeBackendPlan;
using testing::FakeDesktop;
using testing::FakeEncoderLog;
using testing::FakeEncoderScript;
using testing::RecordingAgent;

// The desktop that oneMonitor() and the first test's expected "stream.info" spell out again as
// 1920 and 1080; a change here has to be made there too.
constexpr capture::PixelRect kScreen{0, 0, 1920, 1080};

// One monitor (or two) whose geometry a test changes while the stream runs.
struct FakeMonitors {
    // Guards `rects` and `enumerations`, which the stream's callbacks use while a test calls
    // change(). The two `change...` members below are set before the stream starts.
    std::mutex mutex;
    std::vector<capture::PixelRect> rects{kScreen};
    int enumerations = 0;
    int changeAfterEnumerations = -1;  // from this enumeration on, `changed` is listed
    std::vector<capture::PixelRect> changed;

    // The callbacks keep `this`, so the monitors must outlive every stream that was given them.
    MonitorEnumerationAccess access() {
        MonitorEnumerationAccess a;
        a.enumMonitors = [this](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
            std::vector<capture::PixelRect> now;
            {
                // The list is copied under the lock and walked after it is released, so a callback
                // that asks displayModeRect, which takes the same non-recursive mutex, does not
                // deadlock.
                std::lock_guard lock(mutex);
                ++enumerations;
                // The count has already gone up here. With changeAfterEnumerations = 1 the first
                // call compares 1 > 1 and lists `rects`, the second compares 2 > 1 and lists
                // `changed`; -1 leaves `rects` in force for good.
                now = changeAfterEnumerations >= 0 && enumerations > changeAfterEnumerations ? changed : rects;
            }
            for (std::size_t i = 0; i < now.size(); ++i) {
                // Names follow the position in the list, not the place on the desktop: the first
                // rectangle is DISPLAY1 wherever it lies. A test that moves the streamed display
                // must therefore keep it first.
                MonitorInfoRecord info{u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + i)), now[i], i == 0};
                if (!each(info)) break;
            }
            return true;
        };
        // Both devices are there however many rectangles are listed. Their two strings, joined by
        // a bar, are the "identity" in the start messages ("VIRTUAL|key1"), so the two must stay
        // alike.
        a.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDeviceRecord> {
            if (index >= 2) return std::nullopt;
            return DisplayDeviceRecord{u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + index)),
                                       u"VIRTUAL", u"key" + std::u16string(1, static_cast<char16_t>(u'1' + index))};
        };
        // Answers for the first display alone and does not count as an enumeration, so asking for
        // a mode does not bring the switch to `changed` nearer.
        a.displayModeRect = [this](const std::u16string& name) -> std::optional<capture::PixelRect> {
            std::lock_guard lock(mutex);
            const auto& now = changeAfterEnumerations >= 0 && enumerations > changeAfterEnumerations ? changed : rects;
            if (name == u"\\\\.\\DISPLAY1" && !now.empty()) return now[0];
            return std::nullopt;
        };
        return a;
    }
    // Takes effect at the next enumeration or mode query. It shows nothing once
    // changeAfterEnumerations has been passed, because `changed` is listed from then on.
    void change(std::vector<capture::PixelRect> next) {
        std::lock_guard lock(mutex);
        rects = std::move(next);
    }
};

FakeEncoderScript encoderScript(const char* name) {
    FakeEncoderScript s;
    s.name = name;
    return s;
}

// The "stream.stats" messages among the texts sent from index `from` on, parsed.
std::vector<Json> statsFrom(const std::vector<std::string>& texts, std::size_t from = 0) {
    std::vector<Json> out;
    // Searching backwards from position 0 is a "starts with" test, so a message counts only if
    // "type" is its first member. The function takes no lock; that is up to the caller.
    for (std::size_t i = from; i < texts.size(); ++i)
        if (texts[i].rfind("{\"type\":\"stream.stats\"", 0) == 0) out.push_back(parseControlJson(texts[i]));
    return out;
}
// A missing member gives -1, which no counter can hold, so a check for 0 fails on an absent
// counter instead of passing by accident.
double numberOf(const Json& object, const char* name) { return jsonNumber(&jsonMember(&object, name), -1); }

// Kept apart from the gtest fixture so that tests which loop over cases can build a fresh one for
// each case. It must outlive the stream side, whose callbacks write into it.
struct StreamRig {
    RecordingAgent agent;
    FakeMonitors monitors;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    // Two encoders can be opened, "x264" and "mft". A test takes one away with reset() to shut off
    // that way out, as the failure cases do.
    FakeBackendPlan plan{std::nullopt, {}, encoderScript("x264"), {}, encoderScript("mft"), {}, {0, std::nullopt}, 1};
    std::shared_ptr<FakeEncoderLog> log = std::make_shared<FakeEncoderLog>();
    // Appended to by the stream without a lock, so tests read it when the side is destroyed or
    // when no thread was started.
    std::vector<std::uint32_t> executionStates;
    std::uint32_t priorityClass = kNormalPriorityClass;

    // With this capture failing, the stream falls back to the GDI capture, the "captureBackend"
    // the first test expects.
    StreamRig() { desktop->modernFailure = "no Windows.Graphics.Capture here"; }

    // Each call gives a new struct over the same fakes, so a test can replace single members in
    // its copy before it hands the copy to the side.
    WorkerStreamAccess access() {
        WorkerStreamAccess a;
        // The callback holds its own reference to the desktop; the callbacks below that capture
        // `this` depend on the rig's life instead.
        a.desktop = [d = desktop] { return d; };
        a.monitors = monitors.access();
        a.encoderBackends = [this] {
            // The plan is read when the stream asks for its backends, not when access() is called,
            // so changes made to it up to that moment count.
            EncoderBackends b = testing::fakeBackends(plan, log);
            b.cpuTestConfiguration = [] { return std::uint8_t{1}; };
            return b;
        };
        // Accepts every layout, so a start refused in these tests was refused by some other check.
        a.requireFrameMemory = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {};
        // The real wait: the tests that set an InputWake need it to end a wait that is truly under
        // way.
        a.pacing = [] { return platformPacingWait(); };
        a.executionState = [this](std::uint32_t s) {
            executionStates.push_back(s);
            // Non-zero, because the Windows function this stands for returns the previous state
            // and uses zero for failure.
            return 0x80000000u;
        };
        ProcessPriorityAccess priority;
        priority.getClass = [this] { return priorityClass; };
        priority.setClass = [this](std::uint32_t c) {
            priorityClass = c;
            return true;
        };
        priority.setThrottling = [](bool) { return true; };
        a.processPriority = priority;
        // Hands out a null hold, so these streams run without a GPU priority.
        a.gpuPriority = [](std::optional<std::uint64_t>) { return std::unique_ptr<GpuPriorityHold>(); };
        a.inputDesktopCurrent = [] { return true; };
        a.nowUs = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        a.sleepMs = [](std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        // Shorter than the default 8000 ms, so the case whose capture cannot come back ends
        // sooner.
        a.recoveryDeadlineMs = 3000;
        return a;
    }

    // `members` is pasted in just before the closing brace, so it must be empty or begin with a
    // comma. Size and frame rate are fixed here; tests needing others write the whole message or
    // replace the member after parsing.
    static Json start(const std::string& members) {
        return parseControlJson(
            R"({"type":"session.start","mode":"stream","sessionId":"s1","width":1280,"height":720,"fps":60)" + members + "}");
    }
    // A capture area alone is refused, so the monitor selection goes with it, and it has to match
    // what FakeMonitors lists. JSON halves the backslashes: the four and two written here become
    // the two and one of the device name.
    static std::string oneMonitor() {
        return R"(,"captureLeft":0,"captureTop":0,"captureWidth":1920,"captureHeight":1080,"displayDeviceName":"\\\\.\\DISPLAY1",)"
               R"("captureDisplays":[{"left":0,"top":0,"right":1920,"bottom":1080,"name":"\\\\.\\DISPLAY1","identity":"VIRTUAL|key1"}])";
    }
};

// gtest builds a new fixture, and so a new rig, for each TEST_F; inside a test's loop the rig
// stays the same unless the case makes its own.
struct StreamFixture : StreamRig, ::testing::Test {};

TEST_F(StreamFixture, StreamsDescribesItselfAndReleasesWhatItHeld) {
    {
        // The inner scope destroys the side before the holds are checked below: their release is
        // part of the stream's end, and the thread must be done with the rig's unlocked members.
        WorkerStreamSide side(agent.link(), access());
        side.start(start(oneMonitor()));
        ASSERT_TRUE(agent.waitFor([&] { return agent.media.size() >= 1 && agent.countOf("{\"type\":\"stream.stats\"") >= 1; }));
        std::lock_guard lock(agent.mutex);
        ASSERT_FALSE(agent.texts.empty());
        // Compared as whole text, so the order of the members is fixed as well. The start named no
        // bitrate, so 12000000 is the stream's own choice, and sound is unavailable because the
        // rig gives no loopback capture.
        EXPECT_EQ(agent.texts[0],
                  R"({"type":"stream.info","codec":"h264","width":1280,"height":720,"sourceWidth":1920,"sourceHeight":1080,)"
                  R"("captureBackend":"gdi","fpsTarget":60,"bitrate":12000000,)"
                  R"("audio":{"sampleRate":48000,"channels":2,"format":"s16le","available":false}})");
        // Every media frame starts with 12 bytes: the kind, the flags, two bytes of epoch and
        // eight of timestamp, lowest byte first. The payload begins at byte 12, hence the size
        // check.
        const std::vector<std::uint8_t>& first = agent.media[0];
        ASSERT_GT(first.size(), 12u);
        EXPECT_EQ(first[0], 1);          // video
        EXPECT_EQ(first[1] & 1, 1);      // a key frame first
        EXPECT_EQ(first[2] | first[3], 0);  // the epoch is the outbound path's
        EXPECT_EQ(priorityClass, kAboveNormalPriorityClass);
    }
    // While streaming: ES_CONTINUOUS with the system and display bits; at the end ES_CONTINUOUS
    // alone, which clears both. A missing second entry would mean the machine is kept awake after
    // the stream.
    EXPECT_EQ(executionStates, (std::vector<std::uint32_t>{0x80000003u, 0x80000000u}));
    EXPECT_EQ(priorityClass, kNormalPriorityClass);
    EXPECT_TRUE(agent.stopped);
    EXPECT_EQ(agent.countOf("{\"type\":\"stream.unavailable\""), 0u);
}

// An encoder that checks every picture it gets is the fake screen's one grey, converted whole.
class GreyPictureEncoder final : public EncoderImplementation {
public:
    GreyPictureEncoder(std::int32_t width, std::int32_t height, std::uint8_t level, std::atomic<int>& wrong)
        : width_(width), height_(height), wrong_(wrong) {
        // The usual integer conversion from RGB to limited-range luma, with the three channels
        // equal. For level 0x70 (112): 220 * 112 + 128 = 24768, shifted by 8 gives 96, plus 16 is
        // 112.
        luma_ = static_cast<std::uint8_t>(((66 * level + 129 * level + 25 * level + 128) >> 8) + 16);
    }
    void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override {
        const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        // NV12 holds one luma byte a pixel, then half as many chroma bytes: at 2560 x 1440 that is
        // 3686400 and 1843200. Chroma of any grey is 128. The walk takes the rows as packed,
        // without padding between them.
        for (std::size_t i = 0; i < pixels * 3 / 2; ++i) {
            if (nv12[i] != (i < pixels ? luma_ : 128)) {
                // Counts wrong pictures, not wrong bytes, so one band left unconverted adds 1
                // however large it is.
                wrong_ += 1;
                break;
            }
        }
        Frame frame;
        frame.timestamp = timestamp;
        frame.keyFrame = first_;
        frame.bytes = first_ ? testing::fakeKeyAccessUnit() : testing::fakeDeltaAccessUnit();
        // Cleared after both uses above, so that the key flag and the kind of access unit agree.
        // requestKeyFrame() sets it again for the next picture.
        first_ = false;
        out.push_back(std::move(frame));
    }
    bool setBitrate(std::uint32_t) override { return true; }
    std::uint32_t bitrate() override { return 0; }
    EncoderTuning tuning() override { return {}; }
    void requestKeyFrame() override { first_ = true; }

private:
    std::int32_t width_, height_;
    std::uint8_t luma_ = 0;
    // Belongs to the test, because the stream owns the encoder and may destroy it before the
    // result is read.
    std::atomic<int>& wrong_;
    bool first_ = true;
};

// At 2560 x 1440 the picture is converted in bands on as many threads as x264 is set to use;
// the encoder still gets it whole: the first picture, and the refresh a second later.
TEST_F(StreamFixture, ALargePictureReachesTheEncoderWholeFromItsConversionBands) {
    // Must come before the start, which checks the chosen monitor against this list.
    monitors.change({{0, 0, 2560, 1440}});
    // The same level the encoder below is built with; with different levels every picture would
    // count as wrong.
    desktop->screenLevel = 0x70;
    std::atomic<int> wrong{0};
    std::atomic<int> encoders{0};
    WorkerStreamAccess a = access();
    // Replaces the rig's callback altogether, so the test configuration has to be set here again.
    a.encoderBackends = [&] {
        EncoderBackends b = testing::fakeBackends(plan, log);
        b.cpuTestConfiguration = [] { return std::uint8_t{1}; };
        b.loadX264Settings = [] {
            X264Settings settings = defaultX264Settings();
            settings.threads = 4;
            return settings;
        };
        b.makeX264 = [&](std::int32_t w, std::int32_t h, std::uint32_t, std::uint32_t, const X264Settings& settings) {
            // Shows that the loaded settings reach the encoder's maker, the same value the
            // conversion takes its number of bands from.
            EXPECT_EQ(settings.threads, 4u);
            encoders += 1;
            return std::unique_ptr<EncoderImplementation>(std::make_unique<GreyPictureEncoder>(w, h, 0x70, wrong));
        };
        return b;
    };
    WorkerStreamSide side(agent.link(), a);
    side.start(parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":"s1","width":2560,"height":1440,"fps":60,)"
        R"("captureLeft":0,"captureTop":0,"captureWidth":2560,"captureHeight":1440,"displayDeviceName":"\\\\.\\DISPLAY1",)"
        R"("captureDisplays":[{"left":0,"top":0,"right":2560,"bottom":1440,"name":"\\\\.\\DISPLAY1","identity":"VIRTUAL|key1"}]})"));
    // The screen does not change, so the second frame is the refresh; waiting for two has both
    // kinds of picture checked.
    ASSERT_TRUE(agent.waitFor([&] { return agent.media.size() >= 2; }));
    side.end();
    // One encoder for the whole run: a second would mean the stream had opened its encoder again
    // on the way.
    EXPECT_EQ(encoders.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard lock(agent.mutex);
    ASSERT_FALSE(agent.texts.empty());
    EXPECT_NE(agent.texts[0].find(R"("width":2560,"height":1440,)"), std::string::npos) << agent.texts[0];
    EXPECT_EQ(agent.countOf("{\"type\":\"stream.unavailable\""), 0u);
}

TEST_F(StreamFixture, TheCaptureTakesTheSharedDeviceAndHandsItsOwnOn) {
    StreamDeviceAccess devices;
    devices.deviceLost = [](const GraphicsDevice* d) { return d->lost(); };
    devices.deviceLuid = [](const GraphicsDevice* d) { return d->adapterLuid(); };
    // Equal to the warmed device's adapter number set below, so that a mismatch of adapters plays
    // no part in this test.
    devices.expectedLuid = [] { return std::optional<std::uint64_t>(7); };
    auto shared = std::make_shared<SharedCaptureDevice>(devices);
    auto warmed = std::make_shared<testing::FakeGraphicsDevice>();
    warmed->luid = 7;
    // Published before the stream starts, as a warm-up would have left it for the capture to find.
    shared->publishSharedDevice(warmed);
    WorkerStreamAccess a = access();
    a.devices = shared;
    {
        // The side is destroyed before the shared holder is looked at, so whatever the capture
        // does with its device at the end has been done.
        WorkerStreamSide side(agent.link(), a);
        side.start(start(oneMonitor()));
        ASSERT_TRUE(agent.waitFor([&] { return agent.media.size() >= 1; }));
        EXPECT_EQ(desktop->givenDevice, warmed);
    }
    // The GDI capture had no device of its own to hand on.
    EXPECT_EQ(shared->generation(), 2u);
    // The capture took the warmed device out of the holder and nothing replaced it, so the next
    // taker finds none.
    EXPECT_EQ(shared->takeSharedDevice(), nullptr);
}

TEST_F(StreamFixture, AnAdaptiveStreamAppliesTheClientsBitrateWithinItsMaximum) {
    // Above the start's maximum of 20000000 on purpose: the target in the statistics must come out
    // as 20000000, not 50000000.
    std::atomic<std::int32_t> request{50000000};
    StreamAgentLink link = agent.link();
    // Hands the request over once; afterwards the exchange gives 0, which means "none". The
    // stream's thread makes this call, hence the atomic.
    link.takeBitrateRequest = [&] { return request.exchange(0); };
    WorkerStreamSide side(std::move(link), access());
    side.start(start(R"(,"bitrateMode":"auto","bitrate":8000000,"bitrateMax":20000000)" + oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] { return agent.countOf("{\"type\":\"stream.stats\"") >= 1; }));
    side.end();
    std::lock_guard lock(agent.mutex);
    // "stream.info" still names the start's 8000000: the client's request changes the running
    // target, not what was announced.
    EXPECT_NE(agent.texts[0].find(R"("bitrate":8000000,"bitrateMode":"auto","bitrateMax":20000000)"), std::string::npos);
    std::string stats;
    // Keeps the last statistics sent, since an earlier window may have begun before the request
    // was applied.
    for (const std::string& t : agent.texts)
        if (t.rfind("{\"type\":\"stream.stats\"", 0) == 0) stats = t;
    const Json parsed = parseControlJson(stats);
    EXPECT_EQ(jsonNumber(&jsonMember(&parsed, "bitrateTarget"), 0), 20000000);
    // The 20000000 bit/s limit again, here in kilobits.
    EXPECT_EQ(jsonNumber(&jsonMember(&jsonMember(&parsed, "stall"), "targetMinKbps"), 0), 20000);
}

// Decoder limits put the encode scale controller in charge of the size; an observed stream's
// statistics carry the worker's metrics with "type" first; the encoder's first output is
// reported to the service as "worker.encoder.usage".
TEST_F(StreamFixture, ALimitedObservedStreamReportsItsScaleMetricsAndEncoder) {
    StreamObserver observer;
    const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // maxPixels 921600 is exactly 1280 * 720, so the limit allows the size that was asked for and
    // no more.
    const Json sessionStart = parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":")" + id +
        R"(","width":1280,"height":720,"fps":60,"observabilityProtocol":"stream-observability-v1",)"
        R"("streamSizeProtocol":"stream-size-v1","viewportEncoderLimitsProtocol":"separate-v1",)"
        R"("decoderLimits":{"maxWidth":1920,"maxHeight":1080,"maxPixels":921600,"maxPixelRate":0})" +
        oneMonitor() + "}");
    // The observer is set up from the same message the stream starts with and before that start,
    // so both carry one session id.
    configureStreamObserver(observer, sessionStart);
    StreamAgentLink link = agent.link();
    link.observer = &observer;
    WorkerStreamSide side(std::move(link), access());
    side.start(sessionStart);
    // The two messages may come in either order, so the test waits for both instead of taking one
    // as a sign of the other.
    ASSERT_TRUE(agent.waitFor([&] {
        return agent.countOf("{\"type\":\"stream.stats\"") >= 1 && agent.countOf("{\"type\":\"worker.encoder.usage\"") >= 1;
    }));
    side.end();
    std::lock_guard lock(agent.mutex);
    EXPECT_NE(agent.texts[0].find(R"("width":1280,"height":720,)"), std::string::npos) << agent.texts[0];
    // The scale is in thousandths of the source: 1280 / 1920 = 0.6667, reported as 667.
    EXPECT_NE(agent.texts[0].find(R"("encodeScale":667,"encodeLimit":"decoder_size")"), std::string::npos) << agent.texts[0];
    for (const std::string& t : agent.texts) {
        if (t.rfind("{\"type\":\"worker.encoder.usage\"", 0) == 0) {
            // A prefix comparison: it fixes the order of the members up to "encoderInfo" and
            // leaves open what the encoder says of itself.
            EXPECT_EQ(t.rfind(R"({"type":"worker.encoder.usage","sessionId":")" + id +
                                  R"(","topologyEpoch":0,"id":"0","epoch":0,"encoderInfo":{)",
                              0),
                      0u)
                << t;
        }
        if (t.rfind("{\"type\":\"stream.stats\"", 0) != 0) continue;
        const Json stats = parseControlJson(t);
        EXPECT_EQ(jsonString(&jsonMember(&stats, "encodeLimit")), "decoder_size");
        EXPECT_EQ(jsonString(&jsonMember(&stats, "sessionId")), id);
        // The fallback of -1 keeps a missing epoch from passing as epoch 0.
        EXPECT_EQ(jsonNumber(&jsonMember(&stats, "epoch"), -1), 0);
        const Json& observability = jsonMember(&stats, "observability");
        EXPECT_EQ(jsonString(&jsonMember(&observability, "protocol")), "stream-observability-v1") << t;
        EXPECT_TRUE(jsonMember(&observability, "metrics").isObject()) << t;
    }
}

// A recovery point asked for after the first frame marks the next frame, and only that one, as
// a discontinuity.
TEST_F(StreamFixture, ARecoveryRequestMarksTheNextFrame) {
    std::atomic<std::uint64_t> recover{0};
    StreamAgentLink link = agent.link();
    // A request left standing would mark every later frame; the exchange hands it out once and
    // leaves 0, "none".
    link.takeRecoverRequest = [&] { return recover.exchange(0); };
    WorkerStreamSide side(std::move(link), access());
    side.start(start(oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] { return !agent.media.empty(); }));
    // Counted before the request is made, so that no marked frame can have a lower index than
    // this.
    const std::size_t before = [&] {
        std::lock_guard lock(agent.mutex);
        return agent.media.size();
    }();
    // The link carries the recovery point plus one, since 0 means none: this asks for point 5000.
    recover = 5001;
    // Waits for at least two further frames, so that a mark wrongly repeated on the second would
    // be seen.
    ASSERT_TRUE(agent.waitFor([&] { return agent.media.size() > before + 1; }));
    side.end();
    std::lock_guard lock(agent.mutex);
    std::size_t marked = 0;
    for (std::size_t i = 0; i < agent.media.size(); ++i) {
        // Bit 1 of the flags byte marks the discontinuity; bit 0 is the key frame.
        if ((agent.media[i][1] & 2) == 0) continue;
        ++marked;
        // Not an exact index: a frame may go out unmarked between the count above and the request.
        EXPECT_GE(i, before);
    }
    EXPECT_EQ(marked, 1u);
}

TEST_F(StreamFixture, AGeometryChangeRecreatesTheCaptureOnceWithOneEvent) {
    WorkerStreamSide side(agent.link(), access());
    side.start(start(oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] { return !agent.media.empty(); }));
    // Changed after the first frame, so the start's own check and the first capture still saw the
    // old size.
    monitors.change({{0, 0, 1280, 1024}});
    ASSERT_TRUE(agent.waitFor([&] { return !agent.events.empty(); }));
    const std::size_t mediaAtRecovery = [&] {
        std::lock_guard lock(agent.mutex);
        return agent.media.size();
    }();
    // The stream goes on after the recovery, and the recovery is not repeated.
    ASSERT_TRUE(agent.waitFor([&] { return agent.media.size() > mediaAtRecovery + 1; }));
    side.end();
    std::lock_guard lock(agent.mutex);
    ASSERT_EQ(agent.events.size(), 1u);
    // The event's value packs the new size, width in the upper 16 bits: 1280 * 65536 + 1024 =
    // 83887104.
    EXPECT_EQ(agent.events[0], std::make_pair(41u, (1280u << 16) | 1024u));
    EXPECT_EQ(agent.countOf("{\"type\":\"stream.unavailable\""), 0u);
}

TEST_F(StreamFixture, FailuresEndTheStreamWithTheirReason) {
    // `arrange` alters the rig before the stream is built. `stage` is the event's code, which
    // tells apart an encoder that fails to open (4) from one that fails at work (8) although both
    // give the reason "encoder_failed".
    struct Case {
        std::string name;
        std::function<void(StreamRig&)> arrange;
        std::string members;
        std::string message;
        std::uint32_t stage;
    } cases[] = {
        {"two monitors that cannot be captured any more",
         [](StreamRig& f) {
             f.monitors.change({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
             f.monitors.changeAfterEnumerations = 1;  // listed as selected only for the start's check
             // From the second enumeration on, the right display is 1280 x 720 instead of 1920 x
             // 1080, so the two selected monitors no longer match the start's selection.
             f.monitors.changed = {{0, 0, 1920, 1080}, {1920, 0, 3200, 720}};
         },
         R"(,"captureLeft":0,"captureTop":0,"captureWidth":3840,"captureHeight":1080,"displayDeviceName":"",)"
         R"("captureDisplays":[{"left":0,"top":0,"right":1920,"bottom":1080,"name":"\\\\.\\DISPLAY1","identity":"VIRTUAL|key1"},)"
         R"({"left":1920,"top":0,"right":3840,"bottom":1080,"name":"\\\\.\\DISPLAY2","identity":"VIRTUAL|key2"}])",
         R"({"type":"stream.unavailable","sessionId":"s1","reason":"capture_failed"})", 2},
        {"an encoder that throws",
         [](StreamRig& f) {
             // The first picture already fails. Without "mft" there is no other encoder to go on
             // with, so the failure reaches the client.
             f.plan.x264->failAtPicture = 0;
             f.plan.mft.reset();
         },
         oneMonitor(), R"({"type":"stream.unavailable","sessionId":"s1","reason":"encoder_failed"})", 8},
        {"an encoder that cannot open",
         [](StreamRig& f) {
             f.plan.x264.reset();
             f.plan.mft.reset();
         },
         oneMonitor(), R"({"type":"stream.unavailable","sessionId":"s1","reason":"encoder_failed"})", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rig of its own for each case, because `arrange` spoils the plan and the holds are
        // counted from zero.
        StreamRig f;
        c.arrange(f);
        {
            WorkerStreamSide side(f.agent.link(), f.access());
            side.start(f.start(c.members));
            // The stream ends by itself here, without end(), so the wait is for the link's
            // `stopped` call.
            ASSERT_TRUE(f.agent.waitFor([&] { return f.agent.stopped; }));
        }
        std::lock_guard lock(f.agent.mutex);
        ASSERT_FALSE(f.agent.texts.empty());
        // The end message must be the last text; a "stream.info" may have gone before it,
        // depending on how far the stream got.
        EXPECT_EQ(f.agent.texts.back(), c.message);
        ASSERT_EQ(f.agent.events.size(), 1u);
        EXPECT_EQ(f.agent.events[0].first, c.stage);
        // One entry when the hold is taken and one when it is given back: a failing stream has to
        // release it just as an ended one does.
        EXPECT_EQ(f.executionStates.size(), 2u) << "the execution state is restored";
        EXPECT_EQ(f.priorityClass, kNormalPriorityClass);
    }
}

// A start the worker cannot take throws to its caller, but first answers the client as a stream
// failing in that stage would: the stage event with the error's code, then the end message.
TEST_F(StreamFixture, StartRefusesBadMembersBeforeAnyThread) {
    // The shared beginning of the answers; each case adds its reason and the closing brace.
    const std::string unavailable = R"({"type":"stream.unavailable","sessionId":"s1","reason":)";
    struct Case {
        std::string members;
        std::string error;
        // The stage and the error's code. Stage 2 stands for the capture area and monitor
        // selection, stage 1 for the other members; "encoder_format_unsupported" carries code 13,
        // the other errors 0.
        std::pair<std::uint32_t, std::uint32_t> event;
        // The answer's form depends on what the session negotiated: stream-size-v2 gets the
        // precise reason "encoder_format_unsupported", and a resize gets "stream.resize.failed"
        // with its epoch, requestId and resizeId, so that the client can tell which request
        // failed.
        std::string answer;
        std::pair<const char*, double> size{nullptr, 0};  // replaces the start's "width" or "height"
    } cases[] = {
        {R"(,"captureLeft":0,"captureTop":0,"captureWidth":15,"captureHeight":1080)",
         "Validated virtual display geometry required", {2, 0}, unavailable + R"("capture_failed"})"},
        {R"(,"captureTop":0,"captureWidth":1920,"captureHeight":1080)", "Validated virtual display geometry required", {2, 0},
         unavailable + R"("capture_failed"})"},
        {R"(,"captureLeft":0,"captureTop":0,"captureWidth":1920,"captureHeight":1080)",
         "Validated owned monitor selection is required", {2, 0}, unavailable + R"("capture_failed"})"},
        {R"(,"epoch":1.5)" + oneMonitor(), "Invalid stream epoch", {1, 0}, unavailable + R"("encoder_failed"})"},
        {R"(,"streamSizeProtocol":"stream-size-v1","viewportEncoderLimitsProtocol":"separate-v1")" + oneMonitor(),
         "Invalid stream size request", {1, 0}, unavailable + R"("encoder_failed"})"},
        {oneMonitor(), "encoder_format_unsupported", {1, 13}, unavailable + R"("encoder_failed"})", {"width", 127}},
        {oneMonitor(), "encoder_format_unsupported", {1, 13}, unavailable + R"("encoder_failed"})", {"width", 3842}},
        {R"(,"streamSizeProtocol":"stream-size-v2")" + oneMonitor(), "encoder_format_unsupported", {1, 13},
         unavailable + R"("encoder_format_unsupported"})", {"height", 15}},
        {R"(,"resizeProtocol":"epoch-v1","epoch":3,"requestId":"q1","resizeId":"r1")" + oneMonitor(),
         "encoder_format_unsupported", {1, 13},
         R"({"type":"stream.resize.failed","reason":"resize_failed","sessionId":"s1","epoch":3,"requestId":"q1","resizeId":"r1"})",
         {"width", 127}},
    };
    // One side for all cases: a refused start must leave it able to take the next one.
    WorkerStreamSide side(agent.link(), access());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        SCOPED_TRACE(c.size.first);
        Json message = start(c.members);
        // Replaced after parsing because start() already writes both members; adding them to
        // `members` would put the same name into the object twice.
        if (c.size.first) std::get<JsonObject>(message)[c.size.first] = Json(c.size.second);
        std::string error;
        try {
            side.start(message);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // The refusal comes before the thread is made, which is also why no hold is ever taken
        // (checked at the end).
        EXPECT_FALSE(side.running());
        std::lock_guard lock(agent.mutex);
        ASSERT_EQ(agent.events.size(), 1u);
        EXPECT_EQ(agent.events[0], c.event);
        ASSERT_EQ(agent.texts.size(), 1u);
        EXPECT_EQ(agent.texts[0], c.answer);
        // Emptied for the next case, since the checks above expect exactly one event and one text.
        agent.events.clear();
        agent.texts.clear();
    }
    EXPECT_TRUE(executionStates.empty());
    EXPECT_TRUE(agent.media.empty());
}

// A 48 kHz stereo float device playing `packets` 10 ms packets of a 1 kHz tone, then nothing.
struct ToneEndpoint : LoopbackEndpoint {
    int packets = 0;
    // Owns the bytes getBuffer() points to; they hold until the next call fills the buffer again.
    std::vector<std::uint8_t> held;
    // Runs on from packet to packet, so the tone continues without a jump in phase.
    std::uint64_t frame = 0;
    LoopbackMixFormat mixFormat() override {
        LoopbackMixFormat f;
        f.formatTag = kWaveFormatIeeeFloat;
        f.channels = 2;
        f.sampleRate = 48000;
        f.bitsPerSample = 32;
        return f;
    }
    void initialize() override {}
    void start() override {}
    void stop() override {}
    // 480 frames are 10 ms at 48000 a second. Zero tells the capture that nothing is waiting,
    // which is how the device falls silent.
    std::uint32_t nextPacketSize() override { return packets > 0 ? 480 : 0; }
    LoopbackPacket getBuffer() override {
        --packets;
        // A frame is two channels of 4-byte floats, so a packet is 480 * 8 = 3840 bytes.
        held.resize(480 * 8);
        for (std::size_t i = 0; i < 480; ++i, ++frame) {
            // One period takes 48 frames (48000 / 1000). Both channels get the same sample at half
            // of full scale.
            const float v = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(frame) / 48000.0));
            std::memcpy(&held[i * 8], &v, 4);
            std::memcpy(&held[i * 8 + 4], &v, 4);
        }
        return {held.data(), 480, 0, 0};
    }
    void releaseBuffer(std::uint32_t) override {}
};

// With `opens` false the endpoint cannot be had; otherwise each opening makes a new device with
// the full number of packets, so a capture that opened it again would hear the tone again.
LoopbackAudioAccess toneAccess(int packets, bool opens) {
    LoopbackAudioAccess a;
    a.defaultRenderEndpoint = [packets, opens]() -> std::unique_ptr<LoopbackEndpoint> {
        // 0x80070490 is the "element not found" result Windows gives when there is no default
        // sound device.
        if (!opens) throwIfFailed(static_cast<std::int32_t>(0x80070490u), "Loopback audio endpoint");
        auto e = std::make_unique<ToneEndpoint>();
        e->packets = packets;
        return e;
    };
    a.performanceTime100ns = [] { return std::uint64_t{0}; };
    a.steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    a.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return a;
}

TEST_F(StreamFixture, AResizedStreamReportsTheTimeItWaitedForSound) {
    // A clock that moves one millisecond each time it is read: every measured stage lasts at least
    // one read, so a stage that is not measured shows as 0.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    WorkerStreamAccess a = access();
    // fetch_add returns the old value, so the first read gives 1000 microseconds, the second 2000.
    // Shared ownership keeps the counter alive as long as any copy of the callback.
    a.nowUs = [ticks] { return ticks->fetch_add(1000) + 1000; };
    a.loopbackAudio = [] { return toneAccess(20, true); };
    WorkerStreamSide side(agent.link(), a);
    side.start(start(R"(,"audio":true,"resizeProtocol":"epoch-v1","epoch":3,"requestId":"r","resizeId":"z",)"
                     R"("resizeStages":{"suspendMs":5,"displayMs":6,"sdkMs":7,"settleMs":8,"confirmMs":9})" +
                     oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] { return !agent.texts.empty(); }));
    side.end();
    std::lock_guard lock(agent.mutex);
    const Json info = parseControlJson(agent.texts[0]);
    const Json& stages = jsonMember(&info, "resizeStages");
    ASSERT_TRUE(stages.isObject()) << agent.texts[0];
    // The client's own five stages are passed through unchanged; the three checked below are
    // measured by the worker and added to them.
    EXPECT_EQ(jsonMemberUint32(stages, "confirmMs"), 9u);
    for (const char* measured : {"captureMs", "encoderMs", "audioMs"}) {
        EXPECT_GE(jsonMemberUint32(stages, measured), 1u) << measured << " in " << agent.texts[0];
    }
}

TEST_F(StreamFixture, SoundIsAnnouncedAndSentAsOpusPacketsInSequence) {
    // Without the library there is no Opus encoder to test.
    if (!opusAvailable()) GTEST_SKIP() << "this build has no libopus";
    WorkerStreamAccess a = access();
    a.loopbackAudio = [] { return toneAccess(20, true); };
    WorkerStreamSide side(agent.link(), a);
    side.start(start(R"(,"audio":true,"audioCodec":"opus")" + oneMonitor()));
    auto audioFrames = [&] {
        std::size_t n = 0;
        // Kind 2 in a frame's first byte is sound; video frames lie between the packets in the
        // same list.
        for (const auto& m : agent.media) n += m[0] == 2;
        return n;
    };
    ASSERT_TRUE(agent.waitFor([&] { return audioFrames() >= 20; }));
    side.end();
    std::lock_guard lock(agent.mutex);
    ASSERT_FALSE(agent.texts.empty());
    EXPECT_NE(agent.texts[0].find(R"("audio":{"sampleRate":48000,"channels":2,"format":"opus","available":true})"),
              std::string::npos)
        << agent.texts[0];
    // As wide as the sequence field it is compared with, so both would wrap to 0 after 65535.
    std::uint16_t expected = 0;
    for (const auto& m : agent.media) {
        if (m[0] != 2) continue;
        // The 12-byte frame header and the 2-byte sequence number, then at least one byte of Opus
        // data.
        ASSERT_GT(m.size(), 14u);
        EXPECT_EQ(m[12] | (m[13] << 8), expected++) << "packets in sequence";
    }
}

TEST_F(StreamFixture, WithoutASoundDeviceTheStreamSaysSoAndTheVideoGoesOn) {
    struct Case {
        const char* name;
        // An empty function stands for a build without loopback capture; the side has to test it
        // before it calls it.
        std::function<LoopbackAudioAccess()> access;
        const char* members;
    };
    const Case cases[] = {
        {"the device does not open", [] { return toneAccess(0, false); }, R"(,"audio":true)"},
        {"the session asked for no sound", [] { return toneAccess(20, true); }, R"(,"audio":false)"},
        {"the build has no loopback capture", nullptr, R"(,"audio":true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each case, so one case's sound or messages cannot be counted in the next;
        // the rest of the fixture's rig is used again.
        RecordingAgent recorder;
        WorkerStreamAccess a = access();
        a.loopbackAudio = c.access;
        WorkerStreamSide side(recorder.link(), a);
        side.start(start(c.members + oneMonitor()));
        // A second frame shows that the video goes on after the sound was given up, not just that
        // it began.
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.media.size() >= 2; }));
        side.end();
        std::lock_guard lock(recorder.mutex);
        EXPECT_NE(recorder.texts[0].find(R"("audio":{"sampleRate":48000,"channels":2,"format":"s16le","available":false})"),
                  std::string::npos)
            << recorder.texts[0];
        for (const auto& m : recorder.media) EXPECT_NE(m[0], 2);
        EXPECT_EQ(recorder.countOf("{\"type\":\"stream.unavailable\""), 0u);
    }
}

// At 1 fps over an unchanging desktop every input ends the loop's wait early, the third as the
// first: the loop rearms the wake's handle after each wait.
TEST_F(StreamFixture, EveryInputWakeEndsTheLoopsWaitNotOnlyTheFirst) {
    InputWake wake;
    std::atomic<int> woken{0};
    WorkerStreamAccess a = access();
    a.pacing = [&woken] {
        PacingWaitAccess wait = platformPacingWait();
        // Copies of the real functions, taken before the members are replaced; calling through
        // `wait` inside the wrappers would end in the wrappers themselves.
        auto waitAny = wait.waitAny;
        auto poll = wait.poll;
        wait.waitAny = [&woken, waitAny](const std::vector<void*>& handles, std::int64_t untilUs) {
            const bool ended = waitAny(handles, untilUs);
            // Counts the waits a handle ended; one that merely ran out of time returns false and
            // does not count.
            if (ended) woken += 1;
            return ended;
        };
        wait.poll = [&woken, poll](const std::vector<void*>& handles) {
            const bool ended = poll(handles);
            // A wake may be set while the loop is busy and be found by a poll instead of a wait,
            // so both ways count.
            if (ended) woken += 1;
            return ended;
        };
        return wait;
    };
    StreamAgentLink link = agent.link();
    link.inputWake = &wake;
    WorkerStreamSide side(link, a);
    // Written out because start() fixes 60 fps. At 1 fps a wait can last about a second, long
    // enough for the wake to fall into it.
    side.start(parseControlJson(R"({"type":"session.start","mode":"stream","sessionId":"s1","width":1280,"height":720,"fps":1)" +
                                oneMonitor() + "}"));
    ASSERT_TRUE(agent.waitFor([&] { return !agent.media.empty(); }));
    for (int i = 1; i <= 3; ++i) {
        // Read before the wake is set; read afterwards, the count might already include this wake
        // and the loop below would wait in vain.
        const int before = woken.load();
        wake.set();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (woken.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(woken.load(), before) << "input " << i << " did not end a wait";
    }
    side.end();
}

// An arrow cursor showing at (960, 540) of the desktop, and the agent's link with the echo's word
// and wake.
StreamAgentLink cursorEchoLink(StreamRig& rig, std::atomic<std::uint32_t>& echoWord, InputWake& echoWake) {
    cursor::Shape arrow;
    arrow.kind = 2;
    arrow.width = 32;
    arrow.height = 32;
    // Room for two masks of 32 rows, each row 32 pixels at one bit, 4 bytes: 2 * 32 * 4 = 256
    // bytes.
    arrow.mask.assign(2 * 32 * 4, 0);
    // The key 7 is the cursor handle that the observation on the next line names; the two must
    // agree for the shape to be found.
    rig.desktop->cursors[7] = testing::FakeCursor{0, 0, [](std::uint8_t*) {}, arrow};
    rig.desktop->cursor = cursor::Observation{true, cursor::kShowing, 7, 960, 540};
    StreamAgentLink link = rig.agent.link();
    // The link keeps plain pointers to the word and the wake, so callers declare both before the
    // stream side.
    link.cursorEchoWord = &echoWord;
    link.cursorWake = &echoWake;
    return link;
}

TEST_F(StreamFixture, TheCursorChannelSendsShapeAndStateAndEchoesWhenAsked) {
    std::atomic<std::uint32_t> echoWord{0};
    InputWake echoWake;
    WorkerStreamSide side(cursorEchoLink(*this, echoWord, echoWake), access());
    side.start(start(R"(,"cursorProtocol":"cursor-v1","cursorEchoProtocol":"cursor-echo-v1")" + oneMonitor()));
    // Cursor records are media frames of kind 3: a shape record (type 1), then a state record (2).
    auto records = [&](std::uint8_t type) {
        std::size_t n = 0;
        // Byte 12, the first of the payload, is the record's type.
        for (const auto& m : agent.media) n += m.size() > 12 && m[0] == 3 && m[12] == type;
        return n;
    };
    ASSERT_TRUE(agent.waitFor([&] { return records(1) == 1 && records(2) == 1; }));
    // The word is written before the wake is set, so the loop finds it when it wakes.
    echoWord = 1;
    echoWake.set();
    // The pointer has not moved, so a second state record can only come from the echo.
    ASSERT_TRUE(agent.waitFor([&] { return records(2) >= 2; })) << "the echo reports the position";
    side.end();
    std::lock_guard lock(agent.mutex);
    EXPECT_EQ(records(1), 1u) << "an unchanged shape is sent once";
}

TEST_F(StreamFixture, EchoedPositionsFollowTheRecoveredCapturesArea) {
    std::atomic<std::uint32_t> echoWord{0};
    InputWake echoWake;
    WorkerStreamSide side(cursorEchoLink(*this, echoWord, echoWake), access());
    side.start(start(R"(,"cursorProtocol":"cursor-v1","cursorEchoProtocol":"cursor-echo-v1")" + oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] {
        for (const auto& m : agent.media) if (m.size() > 12 && m[0] == 3 && m[12] == 2) return true;
        return false;
    }));
    // The display becomes 1280x1024: the capture recovers on it and the encode size stays 1280x720.
    monitors.change({{0, 0, 1280, 1024}});
    // The echo is switched on after the recovery; an echo sent earlier would carry a position in
    // the old area and be found first.
    ASSERT_TRUE(agent.waitFor([&] { return !agent.events.empty(); }));
    echoWord = 1;
    echoWake.set();
    auto echoed = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        for (const auto& m : agent.media) {
            // Bit 1 of the record's flags marks an echo. The position lies at bytes 20 and 24 of
            // the frame, 4 bytes each, which is why shorter frames are passed over.
            if (m.size() < 28 || m[0] != 3 || m[12] != 2 || (m[13] & 2) == 0) continue;
            auto u32 = [&](std::size_t at) {
                return std::uint32_t{m[at]} | std::uint32_t{m[at + 1]} << 8 | std::uint32_t{m[at + 2]} << 16 |
                       std::uint32_t{m[at + 3]} << 24;
            };
            return std::make_pair(u32(20), u32(24));
        }
        return std::nullopt;
    };
    ASSERT_TRUE(agent.waitFor([&] { return echoed().has_value(); }));
    side.end();
    std::lock_guard lock(agent.mutex);
    // (960, 540) of 1280x1024 in 1280x720; the start's 1920x1080 area would give (640, 360).
    EXPECT_EQ(*echoed(), std::make_pair(960u, 379u));
}

// Each window's statistics count the cursor records it sent, from zero again: a still arrow's
// one shape and one state, and, with the echo negotiated and on, the echo's one position.
TEST_F(StreamFixture, TheStatisticsCountEachWindowsCursorRecords) {
    struct Case {
        const char* name;
        const char* members;
        bool echo;
    } const cases[] = {
        {"with echo", R"(,"cursorProtocol":"cursor-v1","cursorEchoProtocol":"cursor-echo-v1")", true},
        {"without echo", R"(,"cursorProtocol":"cursor-v1")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig;
        // Set in both cases: the one without the echo protocol shows that the word is then
        // ignored.
        std::atomic<std::uint32_t> echoWord{1};  // asked for from the start, where negotiated
        InputWake echoWake;
        WorkerStreamSide side(cursorEchoLink(rig, echoWord, echoWake), rig.access());
        side.start(start(c.members + oneMonitor()));
        std::size_t shapeRecords = 0, stateRecords = 0, windows = 0;
        double shapes = 0, states = 0, echoes = 0;
        auto counted = [&] {
            // The lambda runs again at every poll and recounts all messages, so each total has to
            // start from zero.
            shapeRecords = stateRecords = windows = 0;
            for (const auto& m : rig.agent.media) {
                shapeRecords += m.size() > 12 && m[0] == 3 && m[12] == 1;
                stateRecords += m.size() > 12 && m[0] == 3 && m[12] == 2;
            }
            shapes = states = echoes = 0;
            for (const Json& s : statsFrom(rig.agent.texts)) {
                const Json& cursor = jsonMember(&s, "cursor");
                if (!cursor.isObject()) continue;
                ++windows;
                shapes += numberOf(cursor, "shapes");
                states += numberOf(cursor, "states");
                // Without the echo the counter is absent and numberOf() would subtract 1 for each
                // window.
                if (c.echo) echoes += numberOf(cursor, "echoes");
            }
            // Two windows are needed to see the reset: a count carried over would add the first
            // window's shape again and give 2. With the echo there are two state records, one
            // counted under "states" and one under "echoes".
            return windows >= 2 && shapes == 1 && states == 1 && echoes == (c.echo ? 1 : 0) &&
                   shapeRecords == 1 && stateRecords == (c.echo ? 2u : 1u);
        };
        ASSERT_TRUE(rig.agent.waitFor(counted))
            << windows << " windows: " << shapes << " shapes of " << shapeRecords << ", " << states << " states and "
            << echoes << " echoes of " << stateRecords << " state records";
        side.end();
        std::lock_guard lock(rig.agent.mutex);
        const std::vector<Json> all = statsFrom(rig.agent.texts);
        ASSERT_FALSE(all.empty());
        for (const Json& s : all) {
            const Json& cursor = jsonMember(&s, "cursor");
            ASSERT_TRUE(cursor.isObject()) << "a window of a cursor session without its counters";
            // The protocol, shapes, states, warps and composed, with "echoes" as the sixth; a new
            // counter has to be added here.
            EXPECT_EQ(std::get<JsonObject>(cursor).size(), c.echo ? 6u : 5u);
            EXPECT_EQ(jsonString(&jsonMember(&cursor, "protocol")), "cursor-v1");
            EXPECT_EQ(numberOf(cursor, "warps"), 0) << "the pointer never moved by itself";
            EXPECT_EQ(numberOf(cursor, "composed"), 0) << "the arrow's shape was sent";
            EXPECT_EQ(jsonHasMember(cursor, "echoes"), c.echo);
            EXPECT_FALSE(jsonHasMember(s, "lossless")) << "no tiles in this session";
        }
    }
}

// ---- Lossless tiles ----

// What a "TSL1" batch in a video media frame says: its timestamp, the tiles it drops and those
// it refines (their indexes), read from its 24-byte header and its records.
struct TileBatch {
    std::uint64_t pts = 0;
    std::vector<std::uint32_t> dropped;
    std::vector<std::uint32_t> refined;
};
std::optional<TileBatch> tileBatch(const std::vector<std::uint8_t>& m) {
    // The shortest batch is the 12-byte frame header and the 24-byte batch header. Tiles travel in
    // frames of kind 1 like ordinary video, so the four letters tell them apart.
    if (m.size() < 12 + 24 || m[0] != 1 || std::memcmp(m.data() + 12, "TSL1", 4) != 0) return std::nullopt;
    auto u16 = [&](std::size_t at) { return std::uint32_t{m[at]} | std::uint32_t{m[at + 1]} << 8; };
    TileBatch b;
    // The timestamp comes from the media frame's header, not the batch's. It is stored lowest byte
    // first, so it is read from the last byte down.
    for (int i = 7; i >= 0; --i) b.pts = b.pts << 8 | m[4 + static_cast<std::size_t>(i)];
    const std::uint32_t dropped = u16(12 + 20), records = u16(12 + 22);
    std::size_t at = 12 + 24;
    // The dropped indexes follow the batch header directly, 2 bytes each; the refined records
    // begin where they end.
    for (std::uint32_t i = 0; i < dropped; ++i, at += 2) b.dropped.push_back(u16(at));
    for (std::uint32_t i = 0; i < records && at + 8 <= m.size(); ++i) {
        b.refined.push_back(u16(at));
        // A record has an 8-byte head, with the index at 0 and the 32-bit length of its data at 4,
        // and then the data. The loop's bound stops it when no whole head is left.
        const std::uint32_t length = u16(at + 4) | u16(at + 6) << 16;
        at += 8 + length;
    }
    return b;
}
std::uint64_t mediaPts(const std::vector<std::uint8_t>& m) {
    std::uint64_t pts = 0;
    for (int i = 7; i >= 0; --i) pts = pts << 8 | m[4 + static_cast<std::size_t>(i)];
    return pts;
}

// The start of a stream of a 320 x 240 display (20 tiles of 64 x 64) at the given size.
Json smallMonitorStart(StreamRig& rig, int width, int height) {
    // Also sets the rig's monitor, so the message and the display list agree. As an argument of
    // start() it is evaluated before the stream checks them.
    rig.monitors.change({{0, 0, 320, 240}});
    return parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":"s1","fps":60,"width":)" + std::to_string(width) +
        R"(,"height":)" + std::to_string(height) +
        R"(,"captureLeft":0,"captureTop":0,"captureWidth":320,"captureHeight":240,"displayDeviceName":"\\\\.\\DISPLAY1",)"
        R"("captureDisplays":[{"left":0,"top":0,"right":320,"bottom":240,"name":"\\\\.\\DISPLAY1","identity":"VIRTUAL|key1"}]})");
}

// The switch on, a still desktop's tiles go out in batches after the first key frame, every
// tile once; the switch going off, or a recovered capture, retires them all in one batch with a
// video frame right behind it, one microsecond later, and no tile is refined after a recovery.
TEST_F(StreamFixture, LosslessTilesRefineAStillPictureAndRetireAllAtOnce) {
    struct Case {
        const char* name;
        bool recover;
    } const cases[] = {{"the switch goes off", false}, {"the capture recovers", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig;
        WorkerStreamSide side(rig.agent.link(), rig.access());
        side.start(smallMonitorStart(rig, 320, 240));
        ASSERT_TRUE(rig.agent.waitFor([&] { return !rig.agent.media.empty(); }));
        side.setLossless(true);
        std::set<std::uint32_t> refined;
        auto allRefined = [&] {
            refined.clear();
            // A set, since a tile may be sent more than once: this asks that each has come at
            // least once, 20 different indexes in all.
            for (const auto& m : rig.agent.media)
                if (const auto b = tileBatch(m)) refined.insert(b->refined.begin(), b->refined.end());
            return refined.size() == 20;
        };
        ASSERT_TRUE(rig.agent.waitFor(allRefined));
        // Each window's statistics count the batches it sent, so the windows add up to the
        // batches the client got, at the bit rate of their bytes; once the still picture has
        // nothing left to refine, a window reports every tile present and no batch.
        std::size_t batches = 0, windows = 0;
        double batchBytes = 0, packets = 0, countedBytes = 0;
        std::optional<Json> last;
        auto settled = [&] {
            batches = windows = 0;
            batchBytes = packets = countedBytes = 0;
            last.reset();
            for (const auto& m : rig.agent.media) {
                if (!tileBatch(m)) continue;
                ++batches;
                // Without the 12-byte media header, because the statistics count the batch itself.
                batchBytes += static_cast<double>(m.size() - 12);
            }
            for (const Json& s : statsFrom(rig.agent.texts)) {
                const Json& l = jsonMember(&s, "lossless");
                if (!l.isObject()) continue;
                ++windows;
                packets += numberOf(l, "packets");
                // Kilobits a second times milliseconds is bits, and 8 bits make a byte: 100 kbps
                // over 1000 ms are 12500 bytes.
                countedBytes += numberOf(l, "kbps") * numberOf(s, "measuredMs") / 8;
                last = l;
            }
            // The packet sum must match as well: a batch can reach the client before the
            // statistics of its window do, and comparing then would find it missing.
            return last && numberOf(*last, "presentTiles") == 20 && numberOf(*last, "packets") == 0 &&
                   packets == static_cast<double>(batches);
        };
        ASSERT_TRUE(rig.agent.waitFor(settled)) << packets << " packets counted of " << batches;
        // The rate is turned back into bytes window by window, so the allowance grows with the
        // number of windows, two bytes for each.
        EXPECT_NEAR(countedBytes, batchBytes, 2.0 * static_cast<double>(windows));
        {
            std::lock_guard lock(rig.agent.mutex);
            for (const Json& s : statsFrom(rig.agent.texts)) {
                EXPECT_FALSE(jsonHasMember(s, "cursor")) << "no cursor channel in this session";
                const Json& l = jsonMember(&s, "lossless");
                if (!l.isObject()) continue;
                EXPECT_EQ(std::get<JsonObject>(l).size(), 6u);
                EXPECT_EQ(jsonString(&jsonMember(&l, "protocol")), "tiles-v1");
                // Any count will do, but the member must be there: a missing one reads as -1.
                EXPECT_GE(numberOf(l, "mismatches"), 0);
                if (numberOf(l, "packets") > 0) {
                    EXPECT_GT(numberOf(l, "tileMs"), 0) << "tiles took no time";
                }
            }
        }
        std::size_t before = 0;
        {
            std::lock_guard lock(rig.agent.mutex);
            // The search for the retiring batch starts here, past the batches that refined the
            // picture.
            before = rig.agent.media.size();
            bool keySeen = false;
            for (const auto& m : rig.agent.media) {
                if (tileBatch(m)) {
                    EXPECT_TRUE(keySeen) << "a batch before the first key frame";
                    EXPECT_EQ(m[1], 0) << "a batch is no key frame";
                } else if (m[0] == 1) {
                    keySeen = keySeen || (m[1] & 1) != 0;
                }
            }
        }
        if (c.recover) {
            rig.monitors.change({{0, 0, 320, 200}});
        } else {
            side.setLossless(false);
        }
        std::size_t retiredAt = 0;
        ASSERT_TRUE(rig.agent.waitFor([&] {
            // Stops one short of the end, so that the frame after the batch has arrived too; it is
            // checked below as media[retiredAt + 1].
            for (std::size_t i = before; i + 1 < rig.agent.media.size(); ++i) {
                const auto b = tileBatch(rig.agent.media[i]);
                if (b && b->dropped.size() == 20) {
                    retiredAt = i;
                    return true;
                }
            }
            return false;
        }));
        std::size_t textsRetired = 0;
        const std::size_t stats = [&] {
            std::lock_guard lock(rig.agent.mutex);
            // Taken under the same lock as the count of statistics, so "later" means the same
            // point for both.
            textsRetired = rig.agent.texts.size();
            return rig.agent.countOf("{\"type\":\"stream.stats\"");
        }();
        // Two more statistics windows: long enough for any tile to settle and be refined again.
        ASSERT_TRUE(rig.agent.waitFor([&] { return rig.agent.countOf("{\"type\":\"stream.stats\"") >= stats + 2; }));
        side.end();
        std::lock_guard lock(rig.agent.mutex);
        const auto& media = rig.agent.media;
        const auto retired = tileBatch(media[retiredAt]);
        std::vector<std::uint32_t> all(20);
        // A 320 x 240 display makes 5 columns and 4 rows, the last row cut short: indexes 0 to 19,
        // expected in rising order.
        for (std::uint32_t t = 0; t < 20; ++t) all[t] = t;
        EXPECT_EQ(retired->dropped, all);
        EXPECT_TRUE(retired->refined.empty());
        const auto& next = media[retiredAt + 1];
        EXPECT_TRUE(next[0] == 1 && !tileBatch(next)) << "a video frame follows";
        EXPECT_EQ(mediaPts(next), retired->pts + 1);
        for (std::size_t i = retiredAt + 1; i < media.size(); ++i) {
            const auto b = tileBatch(media[i]);
            if (!b) continue;
            // After a recovery a batch may still come as long as it refines nothing; with the
            // switch off no batch may come at all.
            if (c.recover) {
                EXPECT_TRUE(b->refined.empty()) << "a tile after the recovery";
            } else {
                ADD_FAILURE() << "a batch after the switch went off";
            }
        }
        // Retired tiles are no longer reported.
        for (const Json& s : statsFrom(rig.agent.texts, textsRetired)) EXPECT_FALSE(jsonHasMember(s, "lossless"));
        EXPECT_EQ(rig.agent.countOf("{\"type\":\"stream.unavailable\""), 0u);
    }
}

// A picture the encoder gets scaled, or that the tiles cannot cover, gets no tiles: its video
// goes on alone.
TEST_F(StreamFixture, LosslessTilesSkipAScaledPicture) {
    WorkerStreamSide side(agent.link(), access());
    // Switched on before the start, so the stream has tiles requested from its first frame and
    // leaves them out because of the scaling alone.
    side.setLossless(true);
    side.start(smallMonitorStart(*this, 160, 128));
    // Two windows of statistics, the same time the test above allows for tiles to settle and be
    // refined.
    ASSERT_TRUE(agent.waitFor([&] { return agent.countOf("{\"type\":\"stream.stats\"") >= 2; }));
    side.end();
    std::lock_guard lock(agent.mutex);
    std::size_t video = 0;
    for (const auto& m : agent.media) {
        EXPECT_FALSE(tileBatch(m));
        video += m[0] == 1;
    }
    EXPECT_GE(video, 1u);
    // 160 x 128 was asked for, but the source's 4:3 shape is kept: half of 320 x 240 is 160 x 120.
    EXPECT_NE(agent.texts[0].find(R"("width":160,"height":120,)"), std::string::npos) << agent.texts[0];
}

#ifndef _WIN32
// The simulated machine records every injected input record: once the capture has recovered on
// the display's new place, a click the client aims at the picture lands there, not where the
// display was when the stream began.
TEST_F(StreamFixture, AClickAfterARecoveryLandsWhereTheDisplayMovedTo) {
    // Declared first and so destroyed last: the input object and the recorded input both use files
    // under this root.
    ScopedLinuxRoot root;
    // The desktop after the change: a new display at the origin, the streamed one right of it.
    root.writeFile("machine/displays.json",
                   R"({"monitors":[{"name":"\\\\.\\DISPLAY2","left":0,"top":0,"width":1920,"height":1080,"primary":true},)"
                   R"({"name":"\\\\.\\DISPLAY1","left":1920,"top":0,"width":1280,"height":1024}]})");
    RemoteInput input(platformInputAccess(), false);
    input.setInputRegion({0, 0, 1920, 1080});  // as the stream start leaves it
    StreamAgentLink link = agent.link();
    // Ties the stream to the input as the agent would. Without it the region would stay at the
    // start's rectangle and the click would land at the old place.
    link.captureAreaMoved = [&](const InputRect& area) { input.setInputRegion(area); };
    WorkerStreamSide side(link, access());
    side.start(start(oneMonitor()));
    ASSERT_TRUE(agent.waitFor([&] { return !agent.media.empty(); }));
    // The streamed display stays first in the list and so keeps the name DISPLAY1, as in the file
    // written above; its place and size have changed.
    monitors.change({{1920, 0, 3200, 1024}, {0, 0, 1920, 1080}});
    ASSERT_TRUE(agent.waitFor([&] { return !agent.events.empty(); }));
    {
        std::lock_guard lock(agent.mutex);
        ASSERT_EQ(agent.events[0], std::make_pair(41u, (1280u << 16) | 1024u));
    }

    // The position is a fraction of the picture. Across: 1920 + 0.25 * 1279 = 2239.75; down: 0.75
    // * 1023 = 767.25.
    ASSERT_TRUE(input.inject(parseControlJson(
        R"({"type":"input","event":"button","button":"left","down":true,"x":0.25,"y":0.75})")));
    side.end();
    const std::vector<std::string> records = readRecordedInput();
    ASSERT_EQ(records.size(), 1u);
    const Json record = parseControlJson(records[0]);
    // MOUSEEVENTF_LEFTDOWN | MOVE | ABSOLUTE | VIRTUALDESK, on the 0..65535 scale of the virtual
    // screen (0, 0)-(3200, 1080); back in pixels it is a quarter across and three quarters down
    // the display's new place, (2239.75, 767.25). The old place would give (479.75, 809.25).
    EXPECT_EQ(jsonNumber(&jsonMember(&record, "dwFlags"), 0), double(0x0002 | 0x0001 | 0x8000 | 0x4000));
    // Undoes the scaling: 65535 stands for the last pixel, 3199 of 3200 across and 1079 of 1080
    // down. One step of that scale is less than a tenth of a pixel, so a tolerance of one pixel is
    // ample.
    const double x = jsonNumber(&jsonMember(&record, "dx"), -1) * 3199.0 / 65535.0;
    const double y = jsonNumber(&jsonMember(&record, "dy"), -1) * 1079.0 / 65535.0;
    EXPECT_NEAR(x, 2239.75, 1.0) << records[0];
    EXPECT_NEAR(y, 767.25, 1.0) << records[0];
    // The button was pressed and not let go. The release comes after the records were read, since
    // it would add to them.
    input.releaseAll();
}
#endif

}  // namespace
}  // namespace host
