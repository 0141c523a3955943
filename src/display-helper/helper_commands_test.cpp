#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display-helper/helper_commands.h"
#include "display-helper/helper_output.h"

namespace display_helper {
namespace {

TEST(DisplayHelperOutput, AsciiJsonStringEscapesEverythingOutsidePrintableAscii) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string expected;
    };
    const Case cases[] = {
        {"hangul, quote, backslash, newline, tab", u"\uae30\ubcf8 \"a\\b\"\n\t", R"("\uae30\ubcf8 \"a\\b\"\u000a\u0009")"},
        {"pair outside the basic plane", u"\U0001F600", R"("\ud83d\ude00")"},
        {"unpaired surrogates replaced", std::u16string{0xD800, 0x0041, 0xDC00}, R"("\ufffdA\ufffd")"},
        {"high surrogate at the end", std::u16string{u'x', 0xDBFF}, R"("x\ufffd")"},
        {"low surrogate before a high one", std::u16string{0xDC00, 0xD800}, R"("\ufffd\ufffd")"},
        {"nul, delete, e acute, slash", std::u16string{0x0000, 0x001F, 0x007F, 0x00E9, u'/'},
         R"("\u0000\u001f\u007f\u00e9/")"},
        {"empty", u"", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asciiJsonString(c.text), c.expected);
    }
    std::u16string controls;
    for (char16_t unit = 0; unit < 0x20; ++unit) controls.push_back(unit);
    // Each of the 32 control characters takes a six-character escape, and the two quotes add 2: 32
    // * 6 + 2 = 194. A short form such as \n for one of them would make the string shorter.
    EXPECT_EQ(asciiJsonString(controls).size(), 194u);
}

// One malformed sequence replaces the whole code, not just the bad bytes: "ab" followed by a
// cut-off sequence loses its "ab" too. C0 AF is a slash spelled in two bytes instead of one, ED A0
// 80 encodes the surrogate U+D800, and E2 82 lacks its third byte. Well-formed text outside ASCII
// is kept and escaped.
TEST(DisplayHelperOutput, ErrorCodeJsonFallsBackOnIllFormedUtf8) {
    struct Case {
        const char* name;
        std::string code;
        std::string expected;
    };
    const Case cases[] = {
        {"reason code", "viewport_busy", R"("viewport_busy")"},
        {"empty message", "", R"("")"},
        {"invalid byte", "\xFF", R"("display_operation_failed")"},
        {"overlong slash", "a\xC0\xAF", R"("display_operation_failed")"},
        {"encoded surrogate", "\xED\xA0\x80", R"("display_operation_failed")"},
        {"truncated sequence", "ab\xE2\x82", R"("display_operation_failed")"},
        {"non-ASCII letters", "caf\xC3\xA9", R"("caf\u00e9")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCodeJson(c.code), c.expected);
    }
}

// Both bounds are inclusive and leading zeros are allowed, but signs, spaces and empty text are
// refused. The last row matters for overflow: 4294967296 is 2^32, which would wrap to 0 in 32 bits
// and then pass the minimum of 0, so the refusal has to come from the full value.
TEST(DisplayHelperOutput, BoundedNumberRule) {
    struct Case {
        const char* text;
        std::uint32_t minimum;
        std::uint32_t maximum;
        // Empty means that the text must be refused.
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"1920", 320, 3840, 1920u},    {"0001920", 320, 3840, 1920u}, {"3840", 320, 3840, 3840u},
        {"3841", 320, 3840, {}},       {"+1920", 320, 3840, {}},      {"-1", 320, 3840, {}},
        {" 1920", 320, 3840, {}},      {"1920 ", 320, 3840, {}},      {"", 320, 3840, {}},
        {"319", 320, 3840, {}},        {"0", 1, 240, {}},             {"59", 60, 60, {}},
        {"60", 60, 60, 60u},           {"99999999999999999999", 1, 4294967295u, {}},
        {"4294967295", 0, 4294967295u, 4294967295u},
        {"4294967296", 0, 4294967295u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(parseBoundedNumber(c.text, c.minimum, c.maximum), *c.expected);
        } else {
            // ADD_FAILURE marks the row as failed if the call returns. Each refusal must carry the
            // same code whatever was wrong with the text, which is why a bad viewport number is
            // also reported as invalid_resize_arguments in the command table below.
            try {
                parseBoundedNumber(c.text, c.minimum, c.maximum);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "invalid_resize_arguments");
            }
        }
    }
}

