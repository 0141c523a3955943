#include "clipboard/redirect/clipboard_codec.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

std::string clipboardCodecFailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ClipboardCodec, Base64DecodesOnlyTheCanonicalText) {
    struct Case {
        std::string text;
        std::size_t max;
        std::vector<std::uint8_t> bytes;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"QQ==", 46080, {0x41}, ""},
        {"QUJD", 3, {'A', 'B', 'C'}, ""},
        {"QUI=", 46080, {'A', 'B'}, ""},
        {"QUJD", 2, {}, kInvalidChunkSize},
        {"", 46080, {}, kInvalidChunkSize},
        {"QQ", 46080, {}, kInvalidChunkSize},
        {"QQ=", 46080, {}, kInvalidChunkSize},
        {"QR==", 46080, {}, kNoncanonicalBase64},
        {"QUJ=", 46080, {}, kNoncanonicalBase64},  // non-zero pad bits with one '='
        {"QQ=A", 46080, {}, kNoncanonicalBase64},
        {"Q===", 46080, {}, kNoncanonicalBase64},
        {"====", 46080, {}, kNoncanonicalBase64},
        {"QU-D", 46080, {}, kNoncanonicalBase64},
        {"QU_D", 46080, {}, kNoncanonicalBase64},
        {"QU D", 46080, {}, kNoncanonicalBase64},
        {"QU\nD", 46080, {}, kNoncanonicalBase64},
        {"QQ==QUJD", 46080, {}, kNoncanonicalBase64},  // padding inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint8_t> got;
        EXPECT_EQ(clipboardCodecFailureOf([&] { got = decodeClipboardBase64(c.text, c.max); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(got, c.bytes);
        }
    }
}

TEST(ClipboardCodec, ChunkTextLimitFollowsTheByteLimit) {
    std::vector<std::uint8_t> full(kRichChunkBytes);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
    std::string text;
    appendBase64(text, full);
    ASSERT_EQ(text.size(), 61440u);
    EXPECT_EQ(decodeClipboardBase64(text, kRichChunkBytes), full);
    // Four more characters are refused before any decoding, even though they would be valid.
    EXPECT_EQ(clipboardCodecFailureOf([&] { decodeClipboardBase64(text + "QUJD", kRichChunkBytes); }), kInvalidChunkSize);
    // Every length round-trips.
    for (std::size_t n = 1; n < 10; ++n) {
        std::string t;
        appendBase64(t, std::span(full).first(n));
        EXPECT_EQ(decodeClipboardBase64(t, n), std::vector<std::uint8_t>(full.begin(), full.begin() + n));
    }
}

TEST(ClipboardCodec, Sha256OfNothingIsTheStandardDigest) {
    EXPECT_EQ(clipboardSha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ClipboardCodec, PullRequestIds) {
    for (const char* ok : {"pullh-1", "pullc-999999999", "pullc-10"}) EXPECT_TRUE(isPullRequestId(ok)) << ok;
    for (const char* bad : {"pullc-0", "pullc-01", "pullx-1", "pull-1", "pullc-1234567890", "pullc-12a", "pullc-", ""})
        EXPECT_FALSE(isPullRequestId(bad)) << bad;
}

TEST(ClipboardCodec, ReasonNumbersAndPublicReasons) {
    EXPECT_EQ(clipboardCauseCode("clipboard_busy"), 8u);
    EXPECT_EQ(clipboardCauseCode("Invalid clipboard transfer"), 1u);
    EXPECT_EQ(clipboardCauseCode("clipboard_desktop_unavailable"), 78u);
    EXPECT_EQ(clipboardCauseCode("clipboard_read_failed"), 255u);
    EXPECT_EQ(clipboardFailureCode(""), 0u);
    EXPECT_EQ(clipboardFailureCode("clipboard_busy"), 2u);
    EXPECT_EQ(clipboardFailureCode("clipboard_disk_full"), 13u);
    EXPECT_EQ(clipboardFailureCode("clipboard_image_too_large"), 21u);
    EXPECT_EQ(clipboardFailureCode("clipboard_transport_closed"), 99u);

    struct Case {
        const char* reason;
        bool read, limits, scale;
        const char* expected;
    };
    const Case cases[] = {
        {"clipboard_total_size_limit", true, true, false, "clipboard_limits_exceeded"},
        {"clipboard_total_size_limit", true, false, false, "clipboard_read_failed"},
        {"clipboard_total_size_limit", false, false, false, "clipboard_write_failed"},
        {"clipboard_path_too_long", true, true, true, "clipboard_path_too_long"},
        {"clipboard_selected_file_changed", true, false, false, "clipboard_file_unavailable"},
        {"clipboard_file_locked", true, true, false, "clipboard_file_locked"},
        {"clipboard_file_locked", true, false, false, "clipboard_file_unavailable"},
        {"clipboard_regular_files_only", true, false, false, "unsupported_clipboard_format"},
        {"clipboard_desktop_unavailable", false, false, false, "no_interactive_session"},
        {"clipboard_disk_full", false, false, false, "clipboard_write_failed"},
        {"clipboard_disk_full", false, true, false, "clipboard_disk_full"},
        {"clipboard_busy", false, false, false, "clipboard_busy"},
        {"Invalid clipboard transfer", true, true, true, "clipboard_read_failed"},
        {"Invalid clipboard transfer", false, true, true, "clipboard_write_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_STREQ(clipboardPeerReason(c.reason, c.read, c.limits, c.scale), c.expected);
    }
    EXPECT_STREQ(clipboardPullFailureReason("clipboard_selected_file_unavailable"), "clipboard_file_unavailable");
    EXPECT_STREQ(clipboardPullFailureReason("clipboard_offer_expired"), "clipboard_offer_expired");
    EXPECT_STREQ(clipboardPullFailureReason("clipboard_chunk_limit"), "clipboard_transfer_failed");
}

TEST(ClipboardCodec, UnchangedClipboardAndRetryableReasons) {
    EXPECT_EQ(clipboardCodecFailureOf([] { requireUnchangedClipboard(5, 5, 8 | 1); }), "unsupported_clipboard_format");
    EXPECT_EQ(clipboardCodecFailureOf([] { requireUnchangedClipboard(5, 5, 16); }), "");
    EXPECT_EQ(clipboardCodecFailureOf([] { requireUnchangedClipboard(5, 5, 32); }), "unsupported_clipboard_format");
    EXPECT_EQ(clipboardCodecFailureOf([] { requireUnchangedClipboard(5, 6, 8); }), "clipboard_changed");
    EXPECT_TRUE(isRetryableClipboardReason("clipboard_timeout"));
    EXPECT_TRUE(isRetryableClipboardReason("clipboard_pair_timeout"));
    EXPECT_FALSE(isRetryableClipboardReason(""));
    EXPECT_FALSE(isRetryableClipboardReason("clipboard_timeout "));
    EXPECT_EQ(clipboardMessagePrefix("clipboard.error", "a\"b"), R"({"type":"clipboard.error","requestId":"a\"b")");
}

}  // namespace
}  // namespace host
