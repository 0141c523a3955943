#include "host/service/crash_marker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#ifndef _WIN32
#include <csignal>
#endif

namespace host {
namespace {

constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kWall = 133'000'000'000'000'000ull;  // some time in 2022 as FILETIME
constexpr std::uint64_t kTick = 3'600'000;                      // an hour after the machine started

struct Record {
    std::uint32_t magic = 0x3152525A;  // "ZRR1" read little-endian
    std::uint32_t version = 1;
    std::uint32_t state = 1;
    std::uint32_t crash = 0;
    std::uint32_t code = 0;
    std::uint64_t start = kWall - 600 * 10'000'000ull;
    std::uint64_t boot = kWall - kTick * kTicksPerMs;
    std::uint64_t heartbeat = kWall - 5 * 10'000'000ull;
    std::uint64_t heartbeatTick = kTick - 5000;
    std::uint64_t identity = 0;  // 0: a record written before the boot identity was kept

    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> b(64, 0);
        auto put = [&](std::size_t at, std::uint64_t v, int width) {
            for (int i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
        };
        b[0] = 'Z';
        b[1] = 'R';
        b[2] = 'R';
        b[3] = '1';
        if (magic != 0x3152525A) put(0, magic, 4);
        put(4, version, 4);
        put(8, state, 4);
        put(12, crash, 4);
        put(16, code, 4);
        put(24, start, 8);
        put(32, boot, 8);
        put(40, heartbeat, 8);
        put(48, heartbeatTick, 8);
        put(56, identity, 8);
        return b;
    }
};

std::uint32_t u32At(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

std::uint64_t u64At(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

TEST(ServiceRunVerdict, TellsHowThePreviousRunEnded) {
    struct Case {
        const char* name;
        std::vector<unsigned char> stored;
        std::uint64_t wall;
        std::uint64_t tick;
        bool valid;
        std::uint32_t cause;
        std::uint32_t code;
        std::uint64_t runSeconds;
        std::uint64_t identity = 0;
    };
    auto with = [](auto change) {
        Record r;
        change(r);
        return r.bytes();
    };
    auto truncated = Record{}.bytes();
    truncated.resize(10);
    auto oneShort = Record{}.bytes();
    oneShort.pop_back();
    const std::vector<Case> cases = {
        {"fresh file", {}, kWall, kTick, false, 0, 0, 0},
        {"truncated", truncated, kWall, kTick, false, 0, 0, 0},
        {"63 bytes", oneShort, kWall, kTick, false, 0, 0, 0},
        {"foreign magic", with([](Record& r) { r.magic = 0x3252525A; }), kWall, kTick, false, 0, 0, 0},
        {"other version", with([](Record& r) { r.version = 2; }), kWall, kTick, false, 0, 0, 0},
        {"clean stop", with([](Record& r) { r.state = 0; }), kWall, kTick, false, 0, 0, 0},
        {"stop requested", with([](Record& r) { r.state = 2; }), kWall, kTick, false, 0, 0, 0},
        {"stop requested then crashed", with([](Record& r) { r.state = 2, r.crash = 1, r.code = 0xC0000005; }), kWall,
         kTick, true, 1, 0xC0000005, 595},
        {"stop requested, code below exceptions", with([](Record& r) { r.state = 2, r.crash = 1, r.code = 0x80000003; }),
         kWall, kTick, false, 0, 0, 0},
        {"killed, same boot", Record{}.bytes(), kWall, kTick, true, 2, 0, 595},
        {"killed, same boot, clock drifted 120 s", Record{}.bytes(), kWall + 1'200'000'000, kTick, true, 2, 0, 595},
        // A moved wall clock is no restart: set back, or forward by less than the uptime the
        // last heartbeat recorded (an hour here).
        {"killed, clock set back 10 minutes", Record{}.bytes(), kWall - 6'000'000'000, kTick, true, 2, 0, 595},
        {"killed, clock set back before the tick's start", Record{}.bytes(), kTick * kTicksPerMs - 1, kTick, true, 2, 0, 595},
        {"killed, clock set forward 50 minutes", Record{}.bytes(), kWall + 30'000'000'000, kTick, true, 2, 0, 595},
        {"killed, clock set forward a day, same boot identity", with([](Record& r) { r.identity = 77; }),
         kWall + 864'000'000'000, kTick, true, 2, 0, 595, 77},
        {"after reboot: tick went back", Record{}.bytes(), kWall, kTick - 6000, true, 3, 0, 595},
        {"after reboot: another boot identity", with([](Record& r) { r.identity = 77; }), kWall, kTick, true, 3, 0, 595,
         78},
        // Without an identity on both sides: a restart puts the wall clock ahead of the tick by
        // more than the old uptime.
        {"after reboot, started later in the boot than the old run", Record{}.bytes(), kWall + 72'000'000'000,
         kTick + 60000, true, 3, 0, 595, 78},
        {"after reboot, no identity now", with([](Record& r) { r.identity = 77; }), kWall + 72'000'000'000,
         kTick + 60000, true, 3, 0, 595},
        {"after crash", with([](Record& r) { r.crash = 1, r.code = 0xC0000005; }), kWall, kTick, true, 1, 0xC0000005, 595},
        {"service main failed", with([](Record& r) { r.state = 3, r.crash = 1, r.code = 1066; }), kWall, kTick, true, 1,
         1066, 595},
        {"heartbeat before start", with([](Record& r) { r.heartbeat = r.start - 1; }), kWall, kTick, true, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessExitEvent outcome;
        EXPECT_EQ(serviceRunVerdict(c.stored.data(), c.stored.size(), c.wall, c.tick, outcome, c.identity), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(outcome.stage, 1u);
        EXPECT_EQ(outcome.cause, c.cause);
        EXPECT_EQ(outcome.hasCode, c.cause == 1);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.runSeconds, c.runSeconds);
    }
}

// A marker file in memory that records its writes and fails on demand.
struct FakeMarkerFile {
    std::vector<unsigned char> content;
    MarkerFileFacts facts{false, false, 1};
    bool openFails = false;
    bool factsFail = false;
    bool readFails = false;
    std::size_t writeLimit = 64;  // bytes a write may write
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;

    MarkerFileAccess access() {
        MarkerFileAccess a;
        a.open = [this](const std::u16string&) -> MarkerFileHandle {
            if (openFails) return kNoMarkerFile;
            ++opens;
            return 7;
        };
        a.facts = [this](MarkerFileHandle, MarkerFileFacts& f) {
            f = facts;
            return !factsFail;
        };
        a.readAt = [this](MarkerFileHandle, std::uint64_t offset, void* data, std::size_t size) -> std::int64_t {
            if (readFails) return -1;
            if (offset >= content.size()) return 0;
            const std::size_t n = std::min(size, content.size() - static_cast<std::size_t>(offset));
            std::memcpy(data, content.data() + offset, n);
            return static_cast<std::int64_t>(n);
        };
        a.writeAt = [this](MarkerFileHandle, std::uint64_t offset, const void* data, std::size_t size) -> std::int64_t {
            writes.emplace_back(offset, size);
            const std::size_t n = std::min(size, writeLimit);
            if (content.size() < offset + n) content.resize(offset + n);
            std::memcpy(content.data() + offset, data, n);
            return static_cast<std::int64_t>(n);
        };
        a.close = [this](MarkerFileHandle) { ++closes; };
        return a;
    }
};

struct Clocks {
    std::uint64_t wall = kWall;
    std::uint64_t tick = kTick;
    std::function<std::uint64_t()> wallSource() {
        return [this] { return wall; };
    }
    std::function<std::uint64_t()> tickSource() {
        return [this] { return tick; };
    }
};

TEST(ServiceRunMarkerOpen, RefusesWhatIsNotAPlainSingleFile) {
    struct Case {
        const char* name;
        std::function<void(FakeMarkerFile&)> setup;
    };
    const std::vector<Case> cases = {
        {"open fails", [](FakeMarkerFile& f) { f.openFails = true; }},
        {"facts unreadable", [](FakeMarkerFile& f) { f.factsFail = true; }},
        {"directory", [](FakeMarkerFile& f) { f.facts.isDirectory = true; }},
        {"reparse point", [](FakeMarkerFile& f) { f.facts.isReparsePoint = true; }},
        {"hard link", [](FakeMarkerFile& f) { f.facts.linkCount = 2; }},
        {"read fails", [](FakeMarkerFile& f) { f.readFails = true; }},
        {"short write", [](FakeMarkerFile& f) { f.writeLimit = 63; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMarkerFile file;
        file.content = Record{}.bytes();
        c.setup(file);
        Clocks clocks;
        {
            ServiceRunMarker marker =
                openServiceRunMarker(file.access(), u"service-run.bin", clocks.wallSource(), clocks.tickSource());
            EXPECT_FALSE(marker.isOpen());
            EXPECT_FALSE(marker.previousValid);
        }
        EXPECT_EQ(file.closes, file.opens) << "the handle is closed on every refusal";
        if (std::string(c.name) != "short write") {
            EXPECT_TRUE(file.writes.empty());
        }
    }
}

TEST(ServiceRunMarkerOpen, WritesAFreshRecordAndKeepsThePreviousOutcome) {
    FakeMarkerFile file;
    file.content = Record{}.bytes();
    Clocks clocks;
    ServiceRunMarker marker = openServiceRunMarker(file.access(), u"x", clocks.wallSource(), clocks.tickSource());
    ASSERT_TRUE(marker.isOpen());
    ASSERT_TRUE(marker.previousValid);
    EXPECT_EQ(marker.previous.cause, 2u);
    ASSERT_EQ(file.content.size(), 64u);
    EXPECT_EQ(std::string(file.content.begin(), file.content.begin() + 4), "ZRR1");
    EXPECT_EQ(u32At(file.content, 4), 1u);
    EXPECT_EQ(u32At(file.content, 8), 1u);
    EXPECT_EQ(u32At(file.content, 12), 0u);
    EXPECT_EQ(u32At(file.content, 16), 0u);
    EXPECT_EQ(u32At(file.content, 20), 0u);
    EXPECT_EQ(u64At(file.content, 24), kWall);
    EXPECT_EQ(u64At(file.content, 32), kWall - kTick * kTicksPerMs);
    EXPECT_EQ(u64At(file.content, 40), kWall);
    EXPECT_EQ(u64At(file.content, 48), kTick);
    EXPECT_EQ(u64At(file.content, 56), 0u) << "no boot identity";
    EXPECT_EQ(marker.lastHeartbeatTick, kTick);
    // The boot identity is kept for the next start.
    FakeMarkerFile identified;
    ServiceRunMarker third = openServiceRunMarker(identified.access(), u"x", clocks.wallSource(), clocks.tickSource(),
                                                  [] { return std::uint64_t{0x0123456789ABCDEF}; });
    ASSERT_TRUE(third.isOpen());
    EXPECT_EQ(u64At(identified.content, 56), 0x0123456789ABCDEFu);

    // Boot time 0 when the tick reaches back before the clock's origin.
    FakeMarkerFile early;
    clocks.wall = 5;
    ServiceRunMarker second = openServiceRunMarker(early.access(), u"x", clocks.wallSource(), clocks.tickSource());
    ASSERT_TRUE(second.isOpen());
    EXPECT_FALSE(second.previousValid);
    EXPECT_EQ(u64At(early.content, 32), 0u);
}

TEST(ServiceRunMarkerWrites, HeartbeatStateAndFailureAreSmallPositionalWrites) {
    FakeMarkerFile file;
    Clocks clocks;
    ServiceRunMarker marker = openServiceRunMarker(file.access(), u"x", clocks.wallSource(), clocks.tickSource());
    ASSERT_TRUE(marker.isOpen());
    file.writes.clear();

    clocks.tick += 14999;
    marker.heartbeat();
    EXPECT_TRUE(file.writes.empty()) << "not before 15 s";
    clocks.tick += 1;
    clocks.wall += 150'000'000;
    marker.heartbeat();
    ASSERT_EQ(file.writes.size(), 1u);
    EXPECT_EQ(file.writes[0], (std::pair<std::uint64_t, std::size_t>{40, 16}));
    EXPECT_EQ(u64At(file.content, 40), kWall + 150'000'000);
    EXPECT_EQ(u64At(file.content, 48), kTick + 15000);
    marker.heartbeat();
    EXPECT_EQ(file.writes.size(), 1u);

    markServiceRunState(marker, kServiceRunStopRequested);
    EXPECT_EQ(file.writes.back(), (std::pair<std::uint64_t, std::size_t>{8, 4}));
    EXPECT_EQ(u32At(file.content, 8), 2u);

    writeServiceRunFailure(marker, kServiceMainFailureCode);
    ASSERT_EQ(file.writes.size(), 4u);
    EXPECT_EQ(file.writes[2], (std::pair<std::uint64_t, std::size_t>{12, 8}));
    EXPECT_EQ(file.writes[3], (std::pair<std::uint64_t, std::size_t>{8, 4}));
    EXPECT_EQ(u32At(file.content, 12), 1u);
    EXPECT_EQ(u32At(file.content, 16), 1066u);
    EXPECT_EQ(u32At(file.content, 8), 3u);
    EXPECT_EQ(file.content.size(), 64u) << "never grows or shrinks";

    ProcessExitEvent next;
    ASSERT_TRUE(serviceRunVerdict(file.content.data(), file.content.size(), clocks.wall, clocks.tick, next));
    EXPECT_EQ(next.cause, 1u);
    EXPECT_EQ(next.code, 1066u);
    EXPECT_EQ(next.runSeconds, 15u);
}

TEST(ServiceRunMarkerWrites, CrashIsRecordedOnlyWhilePublished) {
    FakeMarkerFile file;
    Clocks clocks;
    ServiceRunMarker marker = openServiceRunMarker(file.access(), u"x", clocks.wallSource(), clocks.tickSource());
    recordServiceRunCrash(0xC0000005);
    EXPECT_EQ(u32At(file.content, 12), 0u) << "no marker published";
    {
        ServiceRunCrashScope scope(marker);
        clocks.tick += 20;
        recordServiceRunCrash(0xC0000005);
    }
    EXPECT_EQ(u32At(file.content, 12), 1u);
    EXPECT_EQ(u32At(file.content, 16), 0xC0000005u);
    EXPECT_EQ(u64At(file.content, 48), kTick + 20);
    EXPECT_EQ(u32At(file.content, 8), 1u) << "state stays running";
    file.content[16] = 0;
    recordServiceRunCrash(0xC0000006);
    EXPECT_EQ(file.content[16], 0) << "withdrawn with the scope";
}

TEST(RunOutcomeEvents, ProcessExitValues) {
    struct Case {
        const char* name;
        ProcessExitEvent event;
        std::vector<std::pair<std::string, std::uint64_t>> values;
    };
    const std::vector<Case> cases = {
        {"crash", {1, 1, 0xC0000005, true, 42},
         {{"action", 275}, {"stage", 1}, {"cause", 1}, {"win32", 0xC0000005}, {"runSeconds", 42}, {"ok", 0}}},
        {"killed", {1, 2, 0, false, 7}, {{"action", 275}, {"stage", 1}, {"cause", 2}, {"runSeconds", 7}, {"ok", 0}}},
        {"code without cause 1", {2, 3, 5, true, 1}, {{"action", 275}, {"stage", 2}, {"cause", 3}, {"runSeconds", 1}, {"ok", 0}}},
        {"long run capped", {1, 3, 0, false, 0x1'0000'0005ull},
         {{"action", 275}, {"stage", 1}, {"cause", 3}, {"runSeconds", 0xFFFFFFFFull}, {"ok", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = c.event.values();
        ASSERT_EQ(values.size(), c.values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].key, c.values[i].first);
            EXPECT_EQ(values[i].value, c.values[i].second);
        }
    }
}

TEST(RunOutcomeEvents, SessionOutcomeValues) {
    struct Case {
        const char* name;
        SessionOutcome outcome;
        std::vector<std::pair<std::string, std::uint64_t>> values;
    };
    const std::vector<Case> cases = {
        {"exit code", {3, 4, true, true, 9, true, 5, true},
         {{"action", 260}, {"stage", 4}, {"cause", 3}, {"ok", 1}, {"running", 0}, {"error", 9}}},
        {"windows error, ended", {1, 4, true, false, 0, false, 5, true},
         {{"action", 260}, {"stage", 4}, {"cause", 1}, {"ok", 0}, {"running", 0}, {"win32", 5}}},
        {"windows error", {1, 2, false, false, 0, false, 6, true},
         {{"action", 260}, {"stage", 2}, {"cause", 1}, {"ok", 0}, {"win32", 6}}},
        {"running", {2, 1, false, true, 0, false, 0, false},
         {{"action", 260}, {"stage", 1}, {"cause", 2}, {"ok", 1}, {"running", 1}}},
        {"nothing more", {2, 3, false, false, 0, false, 0, false},
         {{"action", 260}, {"stage", 3}, {"cause", 2}, {"ok", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = c.outcome.values();
        ASSERT_EQ(values.size(), c.values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].key, c.values[i].first);
            EXPECT_EQ(values[i].value, c.values[i].second);
        }
    }
}

// The real file through the platform binding.
class ServiceRunMarkerFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir = std::filesystem::temp_directory_path() / ("zorvane-marker-" + std::to_string(random()));
        std::filesystem::create_directories(dir);
        path = dir / "service-run.bin";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    ServiceRunMarker open(std::uint64_t tickOffset = 0) {
        const std::uint64_t offset = tickOffset;
        return openServiceRunMarker(path.u16string(), wallClockFileTime,
                                    [offset] { return kTick + offset; });
    }
    std::filesystem::path dir;
    std::filesystem::path path;
};

TEST_F(ServiceRunMarkerFile, VerdictTableOnTheRealFile) {
    {
        ServiceRunMarker fresh = open();
        ASSERT_TRUE(fresh.isOpen()) << "fresh";
        EXPECT_FALSE(fresh.previousValid);
        ServiceRunMarker second = open();
        EXPECT_FALSE(second.isOpen()) << "a second writer is refused while the first has it open";
        fresh.heartbeat();
    }  // closed without a clean stop, as when killed
    EXPECT_EQ(std::filesystem::file_size(path), 64u);
    {
        ServiceRunMarker sameBoot = open(1000);
        ASSERT_TRUE(sameBoot.isOpen());
        ASSERT_TRUE(sameBoot.previousValid);
        EXPECT_EQ(sameBoot.previous.cause, 2u) << "same boot";
    }
    {
        ServiceRunMarker afterReboot = open(0);  // the tick went back
        ASSERT_TRUE(afterReboot.isOpen());
        ASSERT_TRUE(afterReboot.previousValid);
        EXPECT_EQ(afterReboot.previous.cause, 3u) << "after reboot";
        ServiceRunCrashScope scope(afterReboot);
        recordServiceRunCrash(0xC0000005);
    }
    {
        ServiceRunMarker afterCrash = open();
        ASSERT_TRUE(afterCrash.previousValid);
        EXPECT_EQ(afterCrash.previous.cause, 1u) << "after crash";
        EXPECT_EQ(afterCrash.previous.code, 0xC0000005u);
        markServiceRunState(afterCrash, kServiceRunStopRequested);
        markServiceRunState(afterCrash, kServiceRunStopped);
    }
    {
        ServiceRunMarker afterCleanStop = open();
        ASSERT_TRUE(afterCleanStop.isOpen());
        EXPECT_FALSE(afterCleanStop.previousValid) << "clean stop";
    }
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123456789";
        ServiceRunMarker truncated = open();
        ASSERT_TRUE(truncated.isOpen());
        EXPECT_FALSE(truncated.previousValid) << "truncated";
    }
    EXPECT_EQ(std::filesystem::file_size(path), 64u) << "overwritten with a fresh record";

    std::filesystem::create_hard_link(path, dir / "other-name.bin");
    ServiceRunMarker linked = open();
    EXPECT_FALSE(linked.isOpen()) << "hard link";
}

#ifndef _WIN32
TEST_F(ServiceRunMarkerFile, SymbolicLinkIsRefused) {
    std::ofstream(dir / "target.bin") << "x";
    std::filesystem::create_symlink(dir / "target.bin", path);
    EXPECT_FALSE(open().isOpen());
}

TEST_F(ServiceRunMarkerFile, AFatalSignalIsRecordedAsTheMatchingException) {
    // The default (forking) style: the child writes the file of this very test.
    EXPECT_DEATH(
        {
            ServiceRunMarker marker = open();
            ServiceRunCrashScope scope(marker);
            std::raise(SIGSEGV);
        },
        "");
    ServiceRunMarker next = open();
    ASSERT_TRUE(next.previousValid);
    EXPECT_EQ(next.previous.cause, 1u);
    EXPECT_EQ(next.previous.code, 0xC0000005u);
}
#endif

}  // namespace
}  // namespace host
