#include "display/v2/v2_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

DisplayV2State oneMonitor() {
    DisplayV2State s;
    s.session = "s-1";
    s.topology = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data;
    s.owned = {ownedTarget(0, 1920, 1080)};
    return s;
}

std::string v2StateReplaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(DisplayV2StateText, RoundTripsByteForByte) {
    DisplayV2State s = oneMonitor();
    const std::string text = displayV2StateJson(s);
    EXPECT_EQ(text.rfind(R"({"schema":"zorvane-display-v2","version":1,"session":"s-1","owned":[{"id":"0","adapterLow":8192,)"
                         R"("adapterHigh":0,"target":0,"width":1920,"height":1080}],"console":null,"paths":")",
                         0),
              0u);
    const DisplayV2State back = parseDisplayV2State(text);
    EXPECT_EQ(back.topology, s.topology);
    EXPECT_EQ(back.owned, s.owned);
    EXPECT_EQ(displayV2StateJson(back), text);
    // 72-byte paths and 64-byte modes, two digits a byte.
    const auto paths = text.find(R"("paths":")") + 9;
    EXPECT_EQ(text.find('"', paths) - paths, 144u);
    const auto modes = text.find(R"("modes":")") + 9;
    EXPECT_EQ(text.find('"', modes) - modes, 2 * 128u);

    s.console = DisplayV2Console{{0x1001, 0}, {0x1001, -1}, 0, 4};
    s.session = "";
    const std::string withConsole = displayV2StateJson(s);
    EXPECT_NE(withConsole.find(R"("targetAdapterHigh":-1,"target":4})"), std::string::npos);
    const DisplayV2State consoleBack = parseDisplayV2State(withConsole);
    ASSERT_TRUE(consoleBack.console.has_value());
    EXPECT_EQ(consoleBack.console->targetAdapter.HighPart, -1);
    EXPECT_EQ(consoleBack.session, "");
}

TEST(DisplayV2StateText, ReaderRefusesAnythingButTheCanonicalText) {
    const std::string good = displayV2StateJson(oneMonitor());
    const auto pathsAt = good.find(R"("paths":")") + 9;
    std::string upper = good;
    for (std::size_t i = pathsAt; upper[i] != '"'; ++i)
        if (upper[i] >= 'a' && upper[i] <= 'f') {
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
            break;
        }
    const std::string cases[] = {
        v2StateReplaced(good, R"(,"owned")", R"(, "owned")"),
        v2StateReplaced(good, R"("schema":"zorvane-display-v2","version":1)", R"("version":1,"schema":"zorvane-display-v2")"),
        upper,
        v2StateReplaced(good, R"("version":1)", R"("version":2)"),
        v2StateReplaced(good, "zorvane-display-v2", "zorvane-display-v3"),
        v2StateReplaced(good, R"("console":null)", R"("console":"x")"),
        v2StateReplaced(good, R"("paths":")", R"("paths":"00)"),
        v2StateReplaced(good, R"("width":1920)", R"("width":319)"),
        v2StateReplaced(good, R"("height":1080)", R"("height":1081)"),
        v2StateReplaced(good, R"("console":null)", R"("console":null,"extra":1)"),
        v2StateReplaced(good, R"("version":1)", R"("version":1.0)"),
        v2StateReplaced(good, R"("width":1920)", R"("width":1920.0)"),
        good + "\n",
        v2StateReplaced(good, R"("id":"0")", R"("id":"2")"),
        "",
        std::string(65537, ' '),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].substr(0, 200));
        EXPECT_NE(failureOf([&] { parseDisplayV2State(cases[i]); }), "");
    }
    EXPECT_EQ(failureOf([&] { parseDisplayV2State(upper); }), "display_v2_state_invalid");
}

