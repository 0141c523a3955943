/*
 * Checks the descriptor chain from text to policy, along with the grant parser and the integer
 * range test. Inputs are built with helpers such as deviceDescriptor, configuration and
 * encodeBase64, then bent one detail at a time so that a failing row points at one rule. The table
 * tests name the running row through SCOPED_TRACE. The policy test sends its devices through the
 * real parser first, so it depends on the layout rules as well.
 */
#include "usb/usb_descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/text/text.h"
#include "usb/usb_testing.h"

namespace host::usb {
namespace {

using namespace testing;

// Takes the device bytes by value, so the caller's descriptor can be reused for the next case.
std::vector<std::uint8_t> withConfig(std::vector<std::uint8_t> device, const std::vector<std::uint8_t>& config) {
    device.insert(device.end(), config.begin(), config.end());
    return device;
}

TEST(DecodeDescriptorText, OnlyTheCanonicalSpellingOfOneToFourKilobytes) {
    const std::vector<std::uint8_t> most(4096, 0x5A);
    const std::string text = encodeBase64(most);
    // 4096 bytes make 1366 groups of 4 characters, the last holding a single byte. The refused
    // rows below are cut from this text and rely on it being exactly at the limit.
    ASSERT_EQ(text.size(), 5464u);
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(decodeDescriptorText(text, out));
    EXPECT_EQ(out, most);
    // Each amount of padding: "A", "AB", "ABC".
    for (const std::string_view bytes : {"A", "AB", "ABC"}) {
        SCOPED_TRACE(bytes);
        EXPECT_TRUE(decodeDescriptorText(encodeBase64(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), out));
        EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
    }
    struct Case {
        const char* name;
        std::string text;
    };
    // The rows stop at different checks. 4097 bytes also encode to 5464 characters, so that text
    // passes the length limit and falls to the byte count, 4098 - 1 = 4097. "QR==" stands for the
    // same byte as "QQ==" but sets bits that the byte does not use, so it is not the canonical
    // spelling.
    const Case refused[] = {
        {"line break after 76", text.substr(0, 76) + "\n" + text.substr(76)},
        {"5465 characters", text + "A"},
        {"empty", ""},
        {"more than 4096 bytes", encodeBase64(std::vector<std::uint8_t>(4097, 1))},
        {"missing padding", "QQ"},
        {"stray bits", "QR=="},
        {"padding only", "===="},
        {"three padding characters", "Q==="},
        {"padding inside", "QQ==QUJD"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Old content is put in first, so the test notices if a refusal leaves the output
        // untouched.
        out.assign(3, 1);
        EXPECT_FALSE(decodeDescriptorText(c.text, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(ParseUsbDescriptors, LayoutRules) {
    const auto device = deviceDescriptor(0x1234, 0x5678);
    const auto good = configuration({{255, 0, {{0x81, 2}, {0x02, 2}}}});
    // Two interface descriptors in one configuration, with one and two endpoints, show that
    // endpoints are counted for each descriptor separately.
    auto twoAlternates = configuration({{255, 0, {{0x81, 2}}, 0, 0}, {255, 0, {{0x81, 3}, {0x02, 3}}, 0, 1}});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    // Works on a copy, so whole and good stay intact for the other rows.
    auto mutate = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    const auto whole = withConfig(device, good);
    // 26 bytes is one short of the smallest accepted input, 18 + 9 = 27.
    std::vector<std::uint8_t> tooShort(whole.begin(), whole.begin() + 26);
    std::vector<std::uint8_t> trailing = whole;
    // The configuration's own total length stays the same, so only the check that the walk ends at
    // the last byte can refuse this.
    trailing.push_back(0);
    // An endpoint before any interface: the interface descriptor's type changed to a HID one.
    std::vector<std::uint8_t> noInterface = withConfig(device, mutate(good, 10, 0x21));
    // Offsets below 18 lie in the device descriptor. Offset 36 is 18 + 9 + 9, the length byte of
    // the first endpoint, where only 7 and 9 are accepted.
    const Case cases[] = {
        {"good", whole, true},
        {"alternate setting counts as an interface", withConfig(device, twoAlternates), true},
        {"26 bytes", tooShort, false},
        {"device bLength 12", mutate(whole, 0, 12), false},
        {"five configurations", mutate(whole, 17, 5), false},
        {"bMaxPacketSize0 9", mutate(whole, 7, 9), false},
        {"one byte after the last configuration", trailing, false},
        {"endpoint before any interface", noInterface, false},
        {"endpoint bLength 8", mutate(whole, 36, 8), false},
        {"bConfigurationValue 0", withConfig(device, configuration({{255, 0, {{0x81, 2}}}}, 0)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseUsbDescriptors(c.bytes).valid, c.valid);
    }
    auto announcesTwo = withConfig(device, configuration({{255, 0, {{0x81, 2}}}}));
    // The interface now announces two endpoints but carries one, which shows up only in the
    // comparison after the walk.
    announcesTwo[18 + 9 + 4] = 2;  // bNumEndpoints
    EXPECT_FALSE(parseUsbDescriptors(announcesTwo).valid);
    // A configuration without any interface descriptor.
    std::vector<std::uint8_t> empty = device;
    // The header is sound and its total length of 9 covers just itself, so the descriptor loop
    // never runs and the empty interface list is what fails.
    empty.insert(empty.end(), {9, 2, 9, 0, 1, 1, 0, 0x80, 50});
    EXPECT_FALSE(parseUsbDescriptors(empty).valid);

    const UsbDescriptors d = parseUsbDescriptors(withConfig(device, twoAlternates));
    // The size assertions end the test before the indexing below could read past a vector.
    ASSERT_EQ(d.configurations.size(), 1u);
    ASSERT_EQ(d.configurations[0].interfaces.size(), 2u);
    EXPECT_EQ(d.configurations[0].interfaces[1].endpoints.size(), 2u);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0x5678);
}

TEST(ClassifyUsbDevice, PolicyTable) {
    struct Case {
        const char* name;
        std::uint8_t deviceClass;
        std::vector<TestInterface> interfaces;
        std::string reason;  // empty: allowed
        std::set<std::string> grants;
    };
    // Devices with class 9 or 14 are refused before their interfaces are looked at, while the rows
    // with class 0 or 239 reach the interface rules. The audio row has no endpoints, so its
    // interface class alone must cause the refusal.
    const Case cases[] = {
        {"boot keyboard", 0, {{3, 1, {{0x81, 3}}}}, "usb_hid_boot_denied", {}},
        {"HID without boot", 0, {{3, 0, {{0x81, 3}}}}, "", {}},
        {"HID and mass storage", 0, {{3, 0, {{0x81, 3}}, 0}, {8, 6, {{0x82, 2}, {0x02, 2}}, 1}}, "", {"drives"}},
        {"miscellaneous with audio", 239, {{1, 1, {}}}, "usb_isochronous_denied", {}},
        {"vendor with an isochronous endpoint", 0, {{255, 0, {{0x81, 2}, {0x82, 1}}}}, "usb_isochronous_denied", {}},
        {"hub interface", 0, {{9, 0, {{0x81, 3}}}}, "usb_class_denied", {}},
        {"hub device", 9, {{9, 0, {{0x81, 3}}}}, "usb_class_denied", {}},
        {"video device", 14, {{14, 1, {}}}, "usb_isochronous_denied", {}},
        {"serial", 2, {{2, 2, {{0x83, 3}}, 0}, {10, 0, {{0x81, 2}, {0x02, 2}}, 1}}, "", {"serialPorts"}},
        {"printer and smart card", 0, {{7, 1, {{0x01, 2}}, 0}, {11, 0, {{0x82, 2}}, 1}}, "", {"printers", "smartCards"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = deviceDescriptor(0x1111, 0x2222, c.deviceClass);
        const auto config = configuration(c.interfaces);
        bytes.insert(bytes.end(), config.begin(), config.end());
        const UsbDescriptors d = parseUsbDescriptors(bytes);
        // A rejected layout would leave nothing to classify and could pass as allowed, so the
        // policy is checked only on a valid parse.
        ASSERT_TRUE(d.valid);
        const UsbClassDecision decision = classifyUsbDevice(d);
        EXPECT_EQ(decision.allowed, c.reason.empty());
        EXPECT_EQ(decision.reason, c.reason);
        EXPECT_EQ(decision.neededGrants, c.grants);
        if (!decision.allowed) {
            EXPECT_TRUE(decision.interfaceClasses.empty());
        }
    }
    // Built by hand to test the grant comparison alone: one grant of two is not enough, and
    // needing none passes with an empty Grant.
    UsbClassDecision needs;
    needs.neededGrants = {"drives", "smartCards"};
    EXPECT_FALSE(needs.isGranted(Grant{true, false, false, false}));
    EXPECT_TRUE(needs.isGranted(Grant{true, false, true, false}));
    EXPECT_TRUE(UsbClassDecision{}.isGranted(Grant{}));
}

TEST(IsIntegerInRange, WholeFiniteAndBounded) {
    EXPECT_FALSE(isIntegerInRange(2.5, 1, 255));
    EXPECT_FALSE(isIntegerInRange(std::numeric_limits<double>::infinity(), 1, 255));
    EXPECT_FALSE(isIntegerInRange(std::nan(""), 1, 255));
    // The upper bound itself is accepted, while 0 lies just below the lower one.
    EXPECT_TRUE(isIntegerInRange(255, 1, 255));
    EXPECT_FALSE(isIntegerInRange(0, 1, 255));
}

TEST(ParseUsbGrant, OnlyJsonTrueCounts) {
    // The string "true" and the number 1 must not count as a grant.
    const Json start = parseControlJson(
        R"({"usbGrant":{"drives":true,"printers":"true","smartCards":1,"serialPorts":true}})");
    const Grant g = parseUsbGrant(start);
    EXPECT_TRUE(g.drives);
    EXPECT_FALSE(g.printers);
    EXPECT_FALSE(g.smartCards);
    EXPECT_TRUE(g.serialPorts);
}

}  // namespace
}  // namespace host::usb