// Compares the complete object, so a change in key order, spacing or the final newline fails here.
// The doubled backslashes stand for single ones in the output: the Korean letters must appear as
// ASCII escapes, not as UTF-8.
TEST(DisplayHelperOutput, JsonSelfTestWritesItsObject) {
    EXPECT_EQ(runJsonOutputTests(),
              "{\"jsonOutputTestsPassed\":true,\"asciiEscapedUnicode\":true,\"invalidSurrogateReplacement\":true,"
              "\"fixture\":\"Microsoft \\uae30\\ubcf8 \\ub514\\uc2a4\\ud50c\\ub808\\uc774 \\uc5b4\\ub311\\ud130 "
              "\\\"quoted\\\" \\\\ path\\u000a\\u0009\\ud83d\\ude00\",\"operatingSystemChanged\":false,"
              "\"virtualDisplayRuntimeTest\":false}\n");
}

// Every operation answers with its own name and the arguments it was given, so a row shows
// which operation the words reached.
HelperOperations recordingOperations() {
    // The inner lambda copies the pointer, which stays valid after this function returns because
    // the names passed in are string literals.
    auto plain = [](const char* name) { return [name] { return HelperRun{std::string(name) + "\n", 0}; }; };
    HelperOperations ops;
    ops.status = plain("status");
    ops.verify = plain("verify");
    ops.install = plain("install");
    ops.name = plain("name");
    ops.configure = plain("configure");
    ops.remove = plain("remove");
    ops.planTest = plain("plan-test");
    ops.topologyTest = plain("topology-test");
    ops.warpTest = plain("warp-test");
    ops.viewportTest = plain("viewport-test");
    // Exit code 1 without an exception shows that the dispatcher hands an operation's own code
    // through unchanged and adds no error object. The viewport operation below does the same when
    // it isn't recovering.
    ops.viewportStatus = [] { return HelperRun{"viewport-status\n", 1}; };
    ops.topology = [](int count, bool apply) {
        return HelperRun{"topology " + std::to_string(count) + (apply ? " apply\n" : " probe\n"), 0};
    };
    ops.resize = [](std::string_view name, RequestedMode mode) {
        return HelperRun{"resize " + std::string(name) + " " + std::to_string(mode.width) + "x" +
                             std::to_string(mode.height) + "@" + std::to_string(mode.refreshRate) + "\n",
                         0};
    };
    ops.viewport = [](std::string_view name, RequestedMode mode, bool recover) {
        return HelperRun{(recover ? "recover [" : "viewport [") + std::string(name) + "] " + std::to_string(mode.width) +
                             "x" + std::to_string(mode.height) + "@" + std::to_string(mode.refreshRate) + "\n",
                         recover ? 0 : 1};
    };
    return ops;
}

