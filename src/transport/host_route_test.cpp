#include "transport/host_route.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace host {
namespace {

TEST(DottedIpv4, AcceptsOnlyCanonicalFourOctets) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.5", true},        {"0.0.0.0", true},         {"255.255.255.255", true},
        {"192.168.001.1", false},  {"01.2.3.4", false},       {"256.1.1.1", false},
        {"1.2.3", false},          {"1.2.3.4.5", false},      {"1.2.3.", false},
        {".1.2.3", false},         {"1..2.3", false},         {"1.2.3.4 ", false},
        {"", false},               {"1000.1.1.1", false},     {"1.2.3.-4", false},
        {"0x7f.0.0.1", false},     {"255.255.255.2555", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseDottedIpv4(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            std::string back(parsed->begin(), parsed->end());
            EXPECT_EQ(back, c.text);
        }
    }
}

TEST(HostRouteRecord, UpdateStoresValidRouteAndIgnoresRepeats) {
    HostRoute route;
    EXPECT_TRUE(updateHostRoute(route, "10.0.0.5"));
    EXPECT_EQ(route.route, u"10.0.0.5");
    EXPECT_FALSE(updateHostRoute(route, "10.0.0.5"));
    // An invalid announcement counts as "no route", which is a change.
    EXPECT_TRUE(updateHostRoute(route, "192.168.001.1"));
    EXPECT_EQ(route.route, u"");
    EXPECT_FALSE(updateHostRoute(route, "garbage"));
}

TEST(HostRouteRecord, FailureBacksOffForTenMinutesAndNewRouteClearsIt) {
    HostRoute route;
    updateHostRoute(route, "10.0.0.5");
    markHostRouteFailed(route, 1000);
    EXPECT_EQ(hostRouteToApply(route, 1000 + 599999), u"");
    EXPECT_EQ(hostRouteToApply(route, 1000 + 600000), u"10.0.0.5");
    EXPECT_EQ(hostRouteToApply(route, 500), u"") << "clock before the failure keeps the block";
    EXPECT_TRUE(updateHostRoute(route, "10.0.0.6"));
    EXPECT_FALSE(route.failed);
    EXPECT_EQ(hostRouteToApply(route, 1001), u"10.0.0.6");
}

TEST(UrlPathSegment, DecodesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        std::u16string name;
    } cases[] = {
        {"a%20b", true, u"a b"},
        {"%C3%A9", true, u"\u00e9"},
        {"plain.txt", true, u"plain.txt"},
        {"", true, u""},
        {"\xed\x95\x9c", true, u"\ud55c"},
        {"a%2Fb", false, {}},
        {"a%2fb", false, {}},
        {"a%5Cb", false, {}},
        {"a%00b", false, {}},
        {"%4", false, {}},
        {"%zz", false, {}},
        {"a b", false, {}},
        {"a\tb", false, {}},
        {"a\x7f", false, {}},
        {"%C3", false, {}},
        {"a\\b", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decodeUrlPathSegment(c.text);
        ASSERT_EQ(decoded.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*decoded, c.name);
        }
    }
}

std::vector<std::uint8_t> usbHeader(std::uint32_t command, std::uint32_t direction) {
    std::vector<std::uint8_t> bytes(48);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    auto put = [&](std::size_t at, std::uint32_t v) {
        bytes[at] = static_cast<std::uint8_t>(v >> 24);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 16);
        bytes[at + 2] = static_cast<std::uint8_t>(v >> 8);
        bytes[at + 3] = static_cast<std::uint8_t>(v);
    };
    put(0, command);
    put(12, direction);
    return bytes;
}

TEST(UsbIpHeader, SubmitReadsEveryFieldBigEndian) {
    auto bytes = usbHeader(1, 1);
    UsbIpCommand c = parseUsbIpCommand(bytes.data(), bytes.size());
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.command, 1u);
    EXPECT_EQ(c.seqnum, 0x04050607u);
    EXPECT_EQ(c.devid, 0x08090a0bu);
    EXPECT_EQ(c.direction, 1u);
    EXPECT_EQ(c.ep, 0x10111213u);
    EXPECT_EQ(c.transferFlags, 0x14151617u);
    EXPECT_EQ(c.transferBufferLength, 0x18191a1bu);
    EXPECT_EQ(c.startFrame, 0x1c1d1e1fu);
    EXPECT_EQ(c.numberOfPackets, 0x20212223u);
    EXPECT_EQ(c.interval, 0x24252627u);
    const std::array<std::uint8_t, 8> setup{40, 41, 42, 43, 44, 45, 46, 47};
    EXPECT_TRUE(std::equal(setup.begin(), setup.end(), c.setup));
    EXPECT_EQ(c.unlinkSeqnum, 0u);
}

TEST(UsbIpHeader, UnlinkReadsOnlyItsSequenceNumber) {
    auto bytes = usbHeader(2, 0);
    UsbIpCommand c = parseUsbIpCommand(bytes.data(), bytes.size());
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.unlinkSeqnum, 0x14151617u);
    EXPECT_EQ(c.transferFlags, 0u);
    EXPECT_EQ(c.transferBufferLength, 0u);
    EXPECT_EQ(c.interval, 0u);
    for (std::uint8_t b : c.setup) EXPECT_EQ(b, 0);
}

TEST(UsbIpHeader, RefusesShortOrUnknown) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t count;
    } cases[] = {
        {"47 bytes", usbHeader(1, 0), 47},
        {"command 3", usbHeader(3, 0), 48},
        {"command 0", usbHeader(0, 0), 48},
        {"direction 2", usbHeader(1, 2), 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseUsbIpCommand(c.bytes.data(), c.count).valid);
    }
}

}  // namespace
}  // namespace host
