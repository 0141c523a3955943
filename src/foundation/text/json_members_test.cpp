#include "foundation/text/json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace host {
namespace {

TEST(JsonMembers, BoundedReads) {
    const Json object = parseControlJson(
        R"({"ten":10,"half":10.5,"eleven":11,"text":"5","minus":-1,"hundred":100,"flag":false,"big":9223372036854775808})");
    EXPECT_TRUE(jsonMemberIsIntegerIn(object, "ten", 0, 10));
    EXPECT_FALSE(jsonMemberIsIntegerIn(object, "half", 0, 11));
    EXPECT_FALSE(jsonMemberIsIntegerIn(object, "eleven", 0, 10));
    EXPECT_FALSE(jsonMemberIsIntegerIn(object, "text", 0, 10));
    EXPECT_FALSE(jsonMemberIsIntegerIn(object, "missing", 0, 10));
    EXPECT_EQ(jsonMemberBoundedInteger(object, "hundred", 100), 100);
    EXPECT_EQ(jsonMemberBoundedInteger(object, "minus", 100), -1);
    EXPECT_EQ(jsonMemberBoundedInteger(object, "half", 100), -1);
    Json infinite = Json(JsonObject{});
    setJsonValue(infinite, "v", Json(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(jsonMemberBoundedInteger(infinite, "v", 100), -1);
    EXPECT_EQ(jsonBoundedUnsigned(jsonMember(&object, "big"), std::numeric_limits<std::uint64_t>::max()),
              9223372036854775808ull);
    EXPECT_FALSE(jsonBoundedUnsigned(jsonMember(&object, "big"), 9223372036854775807ull));
    EXPECT_TRUE(isJsonIntegerInRange(jsonMember(&object, "ten"), 1, 10));
    EXPECT_FALSE(isJsonIntegerInRange(jsonMember(&object, "text"), 1, 10));
    EXPECT_FALSE(isJsonIntegerInRange(Json(), 1, 10));
    EXPECT_TRUE(jsonMemberIsBool(object, "flag"));
    EXPECT_FALSE(jsonMemberIsBool(object, "ten"));
}

TEST(JsonMembers, SettersReplaceAnyKind) {
    Json object = parseControlJson(R"({"a":"text","b":[1,2]})");
    setJsonUnsigned(object, "a", 7);
    setJsonValue(object, "b", Json(true));
    setJsonUnsigned(object, "c", 1);
    EXPECT_EQ(serializeJson(&object), R"({"a":7,"b":true,"c":1})");
}

TEST(ParseVersionTriple, DigitsOnlyInThirtyTwoBits) {
    struct Case {
        const char* text;
        std::array<std::uint32_t, 3> expected;
        const char* error;  // nullptr: parses
    } cases[] = {
        {"1.2.3", {1, 2, 3}, nullptr},
        {"1.2.3.4", {1, 2, 3}, nullptr},
        {"4294967295.0.0", {4294967295u, 0, 0}, nullptr},
        {"1.2", {}, "invalid stoul argument"},
        {"1..3", {}, "invalid stoul argument"},
        // Signs and white space were once read (a sign wrapping to 4294967295); every build now
        // refuses them alike.
        {"-1.0.0", {}, "invalid stoul argument"},
        {"+1.0.0", {}, "invalid stoul argument"},
        {" 1.0.0", {}, "invalid stoul argument"},
        {"1.2.3x", {}, "invalid stoul argument"},
        // Above 32 bits in every build, whatever the width of unsigned long.
        {"4294967296.0.0", {}, "stoul argument out of range"},
        {"1.99999999999999999999.0", {}, "stoul argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(parseVersionTriple(c.text), c.expected);
            continue;
        }
        try {
            parseVersionTriple(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace host
