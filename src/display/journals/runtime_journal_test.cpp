#include "display/journals/runtime_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace host {
namespace {

namespace fs = std::filesystem;

NativeDisplayRuntimeRecord record(const char* device, std::uint32_t generation, const char* phase = "stable") {
    NativeDisplayRuntimeRecord r;
    r.deviceInstanceId = device;
    r.phase = phase;
    r.generation = generation;
    r.outputs = {{"0", 1920, 1080}};
    return r;
}

std::string runtimeJournalErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class RuntimeJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        folder = fs::temp_directory_path() / ("zorvane-runtime-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder);
        file = folder / "native-display-runtime.json";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    NativeRuntimeJournalAccess countedAccess() {
        NativeRuntimeJournalAccess access =
            nativeRuntimeFileAccess(file.u16string(), [](const std::u16string&) { return true; });
        access.read = [this, inner = access.read] {
            ++reads;
            return inner();
        };
        return access;
    }
    void put(const NativeDisplayRuntimeRecord& r) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << nativeDisplayRuntimeJson(r);
    }
    fs::path folder;
    fs::path file;
    int reads = 0;
};

constexpr const char* kDevice = "ROOT\\DISPLAY\\0001";

TEST_F(RuntimeJournalTest, BindsOnceAndThenReadsNothing) {
    put(record(kDevice, 4));
    NativeRuntimeJournal journal(countedAccess());
    EXPECT_EQ(journal.bindDevice(kDevice)->generation, 4u);
    put(record(kDevice, 9));
    EXPECT_EQ(journal.bindDevice(kDevice)->generation, 4u) << "the second bind read the file";
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(runtimeJournalErrorOf([&] { journal.bindDevice("ROOT\\DISPLAY\\0002"); }), "native_display_journal_device_changed");
    EXPECT_EQ(runtimeJournalErrorOf([&] { journal.bindDevice("root\\display\\0001"); }), "native_display_journal_invalid");
    // The file changed behind the journal's back: every write now fails.
    EXPECT_FALSE(journal.write(record(kDevice, 5)));
    EXPECT_FALSE(journal.write(record(kDevice, 10)));
    EXPECT_EQ(parseNativeDisplayRuntime(*countedAccess().read()).generation, 9u);
}

TEST_F(RuntimeJournalTest, WritesFollowTheGeneration) {
    NativeRuntimeJournal journal(countedAccess());
    EXPECT_FALSE(journal.write(record(kDevice, 1))) << "unbound";
    EXPECT_FALSE(journal.bindDevice(kDevice));
    EXPECT_FALSE(journal.write(record("ROOT\\DISPLAY\\0002", 1)));
    EXPECT_TRUE(journal.write(record(kDevice, 3)));
    EXPECT_TRUE(journal.write(record(kDevice, 3, "stopped"))) << "the same generation again";
    EXPECT_FALSE(journal.write(record(kDevice, 2)));
    NativeDisplayRuntimeRecord invalid = record(kDevice, 4);
    invalid.baselineSha256 = std::string(64, 'a');
    EXPECT_EQ(runtimeJournalErrorOf([&] { journal.write(invalid); }), "native_display_journal_invalid");
    EXPECT_EQ(parseNativeDisplayRuntime(*countedAccess().read()), record(kDevice, 3, "stopped"));
}

TEST_F(RuntimeJournalTest, AFailedBindLeavesTheJournalUnbound) {
    put(record("ROOT\\DISPLAY\\0002", 7));
    NativeRuntimeJournal journal(countedAccess());
    EXPECT_EQ(runtimeJournalErrorOf([&] { journal.bindDevice(kDevice); }), "native_display_journal_device_changed");
    EXPECT_FALSE(journal.write(record(kDevice, 8)));
    fs::remove(file);
    EXPECT_FALSE(journal.bindDevice(kDevice));
    EXPECT_TRUE(journal.write(record(kDevice, 1))) << "expects the file to be absent";
    EXPECT_EQ(reads, 2) << "each failed bind reads again";
}

}  // namespace
}  // namespace host
