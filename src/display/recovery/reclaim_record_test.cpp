#include "display/recovery/reclaim_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "display/journals/journal_testing.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;
using testing::withReplaced;

std::string runtimeText(std::uint32_t generation, const char* phase = "stable") {
    NativeDisplayRuntimeRecord runtime;
    runtime.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    runtime.phase = phase;
    runtime.generation = generation;
    runtime.outputs = {{"0", 1920, 1080}};
    return nativeDisplayRuntimeJson(runtime);
}

NativeStreamReclaimRecord schema1() {
    NativeStreamReclaimRecord r;
    r.stream = "stream-1";
    r.profileOperation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.operation = std::string(64, 'd');
    r.launchSha256 = std::string(64, 'a');
    r.profileSha256 = std::string(64, 'e');
    r.runtimeSha256 = sha256Hex(runtimeText(3));
    r.previous = 0x6000000000000001ULL;
    r.replacement = 0x6000000000000002ULL;
    r.generation = 4;
    r.service = {700, 0x01d0000000000001ULL};
    r.worker = {701, 0x01d0000000000002ULL};
    return r;
}

class ReclaimRecordTest : public LinuxRootTest {
protected:
    // Schema 2: the owner file as it was, holding the replaced lease, and the runtime before.
    NativeStreamReclaimRecord schema2() const {
        NativeStreamReclaimRecord r = schema1();
        NativeDisplayOwnerRecord owner;
        std::memcpy(owner.bytes.data(), "ZORVANE1", 8);
        owner.setOwnerLease(r.previous);
        owner.bytes[16] = 1;
        owner.bytes[24] = 2;
        owner.bytes[63] = 9;
        r.identityBefore = protectNativeDisplayIdentity(owner);
        r.runtimeBefore = runtimeText(3);
        return r;
    }
};

TEST_F(ReclaimRecordTest, BothSchemasRoundTripAndTheRuntimeRaisesByOneGeneration) {
    for (const NativeStreamReclaimRecord& record : {schema1(), schema2()}) {
        const std::string text = nativeStreamReclaimJson(record);
        EXPECT_EQ(parseNativeStreamReclaim(text), record);
    }
    const NativeStreamReclaimRecord record = schema2();
    const std::string text = nativeStreamReclaimJson(record);
    EXPECT_EQ(text.rfind("{\"schema\":2,\"kind\":\"native-stream-reclaim\",", 0), 0u);
    EXPECT_NE(text.find(",\"identityBefore\":\"" + journalHexBytes(record.identityBefore) + "\",\"runtimeBefore\":"),
              std::string::npos);
    const NativeDisplayRuntimeRecord after = parseNativeDisplayRuntime(reclaimRuntimeText(record));
    EXPECT_EQ(after.generation, 4u);
    EXPECT_EQ(after.phase, "recovery");
}

TEST_F(ReclaimRecordTest, WriterRefusesBrokenRecords) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamReclaimRecord&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"operation of the profile", [](auto& r) { r.operation = r.profileOperation; }},
             {"generation 1", [](auto& r) { r.generation = 1; }},
             {"replacement equals previous", [](auto& r) { r.replacement = r.previous; }},
             {"previous below the lease floor", [](auto& r) { r.previous = 0x5FFFFFFFFFFFFFFFULL; }},
             {"runtime without identity", [](auto& r) { r.identityBefore.clear(); }},
             {"runtime changing", [](auto& r) {
                  r.runtimeBefore = runtimeText(3, "changing");
                  r.runtimeSha256 = sha256Hex(r.runtimeBefore);
              }},
             {"runtime two generations below", [](auto& r) {
                  r.runtimeBefore = runtimeText(2);
                  r.runtimeSha256 = sha256Hex(r.runtimeBefore);
              }},
             {"runtime digest of another text", [](auto& r) { r.runtimeSha256 = std::string(64, 'f'); }},
             {"identity of another lease", [](auto& r) { r.previous = 0x6000000000000003ULL; }},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamReclaimRecord record = schema2();
        c.change(record);
        EXPECT_FALSE(errorText([&] { nativeStreamReclaimJson(record); }).empty());
    }
}

TEST(ReclaimHexBytesTest, OnlyEvenLowerCaseHexReads) {
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const Case& c : {Case{"00ff7a", true}, Case{"0ff", false}, Case{"00FF", false}, Case{"", false}, Case{"0g", false}}) {
        SCOPED_TRACE(c.text);
        const std::string read = errorText([&] { readJournalHexBytes(Json(std::string(c.text))); });
        EXPECT_EQ(read.empty(), c.accepted) << read;
    }
    EXPECT_EQ(readJournalHexBytes(Json(std::string("00ff7a"))), std::string("\x00\xff\x7a", 3));
    EXPECT_EQ(journalHexBytes(std::string("\x00\xff\x7a", 3)), "00ff7a");
}

TEST(ReclaimIntentTest, IntentTextAndParser) {
    const NativeStreamReclaimIntent intent{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 4};
    const std::string text = reclaimIntentJson(intent);
    EXPECT_EQ(text, "{\"intentSha256\":\"" + std::string(64, 'a') + "\",\"identitySha256\":\"" + std::string(64, 'b') +
                        "\",\"runtimeSha256\":\"" + std::string(64, 'c') + "\",\"generation\":4}");
    EXPECT_EQ(parseReclaimIntent(parseControlJson(text)), intent);
    EXPECT_EQ(errorText([&] { parseReclaimIntent(parseControlJson(withReplaced(text, "\"generation\":4", "\"generation\":1"))); }),
              "native_stream_journal_invalid");
    EXPECT_EQ(errorText([&] { nativeStreamReclaimFileAccess(u"native-stream-reclaim.jsonx", [](const std::u16string&) { return true; }); }),
              "native_stream_journal_invalid");
}

}  // namespace
}  // namespace host
