#include "foundation/text/text.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crypto/released_blocks_testing.h"

namespace host {
namespace {

std::string runtimeErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// ---- conversions ----

TEST(TextConversion, RoundTripsWellFormedText) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"empty", "", u""},
      {"ascii", "DISPLAY1", u"DISPLAY1"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two-byte", "\xC3\xA9", u"\u00e9"},
      {"Korean", "\xEC\x84\xA4\xEC\xA0\x95", u"\uc124\uc815"},
      {"largest BMP", "\xEF\xBF\xBF", u"\uffff"},
      {"first supplementary", "\xF0\x90\x80\x80", u"\U00010000"},
      {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"byte-order mark kept", "\xEF\xBB\xBFx", u"\ufeffx"},
      {"private use before surrogates", "\xED\x9F\xBF", u"\ud7ff"},
      {"after surrogates", "\xEE\x80\x80", u"\ue000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toWide(c.utf8), c.utf16);
    EXPECT_EQ(tryToWide(c.utf8), c.utf16);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

TEST(TextConversion, StrictUtf8RefusesIllFormedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"overlong NUL", "\xC0\x80"},
      {"overlong slash", "\xC1\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong below 0x800", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"overlong below 0x10000", "\xF0\x8F\xBF\xBF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"encoded pair", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead F5", "\xF5\x80\x80\x80"},
      {"lead FF", "\xFF"},
      {"lone continuation", "\x80"},
      {"truncated two-byte", "\xC3"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"bad continuation", "\xC3\x28"},
      {"ASCII after truncation", "a\xE2\x82z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtimeErrorText([&] { toWide(c.bytes); }), "Invalid UTF8 text");
    EXPECT_FALSE(tryToWide(c.bytes).has_value());
    EXPECT_FALSE(isValidDisplayText(c.bytes));
  }
}

TEST(TextConversion, UnpairedSurrogatesAreRefused) {
  for (const std::u16string& text : {std::u16string(1, u'\xd83d'), std::u16string(1, u'\xde00'),
                                     std::u16string{u'a', u'\xd83d', u'b'},
                                     std::u16string{u'\xde00', u'\xd83d'}}) {
    EXPECT_EQ(runtimeErrorText([&] { toUtf8(text); }), "Invalid Unicode text");
  }
}

TEST(TextConversion, TryToWideBound) {
  EXPECT_EQ(tryToWide(std::string(65536, 'a'))->size(), 65536u);
  EXPECT_FALSE(tryToWide(std::string(65537, 'a')).has_value());
  EXPECT_EQ(toWide(std::string(65537, 'a')).size(), 65537u);  // only the try form is bounded
  EXPECT_TRUE(tryToWide("").has_value());
}

// A password refused for one bad byte is a password all the same: the units converted before
// it leave with a zeroed block (watched for as UTF-16, twelve units from the middle).
TEST(TextConversion, ARefusedTextLeavesNoCopyInFreedMemory) {
  const std::string secret = "Refused-Marker-5b1f9c-Password";
  const std::string probe = testing::utf16BytesOf(secret.substr(7, 12));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a bad byte at the end", secret + "\xff"},
      {"a truncated sequence at the end", secret + "\xc3"},
      {"a surrogate in the middle", secret + "\xed\xa0\x80" + secret},
      {"an overlong form after many units", secret + secret + secret + "\xc0\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ReleasedBlockWatch watch({probe});
    EXPECT_FALSE(tryToWide(c.text).has_value());
    EXPECT_THROW(toWide(c.text), std::runtime_error);
    EXPECT_EQ(watch.hits(), 0);
  }
}

// ---- predicates ----

// Expected day numbers are GNU date's (`date -u -d D +%s` / 86400).
TEST(CivilDays, MatchesTheSystemCalendar) {
  struct Case { std::int64_t year; std::uint32_t month, day; std::int64_t days; };
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{1969, 12, 31, -1}, Case{1900, 3, 1, -25508},
                        Case{2000, 2, 29, 11016}, Case{2000, 3, 1, 11017}, Case{2024, 2, 29, 19782},
                        Case{9999, 12, 31, 2932896}}) {
    SCOPED_TRACE(::testing::Message() << c.year << '-' << c.month << '-' << c.day);
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days);
  }
}