// Covers accepted words, words that must stay unknown, and wrong argument counts. Words are
// case-sensitive, so "Status" gets the usage error. Where a count and a value could both be wrong
// the count decides: "resize x 1 2" has three extras instead of four and is refused before a
// number is read. "viewport" with 59 Hz has the right count and fails in the number parser, hence
// its resize code.
TEST(DisplayHelperCommands, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int exitCode;
    };
    const std::string usage = "{\"error\":\"usage_status_verify_install_configure_name_remove_warp-test_plan-test\"}\n";
    const Case cases[] = {
        {{}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"status"}, "status\n", 0},
        {{"status", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"Status"}, usage, 1},
        {{"bogus"}, usage, 1},
        {{"bogus", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"mode-catalog"}, usage, 1},
        {{"mode-catalog-status"}, usage, 1},
        {{"repair-plan"}, usage, 1},
        {{"repair-install", "a"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"json-test", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"plan-test", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"verify"}, "verify\n", 0},
        {{"install"}, "install\n", 0},
        {{"name"}, "name\n", 0},
        {{"configure"}, "configure\n", 0},
        {{"remove"}, "remove\n", 0},
        {{"plan-test"}, "plan-test\n", 0},
        {{"topology-test"}, "topology-test\n", 0},
        {{"warp-test"}, "warp-test\n", 0},
        {{"topology", "1"}, "topology 1 apply\n", 0},
        {{"topology", "2"}, "topology 2 apply\n", 0},
        {{"topology", "01"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology", "3"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology", "1", "2"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology-status"}, "topology 2 probe\n", 0},
        {{"topology-status", "2"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "0001920", "1080", "60"}, "resize \\\\.\\DISPLAY2 1920x1080@60\n", 0},
        {{"resize", "\\\\.\\DISPLAY2", "+1920", "1080", "60"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "3841", "1080", "60"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "1920", "1080", "0"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"resize", "x", "1", "2"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"viewport", "\\\\.\\DISPLAY3", "2560", "1440", "60"}, "viewport [\\\\.\\DISPLAY3] 2560x1440@60\n", 1},
        {{"viewport", "\\\\.\\DISPLAY3", "2560", "1440", "59"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"viewport", "\\\\.\\DISPLAY3", "2560", "1440"}, "{\"error\":\"invalid_viewport_arguments\"}\n", 1},
        {{"viewport-recover"}, "recover [] 0x0@0\n", 0},
        {{"viewport-recover", "x"}, "{\"error\":\"invalid_viewport_arguments\"}\n", 1},
        {{"viewport-status"}, "viewport-status\n", 1},
        {{"viewport-status", "x"}, "{\"error\":\"invalid_viewport_arguments\"}\n", 1},
        {{"viewport-test"}, "viewport-test\n", 0},
        {{"viewport-test", "x"}, "{\"error\":\"invalid_viewport_arguments\"}\n", 1},
    };
    const HelperOperations ops = recordingOperations();
    for (const Case& c : cases) {
        // Brackets keep the argument boundaries visible in the failure message, so an empty or
        // spaced argument can be told apart.
        std::string line;
        for (const std::string& a : c.args) line += "[" + a + "]";
        SCOPED_TRACE(line);
        const HelperRun run = runDisplayHelper(c.args, ops);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
}

// Operations that throw, and one that is not set, must all end as a single error object with exit
// code 1. The message passes through the same UTF-8 check as above, so the lone FF byte turns into
// display_operation_failed.
TEST(DisplayHelperCommands, FailuresBecomeTheErrorObject) {
    HelperOperations ops;
    // The return type has to be spelled out: a body that only throws would be deduced as void,
    // which doesn't fit a std::function that returns HelperRun.
    ops.status = []() -> HelperRun { throw std::runtime_error("device_identity_unavailable"); };
    ops.install = []() -> HelperRun { throw std::runtime_error("caf\xC3\xA9"); };
    ops.name = []() -> HelperRun { throw std::runtime_error("\xFF"); };
    ops.configure = []() -> HelperRun { throw std::bad_alloc(); };
    struct Case {
        const char* word;
        std::string output;
    };
    // The text of std::bad_alloc differs between standard libraries, so that row builds its
    // expectation from what() instead of a literal. "remove" was left unset above and so reaches
    // the missing-operation error.
    const Case cases[] = {
        {"status", "{\"error\":\"device_identity_unavailable\"}\n"},
        {"install", "{\"error\":\"caf\\u00e9\"}\n"},
        {"name", "{\"error\":\"display_operation_failed\"}\n"},
        {"configure", std::string("{\"error\":") + errorCodeJson(std::bad_alloc().what()) + "}\n"},
        {"remove", "{\"error\":\"display_operation_unavailable\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const HelperRun run = runDisplayHelper({c.word}, ops);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitCode, 1);
    }
}

}  // namespace
}  // namespace display_helper
