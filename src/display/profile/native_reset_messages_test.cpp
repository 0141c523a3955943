/*
 * Pins the exact JSON text, the refusals and the frame limits of the reset messages. Written
 * results are compared as whole strings, so key order and number format count as part of the
 * contract. Framing runs against an in-memory pipe that records bytes and time-outs, so the tests
 * need neither a real pipe nor a waiting period.
 */
#include "display/profile/native_reset_messages.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

TEST(NativeResetMessages, ResultText) {
    struct Case {
        const char* name;
        bool ok;
        std::vector<NativeResetStep> steps;
        std::uint64_t moved;
        std::string expected;
    };
    // In the third case "odd" is not a listed code, so "failed" appears both in that step and at
    // the top. The later "present" does not win, because "pending" failed first. In the last case
    // "bogus" disappears, and the step after it must start the array without a comma.
    const Case cases[] = {
        {"success ignores the steps and caps moved", true, {}, 100,
         R"({"type":"native.reset.result","ok":true,"code":"reinitialized","moved":64,"steps":[]})"},
        {"nothing failed", false, {}, 0, R"({"type":"native.reset.result","ok":false,"code":"none","moved":0,"steps":[]})"},
        {"first failed code outside the set",
         false,
         {{"sessions", "idle", true}, {"pending", "odd", false}, {"sdk", "present", false}},
         3,
         R"({"type":"native.reset.result","ok":false,"code":"failed","moved":3,"steps":[{"step":"sessions","ok":true,"code":"idle"},)"
         R"({"step":"pending","ok":false,"code":"failed"},{"step":"sdk","ok":false,"code":"present"}]})"},
        {"unknown step names are left out",
         false,
         {{"bogus", "idle", true}, {"session", "not_console", false}},
         0,
         R"({"type":"native.reset.result","ok":false,"code":"not_console","moved":0,"steps":[{"step":"session","ok":false,"code":"not_console"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nativeResetResultJson(c.ok, c.steps, c.moved), c.expected);
        // Every text the server writes is one the client reads back to the same text.
        std::vector<NativeResetStep> read;
        // The vector starts empty, so the result is rebuilt from the text alone. This also covers
        // "ok" false with no failed step, which must come back with "none".
        EXPECT_EQ(parseNativeResetResult(parseControlJson(c.expected), read), c.expected);
    }
}

TEST(NativeResetMessages, MalformedResultsAreProtocolErrors) {
    // One element more than kNativeResetStepsMax allows. Each element is valid by itself, so only
    // the count can cause the refusal.
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"step":"sessions","ok":true,"code":"idle"})";
    // Each reply breaks one rule and keeps the others: too many steps, a fractional "moved", one
    // above the cap, an unknown step name, a step without "ok", an unknown code, another message
    // type, and "ok" as a string.
    const std::string replies[] = {
        R"({"type":"native.reset.result","ok":true,"moved":0,"steps":[)" + seventeen + "]}",
        R"({"type":"native.reset.result","ok":true,"moved":1.5,"steps":[]})",
        R"({"type":"native.reset.result","ok":true,"moved":65,"steps":[]})",
        R"({"type":"native.reset.result","ok":true,"moved":0,"steps":[{"step":"bogus","ok":true,"code":"idle"}]})",
        R"({"type":"native.reset.result","ok":true,"moved":0,"steps":[{"step":"sessions","code":"idle"}]})",
        R"({"type":"native.reset.result","ok":true,"moved":0,"steps":[{"step":"sessions","ok":true,"code":"odd"}]})",
        R"({"type":"native.reset.console","ok":true,"moved":0,"steps":[]})",
        R"({"type":"native.reset.result","ok":"true","moved":0,"steps":[]})",
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        // The vector already holds a step, so the size check after the call shows that a refused
        // reply adds nothing.
        std::vector<NativeResetStep> steps{{"confirm", "confirmed", true}};
        try {
            (void)parseNativeResetResult(parseControlJson(reply), steps);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "protocol");
        }
        EXPECT_EQ(steps.size(), 1u);
    }
    // "ok" true with a failed step, or after the caller's own failed step, reads as a failure.
    std::vector<NativeResetStep> steps{{"confirm", "confirmed", true}};
    // The reply claims success, but its archive step failed. The combined list is confirm (passed)
    // and archive (failed), so "ok" becomes false and the code becomes "move_partial", while
    // "moved" stays 2.
    const std::string text = parseNativeResetResult(
        parseControlJson(R"({"type":"native.reset.result","ok":true,"moved":2,"steps":[{"step":"archive","ok":false,"code":"move_partial"}]})"),
        steps);
    EXPECT_NE(text.find(R"("ok":false,"code":"move_partial","moved":2)"), std::string::npos) << text;
}

