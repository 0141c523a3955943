#include "broker/channel/relayed_control.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace host {
namespace {

// The lone half stays for the input's own check as its three generalized UTF-8 bytes; every other
// message with one is refused whole, as is text that is no JSON at all.
TEST(RelayedControl, OnlyAnInputKeepsALoneSurrogateHalf) {
    struct Case {
        const char* name;
        std::string text;
        std::string keptText;  // the "text" member as parsed; empty: refused
    };
    const Case cases[] = {
        {"an input's high half", R"({"type":"input","event":"text","text":"\ud83d"})", "\xED\xA0\xBD"},
        {"an input's low half after a letter", R"({"type":"input","event":"text","text":"a\ude00"})", "a\xED\xB8\x80"},
        {"an input's whole pair", R"({"type":"input","event":"text","text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {"a ping's half", R"({"type":"ping","text":"\ud83d"})", ""},
        {"a half before the type", R"({"text":"\ud83d","type":"input"})", "\xED\xA0\xBD"},
        {"no type", R"({"text":"\ud83d"})", ""},
        {"an input that is no JSON", R"({"type":"input","text":"\ud83d")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keptText.empty()) {
            EXPECT_THROW(parseRelayedControl(c.text), std::runtime_error);
            continue;
        }
        const Json parsed = parseRelayedControl(c.text);
        EXPECT_EQ(jsonString(&jsonMember(&parsed, "text")), c.keptText);
    }
    const Json ping = parseRelayedControl(R"({"type":"ping","id":"x"})");
    EXPECT_EQ(jsonString(&jsonMember(&ping, "id")), "x") << "whole texts parse as they are";
}

}  // namespace
}  // namespace host
