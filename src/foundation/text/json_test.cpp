#include "foundation/text/json.h"
#include "foundation/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/released_blocks_testing.h"

namespace host {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string nestedArrays(int levels) { return repeat("[", levels) + repeat("]", levels); }

std::string objectWithMembers(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text.append("\"k").append(std::to_string(i)).append("\":").append(std::to_string(i));
  }
  return text + "}";
}

std::string arrayWithElements(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? ",0" : "0");
  return text + "]";
}

// A valid text of exactly `size` bytes: a string padded to fit.
// (Built with append: GCC 12 warns falsely on literal + temporary string at -O3.)
std::string inQuotes(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  return out.append("\"").append(body).append("\"");
}

std::string textOfSize(std::size_t size) { return inQuotes(std::string(size - 2, 'a')); }

// Parse outcome: empty string for success, else the runtime_error's text.
std::string parseOutcome(std::string_view text) {
  try {
    parseControlJson(text);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(ParseControlJson, BoundsAndEveryFailureText) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // "" = parses
  };
  const std::vector<Case> cases = {
      // Size bound.
      {"65536 bytes parse", textOfSize(65536), ""},
      {"65537 bytes refused", textOfSize(65537), "Control JSON exceeds bounds"},
      {"65537 bytes of garbage refused before parsing", std::string(65537, '!'),
       "Control JSON exceeds bounds"},
      // Depth bound: top level is depth 0, depth 16 is the deepest allowed value.
      {"17 nested arrays", nestedArrays(17), ""},
      {"18 nested arrays", nestedArrays(18), "Control JSON nesting exceeds bounds"},
      {"scalar at depth 16", repeat("[", 16) + "1" + repeat("]", 16), ""},
      {"scalar at depth 17", repeat("[", 17) + "1" + repeat("]", 17),
       "Control JSON nesting exceeds bounds"},
      {"objects at depth 16", repeat("{\"a\":", 16) + "{}" + repeat("}", 16), ""},
      {"objects at depth 17", repeat("{\"a\":", 17) + "{}" + repeat("}", 17),
       "Control JSON nesting exceeds bounds"},
      {"deep nesting far beyond bound", repeat("[", 60000),
       "Control JSON nesting exceeds bounds"},
      // Member and element bounds.
      {"512 members", objectWithMembers(512), ""},
      {"513 members", objectWithMembers(513), "Invalid JSON object keys"},
      {"513th member refused before its value is read", objectWithMembers(512).substr(
                                                            0, objectWithMembers(512).size() - 1) +
                                                            ",\"zz\":",
       "Invalid JSON object keys"},
      {"512 elements", arrayWithElements(512), ""},
      {"513 elements", arrayWithElements(513), "JSON array exceeds bounds"},
      {"513th element refused before it is read",
       arrayWithElements(512).substr(0, arrayWithElements(512).size() - 1) + ",",
       "JSON array exceeds bounds"},
      // Top level.
      {"empty text", "", "Missing control JSON"},
      {"blanks only", " \r\n\t", "Missing control JSON"},
      {"trailing letter", "{} x", "Invalid control JSON"},
      {"trailing whitespace", "{}\r\n\t ", ""},
      {"leading zero", "01", "Invalid control JSON"},
      {"literal then letter", "nullx", "Invalid control JSON"},
      {"truex", "truex", "Invalid control JSON"},
      {"two values", "1 2", "Invalid control JSON"},
      {"scalar top level", "  \"x\"  ", ""},
      // Values.
      {"truncated literal", "tru", "Invalid JSON value"},
      {"lone minus", "-", "Invalid JSON value"},
      {"leading plus", "+1", "Invalid JSON value"},
      {"leading point", ".5", "Invalid JSON value"},
      {"array trailing comma", "[1,]", "Invalid JSON value"},
      {"missing member value", "{\"a\":}", "Invalid JSON value"},
      {"member value at end", "{\"a\":", "Missing control JSON"},
      {"fraction without digits", "1.", "Invalid JSON fraction"},
      {"fraction then letter", "1.e5", "Invalid JSON fraction"},
      {"exponent without digits", "1e", "Invalid JSON exponent"},
      {"exponent sign without digits", "1e+", "Invalid JSON exponent"},
      {"overflowing number", "1e999", "Invalid JSON number"},
      {"overflowing negative number", "-1e400", "Invalid JSON number"},
      // Objects.
      {"object trailing comma", "{\"a\":1,}", "Expected JSON string"},
      {"unquoted key", "{a:1}", "Expected JSON string"},
      {"key at end", "{\"a\":1,", "Truncated control JSON"},
      {"object opened at end", "{", "Truncated control JSON"},
      {"missing colon", "{\"a\" 1}", "Invalid JSON object"},
      {"key at end without colon", "{\"a\"", "Invalid JSON object"},
      {"duplicate key", "{\"a\":1,\"a\":1}", "Invalid JSON object keys"},
      {"duplicate key through escape", "{\"a\":1,\"\\u0061\":2}", "Invalid JSON object keys"},
      {"member then junk", "{\"a\":1 \"b\":2}", "Invalid JSON object end"},
      {"member then end", "{\"a\":1", "Invalid JSON object end"},
      // Arrays.
      {"element then junk", "[1 2]", "Invalid JSON array end"},
      {"element then end", "[1", "Invalid JSON array end"},
      {"array opened at end", "[", "Missing control JSON"},
      // Strings.
      {"unterminated string", "\"abc", "Truncated control JSON"},
      {"backslash at end", "\"abc\\", "Truncated control JSON"},
      {"short unicode escape", "\"\\u12", "Truncated control JSON"},
      {"raw tab", "\"a\tb\"", "Invalid JSON text"},
      {"raw line feed", "\"a\nb\"", "Invalid JSON text"},
      {"raw NUL", std::string("\"a\0b\"", 5), "Invalid JSON text"},
      {"unknown escape", "\"\\x\"", "Invalid JSON escape"},
      {"escaped apostrophe", "\"\\'\"", "Invalid JSON escape"},
      {"non-hex digit", "\"\\u12g4\"", "Invalid JSON escape"},
      {"lone low surrogate", "\"\\ude00\"", "Invalid JSON surrogate"},
      {"high surrogate then text", "\"\\ud83dx\"", "Invalid JSON surrogate"},
      {"high surrogate then quote", "\"\\ud83d\"", "Invalid JSON surrogate"},
      {"high surrogate then other escape", "\"\\ud83d\\n\"", "Invalid JSON surrogate"},
      {"high surrogate then high", "\"\\ud83d\\ud83d\"", "Invalid JSON surrogate"},
      {"high surrogate then BMP", "\"\\ud83d\\u0041\"", "Invalid JSON surrogate"},
      {"high surrogate at end", "\"\\ud83d", "Truncated control JSON"},
      {"high surrogate, backslash at end", "\"\\ud83d\\", "Truncated control JSON"},
      {"pair truncated", "\"\\ud83d\\ude", "Truncated control JSON"},
      {"valid pair", "\"\\ud83d\\ude00\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseOutcome(c.text), c.expected);
  }
}

// A caller that answers "not JSON" and "beyond the bounds" apart tells them by the failure's type.
TEST(ParseControlJson, BoundFailuresAreTheirOwnKind) {
  struct Case {
    const char* name;
    std::string text;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"65537 bytes", textOfSize(65537), true},
      {"18 nested arrays", nestedArrays(18), true},
      {"513 members", objectWithMembers(513), true},
      {"513 elements", arrayWithElements(513), true},
      {"duplicate key", "{\"a\":1,\"a\":1}", false},
      {"empty text", "", false},
      {"member then end", "{\"a\":1", false},
      {"trailing letter", "{} x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool bound = false;
    bool failed = false;
    try {
      parseControlJson(c.text);
    } catch (const ControlJsonBoundsError&) {
      bound = failed = true;
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(bound, c.bound);
  }
}

TEST(ParseControlJson, NumberRangeErrorsStayRuntimeErrors) {
  // Peer input must never raise anything outside std::runtime_error: the handlers that
  // guard the host channel catch that family.
  for (const char* text : {"1e999", "-1e999", "1e-400", "[0,1e309]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseControlJson(text), std::runtime_error);
  }
  EXPECT_EQ(std::get<double>(parseControlJson("4.9e-324")), 4.9e-324);
  EXPECT_EQ(std::get<double>(parseControlJson("1.7976931348623157e308")),
            std::numeric_limits<double>::max());
}

TEST(ParseControlJson, DecodesValues) {
  const Json value = parseControlJson(
      " {\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"n\":-12.5e-1,\"t\":true,\"f\":false,\"z\":null,"
      "\"a\":[0,-0,1E2,[],{}]} ");
  const JsonObject& object = std::get<JsonObject>(value);
  ASSERT_EQ(object.size(), 6u);
  EXPECT_EQ(std::get<std::string>(object.at("s")), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(std::get<double>(object.at("n")), -1.25);
  EXPECT_TRUE(std::get<bool>(object.at("t")));
  EXPECT_FALSE(std::get<bool>(object.at("f")));
  EXPECT_EQ(object.at("z").index(), 0u);
  const JsonArray& array = std::get<JsonArray>(object.at("a"));
  ASSERT_EQ(array.size(), 5u);
  EXPECT_TRUE(std::signbit(std::get<double>(array[1])));
  EXPECT_EQ(std::get<double>(array[2]), 100.0);
  EXPECT_EQ(array[3].index(), 5u);
  EXPECT_EQ(array[4].index(), 4u);
}

TEST(ParseControlJson, StringBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"upper-case hex", "\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"two-byte escape", "\"\\u00e9\"", "\xC3\xA9"},
      {"three-byte escape", "\"\\u20ac\"", "\xE2\x82\xAC"},
      {"escaped NUL", "\"\\u0000\"", std::string(1, '\0')},
      {"raw UTF-8", "\"\xC3\xA9\"", "\xC3\xA9"},
      {"raw invalid UTF-8 kept", "\"\xFF\xC0\x80\"", "\xFF\xC0\x80"},
      {"DEL kept", "\"\x7F\"", "\x7F"},
      {"long plain run then escape", inQuotes(std::string(37, 'x').append("\\n").append(9, 'y')),
       std::string(37, 'x').append("\n").append(9, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::get<std::string>(parseControlJson(c.text)), c.expected);
  }
}

// The reading that allows a lone half in some messages gives the strict reader's value, or the
// kept half where the message is allowed one, and otherwise fails exactly as the strict reader
// does: the same text and the same bound or not, even where the keeping reading fails elsewhere.
TEST(ParseControlJson, AllowingLoneHalvesFailsAsTheStrictReader) {
  const auto allowsInput = [](const Json& value) { return jsonString(&jsonMember(&value, "type")) == "input"; };
  const auto failureOf = [](auto&& parse) -> std::string {
    try {
      parse();
    } catch (const ControlJsonBoundsError& e) {
      return std::string("bound: ") + e.what();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // the "t" member with its half; empty: read strictly or refused
  };
  const std::vector<Case> cases = {
      {"whole text", R"({"type":"ping","t":"x"})", ""},
      {"an input's half", R"({"type":"input","t":"a\ud800"})", "a\xED\xA0\x80"},
      {"a ping's half", R"({"type":"ping","t":"\ud800"})", ""},
      {"a half, then no JSON", R"({"type":"input","t":"\udc00"})" "x", ""},
      {"a half, then too deep", R"({"type":"input","t":"\ud800","d":)" + nestedArrays(17) + "}", ""},
      {"no half, too deep", R"({"type":"input","d":)" + nestedArrays(17) + "}", ""},
      {"no half, no JSON", R"({"type":"input")", ""},
      {"too long", textOfSize(65537), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string strict = failureOf([&] { parseControlJson(c.text); });
    if (!c.kept.empty()) {
      const ControlJsonReading reading = parseControlJsonAllowingLoneHalves(c.text, allowsInput);
      EXPECT_TRUE(reading.keptLoneHalves);
      EXPECT_EQ(jsonString(&jsonMember(&reading.value, "t")), c.kept);
    } else if (strict.empty()) {
      const ControlJsonReading reading = parseControlJsonAllowingLoneHalves(c.text, allowsInput);
      EXPECT_FALSE(reading.keptLoneHalves);
      EXPECT_EQ(reading.value, parseControlJson(c.text));
    } else {
      EXPECT_EQ(failureOf([&] { parseControlJsonAllowingLoneHalves(c.text, allowsInput); }), strict);
    }
  }
}

// The reader for lists of names keeps a lone surrogate as bytes no UTF-8 check takes, reads pairs
// as the strict one does, and refuses everything else the strict one refuses.
TEST(ParseControlJson, KeepingLoneSurrogates) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the string's bytes; empty: refused as by the strict reader
  };
  const std::vector<Case> cases = {
      {"lone high", "\"a\\ud800b\"", "a\xED\xA0\x80" "b"},
      {"lone low", "\"\\udce9.txt\"", "\xED\xB3\xA9.txt"},
      {"high at the end", "\"\\udbff\"", "\xED\xAF\xBF"},
      {"high then high then low", "\"\\ud83d\\ud83d\\ude00\"", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {"high then other escape", "\"\\ud83d\\n\"", "\xED\xA0\xBD\n"},
      {"high then BMP escape", "\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
      {"bad escape after high", "\"\\ud83d\\u12g4\"", ""},
      {"truncated after high", "\"\\ud83d\\u12", ""},
      {"unknown escape", "\"\\x\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parseControlJson(c.text), std::runtime_error) << "the strict reader refuses them all";
    if (c.expected.empty()) {
      EXPECT_THROW(parseControlJsonKeepingLoneSurrogates(c.text), std::runtime_error);
      continue;
    }
    EXPECT_EQ(std::get<std::string>(parseControlJsonKeepingLoneSurrogates(c.text)), c.expected);
    EXPECT_FALSE(tryToWide(c.expected).has_value()) << "no text reader takes the bytes";
  }
}

// A thread that parsed arrays (a relay's reader, which ends with its connection) ends cleanly,
// again and again: the parser keeps nothing of its own in the thread's storage, whose clean-up at
// the thread's end the Windows build's runtime does not order after that of the storage itself.
TEST(ParseControlJson, ThreadsThatParsedArraysEnd) {
  const std::string text = R"({"shares":[{"id":"a","tags":["x","y"]},{"id":"b","tags":[]}],"n":[1,[2,[3]]]})";
  host::testing::UnknownBlockReleaseWatch unknown;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    std::vector<int> sizes(4, -1);
    for (std::size_t i = 0; i < sizes.size(); ++i)
      threads.emplace_back([&, i] {
        const Json parsed = parseControlJson(text);
        sizes[i] = static_cast<int>(std::get<Json::kArray>(jsonMember(&parsed, "shares")).size());
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sizes, std::vector<int>(4, 2));
  }
  EXPECT_EQ(unknown.count(), 0) << "an ending thread released memory it read from freed storage";
}

// Passed on, a kept text must read strictly as the keeping reader read it, and must not grow:
// written again by the JSON writer, each line feed would take six bytes instead of two.
TEST(JsonLoneSurrogatesAsBytes, ReadsStrictlyAsTheKeepingReaderReadsAndNeverGrows) {
  std::string lines;
  for (int i = 0; i < 8000; ++i) lines += "a\\n";
  struct Case {
    const char* name;
    std::string text;
    std::string rewritten;  // empty: the text of the case, unchanged
  };
  const std::vector<Case> cases = {
      {"lone high in a value", R"({"name":"a\ud800b"})", "{\"name\":\"a\xED\xA0\x80" "b\"}"},
      {"lone low in a key", R"({"\udce9":1})", "{\"\xED\xB3\xA9\":1}"},
      {"a pair stays escaped", R"(["\ud83d\ude00"])", ""},
      {"high, then a pair", R"(["\ud83d\ud83d\ude00"])", "[\"\xED\xA0\xBD\\ud83d\\ude00\"]"},
      {"high, then an escaped backslash and u", R"(["\ud83d\\ude00"])", "[\"\xED\xA0\xBD\\\\ude00\"]"},
      {"other escapes, spaces and numbers as they stand", R"({"a":"\n\/\u0041", "b" : [1e2, -0.5]})", ""},
      {"line feeds beside a lone half", "{\"name\":\"\\ud800" + lines + "\"}",
       "{\"name\":\"\xED\xA0\x80" + lines + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rewritten = jsonLoneSurrogatesAsBytes(c.text);
    EXPECT_EQ(rewritten, c.rewritten.empty() ? c.text : c.rewritten);
    EXPECT_LE(rewritten.size(), c.text.size());
    EXPECT_EQ(parseControlJson(rewritten), parseControlJsonKeepingLoneSurrogates(c.text));
  }
  EXPECT_THROW(jsonLoneSurrogatesAsBytes(R"(["\ud83d\u12g4"])"), std::runtime_error);
  EXPECT_THROW(jsonLoneSurrogatesAsBytes("{"), std::runtime_error);
}

TEST(ParseControlJson, StopBytesAtEveryOffsetOfALongRun) {
  // The scan looks at several bytes per step: a stop byte must be found wherever it lies.
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string body(24, 'a');
    body[at] = '\x1f';
    EXPECT_EQ(parseOutcome(inQuotes(body)), "Invalid JSON text");
    body[at] = '\x80';
    EXPECT_EQ(std::get<std::string>(parseControlJson(inQuotes(body))), body);
  }
}

TEST(ParseJsonValue, LeavesCursorBehindValue) {
  JsonCursor cursor{"  truex", 0};
  Json out;
  parseJsonValue(cursor, out, 0);
  EXPECT_TRUE(std::get<bool>(out));
  EXPECT_EQ(cursor.position, 6u);

  JsonCursor number{"012", 0};
  parseJsonValue(number, out, 0);
  EXPECT_EQ(std::get<double>(out), 0.0);
  EXPECT_EQ(number.position, 1u);

  JsonCursor deep{"1", 0};
  EXPECT_THROW(parseJsonValue(deep, out, 17), std::runtime_error);
}

TEST(ParseControlJson, KeysAreOrderedByUnsignedBytes) {
  const Json value = parseControlJson("{\"\xC3\xA9\":1,\"b\":2,\"B\":3,\"ab\":4,\"a\":5}");
  std::vector<std::string> keys;
  for (const auto& entry : std::get<JsonObject>(value)) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(SerializeJson, ByteExact) {
  struct Case {
    const char* name;
    Json value;
    std::string compact;  // serializeJson
    std::string exact;    // serializeJsonExact
  };
  const std::vector<Case> cases = {
      {"null", Json(), "null", "null"},
      {"true", Json(true), "true", "true"},
      {"false", Json(false), "false", "false"},
      {"one", Json(1), "1", "1"},
      {"tenth", Json(0.1), "0.1", "0.10000000000000001"},
      {"tenth plus fifth", Json(0.1 + 0.2), "0.3", "0.30000000000000004"},
      {"third", Json(1.0 / 3), "0.3333333333333333", "0.33333333333333331"},
      {"18 digits", Json(123456789123456789.0), "1.234567891234568e+17", "1.2345678912345678e+17"},
      {"2^53", Json(9007199254740992.0), "9007199254740992", "9007199254740992"},
      {"1e15", Json(1e15), "1000000000000000", "1000000000000000"},
      {"1e16", Json(1e16), "1e+16", "10000000000000000"},
      {"1e17", Json(1e17), "1e+17", "1e+17"},
      {"1e-4", Json(0.0001), "0.0001", "0.0001"},
      {"1e-5", Json(0.00001), "1e-05", "1.0000000000000001e-05"},
      {"negative zero", Json(-0.0), "-0", "-0"},
      {"negative", Json(-2.5), "-2.5", "-2.5"},
      {"large exponent", Json(1e300), "1e+300", "1.0000000000000001e+300"},
      {"smallest subnormal", Json(5e-324), "4.940656458412465e-324", "4.9406564584124654e-324"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "null", "null"},
      {"NaN", Json(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
      {"string", Json("a\"b\\c\n\x1f\x7f/\xC3\xA9"), "\"a\\\"b\\\\c\\u000a\\u001f\x7f/\xC3\xA9\"",
       "\"a\\\"b\\\\c\\u000a\\u001f\x7f/\xC3\xA9\""},
      {"object order", Json(JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr, "x"}}, {"B", 0.5}}),
       "{\"B\":0.5,\"a\":[true,null,\"x\"],\"b\":1}", "{\"B\":0.5,\"a\":[true,null,\"x\"],\"b\":1}"},
      {"nested numbers", Json(JsonArray{0.1, JsonObject{{"k", 0.1}}}), "[0.1,{\"k\":0.1}]",
       "[0.10000000000000001,{\"k\":0.10000000000000001}]"},
      {"empty containers", Json(JsonArray{JsonObject{}, JsonArray{}, ""}), "[{},[],\"\"]",
       "[{},[],\"\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serializeJson(&c.value), c.compact);
    EXPECT_EQ(serializeJsonExact(&c.value), c.exact);
  }
  EXPECT_EQ(serializeJson(nullptr), "null");
  EXPECT_EQ(serializeJsonExact(nullptr), "null");
}

TEST(SerializeJson, ExactWriterSurvivesReparse) {
  for (double d : {0.1, 0.1 + 0.2, 1.0 / 3, 123456789123456789.0, 5e-324, 1.7976931348623157e308,
                   -2.2250738585072014e-308, 9007199254740993.0}) {
    SCOPED_TRACE(d);
    const Json value(d);
    EXPECT_EQ(std::get<double>(parseControlJson(serializeJsonExact(&value))), d);
  }
}

TEST(SerializeJson, ParseWriteIsStable) {
  const std::string text =
      "{\"a\":[1,2.5,\"x\\u0001\",{\"\":null}],\"b\":{\"c\":false},\"\\u00e9\":\"\xC3\xA9\"}";
  const Json value = parseControlJson(text);
  const std::string written = serializeJson(&value);
  EXPECT_EQ(written,
            "{\"a\":[1,2.5,\"x\\u0001\",{\"\":null}],\"b\":{\"c\":false},\"\xC3\xA9\":\"\xC3\xA9\"}");
  const Json again = parseControlJson(written);
  EXPECT_EQ(serializeJson(&again), written);
  EXPECT_TRUE(again == value);
}

TEST(JsonQuote, Escaping) {
  EXPECT_EQ(jsonQuote("\"\\\n\xC3\xA9"), "\"\\\"\\\\\\u000a\xC3\xA9\"");
  EXPECT_EQ(jsonQuote("/"), "\"/\"");
  EXPECT_EQ(jsonQuote(""), "\"\"");
  EXPECT_EQ(jsonQuote(std::string("\0\b\f\r\t", 5)), "\"\\u0000\\u0008\\u000c\\u000d\\u0009\"");
  // Stop bytes at every offset of a run longer than one scan step.
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    std::string text(20, 'x');
    text[at] = '"';
    std::string expected = "\"";
    expected.append(at, 'x').append("\\\"").append(19 - at, 'x').append("\"");
    EXPECT_EQ(jsonQuote(text), expected);
  }
  EXPECT_EQ(quoteJsonPrintable("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteJsonPrintable("\xEB\x94\x94"), "\"\xEB\x94\x94\"");
}

TEST(JsonReaders, MemberAndKinds) {
  const Json value = parseControlJson("{\"n\":5,\"s\":\"x\",\"b\":true,\"a\":[1]}");
  const Json& missing = jsonMember(&value, "nope");
  EXPECT_TRUE(missing.isNull());
  EXPECT_EQ(&jsonMember(nullptr, "n"), &missing);
  EXPECT_EQ(&jsonMember(&jsonMember(&value, "a"), "n"), &missing);
  EXPECT_EQ(jsonNumber(&jsonMember(&value, "n"), -1), 5);
  EXPECT_EQ(jsonNumber(&jsonMember(&value, "s"), -1), -1);
  EXPECT_EQ(jsonNumber(nullptr, -1), -1);
  EXPECT_EQ(jsonString(&jsonMember(&value, "s")), "x");
  EXPECT_EQ(jsonString(&jsonMember(&value, "n")), "");
  EXPECT_EQ(jsonString(nullptr), "");
  EXPECT_TRUE(jsonBool(&jsonMember(&value, "b"), false));
  EXPECT_FALSE(jsonBool(&jsonMember(&value, "n"), false));
  EXPECT_TRUE(jsonBool(nullptr, true));
}

TEST(JsonReaders, SharedNullIsOneObjectAcrossThreads) {
  std::vector<const Json*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &jsonMember(nullptr, "x"); });
  }
  for (auto& t : threads) t.join();
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(JsonReaders, WholeNumbers) {
  struct Case {
    Json value;
    bool uint32;
    std::uint64_t safe;
  };
  const std::vector<Case> cases = {
      {0, true, 0},
      {1, true, 1},
      {4294967295.0, true, 4294967295u},
      {-1, false, 0},
      {-3, false, 0},
      {4294967296.0, false, 4294967296u},
      {1.5, false, 0},
      {2.5, false, 0},
      {"7", false, 0},
      {9007199254740991.0, false, 9007199254740991u},
      {9007199254740992.0, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(serializeJson(&c.value));
    Json object = JsonObject{{"v", c.value}};
    std::uint32_t out = 77;
    EXPECT_EQ(readJsonUint32(object, "v", out), c.uint32);
    if (c.uint32) {
      EXPECT_EQ(out, std::get<double>(c.value));
    } else {
      EXPECT_EQ(out, 77u);
    }
    if (c.value.isNumber()) {
      EXPECT_EQ(positiveSafeInteger(std::get<double>(c.value)), c.safe);
    }
  }
  std::uint32_t out = 0;
  EXPECT_FALSE(readJsonUint32(Json(JsonArray{}), "v", out));

  double whole = -1;
  const Json ten(10), half(0.5), minus(-1);
  EXPECT_TRUE(jsonWholeNumberAtMost(&ten, 10, whole));
  EXPECT_EQ(whole, 10);
  whole = -1;
  EXPECT_FALSE(jsonWholeNumberAtMost(&ten, 9, whole));
  EXPECT_FALSE(jsonWholeNumberAtMost(&half, 9, whole));
  EXPECT_FALSE(jsonWholeNumberAtMost(&minus, 9, whole));
  EXPECT_FALSE(jsonWholeNumberAtMost(nullptr, 9, whole));
  EXPECT_EQ(whole, -1);

  EXPECT_TRUE(isWholeNumberInRange(-11, -11, 11));
  EXPECT_FALSE(isWholeNumberInRange(-11.5, -12, 11));
  EXPECT_FALSE(isWholeNumberInRange(12, -11, 11));
  EXPECT_FALSE(isWholeNumberInRange(std::nan(""), -11, 11));
}

TEST(JsonSetters, InsertReplaceAndRefuseNonObjects) {
  Json object = JsonObject{{"a", JsonArray{1}}};
  setJsonString(object, "a", "x");
  setJsonNumber(object, "b", 2);
  setJsonString(object, "c", std::string("\0y", 2));
  EXPECT_EQ(serializeJson(&object), "{\"a\":\"x\",\"b\":2,\"c\":\"\\u0000y\"}");
  setJsonNumber(object, "a", 3);
  EXPECT_EQ(serializeJson(&object), "{\"a\":3,\"b\":2,\"c\":\"\\u0000y\"}");

  Json array = JsonArray{1, 2};
  EXPECT_THROW(setJsonNumber(array, "a", 1), std::bad_variant_access);
  EXPECT_THROW(setJsonString(array, "a", "x"), std::bad_variant_access);
  EXPECT_EQ(serializeJson(&array), "[1,2]");
  Json null;
  EXPECT_THROW(setJsonNumber(null, "a", 1), std::bad_variant_access);
  EXPECT_TRUE(null.isNull());
}

TEST(JsonValue, CopyAndMove) {
  Json original = parseControlJson("{\"a\":[\"x\",{\"b\":\"y\"}]}");
  Json copy = original;
  setJsonString(copy, "a", "changed");
  EXPECT_EQ(serializeJson(&original), "{\"a\":[\"x\",{\"b\":\"y\"}]}");

  Json moved = std::move(original);
  EXPECT_EQ(original.index(), Json::kObject);
  EXPECT_TRUE(std::get<JsonObject>(original).empty());
  Json text("abc");
  Json takenText = std::move(text);
  EXPECT_EQ(text.index(), Json::kString);
  EXPECT_EQ(std::get<std::string>(text), "");
  Json number(4.5);
  Json takenNumber = std::move(number);
  EXPECT_EQ(std::get<double>(number), 4.5);
}

// A type whose conversion throws while a Json holds another alternative leaves the value
// without one; the readers and writers must treat that as nothing in particular.
struct ThrowsOnConversion {
  operator JsonObject() const { throw std::runtime_error("conversion failed"); }
};

TEST(JsonValue, ValuelessReadsAsNothing) {
  Json object = JsonObject{{"v", 1}};
  Json& v = std::get<JsonObject>(object).at("v");
  EXPECT_THROW(v.emplace<Json::kObject>(ThrowsOnConversion{}), std::runtime_error);
  ASSERT_TRUE(v.valueless_by_exception());
  EXPECT_EQ(serializeJson(&object), "{\"v\":null}");
  EXPECT_EQ(serializeJsonExact(&v), "null");
  EXPECT_EQ(jsonNumber(&v, 9), 9);
  EXPECT_EQ(jsonString(&v), "");
  EXPECT_TRUE(jsonBool(&v, true));
  EXPECT_TRUE(jsonMember(&v, "x").isNull());
  std::uint32_t out = 5;
  EXPECT_FALSE(readJsonUint32(object, "v", out));
  wipeJsonStrings(&v);
  EXPECT_FALSE(v.isNull());
}

TEST(WipeJsonStrings, ZeroesEveryStringKeepingLengthsAndKeys) {
  Json value = parseControlJson(
      "{\"token\":\"secret\",\"list\":[\"ab\",1,{\"inner\":\"xyz\"}],\"n\":3,\"empty\":\"\"}");
  wipeJsonStrings(&value);
  const JsonObject& object = std::get<JsonObject>(value);
  EXPECT_EQ(std::get<std::string>(object.at("token")), std::string(6, '\0'));
  const JsonArray& list = std::get<JsonArray>(object.at("list"));
  EXPECT_EQ(std::get<std::string>(list[0]), std::string(2, '\0'));
  EXPECT_EQ(std::get<double>(list[1]), 1);
  EXPECT_EQ(std::get<std::string>(std::get<JsonObject>(list[2]).at("inner")),
            std::string(3, '\0'));
  EXPECT_EQ(std::get<double>(object.at("n")), 3);
  EXPECT_EQ(std::get<std::string>(object.at("empty")), "");
  wipeJsonStrings(nullptr);
}

TEST(JsonMemberUint32, WholeNumbersInRangeOnly) {
  struct Case {
    const char* member;
    std::uint32_t expected;
  } cases[] = {{"5", 5},          {"0", 0},          {"-0", 0},   {"4294967295", 4294967295u}, {"4294967296", 0},
               {"2.5", 0},        {"-1", 0},         {"1e300", 0}, {"true", 0},               {"\"5\"", 0},
               {"null", 0},       {"{}", 0},         {"[]", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const Json object = parseControlJson(std::string("{\"width\":") + c.member + "}");
    EXPECT_EQ(jsonMemberUint32(object, "width"), c.expected);
  }
  EXPECT_EQ(jsonMemberUint32(parseControlJson("{}"), "width"), 0u);
  EXPECT_EQ(jsonMemberUint32(parseControlJson("[5]"), "width"), 0u);
}

// A decrypted credential file that fails half-way: the secret parser leaves no block with a
// string's bytes behind, where the control parser does (which shows the watch sees them).
TEST(ParseSecretJson, AFailureHalfWayLeavesNoStringInFreedMemory) {
  const std::string secret = "Json-Marker-7e3a02-Secret-Text";
  const std::string probe = secret.substr(5, 12);
  const std::string escaped = "Json-Marker-7e3a02\\\"Secret-Text";  // one escape, decoded into a buffer
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cut inside the string", "{\"format\":1,\"password\":\"" + secret},
      {"cut inside the string after an escape", "{\"password\":\"" + escaped},
      {"a bad escape after it", "{\"password\":\"" + secret + "\\q\"}"},
      {"a bad value after it", "{\"password\":\"" + escaped + "\",\"username\":nope}"},
      {"a duplicate key after it", "{\"password\":\"" + escaped + "\",\"password\":\"" + secret + "\"}"},
      {"text after the value", "{\"password\":\"" + secret + "\"} x"},
      {"inside an array that fails", "{\"list\":[\"" + escaped + "\",\"" + secret + "\",tru]}"},
      {"inside a nested object", "{\"a\":{\"b\":[{\"password\":\"" + escaped + "\"}],\"c\":-}}"},
      {"as a key", "{\"" + secret + "\\n\":1,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const testing::ReleasedBlockWatch watch({probe});
      EXPECT_THROW(parseSecretJson(c.text), std::runtime_error);
      EXPECT_EQ(watch.hits(), 0);
    }
    const testing::ReleasedBlockWatch watch({probe});
    EXPECT_THROW(parseControlJson(c.text), std::runtime_error);
    EXPECT_GE(watch.hits(), 1);
  }
}

// The secret parser reads every text as the control parser does.
TEST(ParseSecretJson, ReadsWhatTheControlParserReads) {
  const std::string texts[] = {
      "{\"format\":1,\"password\":\"a\\\"b\\u00e9\\ud83d\\ude00\",\"username\":\"CORP\\\\alice\"}",
      "[1,[2,[\"x\",{\"y\":[]}]],\"\\n\",true,null,-0.5e3]",
      "\"plain\"",
      "{}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json secret = parseSecretJson(text);
    const Json control = parseControlJson(text);
    EXPECT_EQ(serializeJsonExact(&secret), serializeJsonExact(&control));
    wipeJsonStrings(&secret);
  }
  EXPECT_THROW(parseSecretJson(std::string(kControlJsonMaxBytes + 1, ' ')), ControlJsonBoundsError);
  EXPECT_THROW(parseSecretJson("[" + repeat("1,", kControlJsonMaxElements) + "1]"), ControlJsonBoundsError);
}

}  // namespace
}  // namespace host
