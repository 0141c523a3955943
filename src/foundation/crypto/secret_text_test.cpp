#include "foundation/crypto/secret_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/crypto/released_blocks_testing.h"

namespace host {
namespace {

TEST(SecretText, WritesTheTextItsAppendsSay) {
    SecretText text;
    text.append("{\"p\":");
    text.appendJsonQuoted("a\"b\\c\n\x01\xc3\xa9");
    text.append(",\"u\":\"");
    text.appendUtf8(u"\u00e9\u20ac\U0001F600");
    text.append("\"}");
    EXPECT_EQ(text.view(), "{\"p\":\"a\\\"b\\\\c\\u000a\\u0001\xc3\xa9\",\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}");
    EXPECT_THROW(text.appendUtf8(u"\xd800x"), std::runtime_error);
    text.wipe();
    EXPECT_EQ(text.size(), 0u);
}

// However often it grows, and however it ends, no block it gave back still holds the secret.
TEST(SecretText, NoBlockItGivesBackHoldsTheSecret) {
    const std::string secret = "Wiped-Secret-31c7a0-Marker";
    const std::string probe = secret.substr(6, 12);
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "ended by a failure" : "ended by its scope");
        const testing::ReleasedBlockWatch watch({probe});
        try {
            SecretText text;
            for (int i = 0; i < 40; ++i) {
                text.append(secret);
                text.appendJsonQuoted(secret);
            }
            EXPECT_GT(text.size(), 40 * secret.size());
            if (throws) text.appendUtf8(u"\xdc00");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(watch.hits(), 0);
    }
    // The watch itself sees a plain string that is not wiped.
    const testing::ReleasedBlockWatch watch({probe});
    {
        const std::string plain = secret + std::string(64, 'x');
        EXPECT_EQ(plain.substr(0, secret.size()), secret);
    }
    EXPECT_GE(watch.hits(), 1);
}

}  // namespace
}  // namespace host
