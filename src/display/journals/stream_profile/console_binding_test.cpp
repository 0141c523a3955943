#include <gtest/gtest.h>

#include <string>

#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/journal_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

using testing::errorText;
using testing::qemuConsoleBinding;
using testing::withReplaced;

TEST(ConsoleIdentityTest, QemuStandardVgaHardwareIdGrammar) {
    struct Case {
        const char16_t* id;
        bool accepted;
    };
    for (const Case& c : {Case{u"PCI\\VEN_1234&DEV_1111", true}, Case{u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02", true},
                          Case{u"PCI\\VEN_1234&DEV_1111&REV_02&SUBSYS_11001AF4", true},
                          Case{u"PCI\\VEN_1234&DEV_1111&CC_0300", true}, Case{u"PCI\\VEN_1234&DEV_1111&CC_030000", true},
                          Case{u"PCI\\VEN_1234&DEV_1111&CC_03000", false}, Case{u"PCI\\VEN_1234&DEV_1111&REV_0a", false},
                          Case{u"PCI\\VEN_1234&DEV_1111&REV02", false}, Case{u"PCI\\VEN_1234&DEV_1111&PROG_02", false},
                          Case{u"PCI\\VEN_1234&DEV_1111&REV_2", false},
                          Case{u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&SUBSYS_11001AF4", false},
                          Case{u"PCI\\VEN_1234&DEV_1111&&REV_02", false}, Case{u"PCI\\VEN_1234&DEV_1111&", false},
                          Case{u"PCI\\VEN_1234&DEV_1111X", false}, Case{u"pci\\VEN_1234&DEV_1111", false},
                          Case{u"PCI\\VEN_1234&DEV_111", false}}) {
        SCOPED_TRACE(std::string(c.id, c.id + std::char_traits<char16_t>::length(c.id)));
        EXPECT_EQ(isQemuStandardVgaHardwareId(c.id), c.accepted);
    }
}

TEST(ConsoleIdentityTest, CanonicalFormUpperCasesSortsAndBoundsTheAdapter) {
    NativeConsoleBinding binding = qemuConsoleBinding();
    binding.machineUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    binding.adapter.hardwareIds[2] = u"pci\\ven_1234&dev_1111&cc_030000";
    const auto canonical = canonicalStreamConsoleIdentity(binding);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->machineUuid, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(canonical->adapter.hardwareIds.front(), u"PCI\\VEN_1234&DEV_1111&CC_0300");
    EXPECT_EQ(canonical->adapter.hardwareIds[1], u"PCI\\VEN_1234&DEV_1111&CC_030000");

    struct Case {
        const char* name;
        std::function<void(NativeConsoleBinding&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"model vga", [](auto& b) { b.model = "cirrus"; }},
             {"zero uuid", [](auto& b) { b.machineUuid = "00000000-0000-0000-0000-000000000000"; }},
             {"source adapter differs", [](auto& b) { b.sourceAdapter.LowPart = 0x1002; }},
             {"target 0xffffffff", [](auto& b) { b.target = 0xFFFFFFFFu; }},
             {"17 hardware ids", [](auto& b) { b.adapter.hardwareIds.resize(17, u"PCI\\VEN_1234&DEV_1111"); }},
             {"duplicate ids", [](auto& b) { b.adapter.hardwareIds[1] = b.adapter.hardwareIds[0]; }},
             {"another device", [](auto& b) { b.adapter.hardwareIds[0] = u"PCI\\VEN_1AF4&DEV_1050"; }},
             {"path without prefix", [](auto& b) { b.adapter.interfacePath = u"PCI#VEN_1234"; }},
             {"not started", [](auto& b) { b.adapter.started = false; }},
         }) {
        SCOPED_TRACE(c.name);
        NativeConsoleBinding b = qemuConsoleBinding();
        c.change(b);
        EXPECT_FALSE(canonicalStreamConsoleIdentity(b).has_value());
        EXPECT_EQ(errorText([&] { consoleBindingJson(b); }), "native_stream_journal_invalid");
    }
    NativeConsoleBinding sixteen = qemuConsoleBinding();
    for (int i = 0; sixteen.adapter.hardwareIds.size() < 16; ++i)
        sixteen.adapter.hardwareIds.push_back(u"PCI\\VEN_1234&DEV_1111&SUBSYS_0000" + std::u16string(1, u"0123456789ABCDEF"[i]) + u"000");
    EXPECT_TRUE(canonicalStreamConsoleIdentity(sixteen).has_value());
}

const std::string kBindingText =
    R"({"machineUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","model":"std","adapterHigh":0,"adapterLow":4097,)"
    R"("interfacePath":"\\\\?\\PCI#VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02#3&267A616A&0&10#{5B45201D-F2F2-4F3B-85BB-30FF1F953599}",)"
    R"("instanceId":"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267A616A&0&10","enumerator":"PCI",)"
    R"("hardwareIds":["PCI\\VEN_1234&DEV_1111&CC_0300","PCI\\VEN_1234&DEV_1111&CC_030000","PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4","PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02"],)"
    R"("classGuid":"4d36e968-e325-11ce-bfc1-08002be10318","present":true,"started":true,)"
    R"("sourceAdapterHigh":0,"sourceAdapterLow":4097,"source":0,"targetAdapterHigh":0,"targetAdapterLow":4097,"target":0})";

const std::string kHardwareIds =
    R"("hardwareIds":["PCI\\VEN_1234&DEV_1111&CC_0300","PCI\\VEN_1234&DEV_1111&CC_030000","PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4","PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02"])";

TEST(ConsoleBindingTest, CanonicalTextRoundTripsAndRefusesEveryBrokenMember) {
    EXPECT_EQ(consoleBindingJson(qemuConsoleBinding()), kBindingText);
    EXPECT_EQ(consoleBindingJson(parseConsoleBinding(parseControlJson(kBindingText))), kBindingText);

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"upper-case class", withReplaced(kBindingText, "4d36e968-e325", "4D36E968-E325"), "native_stream_journal_invalid"},
        {"braced class", withReplaced(kBindingText, "\"4d36e968-e325-11ce-bfc1-08002be10318\"",
                                      "\"{4d36e968-e325-11ce-bfc1-08002be10318}\""), "native_stream_journal_invalid"},
        {"not present", withReplaced(kBindingText, "\"present\":true", "\"present\":false"), "native_stream_journal_invalid"},
        {"18th member", withReplaced(kBindingText, "\"target\":0}", "\"target\":0,\"extra\":1}"), "native_stream_journal_invalid"},
        {"no hardware ids", withReplaced(kBindingText, kHardwareIds, "\"hardwareIds\":[]"), "native_stream_journal_invalid"},
        {"numeric hardware id", withReplaced(kBindingText, "\"hardwareIds\":[", "\"hardwareIds\":[7,"), "native_stream_journal_invalid"},
        {"model cirrus", withReplaced(kBindingText, "\"std\"", "\"cirrus\""), "native_stream_journal_invalid"},
        {"source adapter elsewhere", withReplaced(kBindingText, "\"sourceAdapterLow\":4097", "\"sourceAdapterLow\":4098"),
         "native_stream_journal_invalid"},
        {"adapter high 1.5", withReplaced(kBindingText, "\"adapterHigh\":0", "\"adapterHigh\":0.5"), "native_stream_journal_invalid"},
        {"invalid utf-8", withReplaced(kBindingText, "\"enumerator\":\"PCI\"", "\"enumerator\":\"P\xC3\""), "Invalid UTF8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText([&] { parseConsoleBinding(parseControlJson(c.text)); }), c.error);
    }
    // 17 hardware ids are refused by the parser, the canonical limit being 16.
    std::string seventeen = kBindingText;
    for (int i = 0; i < 13; ++i) seventeen = withReplaced(seventeen, "\"hardwareIds\":[", "\"hardwareIds\":[\"PCI\\\\VEN_1234&DEV_1111\",");
    EXPECT_EQ(errorText([&] { parseConsoleBinding(parseControlJson(seventeen)); }), "native_stream_journal_invalid");

    // Upper-case UUID text parses, but writes back in lower case: a record holding it fails its
    // byte comparison.
    const std::string upper = withReplaced(kBindingText, "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(consoleBindingJson(parseConsoleBinding(parseControlJson(upper))), kBindingText);
}

TEST(ConsoleBindingTest, IdentityIgnoresLuidsAndPathIdsOnly) {
    NativeConsoleBinding moved = qemuConsoleBinding();
    moved.adapter.adapterLuid = moved.sourceAdapter = moved.targetAdapter = {0x9001, 2};
    moved.source = moved.target = 3;
    moved.adapter.interfacePath = u"\\\\?\\pci#ven_1234&dev_1111&subsys_11001af4&rev_02#3&267a616a&0&10#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
    EXPECT_TRUE(sameConsoleBindingIdentity(qemuConsoleBinding(), moved));
    EXPECT_FALSE(sameStreamConsoleIdentity(qemuConsoleBinding(), moved));
    NativeConsoleBinding other = qemuConsoleBinding();
    other.machineUuid = "1f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_FALSE(sameConsoleBindingIdentity(qemuConsoleBinding(), other));
    NativeConsoleBinding broken = qemuConsoleBinding();
    broken.model = "qxl";
    EXPECT_FALSE(sameConsoleBindingIdentity(broken, broken));
}

}  // namespace
}  // namespace host