TEST(DisplayText, Rules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  std::string supplementary64;
  std::string supplementary65;
  for (int i = 0; i < 64; ++i) supplementary64 += "\xF0\x9F\x98\x80";
  supplementary65 = supplementary64 + "a";
  std::string korean128;
  for (int i = 0; i < 128; ++i) korean128 += "\xEC\x84\xA4";  // 384 bytes, 128 units
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"plain", "NVIDIA GeForce RTX 4090", true},
      {"128 ASCII", std::string(128, 'a'), true},
      {"129 ASCII", std::string(129, 'a'), false},
      {"512 ASCII", std::string(512, 'a'), false},
      {"128 Korean syllables", korean128, true},
      {"64 supplementary (128 units)", supplementary64, true},
      {"128 supplementary (256 units)", supplementary64 + supplementary64, false},
      {"129 units", supplementary65, false},
      {"tab", "a\tb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7F", false},
      {"NEL U+0085", "a\xC2\x85", false},
      {"NBSP U+00A0", "a\xC2\xA0", true},
      {"U+2027", "\xE2\x80\xA7", true},
      {"line separator U+2028", "\xE2\x80\xA8", false},
      {"paragraph separator U+2029", "\xE2\x80\xA9", false},
      {"U+202A", "\xE2\x80\xAA", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"space", " ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidDisplayText(c.text), c.valid);
  }
}

