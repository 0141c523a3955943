/*
 * Checks the key rules of owedAnswerKey against a table of texts, then the order, replacement and
 * bounds of OwedAnswers. Messages are built with hand-picked enqueuedAt values, so the order under
 * test depends on no clock.
 */
#include "broker/channel/owed_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

OutgoingMessage textAt(const std::string& text, std::int64_t at) {
    OutgoingMessage m;
    m.text = true;
    m.payload.assign(text.begin(), text.end());
    m.enqueuedAt = at;
    return m;
}

std::string textOf(const OutgoingMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

TEST(OwedAnswers, EachAnswerIsOwedUnderItsKindAndId) {
    struct Case {
        const char* text;
        const char* key;  // null: not owed
    };
    // The table covers the near misses too: an acknowledgement without a sample, a listed type
    // that appears only inside another member, a text cut short, and an array instead of an
    // object.
    const Case cases[] = {
        {R"({"type":"stream.info","sessionId":"s","width":1})", "stream.info"},
        {R"({"type":"stream.info","sessionId":"s","resizeId":"r-1"})", "resize:r-1"},
        {R"({"type":"stream.resize.failed","sessionId":"s","resizeId":"r-1","reason":"x"})", "resize:r-1"},
        {R"({"type":"stream.resize.failed","sessionId":"s"})", "stream.resize.failed"},
        {R"({"type":"input.ack","sessionId":"s","sample":12,"ok":true})", "input.ack:12"},
        {R"({"type":"input.ack","sessionId":"s"})", nullptr},
        {R"({"type":"pong","id":"lt1-x"})", "pong:lt1-x"},
        {R"({"type":"pong","id":""})", "pong:"},
        {R"({"type":"display.scale.applied","sessionId":"s","ok":true})", "display.scale.applied"},
        {R"({"type":"udp.key","protocol":"udp-media-v1"})", "udp.key"},
        {R"({"type":"stream.unavailable","reason":"x"})", "stream.unavailable"},
        {R"({"type":"stream.stats","sessionId":"s","note":"stream.info"})", nullptr},
        {R"({"type":"caret","sessionId":"s"})", nullptr},
        {R"({"type":"stream.info")", nullptr},
        {R"(["stream.info"])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> key = owedAnswerKey(c.text);
        if (c.key == nullptr) {
            // The streamed *key is evaluated only when the expectation fails, which is when the
            // optional holds a value.
            EXPECT_FALSE(key.has_value()) << *key;
        } else {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, c.key);
        }
    }
}

TEST(OwedAnswers, TheLatestPerKeyStaysInAnswerOrder) {
    OwedAnswers owed;
    owed.keep("a", textAt("a1", 10));
    owed.keep("b", textAt("b1", 30));
    // Replacing "a" also moves it: a1 at 10 goes, and a2 at 40 lands behind b1 at 30.
    owed.keep("a", textAt("a2", 40));
    // Written when the channel went, so answered before what was queued behind it.
    owed.keep("c", textAt("c1", 20));
    const auto taken = owed.take();
    // An assertion that stops the test, as the lines below index into the vector.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(textOf(taken[0]), "c1");
    EXPECT_EQ(textOf(taken[1]), "b1");
    EXPECT_EQ(textOf(taken[2]), "a2");
    EXPECT_TRUE(owed.empty());
    EXPECT_EQ(owed.bytes(), 0u);
}

TEST(OwedAnswers, PastItsBoundsTheOldestGo) {
    OwedAnswers owed;
    // 74 messages enter with times 0 to 73; each one past the 64th pushes out the front, so 0 to 9
    // are gone and ack10 leads.
    for (std::size_t i = 0; i < kOwedAnswersMax + 10; ++i)
        owed.keep("input.ack:" + std::to_string(i), textAt("ack" + std::to_string(i), static_cast<std::int64_t>(i)));
    EXPECT_EQ(owed.size(), kOwedAnswersMax);
    auto taken = owed.take();
    EXPECT_EQ(textOf(taken.front()), "ack10");

    // Each payload is 524289 bytes, so one fits within 1048576 but two make 1048578 and the older
    // is dropped. The set was emptied by take above, so nothing else counts towards the sum.
    const std::string big(kOwedAnswerBytesMax / 2 + 1, 'x');
    owed.keep("one", textAt(big, 1));
    owed.keep("two", textAt(big, 2));
    EXPECT_EQ(owed.size(), 1u);
    EXPECT_LE(owed.bytes(), kOwedAnswerBytesMax);
    taken = owed.take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().enqueuedAt, 2);
}

}  // namespace
}  // namespace host