TEST(DisplayV2StateText, WriterKeepsTheFileRules) {
    struct Case {
        const char* name;
        std::function<void(DisplayV2State&)> change;
        std::string failure;
    };
    const Case cases[] = {
        {"three owned", [](DisplayV2State& s) { s.owned = {ownedTarget(0, 640, 480), ownedTarget(1, 640, 480), ownedTarget(1, 640, 480)}; },
         "display_v2_state_invalid"},
        {"two owned 0", [](DisplayV2State& s) { s.owned = {ownedTarget(0, 640, 480), ownedTarget(0, 640, 480)}; },
         "display_v2_state_invalid"},
        {"width 319", [](DisplayV2State& s) { s.owned[0].width = 319; }, "display_v2_state_invalid"},
        {"odd height", [](DisplayV2State& s) { s.owned[0].height = 1081; }, "display_v2_state_invalid"},
        {"session of 129", [](DisplayV2State& s) { s.session = std::string(129, 'a'); }, "display_v2_state_invalid"},
        {"session of 128", [](DisplayV2State& s) { s.session = std::string(128, 'a'); }, ""},
        {"session with a space", [](DisplayV2State& s) { s.session = "a b"; }, "display_v2_state_invalid"},
        {"65 paths",
         [](DisplayV2State& s) {
             CcdBuilder b;
             for (std::uint32_t i = 0; i < 65; ++i) b.foreign(i, static_cast<std::int32_t>(i) * 640, 0, 640, 480);
             s.topology = b.data;
         },
         "display_v2_state_invalid"},
        {"64 paths",
         [](DisplayV2State& s) {
             CcdBuilder b;
             for (std::uint32_t i = 0; i < 64; ++i) b.foreign(i, static_cast<std::int32_t>(i) * 640, 0, 640, 480);
             s.topology = b.data;
         },
         ""},
        {"inactive path", [](DisplayV2State& s) { s.topology.paths[0].flags = 0; }, "display_v2_state_invalid"},
        {"mode past the table", [](DisplayV2State& s) { s.topology.paths[0].targetInfo.modeInfoIdx = 9; },
         "native_topology_mode_invalid"},
        {"no paths", [](DisplayV2State& s) { s.topology = {}; }, "display_v2_state_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayV2State s = oneMonitor();
        c.change(s);
        std::string text;
        EXPECT_EQ(failureOf([&] { text = displayV2StateJson(s); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(displayV2StateJson(parseDisplayV2State(text)), text);
        }
    }
}

class DisplayV2StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        folder = fs::temp_directory_path() / ("zorvane-v2-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::u16string file() const { return (folder / "display-v2.state").u16string(); }
    DisplayV2Store store(JournalTrust trust = [](const std::u16string&) { return true; }) const {
        return displayV2FileStore(file(), std::move(trust));
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    fs::path folder;
};

TEST_F(DisplayV2StoreTest, WritesReadsRemovesAndSetsBadFilesAside) {
    DisplayV2Store s = store();
    EXPECT_EQ(s.read(), std::nullopt);
    const std::string text = displayV2StateJson(oneMonitor());
    EXPECT_TRUE(s.write(text));
    EXPECT_EQ(s.read(), text);
    EXPECT_TRUE(s.write("x"));
    EXPECT_EQ(s.read(), "x");
    EXPECT_EQ(entries(), 1u);  // no temporary left behind
    EXPECT_FALSE(s.write(""));
    EXPECT_FALSE(s.write(std::string(65537, 'x')));
    s.quarantine();
    EXPECT_EQ(s.read(), std::nullopt);
    EXPECT_TRUE(fs::exists(folder / "display-v2.state.bad"));
    EXPECT_TRUE(s.write(text));
    EXPECT_TRUE(s.remove());
    EXPECT_TRUE(s.remove());
    s.quarantine();
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DisplayV2StoreTest, RefusesUntrustedPlacesAndDirectories) {
    EXPECT_FALSE(store([](const std::u16string&) { return false; }).write("x"));
    EXPECT_EQ(entries(), 0u);
    fs::create_directory(folder / "display-v2.state");
    EXPECT_FALSE(store().write("x"));
    EXPECT_TRUE(fs::is_directory(folder / "display-v2.state"));
    EXPECT_EQ(entries(), 1u);
    // A temporary the trust check refuses is not moved into place and not left behind.
    fs::remove(folder / "display-v2.state");
    const std::u16string target = file();
    EXPECT_FALSE(store([&](const std::u16string& p) { return p == target || p.find(u".new") == std::u16string::npos; })
                     .write("x"));
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace host