TEST(Identifiers, ShortIdentifierLowerHexAndGuids) {
  EXPECT_TRUE(isShortIdentifier(std::string(32, 'a')));
  EXPECT_TRUE(isShortIdentifier("Az09_-"));
  EXPECT_FALSE(isShortIdentifier(std::string(33, 'a')));
  EXPECT_FALSE(isShortIdentifier(""));
  EXPECT_FALSE(isShortIdentifier("."));
  EXPECT_FALSE(isShortIdentifier("a b"));

  EXPECT_TRUE(isLowerHex32(u"0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isLowerHex32(u"0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isLowerHex32(u"0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isLowerHex32(u"0123456789abcdef0123456789abcdeg"));

  EXPECT_TRUE(isCanonicalGuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_FALSE(isCanonicalGuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_FALSE(isCanonicalGuidText("0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_FALSE(isCanonicalGuidText("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));

  EXPECT_TRUE(isUuidString("0F1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0")) << "either case";
  EXPECT_FALSE(isUuidString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f"));   // 35 characters
  EXPECT_FALSE(isUuidString("0f1e2d3c--b5a-6978-8796-a5b4c3d2e1f0"));  // a dash at 9
  EXPECT_FALSE(isUuidString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"));

  struct Case {
    const char* text;
    const char* normalized;  // nullptr: no value
  };
  const std::vector<Case> cases = {
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"0f1E2d3C-4b5A-6978-8796-a5B4c3D2e1F0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"00000000-0000-0000-0000-000000000000", nullptr},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", nullptr},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", nullptr},
      {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001"},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", nullptr},
      {"0f1e2d3c-4b5a-6978-8796a-5b4c3d2e1f0", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = normalizeGuidText(c.text);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(result.has_value());
    } else {
      EXPECT_EQ(result, std::string(c.normalized));
    }
  }
}

// ---- number and byte texts ----

TEST(HexTexts, LuidPrefixedAndDecimal) {
  EXPECT_EQ(formatLuid(0x000000010000002aull), "00000001:0000002a");
  EXPECT_EQ(formatLuid(0xFFFFFFFF00000001ull), "ffffffff:00000001");
  EXPECT_EQ(formatLuid(0), "00000000:00000000");
  EXPECT_EQ(prefixedHex64("0123456789abcdef", 1), "0123456789abcdef0000000000000001");
  EXPECT_EQ(prefixedHex64("p", 0xFEDCBA9876543210ull), "pfedcba9876543210");
  EXPECT_EQ(prefixedHex64("", 5), "");
  EXPECT_EQ(prefixedHex64("0123456789abcdef", 0), "");
  EXPECT_EQ(wideDecimal(0), u"0");
  EXPECT_EQ(wideDecimal(-11), u"-11");
  EXPECT_EQ(wideDecimal(2147483647), u"2147483647");
  EXPECT_EQ(wideDecimal(-2147483647 - 1), u"-2147483648");
  EXPECT_EQ(lowerHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(lowerHex(std::vector<std::uint8_t>{0xAB, 0x01}), "ab01");
  EXPECT_EQ(lowerHex(std::string_view()), "");
}

TEST(Base64, BoundedDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"one byte", "QQ==", "A"},
      {"two bytes", "QUI=", "AB"},
      {"three bytes", "QUJD", "ABC"},
      {"unpadded", "QUI", "AB"},
      {"all alphabet", "+/+/", std::string("\xfb\xff\xbf", 3)},
      {"binary", "AP8A", std::string("\x00\xff\x00", 3)},
      {"empty", "", std::nullopt},
      {"blank", "QU I=", std::nullopt},
      {"line break", "QUJD\nQUJD", std::nullopt},
      {"url alphabet", "-_-_", std::nullopt},
      {"padding inside", "QQ==QUJD", std::nullopt},
      {"three paddings", "Q===", std::nullopt},
      {"lone character", "Q", std::nullopt},
      {"padding only", "====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decodeBase64Bounded(c.text);
    ASSERT_EQ(result.has_value(), c.decoded.has_value());
    if (result) {
      EXPECT_EQ(std::string(result->begin(), result->end()), *c.decoded);
    }
  }

  // 40000 bytes are the most: 53336 characters hold 40002 bytes when unpadded.
  const std::string text40000 = std::string(53332, 'A') + "AA==";  // 13333 quanta + 1 byte
  EXPECT_EQ(decodeBase64Bounded(text40000)->size(), 40000u);
  EXPECT_FALSE(decodeBase64Bounded(std::string(53332, 'A') + "AAA=").has_value());  // 40001
  EXPECT_FALSE(decodeBase64Bounded(std::string(53336, 'A')).has_value());           // 40002
  EXPECT_FALSE(decodeBase64Bounded(std::string(53337, 'A')).has_value());
}

TEST(EncodeBase64, Rfc4648VectorsAndRoundTrip) {
  // The vectors of RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(encodeBase64(bytes), encoded);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*decodeBase64Bounded(encodeBase64(all)), all);
}

#ifndef _WIN32
// Every length through the 24-, twelve- and six-byte steps and their three-byte and padded tails,
// and a long text where every field value meets every place of a step, against coreutils'
// base64 on the same bytes; appended after text already there.
TEST(EncodeBase64, MatchesCoreutilsAtEveryLengthAndAppends) {
  std::vector<std::uint8_t> bytes(6007);
  std::uint32_t seed = 0x2545F491u;
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 23);
  }
  // A name of this process's own: copies of the test may run at once.
  const std::string path = ::testing::TempDir() + "base64-input." + std::to_string(::getpid());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 99; ++n) lengths.push_back(n);
  lengths.push_back(bytes.size());
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, n, file), n);
      std::fclose(file);
    }
    std::FILE* pipe = ::popen(("base64 -w0 < '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    for (int c; (c = std::fgetc(pipe)) != EOF;) expected += static_cast<char>(c);
    ASSERT_EQ(::pclose(pipe), 0);
    // In a buffer of its own size, so that a step reading past the input is caught (AddressSanitizer).
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const std::span<const std::uint8_t> part(exact);
    EXPECT_EQ(encodeBase64(part), expected);
    std::string appended = "prefix:";
    appendBase64(appended, part);
    EXPECT_EQ(appended, "prefix:" + expected);
  }
  std::remove(path.c_str());
}
#endif

TEST(EncodeBase64Url, UrlAlphabetWithoutPadding) {
  // Expected texts from Python's base64.urlsafe_b64encode, padding removed.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string encoded;
  };
  std::vector<std::uint8_t> counting(32);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {{}, ""},
      {{'f', 'o'}, "Zm8"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {counting, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encodeBase64Url(c.bytes), c.encoded);
  }
}

