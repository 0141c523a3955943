#include "foundation/files/temp_leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text/text.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The temporaries beside settings.json, each last written `age` before now (after it when
// negative), and two names that are no temporary of it: only old temporaries are leftovers, a
// clock set back far making a temporary look new counting as old; the owner under its lock takes
// every temporary. The files' ages stand a minute off the bound: a file system keeps a time to
// the second or two (Wine's, FAT's) and a busy machine sweeps a while after the files were
// dated; the bound itself is checked to the second on the times alone.
TEST(TempFileLeftovers, OnlyTemporariesOldByThisClockGoUnlessTheOwnerTakesThemAll) {
    const fs::file_time_type at = fs::file_time_type::clock::now();
    EXPECT_FALSE(isTempLeftover(at - (kTempLeftoverAge - seconds(1)), at));
    EXPECT_TRUE(isTempLeftover(at - kTempLeftoverAge, at));
    EXPECT_FALSE(isTempLeftover(at + (kTempLeftoverAge - seconds(1)), at));
    EXPECT_TRUE(isTempLeftover(at + kTempLeftoverAge, at));

    struct Case {
        const char* name;
        std::string file;  // empty: the file's name and a new temporary suffix
        seconds age;
        bool leftover;     // by age
        bool temporary;    // of settings.json at all
    };
    const std::vector<Case> cases = {
        {"just written", "", seconds(0), false, true},
        {"a writer stalled a minute", "", seconds(60), false, true},
        {"a minute short of the age", "", kTempLeftoverAge - seconds(60), false, true},
        {"a minute past the age", "", kTempLeftoverAge + seconds(60), true, true},
        {"a day old", "", seconds(86400), true, true},
        {"a minute ahead of the clock", "", seconds(-60), false, true},
        {"far ahead of a clock set back", "", -(kTempLeftoverAge + seconds(60)), true, true},
        {"the fixed .new of another writer", "settings.json.new", seconds(86400), false, false},
        {"another file's temporary", "encoder.json", seconds(86400), false, false},
    };
    const fs::path folder = fs::temp_directory_path() / ("zorvane-leftovers-" + toUtf8(uniqueTempFileName()).substr(2, 36));
    fs::create_directories(folder);
    const fs::path target = folder / "settings.json";
    std::ofstream(target) << "{}";
    std::vector<fs::path> paths;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    for (const Case& c : cases) {
        fs::path path = folder / (c.file.empty() ? "settings.json" : c.file);
        if (c.file != "settings.json.new") path += fs::path(uniqueTempFileName());
        std::ofstream(path) << c.name;
        fs::last_write_time(path, now - c.age);
        paths.push_back(path);
    }

    std::size_t leftovers = 0;
    for (const Case& c : cases) leftovers += c.leftover ? 1 : 0;
    EXPECT_EQ(removeTempFileLeftovers({target}), leftovers);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(fs::exists(paths[i]), !cases[i].leftover);
    }
    EXPECT_TRUE(fs::exists(target));

    removeAllTempFileLeftovers({target});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(fs::exists(paths[i]), !cases[i].temporary);
    }
    EXPECT_TRUE(fs::exists(target));
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace host
