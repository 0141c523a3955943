#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "display/journals/baseline_journal.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_baseline.h"
#include "foundation/text/json.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string topologyBaselineRecordErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string topologyBaselineRecordReplaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A foreign monitor at the origin and owned output "0" to its right.
NativeBaselineRecord oneOwnedBaseline() {
    const NativeDisplayTarget target = ownedTarget(0, 1280, 720);
    NativeBaselineRecord record;
    record.deviceInstanceId = "ROOT\\DISPLAY\\0000";
    record.generation = 3;
    record.topology = validateTopologyBaseline(
        CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data,
        std::span(&target, 1), "0");
    return record;
}

NativeRecoveryScope oneScope() {
    NativeRecoveryScope scope;
    scope.session = 2;
    scope.logon = std::string(64, 'c');
    scope.tick = 0x6000000000000001ull;
    NativeForeignBinding monitor;
    monitor.sourceAdapterLow = monitor.targetAdapterLow = 4097;
    monitor.connector = 3;
    monitor.sourcePath = monitor.targetPath = "\\\\?\\PCI#VEN_1234";
    monitor.monitorPath = "\\\\?\\DISPLAY#ABC0001";
    monitor.complete = true;
    scope.foreign = {monitor};
    return scope;
}

// The foreign monitor's path values, written out by the table of the record format rather than
// by the fingerprint code.
const std::string kForeignPath =
    R"(["0","4097","0","0","4097","0","1","1","0","1","1","60","1","1","1920","1080","4","0","0","124416000","64800","1","60","1","1920","1080","1920","1080","0","1","0","0","0","-1"])";

TEST(TopologyBaselineRecord, WritesTheCanonicalTextAndParsesItBack) {
    NativeBaselineRecord record = oneOwnedBaseline();
    const std::string text = nativeTopologyBaselineJson(record);
    const std::string head =
        R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000","generation":3,"replacedMonitor":"0","targets":[{"id":"0","adapterHigh":0,"adapterLow":8192,"target":0,"width":1280,"height":720}],"paths":[)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find(R"("paths":[)" + kForeignPath + ","), std::string::npos) << text;
    const NativeBaselineRecord back = parseNativeTopologyBaseline(text);
    EXPECT_EQ(back.deviceInstanceId, record.deviceInstanceId);
    EXPECT_EQ(back.generation, 3u);
    EXPECT_EQ(back.topology.ccd, record.topology.ccd);
    EXPECT_EQ(back.topology.layout, record.topology.layout);
    EXPECT_FALSE(back.scope.has_value());
    EXPECT_EQ(nativeTopologyBaselineJson(back), text);

    record.scope = oneScope();
    const std::string scoped = nativeTopologyBaselineJson(record);
    EXPECT_EQ(scoped.substr(0, 11), R"({"schema":2)");
    const NativeBaselineRecord scopedBack = parseNativeTopologyBaseline(scoped);
    ASSERT_TRUE(scopedBack.scope.has_value());
    EXPECT_EQ(*scopedBack.scope, *record.scope);
    EXPECT_EQ(nativeTopologyBaselineJson(scopedBack), scoped);
}

TEST(TopologyBaselineRecord, RefusesTheStoredRecordsOwnFaults) {
    struct Case {
        const char* name;
        std::function<void(NativeBaselineRecord&)> change;
    };
    const Case cases[] = {
        {"device id", [](NativeBaselineRecord& r) { r.deviceInstanceId = "PCI\\VEN_1234"; }},
        {"generation 0", [](NativeBaselineRecord& r) { r.generation = 0; }},
        {"no path", [](NativeBaselineRecord& r) { r.topology.ccd.paths.clear(); }},
        {"moved place", [](NativeBaselineRecord& r) { r.topology.layout[0].x = 1922; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeBaselineRecord record = oneOwnedBaseline();
        c.change(record);
        EXPECT_EQ(topologyBaselineRecordErrorOf([&] { validateNativeBaseline(record); }), "native_baseline_invalid");
        EXPECT_EQ(topologyBaselineRecordErrorOf([&] { nativeTopologyBaselineJson(record); }), "native_baseline_invalid");
    }
}

TEST(TopologyBaselineRecord, RefusesMalformedTexts) {
    const std::string text = nativeTopologyBaselineJson(oneOwnedBaseline());
    NativeBaselineRecord scopedRecord = oneOwnedBaseline();
    scopedRecord.scope = oneScope();
    const std::string scoped = nativeTopologyBaselineJson(scopedRecord);
    const std::string foreignTail = R"("0","0","0","-1"])";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"schema 1 with a scope", topologyBaselineRecordReplaced(scoped, R"({"schema":2)", R"({"schema":1)"), "native_baseline_invalid"},
        {"schema 2 without one", topologyBaselineRecordReplaced(text, R"({"schema":1)", R"({"schema":2)"), "native_baseline_invalid"},
        {"generation 1.5", topologyBaselineRecordReplaced(text, R"("generation":3)", R"("generation":1.5)"), "native_baseline_invalid"},
        {"other provider", topologyBaselineRecordReplaced(text, "1.6.4", "1.6.5"), "native_baseline_invalid"},
        {"no paths", text.substr(0, text.find(R"("paths":[)") + 9) + "]}", "native_baseline_invalid"},
        {"35 entries", topologyBaselineRecordReplaced(text, foreignTail, R"("0","0","0","0","-1"])"), "native_baseline_invalid"},
        {"number entry", topologyBaselineRecordReplaced(text, R"(["0","4097")", R"([0,"4097")"), "native_baseline_invalid"},
        {"leading zero", topologyBaselineRecordReplaced(text, R"(["0","4097")", R"(["0","04097")"), "native_baseline_invalid"},
        {"minus zero", topologyBaselineRecordReplaced(text, R"(["0","4097")", R"(["-0","4097")"), "native_baseline_invalid"},
        {"unavailable", topologyBaselineRecordReplaced(text, R"("0","1","1","0","1","1","60")", R"("0","1","0","0","1","1","60")"),
         "native_baseline_invalid"},
        {"rotation 5", topologyBaselineRecordReplaced(text, R"("1","1","0","1","1","60")", R"("1","1","0","5","1","60")"),
         "native_baseline_invalid"},
        {"scaling 6", topologyBaselineRecordReplaced(text, R"("1","1","0","1","1","60")", R"("1","1","0","1","6","60")"),
         "native_baseline_invalid"},
        {"desktop image without flag 8", topologyBaselineRecordReplaced(text, foreignTail, R"("1","0","0","-1"])"),
         "native_baseline_invalid"},
        {"clone group without flag 8", topologyBaselineRecordReplaced(text, foreignTail, R"("0","0","0","65535"])"),
         "native_baseline_invalid"},
        {"source past the desktop", topologyBaselineRecordReplaced(text, R"("1920","1080","4","0","0")", R"("1920","1080","4","2147481728","0")"),
         "native_baseline_invalid"},
        {"target ids", topologyBaselineRecordReplaced(text, R"({"id":"0")", R"({"id":"2")"), "native_display_snapshot_invalid"},
        {"target member", topologyBaselineRecordReplaced(text, R"("height":720})", R"("height":720,"x":0})"), "native_baseline_invalid"},
        {"one byte over the cap", text + std::string(60001 - text.size(), ' '), "native_baseline_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topologyBaselineRecordErrorOf([&] { parseNativeTopologyBaseline(c.text); }), c.error);
    }
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { parseNativeTopologyBaseline(topologyBaselineRecordReplaced(text, foreignTail, R"("0","0","0","-1"],)" + kForeignPath)); }),
              "native_baseline_invalid")
        << "two paths ending at one target";
    // Trailing whitespace within the cap is JSON's own; the record is the same.
    EXPECT_NO_THROW(parseNativeTopologyBaseline(text + std::string(60000 - text.size(), ' ')));
}