TEST(AppendFixedWidthText, CutsAndZeroFills) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(40, 'x'), 32, std::string(31, 'x') + std::string(1, '\0')},
      {"", 32, std::string(32, '\0')},
      {"1-1", 8, std::string("1-1") + std::string(5, '\0')},
      {"abc", 1, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "/" + std::to_string(c.width));
    std::vector<std::uint8_t> out{0xEE};
    appendFixedWidthText(out, c.text, c.width);
    ASSERT_EQ(out.size(), c.width + 1);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.expected);
  }
}

TEST(Base64, ExactDecodingAndEncoding) {
  struct Case {
    const char* text;
    std::size_t bytes;
    bool valid;
  };
  const Case cases[] = {
    {"AAECAwQFBgc=", 8, true},
    {"AAECAwQFBgd=", 8, false},  // leftover bits set
    {"AAECAwQFBgc", 8, false},
    {"AAECAwQFBgc==", 8, false},
    {"AAECAwQFBg==", 8, false},  // 7 bytes
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 32, true},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", 32, false},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 32, false},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", 32, false},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx-dHh8=", 32, false},  // URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decodeExactBase64(c.text, c.bytes);
    EXPECT_EQ(decoded.has_value(), c.valid);
    if (decoded) {
      EXPECT_EQ(encodeBase64(*decoded), c.text);
    }
  }
  EXPECT_EQ(encodeBase64(std::vector<std::uint8_t>{0}), "AA==");
  EXPECT_EQ(encodeBase64(std::vector<std::uint8_t>{0, 1}), "AAE=");
}

// ---- IPv6 ----

TEST(NormalizeIpv6Text, AgreesWithPythonIpaddress) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
#include "foundation/text/testdata/ipv6_oracle.inc"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.canonical == nullptr) {
      EXPECT_EQ(runtimeErrorText([&] { normalizeIpv6Text(c.text); }), "invalid_broker_origin");
    } else {
      EXPECT_EQ(normalizeIpv6Text(c.text), c.canonical);
    }
  }
}