TEST(NativeResetMessages, ConsoleResultAgreesWithItsCode) {
    NativeResetConsoleResult r;
    r.ok = true;
    r.code = "console_reenabled";
    r.consoleKnown = true;
    // Above the cap of 64, so the writer must lower it; the parser would refuse 70.
    r.activeDisplays = 70;
    // The largest 32-bit value. A double holds it exactly, so it survives parsing unchanged.
    r.systemError = 4294967295u;
    const std::string text = nativeResetConsoleResultJson(r);
    EXPECT_EQ(text, R"({"type":"native.reset.console.result","ok":true,"code":"console_reenabled","consoleKnown":true,)"
                    R"("activeDisplays":64,"systemError":4294967295})");
    const auto back = parseNativeResetConsoleResult(parseControlJson(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->activeDisplays, 64u);
    // The first two pair "ok" with a code from the other side. The rest have a display count of
    // 65, an unlisted code, and no "consoleKnown".
    const char* refused[] = {
        R"({"type":"native.reset.console.result","ok":true,"code":"query_failed","consoleKnown":false,"activeDisplays":0,"systemError":0})",
        R"({"type":"native.reset.console.result","ok":false,"code":"console_reenabled","consoleKnown":false,"activeDisplays":0,"systemError":0})",
        R"({"type":"native.reset.console.result","ok":false,"code":"query_failed","consoleKnown":false,"activeDisplays":65,"systemError":0})",
        R"({"type":"native.reset.console.result","ok":false,"code":"odd","consoleKnown":false,"activeDisplays":0,"systemError":0})",
        R"({"type":"native.reset.console.result","ok":false,"code":"query_failed","activeDisplays":0,"systemError":0})",
    };
    for (const char* message : refused) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(parseNativeResetConsoleResult(parseControlJson(message)));
    }
}

// A peer's bytes, handed out per transfer; each transfer's time-out is recorded.
struct FakePipe {
    std::deque<std::string> incoming;  // one chunk per read transfer
    std::string written;
    std::vector<std::uint32_t> timeouts;
    bool failWrites = false;

    NativeResetTransfer transfer() {
        // The function holds a pointer to this FakePipe, so the pipe must outlive it and stay in
        // place.
        return [this](bool write, std::uint8_t* buffer, std::size_t count, std::uint32_t timeoutMs) {
            // Recorded before any outcome is decided, so an empty list proves that no transfer was
            // attempted.
            timeouts.push_back(timeoutMs);
            if (write) {
                if (failWrites) return false;
                written.append(reinterpret_cast<const char*>(buffer), count);
                return true;
            }
            // A chunk must match the requested size exactly; a mismatch fails and leaves the chunk
            // queued.
            if (incoming.empty() || incoming.front().size() != count) return false;
            std::copy(incoming.front().begin(), incoming.front().end(), buffer);
            incoming.pop_front();
            return true;
        };
    }
};

// Built from a list of characters because a C string would end at the first zero byte. For 8192
// the bytes are 0, 32, 0, 0.
std::string header(std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

TEST(NativeResetMessages, FramesAndTheirLimits) {
    FakePipe exact;
    // 8190 letters and two quotes make exactly the largest frame. The writer checks size only, so
    // the text need not be an object.
    const std::string big = "\"" + std::string(8190, 'a') + "\"";
    ASSERT_EQ(big.size(), 8192u);
    EXPECT_TRUE(writeNativeResetMessage(exact.transfer(), big, 3000));
    EXPECT_EQ(exact.written, header(8192) + big);
    FakePipe over;
    // One added space makes 8193 bytes, the first refused size.
    EXPECT_FALSE(writeNativeResetMessage(over.transfer(), big + " ", 3000));
    EXPECT_FALSE(writeNativeResetMessage(over.transfer(), "", 3000));
    EXPECT_TRUE(over.written.empty());
    EXPECT_TRUE(over.timeouts.empty());

    for (std::uint32_t length : {0u, 8193u}) {
        SCOPED_TRACE(length);
        FakePipe pipe;
        // The body has exactly the announced length, so a read of it would succeed and remove it
        // from the queue. One chunk left over shows that the length alone stopped the read.
        pipe.incoming = {header(length), std::string(length, ' ')};
        EXPECT_FALSE(readNativeResetMessage(pipe.transfer(), 2000));
        EXPECT_EQ(pipe.incoming.size(), 1u);  // the body was never read
    }
    // The header and the body each get the whole time-out: a body 1.9 s after its header counts.
    FakePipe pipe;
    const std::string request = kNativeResetRequestJson;
    pipe.incoming = {header(static_cast<std::uint32_t>(request.size())), request};
    const auto message = readNativeResetMessage(pipe.transfer(), 2000);
    ASSERT_TRUE(message);
    EXPECT_EQ(pipe.timeouts, (std::vector<std::uint32_t>{2000, 2000}));
    EXPECT_EQ(jsonString(&jsonMember(&*message, "type")), "native.reset.request");

    // The first body is valid JSON but an array, the second is not JSON; both must give no message
    // instead of an exception.
    for (const char* body : {"[1]", "{bad"}) {
        SCOPED_TRACE(body);
        FakePipe other;
        other.incoming = {header(static_cast<std::uint32_t>(std::string(body).size())), body};
        EXPECT_FALSE(readNativeResetMessage(other.transfer(), 2000));
    }
}

}  // namespace
}  // namespace host