TEST(RecoveryScopeValidate, OneSoundEntryForEveryForeignPath) {
    const NativeBaselineRecord record = oneOwnedBaseline();
    const NativeCcdData& ccd = record.topology.ccd;
    const auto& owned = record.topology.targets;
    struct Case {
        const char* name;
        std::function<void(NativeRecoveryScope&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as taken", [](NativeRecoveryScope&) {}, true},
        {"incomplete with empty texts",
         [](NativeRecoveryScope& s) {
             s.foreign[0].complete = false;
             s.foreign[0].sourcePath = s.foreign[0].targetPath = s.foreign[0].monitorPath = "";
         },
         true},
        {"missing the foreign path", [](NativeRecoveryScope& s) { s.foreign.clear(); }, false},
        {"an entry for the owned output",
         [](NativeRecoveryScope& s) {
             NativeForeignBinding own = s.foreign[0];
             own.sourceAdapterLow = own.targetAdapterLow = kVirtualAdapter.LowPart;
             s.foreign.push_back(own);
         },
         false},
        {"the entry twice", [](NativeRecoveryScope& s) { s.foreign.push_back(s.foreign[0]); }, false},
        {"513-byte path", [](NativeRecoveryScope& s) { s.foreign[0].targetPath = std::string(513, 'a'); }, false},
        {"512-byte path", [](NativeRecoveryScope& s) { s.foreign[0].targetPath = std::string(512, 'a'); }, true},
        {"tab", [](NativeRecoveryScope& s) { s.foreign[0].sourcePath += '\t'; }, false},
        {"complete without monitor", [](NativeRecoveryScope& s) { s.foreign[0].monitorPath.clear(); }, false},
        {"session 0", [](NativeRecoveryScope& s) { s.session = 0; }, false},
        {"upper-case logon", [](NativeRecoveryScope& s) { s.logon = std::string(64, 'C'); }, false},
        {"negative tick", [](NativeRecoveryScope& s) { s.tick = 0x8000000000000000ull; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRecoveryScope scope = oneScope();
        c.change(scope);
        EXPECT_EQ(topologyBaselineRecordErrorOf([&] { scope.validate(ccd, owned); }), c.accepted ? "" : "native_recovery_scope_invalid");
    }
    NativeBaselineRecord unscoped = record;
    unscoped.scope = oneScope();
    unscoped.scope->foreign.clear();
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { nativeTopologyBaselineJson(unscoped); }), "native_recovery_scope_invalid");
}

TEST(CanonicalTopologyText, DigestOfTheActivePathsOnly) {
    const NativeCcdData one = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).data;
    // sha256sum of the canonical text of this one path, written out from the format's table.
    EXPECT_EQ(canonicalTopologyText(one), "e7cb77b7ad5190e9aefe25289ab4f3d3b78eca105042a9a857068896c0cdf72d");

    NativeCcdData withInactive = CcdBuilder{}.virtualCandidates().foreign(1, 0, 0, 1920, 1080).data;
    EXPECT_EQ(canonicalTopologyText(withInactive), canonicalTopologyText(one));
    NativeCcdData moved = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720).data;
    EXPECT_NE(canonicalTopologyText(moved), canonicalTopologyText(one));

    EXPECT_EQ(topologyBaselineRecordErrorOf([] { canonicalTopologyText(CcdBuilder{}.virtualCandidates().data); }),
              "native_stream_journal_invalid");
    CcdBuilder many;
    for (std::uint32_t i = 0; i < 65; ++i) many.foreign(i, static_cast<std::int32_t>(i) * 320, 0, 320, 180);
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { canonicalTopologyText(many.data); }), "native_stream_journal_invalid");
}

class BaselineJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        folder = std::filesystem::temp_directory_path() /
                 ("zorvane-baseline-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(folder);
        file = folder / "native-display-baseline.json";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    NativeRuntimeJournalAccess countedAccess() {
        NativeRuntimeJournalAccess access =
            nativeBaselineFileAccess(file.u16string(), [](const std::u16string&) { return true; });
        access.read = [this, inner = access.read] {
            ++reads;
            return inner();
        };
        return access;
    }
    void put(const NativeBaselineRecord& r) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << nativeTopologyBaselineJson(r);
    }
    std::filesystem::path folder;
    std::filesystem::path file;
    int reads = 0;
};

NativeBaselineRecord generation(std::uint32_t g, const char* device = "ROOT\\DISPLAY\\0000") {
    NativeBaselineRecord r = oneOwnedBaseline();
    r.generation = g;
    r.deviceInstanceId = device;
    return r;
}

TEST_F(BaselineJournalTest, BindsOnceWritesByGenerationAndNeverOverwritesAnotherWriter) {
    NativeBaselineJournal journal(countedAccess());
    EXPECT_FALSE(journal.write(generation(3))) << "unbound";
    EXPECT_FALSE(journal.bindDevice("ROOT\\DISPLAY\\0000").has_value());
    EXPECT_TRUE(journal.write(generation(3)));
    EXPECT_EQ(*countedAccess().read(), nativeTopologyBaselineJson(generation(3)));
    EXPECT_FALSE(journal.write(generation(2)));
    EXPECT_TRUE(journal.write(generation(3)));
    EXPECT_FALSE(journal.write(generation(4, "ROOT\\DISPLAY\\0001")));
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { journal.bindDevice("ROOT\\DISPLAY\\0001"); }), "native_baseline_device_changed");
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { journal.bindDevice("PCI\\DISPLAY"); }), "native_baseline_invalid");

    put(generation(7));
    const int before = reads;
    EXPECT_EQ(journal.bindDevice("ROOT\\DISPLAY\\0000")->generation, 3u) << "a second bind read the file";
    EXPECT_EQ(reads, before);
    EXPECT_FALSE(journal.write(generation(8)));
    EXPECT_FALSE(journal.write(generation(9)));
    EXPECT_EQ(parseNativeTopologyBaseline(*countedAccess().read()).generation, 7u);
}

TEST_F(BaselineJournalTest, AFailedBindStaysUnbound) {
    put(generation(5, "ROOT\\DISPLAY\\0001"));
    NativeBaselineJournal journal(countedAccess());
    EXPECT_EQ(topologyBaselineRecordErrorOf([&] { journal.bindDevice("ROOT\\DISPLAY\\0000"); }), "native_baseline_device_changed");
    EXPECT_FALSE(journal.write(generation(6)));
    std::filesystem::remove(file);
    EXPECT_FALSE(journal.bindDevice("ROOT\\DISPLAY\\0000").has_value());
    put(generation(1));
    EXPECT_FALSE(journal.write(generation(6))) << "the journal expected no file";
    std::filesystem::remove(file);
    EXPECT_TRUE(journal.write(generation(6)));
}

}  // namespace
}  // namespace host