TEST(NormalizeIpv6Text, NamedCases) {
  EXPECT_EQ(normalizeIpv6Text("2001:DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");
  EXPECT_EQ(normalizeIpv6Text("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(normalizeIpv6Text("::ffff:1.2.3.4"), "::ffff:102:304");
  EXPECT_EQ(normalizeIpv6Text("1:0:2:3:4:5:6:7"), "1:0:2:3:4:5:6:7");  // one zero group stays
  // An IPv4 part before "::" would otherwise be read as two leading groups.
  for (const char* bad : {"1::2::3", "1:2:3:4:5:6:7", "1::2:3:4:5:6:7:8", "1.2.3.4::", "1.2.3.4::5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(runtimeErrorText([&] { normalizeIpv6Text(bad); }), "invalid_broker_origin");
  }
}

// ---- hashing, random, temporary names ----

TEST(Sha256Hex, MatchesSha256sumAndPublishedVectors) {
  std::string pattern60000;
  for (int i = 0; i < 60000; ++i) pattern60000.push_back(static_cast<char>(i % 251));
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string input;
    const char* digest;  // from sha256sum
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"embedded NUL", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"all byte values", allBytes, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
      {"60000 bytes", pattern60000, "118e2d95ccaf5bb438966786eb931b7dbc509b82a05578d16219c13514e50e2c"},
      {"60000 a", std::string(60000, 'a'),
       "956efae2219533b44d328242c6083c0eee503625290fc829cef07ecea6e07c23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256Hex(c.input), c.digest);
  }
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256Hex(abc), cases[1].digest);
  EXPECT_EQ(runtimeErrorText([] { sha256Hex(std::string(60001, 'a')); }), "native_baseline_invalid");
}

TEST(Sha256Hex, SharedProviderIsOpenedOnce) {
  const CryptoHandle first = sharedSha256Provider();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(sharedSha256Provider(), first);
}

TEST(RandomTexts, TokensValuesAndTempNames) {
  std::set<std::u16string> tokens;
  for (int i = 0; i < 64; ++i) {
    const std::u16string token = randomHexToken();
    EXPECT_TRUE(isLowerHex32(token));
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 64u);

  std::set<std::uint64_t> values;
  for (int i = 0; i < 64; ++i) values.insert(randomU64());
  EXPECT_GT(values.size(), 60u);

  std::set<std::u16string> names;
  for (int i = 0; i < 16; ++i) {
    const std::u16string name = uniqueTempFileName();
    SCOPED_TRACE(toUtf8(name));
    ASSERT_EQ(name.size(), 43u);
    EXPECT_EQ(name.substr(0, 2), u".{");
    EXPECT_EQ(name.substr(38), u"}.new");
    for (std::size_t i = 2; i < 38; ++i) {
      const char16_t c = name[i];
      if (i - 2 == 8 || i - 2 == 13 || i - 2 == 18 || i - 2 == 23) {
        EXPECT_EQ(c, u'-');
      } else {
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << i;
      }
    }
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 16u);
}

// A table over a real one that records calls and fails the named step on demand.
struct FakeCrypto {
  std::string failStep;
  std::int32_t failStatus = static_cast<std::int32_t>(0xC0000001u);
  std::vector<std::string> calls;
  CryptoAccess real = platformCryptoAccess();

  std::int32_t check(const std::string& step) {
    calls.push_back(step);
    return step == failStep ? failStatus : 0;
  }

  CryptoAccess table() {
    CryptoAccess t;
    t.openAlgorithmProvider = [this](std::u16string_view algorithm, CryptoHandle& provider) {
      if (auto s = check("open")) return s;
      return real.openAlgorithmProvider(algorithm, provider);
    };
    t.objectLength = [this](CryptoHandle provider, std::uint32_t& length) {
      if (auto s = check("size")) return s;
      return real.objectLength(provider, length);
    };
    t.createHash = [this](CryptoHandle provider, std::span<std::uint8_t> object, CryptoHandle& hash) {
      if (auto s = check("create")) return s;
      return real.createHash(provider, object, hash);
    };
    t.hashData = [this](CryptoHandle hash, std::span<const std::uint8_t> data) {
      if (auto s = check("data")) return s;
      return real.hashData(hash, data);
    };
    t.finishHash = [this](CryptoHandle hash, std::span<std::uint8_t> digest) {
      if (auto s = check("finish")) return s;
      return real.finishHash(hash, digest);
    };
    t.destroyHash = [this](CryptoHandle hash) {
      calls.push_back("destroy");
      real.destroyHash(hash);
    };
    t.closeAlgorithmProvider = [this](CryptoHandle provider) {
      calls.push_back("close");
      real.closeAlgorithmProvider(provider);
    };
    t.genRandom = [this](std::span<std::uint8_t> out) {
      if (auto s = check("random")) return s;
      return real.genRandom(out);
    };
    t.createGuid = [this](SystemGuid& out) {
      if (auto s = check("guid")) return s;
      return real.createGuid(out);
    };
    return t;
  }
};

TEST(Sha256Hex, EachFailingStepIsNamedAndHandlesAreReleased) {
  struct Case {
    const char* failStep;
    const char* error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"", "", {"open", "size", "create", "data", "finish", "destroy", "close"}},
      {"open", "Native baseline hash provider (0xc0000001)", {"open"}},
      {"size", "Native baseline hash size (0xc0000001)", {"open", "size", "close"}},
      {"create", "Native baseline hash create (0xc0000001)", {"open", "size", "create", "close"}},
      {"data", "Native baseline hash data (0xc0000001)",
       {"open", "size", "create", "data", "destroy", "close"}},
      {"finish", "Native baseline hash finish (0xc0000001)",
       {"open", "size", "create", "data", "finish", "destroy", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failStep);
    FakeCrypto fake;
    fake.failStep = c.failStep;
    const CryptoAccess table = fake.table();
    EXPECT_EQ(runtimeErrorText([&] { sha256Hex("abc", table); }), c.error);
    EXPECT_EQ(fake.calls, c.calls);
  }
  FakeCrypto untouched;
  const CryptoAccess table = untouched.table();
  EXPECT_THROW(sha256Hex(std::string(60001, 'x'), table), std::runtime_error);
  EXPECT_TRUE(untouched.calls.empty());  // refused before any hashing
}

TEST(RandomTexts, GeneratorFailuresAreReported) {
  FakeCrypto fake;
  fake.failStep = "random";
  fake.failStatus = static_cast<std::int32_t>(0xC000000Du);
  const CryptoAccess table = fake.table();
  EXPECT_EQ(runtimeErrorText([&] { randomHexToken(table); }), "Secure local pipe name (0xc000000d)");
  EXPECT_EQ(randomU64(table), 0u);

  FakeCrypto guidFake;
  guidFake.failStep = "guid";
  guidFake.failStatus = static_cast<std::int32_t>(0x80004005u);
  const CryptoAccess guidTable = guidFake.table();
  EXPECT_EQ(runtimeErrorText([&] { uniqueTempFileName(guidTable); }),
            "Secure temporary file name (0x80004005)");
}

TEST(TempFileName, RegistryFormOfTheGuid) {
  CryptoAccess table;
  table.createGuid = [](SystemGuid& g) {
    g = SystemGuid{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    return 0;
  };
  EXPECT_EQ(uniqueTempFileName(table), u".{0123ABCD-4567-89EF-FEDC-BA9876543210}.new");
}

// ---- display-scale lines ----

TEST(NameValueLines, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DisplayScaleEntry> entries;
  };
  const std::vector<Case> cases = {
      {"out of range and late tab", "2\tDISPLAY1\n-12\tX\n1234\tY", {{u"DISPLAY1", 2}}},
      {"bounds of the scale", "-11\tA\n11\tB\n12\tC\n+3\tD\n 4\tE", {{u"A", -11}, {u"B", 11}, {u"D", 3}, {u"E", 4}}},
      {"tab at 0", "\t5\tA", {}},
      {"first tab decides", "1\t\tA", {{u"\tA", 1}}},
      {"no tab", "5 A\n", {}},
      {"junk before tab", "1a\tA\n0x\tB\n- 1\tC\n--1\tD\n+\tE", {}},
      {"carriage return kept", "3\tA\r\n", {{u"A\r", 3}}},
      {"empty name", "0\t\n", {{u"", 0}}},
      {"empty lines skipped", "\n\n1\tA\n\n", {{u"A", 1}}},
      {"invalid UTF-8 name skipped", "1\t\xC0\x80\n2\tB", {{u"B", 2}}},
      {"Korean name", "-1\t\xEC\x84\xA4", {{u"\uc124", -1}}},
      {"512-byte name", "1\t" + std::string(512, 'n'), {{std::u16string(512, u'n'), 1}}},
      {"513-byte name", "1\t" + std::string(513, 'n'), {}},
      {"nine lines",
       "1\tA\n2\tB\n3\tC\n4\tD\n5\tE\n6\tF\n7\tG\n8\tH\n9\tI\n",
       {{u"A", 1}, {u"B", 2}, {u"C", 3}, {u"D", 4}, {u"E", 5}, {u"F", 6}, {u"G", 7}, {u"H", 8}}},
      {"skipped lines do not count", "x\n1\tA\n2\tB\n3\tC\n4\tD\n5\tE\n6\tF\n7\tG\n8\tH\n9\tI",
       {{u"A", 1}, {u"B", 2}, {u"C", 3}, {u"D", 4}, {u"E", 5}, {u"F", 6}, {u"G", 7}, {u"H", 8}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = parseNameValueLines(c.text);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].scale, c.entries[i].scale) << i;
      EXPECT_EQ(toUtf8(entries[i].name), toUtf8(c.entries[i].name)) << i;
    }
  }
}

TEST(NameValueLines, FormatAndRoundTrip) {
  EXPECT_EQ(formatNameValueLines({}), "");
  const std::vector<DisplayScaleEntry> entries = {
      {u"\\\\.\\DISPLAY1", -11}, {u"\uc124\uc815", 0}, {u"", 11}, {std::u16string(170, u'\uc124'), 3}};
  const std::string text = formatNameValueLines(entries);
  EXPECT_EQ(text.substr(0, 19), "-11\t\\\\.\\DISPLAY1\n0\t");
  EXPECT_EQ(parseNameValueLines(text), entries);  // the 170 syllables are 510 bytes
  EXPECT_EQ(runtimeErrorText([] { formatNameValueLines({{std::u16string(1, u'\xd800'), 1}}); }),
            "Invalid Unicode text");
}

}  // namespace
}  // namespace host
