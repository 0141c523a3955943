/*
 * Checks how the media rate state turns channel backlog, delivered bytes, client feedback and UDP
 * loss into a target bitrate, and that the agent feeds it from its real send path. The first tests
 * drive a bare state through a fixture whose clock moves only when told, so limits can be tested
 * to the microsecond. The later ones run a whole agent on a fake channel, where sends can be held
 * to build a queue and results have to be waited for. Both fixtures count stream time from the
 * same origin and collect what the callback announces. Several expected numbers follow from the
 * arithmetic of the send rate controller.
 */
#include "broker/channel/rate/media_rate_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "stream/session/stream_side.h"
#include "media/capture/audio/audio_stats.h"

namespace host {
namespace {

// Stream time is counted in microseconds from this instant and starts at 1, because the controller
// reads a stamp of 0 as "has not happened".
constexpr std::int64_t kOriginNs = 5000000000;

// A media rate state on a clock the test moves; records every reported bitrate.
struct RateFixture {
    std::atomic<std::int64_t> ns{kOriginNs};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::int32_t>> reports;  // (stream time, bitrate)
    // Declared last, so it is built after and destroyed before the members that its clock and its
    // callback reach through `this`.
    MediaRateState state{[this] { return ns.load(); }};

    // Engages for session "s-1" at 30 frames per second. The callback stamps each report with the
    // clock's present stream time, so a test can check when a bitrate was announced as well as its
    // value.
    void engage(std::int64_t initial = 10000000, std::int64_t maximum = 20000000) {
        state.engage(initial, maximum, 30, "s-1", [this](const std::string& id, std::int32_t bitrate) {
            EXPECT_EQ(id, "s-1");
            std::lock_guard<std::mutex> lock(mutex);
            // The inverse of at(): after at(1000000) the clock stands 999999000 ns past the
            // origin, which divided by 1000 and plus 1 gives 1000000 again.
            reports.emplace_back(static_cast<std::uint64_t>(ns.load() - kOriginNs) / 1000 + 1, bitrate);
        });
    }
    // Moves the stream clock to `t` microseconds.
    void at(std::uint64_t t) { ns = kOriginNs + static_cast<std::int64_t>(t - 1) * 1000; }
    std::vector<std::int32_t> bitrates() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::int32_t> out;
        for (const auto& r : reports) out.push_back(r.second);
        return out;
    }
    // Reads through the controller, so it needs an engaged state.
    double target() { return state.controller()->target; }
};

// 437500 bytes offered in the last 500 ms is 7 Mbit/s: 0.7 of a 10 Mbit/s target. Sent at the
// moment of the report, they also leave a carried delay of 280 ms.
constexpr std::uint64_t kSevenTenths = 437500;

// Each limit is tested on both sides. Three things cause a cut: 4 MiB queued whatever is offered,
// or, with video offered at 0.7 of the target or more, 48 waiting messages or an oldest message
// that waited too long. The carried delay is what the controller adds for the frame: 437500 * 8
// bits at 1.25 times 10 Mbit/s is 280 ms. With 150 ms on top the wait may last 430000 us, and
// 430001 cuts.
TEST(ChannelBacklog, BacksOffOnlyForARealBacklogWhileVideoIsOffered) {
    struct Case {
        const char* name;
        std::uint64_t offeredBytes;
        std::int64_t ageUs;
        std::uint64_t bytes;
        std::uint64_t count;
        bool cut;
    };
    const Case cases[] = {
        {"48 messages at 0.7 of the target", kSevenTenths, 0, 1000, 48, true},
        {"47 messages", kSevenTenths, 0, 1000, 47, false},
        {"48 messages just under 0.7 offered", kSevenTenths - 1, 0, 1000, 48, false},
        {"4 MiB queued cuts without offered video", 0, 0, 4194304, 1, true},
        {"one byte short of 4 MiB", 0, 0, 4194303, 1, false},
        {"one byte short of 4 MiB with video offered", kSevenTenths, 0, 4194303, 5, false},
        {"oldest waited exactly the carried delay plus 150 ms", kSevenTenths, 430000, 1000, 2, false},
        {"oldest waited one microsecond longer", kSevenTenths, 430001, 1000, 2, true},
        {"long wait with too little offered", kSevenTenths - 1, 5000000, 1000, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateFixture f;
        f.engage();
        f.at(1000000);
        // Skipped for zero bytes, so that those cases run without any video having been recorded.
        if (c.offeredBytes) f.state.onSent(true, 0, 1, c.offeredBytes, false);
        f.state.noteChannelBacklog(c.ageUs, c.bytes, c.count);
        if (c.cut) {
            // No delivered rate was noted, so the cut is the plain half of 10 Mbit/s.
            EXPECT_EQ(f.bitrates(), std::vector<std::int32_t>{5000000});
            EXPECT_EQ(f.state.controller()->lastCutAt, 1000000u);
        } else {
            EXPECT_TRUE(f.bitrates().empty());
            EXPECT_EQ(f.target(), 10000000);
        }
    }
}

// The first cut falls at 1000000, so the next may come at 1150000 and not one microsecond earlier.
// The video recorded at the start stays inside the 500 ms window throughout, and its 7 Mbit/s also
// exceeds 0.7 of the halved target, so the spacing alone decides.
TEST(ChannelBacklog, BackOffsAreSpacedBy150Milliseconds) {
    RateFixture f;
    f.engage();
    f.at(1000000);
    f.state.onSent(true, 0, 1, kSevenTenths, false);
    f.state.noteChannelBacklog(0, 1000, 48);
    f.at(1100000);
    f.state.noteChannelBacklog(0, 1000, 48);
    EXPECT_EQ(f.bitrates(), std::vector<std::int32_t>{5000000}) << "a second report 100 ms later does not cut";
    f.at(1149999);
    // Even the 4 MiB limit, which needs no offered video, has to wait for the spacing.
    f.state.noteChannelBacklog(0, 4194304, 48);
    EXPECT_EQ(f.bitrates().size(), 1u);
    f.at(1150000);
    f.state.noteChannelBacklog(0, 1000, 48);
    EXPECT_EQ(f.bitrates(), (std::vector<std::int32_t>{5000000, 2500000}));
}

// With a known delivered rate the cut takes the lower of half the target and 0.8 of that rate less
// the other traffic: min(5000000, 0.8 * 5000000 - 0) = 4000000.
TEST(ChannelBacklog, CutFollowsTheRateTheChannelDelivered) {
    RateFixture f;
    f.engage();
    f.at(1000000);
    f.state.onSent(true, 0, 1, kSevenTenths, false);
    f.state.noteChannelSend(93750);  // 5 Mbit/s over the last 150 ms
    f.state.noteChannelBacklog(0, 1000, 48);
    EXPECT_EQ(f.bitrates(), std::vector<std::int32_t>{4000000});
}

// The backlog reported here exceeds the limits on age, bytes and count together, so a missing cut
// can only come from the state being idle or from UDP carrying the media.
TEST(ChannelBacklog, NothingHappensWithoutControllerOrWhileUdpCarriesTheMedia) {
    RateFixture idle;
    idle.at(1000000);
    idle.state.noteChannelBacklog(5000000, 4194304, 128);
    idle.state.noteChannelSend(1000);
    EXPECT_FALSE(idle.state.controller());
    EXPECT_EQ(idle.state.currentBitrate(), 0);
    // Without a controller the UDP entry point answers 0 instead of a bitrate.
    EXPECT_EQ(idle.state.onUdpFeedback(1000, 10, 0), 0);

    RateFixture f;
    f.engage();
    f.at(1000000);
    EXPECT_EQ(f.state.onUdpActiveChanged(true), 10000000);
    f.state.noteChannelBacklog(5000000, 4194304, 128);
    EXPECT_TRUE(f.bitrates().empty());
    // A zero stamp shows that the backlog did not reach the controller at all, rather than being
    // held back by the spacing.
    EXPECT_EQ(f.state.controller()->lastCutAt, 0u);
    EXPECT_EQ(f.state.onUdpActiveChanged(false), 10000000);
    f.state.noteChannelBacklog(5000000, 4194304, 128);
    EXPECT_EQ(f.bitrates(), std::vector<std::int32_t>{5000000}) << "the host channel carries media again";

    f.state.disengage();
    EXPECT_FALSE(f.state.engaged());
    // One second after the last cut the 150 ms spacing is long over, so it cannot be what keeps
    // the count at one.
    f.at(2000000);
    f.state.noteChannelBacklog(5000000, 4194304, 128);
    EXPECT_EQ(f.bitrates().size(), 1u) << "the callback left with the controller";
}

// Runs 15 s in steps of 50 ms. Ten cuts by 0.85 are needed to go from 10 Mbit/s to the minimum:
// nine leave about 2.32 Mbit/s, and the tenth would give 1.97 and is raised to 2. At one per
// second from just after 3 s, the run leaves room for all of them.
TEST(ChannelSend, MissingFeedbackLowersTheTargetOncePerSecondDownToTheMinimum) {
    for (const bool feedback : {false, true}) {
        SCOPED_TRACE(feedback ? "feedback every second" : "no feedback");
        RateFixture f;
        f.engage();
        for (std::uint64_t t = 1; t <= 15000000; t += 50000) {
            f.at(t);
            // True on each second step, since t runs 1, 50001, 100001. A small frame every 100 ms
            // keeps video going out, without which silence would not lower the target.
            if (t % 100000 == 1) f.state.onSent(true, 0, t, 1000, false);
            f.state.noteChannelSend(1000);
            if (feedback && t % 1000000 == 1) {
                // An interval of 0 and an empty frame list carry no rate and no delay. The report
                // only renews the time of the last feedback, which is enough to prevent the cuts.
                f.state.handleStreamFeedback(parseControlJson(
                    R"({"type":"stream.feedback","sessionId":"s-1","epoch":0,"bytes":0,"intervalUs":0,"frames":[]})"));
            }
        }
        std::vector<std::pair<std::uint64_t, std::int32_t>> reports;
        {
            std::lock_guard<std::mutex> lock(f.mutex);
            reports = f.reports;
        }
        if (feedback) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // Stops the test before front() and back() would read an empty vector.
        ASSERT_GE(reports.size(), 5u);
        EXPECT_GT(reports.front().first, 3000001u) << "1 s grace after the first frame, then 2 s";
        EXPECT_EQ(reports.front().second, 8500000);
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GE(reports[i].first - reports[i - 1].first, 1000000u);
            EXPECT_LT(reports[i].second, reports[i - 1].second);
            // The 1 allows for rounding to whole bits. The last step may be smaller than 0.85
            // because the minimum stops it, and then this bound holds as well.
            EXPECT_GE(reports[i].second, static_cast<std::int32_t>(reports[i - 1].second * 0.85) - 1);
        }
        EXPECT_EQ(reports.back().second, 2000000) << "the minimum is announced when it is reached";
        EXPECT_EQ(f.target(), 2000000);
    }
}

// A heartbeat tick counts as delivered bytes and also runs the check for missing feedback. The
// first fixture sends no video and must not be cut, the second sends video that nobody
// acknowledges, and the third has no controller.
TEST(HeartbeatTick, EveryHeartbeatCountsAndAnIdleStreamIsNotCut) {
    RateFixture f;
    f.engage();
    for (std::uint64_t t = 1; t <= 5000001; t += 50000) {
        f.at(t);
        sendRateHeartbeatTick(f.state, 300);
    }
    const auto controller = f.state.controller();
    // Ticks come every 50 ms and a sample exactly 2 s old is still kept, so the window holds
    // 2000000 / 50000 + 1 = 41 of them.
    EXPECT_EQ(controller->deliveredWindow.samples.size(), 41u) << "every tick of the last 2 s";
    EXPECT_EQ(controller->deliveredWindow.samples.back().bytes, 300u);
    EXPECT_TRUE(f.bitrates().empty()) << "no video has gone out: silence is no reason to cut";

    RateFixture sending;
    sending.engage();
    // Ends 200 ms after the first cut becomes due, which is too soon for a second one.
    for (std::uint64_t t = 1; t <= 3200001; t += 50000) {
        sending.at(t);
        sending.state.onSent(true, 0, t, 1000, false);
        sendRateHeartbeatTick(sending.state, 300);
    }
    EXPECT_EQ(sending.bitrates(), std::vector<std::int32_t>{8500000}) << "1 s grace and 2 s of silence";
    RateFixture idle;
    sendRateHeartbeatTick(idle.state, 300);
    EXPECT_FALSE(idle.state.controller()) << "nothing without an engaged controller";
}

// One report that breaks a rule is refused whole, with no partly filled result. Leaving out the
// relay bytes is allowed, while giving them as null is not.
TEST(StreamFeedback, EveryMemberMustFollowItsRule) {
    // Has no braces and no frame list. Each case adds its own members and the braces are put
    // around them when it is parsed.
    const std::string base = R"("type":"stream.feedback","sessionId":"s-1","epoch":3,"bytes":1000,"intervalUs":100000)";
    struct Case {
        const char* name;
        std::string members;
        bool valid;
    };
    // The cases that need another value for a member of the base spell out the whole text, so that
    // no key appears twice. Limits are tested one past their end: 65536 for the epoch, 10000001 us
    // for the interval and 2^53 for an arrival.
    const Case cases[] = {
        {"complete", base + R"(,"relayQueuedBytes":5,"frames":[[1,2],[3,9007199254740991]])", true},
        {"relay bytes absent", base + R"(,"frames":[])", true},
        {"relay bytes null", base + R"(,"relayQueuedBytes":null,"frames":[])", false},
        {"relay bytes negative", base + R"(,"relayQueuedBytes":-1,"frames":[])", false},
        {"relay bytes too many", base + R"(,"relayQueuedBytes":1000000001,"frames":[])", false},
        {"frames missing", base, false},
        {"frame of three numbers", base + R"(,"frames":[[1,2],[1,2,3]])", false},
        {"fractional timestamp", base + R"(,"frames":[[1.5,2]])", false},
        {"arrival beyond 2^53 - 1", base + R"(,"frames":[[1,9007199254740992]])", false},
        {"frame not an array", base + R"(,"frames":[1])", false},
        {"epoch above 65535", R"("type":"stream.feedback","sessionId":"s-1","epoch":65536,"bytes":1,"intervalUs":1,"frames":[])",
         false},
        {"interval above 10 s", R"("type":"stream.feedback","sessionId":"s-1","epoch":1,"bytes":1,"intervalUs":10000001,"frames":[])",
         false},
        {"bytes above 10^9", R"("type":"stream.feedback","sessionId":"s-1","epoch":1,"bytes":1000000001,"intervalUs":1,"frames":[])",
         false},
        {"session id not a string", R"("type":"stream.feedback","sessionId":1,"epoch":1,"bytes":1,"intervalUs":1,"frames":[])",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseStreamFeedback(parseControlJson("{" + c.members + "}"));
        EXPECT_EQ(parsed.has_value(), c.valid);
    }
    // The 65 pairs are well formed on their own, so only their number can cause the refusal.
    std::string many = base + R"(,"frames":[)";
    for (int i = 0; i < 65; ++i) many += (i ? ",[1,2]" : "[1,2]");
    EXPECT_FALSE(parseStreamFeedback(parseControlJson("{" + many + "]}"))) << "at most 64 frames";

    const auto parsed = parseStreamFeedback(parseControlJson("{" + cases[0].members + "}"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->epoch, 3);
    EXPECT_EQ(parsed->relayQueuedBytes, 5u);
    ASSERT_EQ(parsed->frames.size(), 2u);
    // The largest accepted arrival, 2^53 - 1, has to come through without losing its last digit.
    EXPECT_EQ(parsed->frames[1].arrivedAt, 9007199254740991u);
}

// Whether a report counted is read from two traces in the controller: the time of the last
// feedback and the stored receive sample. The interval of 100 ms lies within the range for which
// the controller stores a sample, so a counted report leaves exactly one.
TEST(StreamFeedback, CountsOnlyForTheStreamAndOnlyWhileTheHostChannelCarriesMedia) {
    const char* valid = R"({"type":"stream.feedback","sessionId":"s-1","epoch":0,"bytes":1,"intervalUs":100000,"frames":[]})";
    struct Case {
        const char* name;
        const char* text;
        bool udp;
        bool counted;
    };
    const Case cases[] = {
        {"valid", valid, false, true},
        {"while UDP carries the media", valid, true, false},
        {"another session",
         R"({"type":"stream.feedback","sessionId":"s-2","epoch":0,"bytes":1,"intervalUs":100000,"frames":[]})", false,
         false},
        {"a frame of three numbers",
         R"({"type":"stream.feedback","sessionId":"s-1","epoch":0,"bytes":1,"intervalUs":100000,"frames":[[1,2,3]]})",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateFixture f;
        f.engage();
        f.at(700000);
        // The switch comes before the report, because changing the path clears receive samples and
        // would otherwise wipe the evidence.
        if (c.udp) f.state.onUdpActiveChanged(true);
        f.state.handleStreamFeedback(parseControlJson(c.text));
        EXPECT_EQ(f.state.controller()->lastFeedbackAt, c.counted ? 700000u : 0u);
        EXPECT_EQ(f.state.controller()->receiveSamples.size(), c.counted ? 1u : 0u);
    }
}

// First fills the state with a delay base, a loss sample, a receive sample and a delivered sample,
// then switches to UDP and checks that they are gone while the target stays.
TEST(UdpPath, ChangingRoadsForgetsDelayAndLossButNotTheTarget) {
    RateFixture f;
    f.engage();
    f.at(1000000);
    f.state.noteChannelSend(5000);
    f.state.handleStreamFeedback(parseControlJson(
        R"({"type":"stream.feedback","sessionId":"s-1","epoch":0,"bytes":1,"intervalUs":100000,"frames":[]})"));
    // 5 lost of 100 is a loss of 0.05, so the factor is 0.95 * 0.95 = 0.9025 and 10 Mbit/s becomes
    // 9025000.
    EXPECT_EQ(f.state.onUdpFeedback(40000, 95, 5), 9025000);
    auto before = *f.state.controller();
    EXPECT_TRUE(before.hasBase);
    EXPECT_FALSE(before.lossSamples.empty());
    EXPECT_EQ(f.state.onUdpActiveChanged(true), 9025000);
    auto after = *f.state.controller();
    EXPECT_FALSE(after.hasBase);
    EXPECT_TRUE(after.lossSamples.empty());
    EXPECT_TRUE(after.receiveSamples.empty());
    EXPECT_TRUE(after.deliveredWindow.samples.empty());
    EXPECT_EQ(after.lastLossAt, 0u);
    EXPECT_EQ(after.targetAtFirstLoss, 0);
    EXPECT_EQ(after.target, before.target);
    EXPECT_TRUE(f.state.udpPathActive());

    // Gives the UDP path a delay base of its own, so that there is something to lose if repeating
    // the same state cleared the path again.
    f.state.onUdpFeedback(40000, 100, 0);
    EXPECT_EQ(f.state.onUdpActiveChanged(true), 9025000);
    EXPECT_TRUE(f.state.controller()->hasBase) << "the same state again forgets nothing";

    // Only 100 ms after the loss decrease, yet this backlog cuts: the 150 ms spacing runs between
    // back-offs, not from a decrease made for loss.
    f.at(1100000);
    f.state.onUdpBacklog();
    EXPECT_EQ(f.state.currentBitrate(), 4512500) << "a UDP backlog halves the target";
    f.at(1249999);
    f.state.onUdpBacklog();
    EXPECT_EQ(f.state.currentBitrate(), 4512500);
    f.at(1250000);
    f.state.onUdpBacklog();
    EXPECT_EQ(f.state.currentBitrate(), 2256250);
}

// ---- The agent's send path reaches the estimator ----

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;

// Runs a real agent on a fake channel, broker and clock. The agent works on threads of its own, so
// the time is atomic and the collected bitrates are guarded by the mutex. The agent is declared
// last and therefore goes first, while all that its callbacks touch still exists.
struct RateAgent {
    FakeChannel channel;
    FakeBrokerStatus broker;
    ManualClock clock;
    AgentBridge bridge;
    AgentBrokerLinks links = broker.links();
    std::atomic<std::int64_t> ns{kOriginNs};
    std::mutex mutex;
    std::vector<std::int32_t> bitrates;
    std::unique_ptr<Agent> agent;

    RateAgent() {
        AgentPlatform platform = clock.platform(channel);
        // Replaces the steady clock before the platform is moved into the agent, so that stream
        // time follows `ns` here.
        platform.steadyNs = [this] { return ns.load(); };
        agent = std::make_unique<Agent>(nullptr, &bridge, nullptr, &links, std::move(platform));
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = "AbQdVlYoVxMqQtHmIpZxTzMgUk2444174955_-XiMjS";
        agent->start(credentials);
    }
    ~RateAgent() {
        // Sends are released before the stop, so that the agent does not have to stop with its
        // sender blocked in a held one.
        channel.holdSends(false);
        agent->stop();
    }
    void engage() {
        agent->mediaRate().engage(10000000, 20000000, 30, "s-1", [this](const std::string&, std::int32_t b) {
            std::lock_guard<std::mutex> lock(mutex);
            bitrates.push_back(b);
        });
    }
    // Connected, the capabilities sent, and sends held from now on.
    void connectAndHold() {
        // A failed ASSERT returns from this helper only, and the test that called it runs on.
        ASSERT_TRUE(channel.waitUpgrades(1));
        ASSERT_TRUE(channel.waitSent([](const auto& sent) {
            for (const auto& m : sent) {
                // The closing quote belongs to the search text, so a longer name that merely
                // begins the same way does not match.
                if (m.find("host.capabilities\"") != std::string::npos) return true;
            }
            return false;
        }));
        channel.holdSends(true);
    }
    // Queues one binary message of `size` bytes, which must be at least 1 because the first byte
    // is written as the video mark.
    void video(std::size_t size) {
        OutgoingMessage m;
        m.text = false;
        m.payload.assign(size, 0);
        m.payload[0] = 1;
        agent->enqueueOutbound(std::move(m));
    }
    std::vector<std::int32_t> reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return bitrates;
    }
    // Polls for up to 5 s, since the reports come from the agent's threads and not from the call
    // that caused them.
    bool waitReported(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (reported().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The floor works out at 0.04 bit per pixel: 1920 * 1080 * 60 * 0.04 = 4976640. For 320 by 180
// that would be 138240, so the general minimum of 2000000 stays.
TEST(OutboundSizing, AStreamDescriptionSetsTheFloorOfItsPictureAndRate) {
    struct Case {
        const char* info;
        std::int32_t minimum;
        std::int32_t fps;
    };
    // The last text is complete JSON with usable values, but its type does not come first, and it
    // changes nothing either.
    const Case cases[] = {
        {R"({"type":"stream.info","width":1920,"height":1080,"fpsTarget":60})", 4976640, 60},
        {R"({"type":"stream.info","width":1920,"height":1080,"fpsTarget":30})", 2488320, 30},
        {R"({"type":"stream.info","width":320,"height":180,"fpsTarget":60})", 2000000, 60},
        {R"({"type":"stream.info","width":3840,"height":2160,"fpsTarget":60})", 19906560, 60},
        // Odd sizes, rates outside 1..60 and texts that do not parse leave the bounds alone.
        {R"({"type":"stream.info","width":1921,"height":1080,"fpsTarget":60})", 2000000, 30},
        {R"({"type":"stream.info","width":1920,"height":1080,"fpsTarget":61})", 2000000, 30},
        {R"({"type":"stream.info","width":1920,)", 2000000, 30},
        {R"({"width":1920,"height":1080,"fpsTarget":60,"type":"stream.info"})", 2000000, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        RateFixture f;
        // Starts at the lowest bitrate, so that a raised floor has to lift the target and announce
        // it.
        f.engage(2000000, 20000000);
        f.state.onOutbound(true, bytesOf(c.info));
        const SendRateController controller = *f.state.controller();
        EXPECT_EQ(controller.minBitrate, c.minimum);
        EXPECT_EQ(controller.fps, c.fps);
        EXPECT_GE(controller.target, c.minimum);
        if (c.minimum != 2000000) {
            EXPECT_EQ(f.bitrates(), std::vector<std::int32_t>{c.minimum});
        }
    }
}

// A binary message is recorded as a frame with its timestamp and size. The delivery members appear
// once there is a delay sample and vanish when that sample is over two seconds old.
TEST(OutboundSizing, MediaFramesAreRecordedAndDeliveryMembersFollowTheDelaySamples) {
    RateFixture f;
    EXPECT_EQ(f.state.deliveryMembers(), "");
    f.engage();
    std::vector<std::uint8_t> video(40, 0);
    video[0] = 1;
    video[4] = 0x10;  // timestamp 16
    f.at(1000);
    f.state.onOutbound(false, video);
    // The first byte is 1, as in a video frame, so the length of 12 is what excludes it.
    f.state.onOutbound(false, std::vector<std::uint8_t>(12, 1));  // too short: not media
    const SendRateController controller = *f.state.controller();
    ASSERT_EQ(controller.frameHistory.size(), 1u);
    EXPECT_EQ(controller.frameHistory[0].mediaTimestamp, 16u);
    EXPECT_EQ(controller.frameHistory[0].size, 40u);
    EXPECT_EQ(f.state.deliveryMembers(), "");  // no delay sample, nothing delivered yet

    f.at(2000);
    f.state.onUdpFeedback(30000, 10, 0);
    // The first round trip becomes the delay base itself, so the delay above the base is zero
    // although 30 ms were measured.
    EXPECT_EQ(f.state.deliveryMembers(), ",\"networkDelayMs\":0.0");
    f.at(2000 + 2000001);
    EXPECT_EQ(f.state.deliveryMembers(), "") << "the delay sample is older than two seconds";
}

// 40 waiting frames lie between the two limits of 32 and 128, so the same load overflows the fixed
// queue and fits the adaptive one.
TEST(AgentRate, MediaLimitFollowsTheEngagedController) {
    for (const bool engaged : {false, true}) {
        SCOPED_TRACE(engaged ? "adaptive" : "fixed");
        RateAgent a;
        if (engaged) a.engage();
        EXPECT_EQ(a.agent->adaptiveBitrate(), engaged);
        a.connectAndHold();
        a.video(64);  // the sender holds this one in flight
        // Waits until the sender has taken the first frame off the queue. Otherwise it might take
        // one later, and the count of 40 would depend on timing.
        for (int i = 0; i < 5000 && a.agent->queuedMessages() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(a.agent->queuedMessages(), 0u);
        for (int i = 0; i < 40; ++i) a.video(64);
        if (engaged) {
            EXPECT_EQ(a.agent->queuedMessages(), 40u) << "128 media frames may wait";
        } else {
            EXPECT_LT(a.agent->queuedMessages(), 33u) << "32 media frames may wait";
        }
        a.agent->endStream(false);
        EXPECT_FALSE(a.agent->adaptiveBitrate()) << "the stream's end disengages the controller";
    }
}

TEST(AgentRate, EnqueueReportsTheBacklog) {
    RateAgent a;
    a.engage();
    a.connectAndHold();
    // One small frame held in flight first: the sender has then noted every write before it at
    // the clock it began on, so the jump below makes none of them look like a slow link's.
    a.video(64);
    ASSERT_TRUE(a.channel.waitSendHeld());
    a.ns = kOriginNs + 1000000000;  // 1 s into the stream
    // The fourth frame brings the queue to 4 * 1048576 = 4194304 bytes, exactly the limit. The
    // fifth arrives at the same clock time, inside the 150 ms spacing, so a single report results.
    for (int i = 0; i < 5; ++i) a.video(1048576);
    EXPECT_EQ(a.reported(), std::vector<std::int32_t>{5000000}) << "4 MiB queued backs the controller off once";
}

TEST(AgentRate, SenderRecordsWhatItWroteAndReportsTheBacklogLeft) {
    RateAgent a;
    a.engage();
    a.connectAndHold();
    // With no cut so far the spacing counts from stream time 0, so 100 ms is still inside it. The
    // six frames pass 4 MiB without a report, which leaves the later one to the sender.
    a.ns = kOriginNs + 100000000;  // 100 ms: too early for a back-off from the enqueue side
    for (int i = 0; i < 6; ++i) a.video(1048576);
    EXPECT_TRUE(a.reported().empty());
    a.ns = kOriginNs + 1000000000;
    a.channel.holdSends(false);
    ASSERT_TRUE(a.waitReported(1));
    // Five frames, 5 MiB, remain behind the first. The 1 MiB written within 150 ms reads as about
    // 56 Mbit/s, and 0.8 of that is above half the target, so the half applies.
    EXPECT_EQ(a.reported().front(), 5000000) << "the backlog behind the first written frame";
    const auto controller = a.agent->mediaRate().controller();
    ASSERT_TRUE(controller);
    ASSERT_FALSE(controller->deliveredWindow.samples.empty());
    EXPECT_EQ(controller->deliveredWindow.samples.front().bytes, 1048576u);
}

TEST(AgentRate, EachHeartbeatTicksTheRate) {
    RateAgent a;
    a.engage();
    ASSERT_TRUE(a.channel.waitUpgrades(1));
    ASSERT_TRUE(a.channel.waitSent([](const auto& sent) {
        for (const auto& m : sent) {
            if (m.find("host.capabilities\"") != std::string::npos) return true;
        }
        return false;
    }));
    a.ns = kOriginNs + 10000000000;  // a heartbeat is due
    // The text gives the sender a reason to wake up and notice that the clock has moved.
    a.agent->sendText("{\"type\":\"wake\"}");
    std::string heartbeat;
    ASSERT_TRUE(a.channel.waitSent([&](const auto& sent) {
        for (const auto& m : sent) {
            if (m.find("host.heartbeat\"") != std::string::npos) heartbeat = m;
        }
        return !heartbeat.empty();
    }));
    // The fake channel sees the heartbeat before the agent has necessarily noted it in the
    // controller, so the sample has to be awaited too.
    for (int i = 0; i < 500 && a.agent->mediaRate().controller()->deliveredWindow.samples.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto controller = a.agent->mediaRate().controller();
    // Writes from before the 10 s jump are older than the 2 s window. The one sample left must
    // have the heartbeat's full length, so the wake text may not show up in it.
    ASSERT_EQ(controller->deliveredWindow.samples.size(), 1u);
    EXPECT_EQ(controller->deliveredWindow.samples.front().bytes, heartbeat.size());
}

class MediaRateStateStreams : public StreamSide {
public:
    bool available() const override { return true; }
};

TEST(AgentRate, StreamFeedbackReachesTheController) {
    RateAgent a;
    a.agent->setStreamSide(std::make_shared<MediaRateStateStreams>());
    a.agent->stream(parseControlJson(R"({"type":"session.start","sessionId":"s-1"})"));
    // Engaged by hand after the session start, because this start message does not ask for
    // adaptive bitrate.
    a.engage();
    a.ns = kOriginNs + 300000000;
    a.agent->control(R"({"type":"stream.feedback","sessionId":"s-1","epoch":0,"bytes":10,"intervalUs":100000,"frames":[]})");
    // 300000000 ns are 300000 us, and stream time starts at 1.
    EXPECT_EQ(a.agent->mediaRate().controller()->lastFeedbackAt, 300001u);
}

// With observability and adaptive bitrate on, the statistics the broker receives carry the
// delivery members and the service's metrics, whatever the order the worker wrote them in.
TEST(AgentRate, ObservedAdaptiveStatisticsKeepTheServicesMembers) {
    RateAgent a;
    a.engage();
    configureStreamObserver(a.agent->streamObserver(),
                            parseControlJson(R"({"type":"session.start","mode":"stream","sessionId":"s-1","epoch":3,)"
                                             R"("observabilityProtocol":"stream-observability-v1"})"));
    ASSERT_TRUE(a.channel.waitUpgrades(1));
    // The queue takes messages once the connection is up: its capabilities went out.
    ASSERT_TRUE(a.channel.waitSent([](const auto& sent) {
        for (const auto& m : sent) {
            if (m.find("host.capabilities\"") != std::string::npos) return true;
        }
        return false;
    }));
    // Supplies a delay sample, without which the delivery members would be left out of the
    // statistics.
    a.agent->mediaRate().onUdpFeedback(30000, 10, 0);
    // The type stands last here, while the broker has to receive it as the first member.
    a.agent->sendText(R"({"epoch":3,"fps":60,"observability":{"metrics":{"workerCpuPct10":12},)"
                      R"("protocol":"stream-observability-v1"},"sessionId":"s-1","type":"stream.stats"})");
    std::string stats;
    ASSERT_TRUE(a.channel.waitSent([&](const auto& sent) {
        for (const auto& m : sent) {
            if (m.find("stream.stats") != std::string::npos) stats = m;
        }
        return !stats.empty();
    }));
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(stats.rfind("{\"type\":\"stream.stats\",", 0), 0u) << stats;
    const Json parsed = parseControlJson(stats);
    EXPECT_TRUE(jsonMember(&parsed, "networkDelayMs").isNumber()) << stats;
    const Json& metrics = jsonMember(&jsonMember(&parsed, "observability"), "metrics");
    // The fallback of -1 tells a lost metric apart from the 12 that was put in.
    EXPECT_EQ(jsonNumber(&jsonMember(&metrics, "workerCpuPct10"), -1), 12) << stats;
    EXPECT_TRUE(jsonMember(&metrics, "hostQueuePackets").isNumber()) << stats;
    EXPECT_TRUE(jsonMember(&metrics, "hostQueueOldestUs").isNumber()) << stats;
}

// A tracks session that asked for adaptive bitrate follows its link too, with the tracks'
// bitrate as its ceiling.
TEST(MediaRateActivation, EngagesOnlyForAdaptiveStreams) {
    struct Case {
        const char* name;
        std::string members;
        bool engaged;
        std::int32_t target;
        std::int32_t maximum;
    };
    // The start value is raised to 2 Mbit/s if it is lower, and a maximum that is absent or below
    // the start value gives way to it. For tracks the bitrate itself is the ceiling, so the
    // 8000000 asked for is not used.
    const Case cases[] = {
        {"auto", R"("bitrateMode":"auto","bitrate":3000000,"bitrateMax":8000000)", true, 3000000, 8000000},
        {"auto, low bitrate and no maximum", R"("bitrateMode":"auto","bitrate":1000)", true, 2000000, 2000000},
        {"auto, maximum below the bitrate", R"("bitrateMode":"auto","bitrate":6000000,"bitrateMax":1)", true, 6000000, 6000000},
        {"fixed", R"("bitrateMode":"fixed","bitrate":3000000)", false, 0, 0},
        {"auto tracks", R"("bitrateMode":"auto","mediaProtocol":"tracks-v1","bitrate":5000000,"bitrateMax":8000000)",
         true, 5000000, 5000000},
        {"fixed tracks", R"("mediaProtocol":"tracks-v1","bitrate":5000000)", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateFixture f;
        // An engaged controller is there beforehand, so the fixed cases prove that activation
        // removes it and does not merely refrain from creating one.
        f.engage();  // a previous stream's controller
        f.state.activate(parseControlJson(R"({"type":"session.start","sessionId":"s-1","fps":90,)" + c.members + "}"),
                         [](const std::string&, std::int32_t) {});
        EXPECT_EQ(f.state.engaged(), c.engaged);
        if (!c.engaged) continue;
        const auto controller = f.state.controller();
        ASSERT_TRUE(controller);
        EXPECT_EQ(controller->lastReported, c.target);
        EXPECT_EQ(controller->maxBitrate, c.maximum);
        // The start message asks for 90 frames per second, which the controller limits to 60.
        EXPECT_EQ(controller->fps, 60);
    }
}

TEST(AgentRate, TheServiceStreamStartActivatesTheControllerAndDroppedAudioIsCounted) {
    RateAgent a;
    struct Available : StreamSide {
        bool available() const override { return true; }
    };
    a.agent->setStreamSide(std::make_shared<Available>());
    a.agent->control(R"({"type":"session.start","mode":"stream","sessionId":"s-1","bitrateMode":"auto","bitrate":5000000})");
    EXPECT_TRUE(a.agent->adaptiveBitrate());
    // A fixed start removes the controller of the session before it, even though that session was
    // not ended first.
    a.agent->control(R"({"type":"session.start","mode":"stream","sessionId":"s-2","bitrateMode":"fixed"})");
    EXPECT_FALSE(a.agent->adaptiveBitrate());

    a.connectAndHold();
    // Sends are held, so 200 audio messages cannot drain and some have to be dropped.
    for (int i = 0; i < 200; ++i) {
        OutgoingMessage m;
        m.text = false;
        m.payload.assign(64, 0);
        m.payload[0] = 2;  // audio
        a.agent->enqueueOutbound(std::move(m));
    }
    const std::string stats = audioSendStatsJson(a.agent->audioSendStats());
    EXPECT_NE(stats.find("\"dropped\":"), std::string::npos) << stats;
    // Together with the check above this demands a count other than zero: the key is there, but
    // its value does not begin with 0.
    EXPECT_EQ(stats.find("\"dropped\":0"), std::string::npos) << stats;
}

}  // namespace
}  // namespace host
