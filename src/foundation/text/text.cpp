#include "foundation/text/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "foundation/crypto/dpapi.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/ipv6_groups.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define ZORVANE_BASE64_X86 1
#endif

namespace host {
namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at `p`. Returns the code point and advances `p`, or returns
// nothing for an ill-formed sequence: a bad lead byte, a missing or bad continuation byte,
// an overlong form, a surrogate or a value above U+10FFFF.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& p) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(p);
  if (lead < 0x80) {
    ++p;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - p < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(p + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  p += length;
  return cp;
}

std::optional<std::u16string> convertToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  if (!appendWideText(out, utf8)) {
    // The text may be a password refused for one bad byte: its units so far go with the block.
    secureZero(out.data(), out.capacity() * sizeof(char16_t));
    return std::nullopt;
  }
  return out;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isGuidHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// 36 characters, hyphens at 8, 13, 18, 23 and digits that `digit` accepts elsewhere.
template <typename Digit>
bool hasGuidShape(std::string_view text, Digit digit) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isGuidHyphenPosition(i) ? text[i] != '-' : !digit(text[i])) return false;
  }
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

std::u16string asciiToWide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

// ---- conversions ----

std::u16string toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  auto wide = convertToWide(utf8);
  if (!wide) throw std::runtime_error("Invalid UTF8 text");
  return std::move(*wide);
}

std::optional<std::u16string> tryToWide(std::string_view utf8) {
  if (utf8.size() > 65536) return std::nullopt;
  return convertToWide(utf8);
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAsciiCase(a[i]) != foldAsciiCase(b[i])) return false;
  }
  return true;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string encodeBase64Url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 8 + 5) / 6);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t byte : bytes) {
    bits = ((bits << 8) | byte) & 0xFFFF;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
  bits = 0;
  return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group: one lookup per two characters.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
  return pairs;
}();

#ifdef ZORVANE_BASE64_X86
// Twelve bytes per step from one sixteen-byte load while sixteen remain, with the byte shuffle
// of SSSE3: a print job's chunks are most of what the host encodes, and this is several times
// the table's speed. Each group of three bytes s0 s1 s2 is spread over a 32-bit lane as s1 s0 s2
// s1, the four 6-bit fields are moved into the lane's four bytes by two multiplies, and each
// field becomes its character by adding the offset of its range of the alphabet.
__attribute__((target("ssse3"))) void encodeBase64Ssse3(const std::uint8_t*& from, const std::uint8_t* end,
                                                          char*& to) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (; end - from >= 16; from += 12, to += 16) {
    const __m128i in =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), spread);
    // Fields a and c to the lane's bytes 0 and 2 (a high multiply), b and d to 1 and 3 (a low one).
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i fields = _mm_or_si128(ac, bd);
    // The range of each field as an index into offsets: 13 below 26 ("A".."Z"), 0 for 26..51
    // ("a".."z"), 1..10 for the digits, 11 for "+" and 12 for "/".
    __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), fields), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), fields));
  }
}

// The same steps on both 128-bit lanes of an AVX2 register: 24 bytes per step, the second twelve
// loaded into the upper lane, while 28 remain (the upper lane's load reads 16 from the twelfth).
__attribute__((target("avx2"))) void encodeBase64Avx2(const std::uint8_t*& from, const std::uint8_t* end,
                                                       char*& to) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4,
                                          7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (; end - from >= 28; from += 24, to += 32) {
    const __m256i loaded = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12)), 1);
    const __m256i in = _mm256_shuffle_epi8(loaded, spread);
    const __m256i ac =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range,
                            _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields), _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields));
  }
}

bool cpuHasSsse3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 9)) != 0;
}

// AVX2 with the operating system saving the YMM state.
bool cpuHasAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0 || a < 7) return false;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0 || (c & (1u << 28)) == 0) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 5)) != 0;
}
#endif

}  // namespace

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  writeBase64(out.data() + start, bytes);
}

void writeBase64(char* to, std::span<const std::uint8_t> bytes) {
  // Written through a pointer; with AVX2 24 bytes per step while 28 remain, with
  // SSSE3 twelve bytes per step while sixteen remain, then six bytes per step from one eight-byte
  // load while eight remain, then three at a time.
  const std::uint8_t* from = bytes.data();
  const std::uint8_t* const end = from + bytes.size();
#ifdef ZORVANE_BASE64_X86
  static const bool avx2 = cpuHasAvx2();
  static const bool ssse3 = cpuHasSsse3();
  if (avx2) encodeBase64Avx2(from, end, to);
  if (ssse3) encodeBase64Ssse3(from, end, to);
#endif
  for (; end - from >= 8; from += 6, to += 8) {
    std::uint64_t v;
    std::memcpy(&v, from, 8);
    v = __builtin_bswap64(v);  // the first byte most significant
    std::uint16_t p[4];
    std::memcpy(&p[0], kBase64Pairs[(v >> 52) & 0xFFF].data(), 2);
    std::memcpy(&p[1], kBase64Pairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(&p[2], kBase64Pairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(&p[3], kBase64Pairs[(v >> 16) & 0xFFF].data(), 2);
    std::memcpy(to, p, 8);
  }
  for (; end - from >= 3; from += 3, to += 4) {
    const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    std::memcpy(to, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(to + 2, kBase64Pairs[v & 0xFFF].data(), 2);
  }
  if (const std::size_t rest = static_cast<std::size_t>(end - from); rest != 0) {
    const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
    to[0] = kBase64Alphabet[v >> 18];
    to[1] = kBase64Alphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  appendUtf8Text(out, utf16);
  return out;
}

void appendUtf8Text(std::string& out, std::u16string_view utf16) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw std::runtime_error("Invalid Unicode text");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
        throw std::runtime_error("Invalid Unicode text");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    appendUtf8(out, cp);
  }
}

bool appendWideText(std::u16string& out, std::string_view utf8) {
  for (std::size_t p = 0; p < utf8.size();) {
    const auto cp = decodeUtf8(utf8, p);
    if (!cp) return false;
    if (*cp < 0x10000) {
      out.push_back(static_cast<char16_t>(*cp));
    } else {
      const char32_t v = *cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return true;
}

namespace {

// The UTF-16 units of a text as the host holds it, or of a little-endian block as Windows hands
// one over (read in place, so that a large block is never copied to be converted).
struct WideUnits {
  std::u16string_view text;
  std::size_t size() const { return text.size(); }
  char16_t operator[](std::size_t i) const { return text[i]; }
};
struct LittleEndianUnits {
  std::span<const std::uint8_t> bytes;
  std::size_t size() const { return bytes.size() / 2; }
  char16_t operator[](std::size_t i) const {
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
};

template <class Units>
std::optional<std::size_t> utf8LengthOf(const Units& utf16) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
      bytes += 4;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

template <class Units>
bool writeUtf8Of(const Units& utf16, std::uint8_t* out) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      *out++ = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
      *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
      *out++ = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
      *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

}  // namespace

std::optional<std::size_t> utf8Length(std::u16string_view utf16) { return utf8LengthOf(WideUnits{utf16}); }
std::optional<std::size_t> utf8LengthLe(std::span<const std::uint8_t> utf16le) {
  return utf8LengthOf(LittleEndianUnits{utf16le});
}

std::optional<std::size_t> utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t p = 0; p < utf8.size();) {
    const auto cp = decodeUtf8(utf8, p);
    if (!cp) return std::nullopt;
    units += *cp < 0x10000 ? 1 : 2;
  }
  return units;
}

bool writeUtf8(std::u16string_view utf16, std::uint8_t* out) { return writeUtf8Of(WideUnits{utf16}, out); }
bool writeUtf8Le(std::span<const std::uint8_t> utf16le, std::uint8_t* out) {
  return writeUtf8Of(LittleEndianUnits{utf16le}, out);
}

bool writeUtf16Le(std::string_view utf8, std::uint8_t* out) {
  auto put = [&](char32_t unit) {
    *out++ = static_cast<std::uint8_t>(unit & 0xFF);
    *out++ = static_cast<std::uint8_t>(unit >> 8);
  };
  for (std::size_t p = 0; p < utf8.size();) {
    const auto cp = decodeUtf8(utf8, p);
    if (!cp) return false;
    if (*cp < 0x10000) {
      put(*cp);
    } else {
      const char32_t v = *cp - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    }
  }
  return true;
}

// ---- predicates ----

bool isValidDisplayText(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  std::size_t units = 0;
  for (std::size_t p = 0; p < text.size();) {
    const auto cp = decodeUtf8(text, p);
    if (!cp) return false;
    const char32_t c = *cp;
    const bool allowed = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x2027) ||
                         (c >= 0x202A && c <= 0xD7FF) || (c >= 0xE000 && c <= 0x10FFFF);
    if (!allowed) return false;
    units += c > 0xFFFF ? 2 : 1;
    if (units > 128) return false;
  }
  return true;
}

bool isShortIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isLowerHex32(std::u16string_view text) {
  if (text.size() != 32) return false;
  for (char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

bool isCanonicalGuidText(std::string_view text) {
  return hasGuidShape(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isUuidString(std::string_view text) { return hasGuidShape(text, isHexDigit); }

std::optional<std::string> normalizeGuidText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  bool allZero = true;
  bool allF = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (isGuidHyphenPosition(i)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!isHexDigit(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    allZero = allZero && c == '0';
    allF = allF && c == 'f';
  }
  if (allZero || allF) return std::nullopt;
  return out;
}

// ---- number and byte texts ----

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

std::string lowerHex(std::string_view bytes) {
  return lowerHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string formatLuid(std::uint64_t value) {
  std::string out;
  out.reserve(17);
  appendHex(out, value >> 32, 8);
  out.push_back(':');
  appendHex(out, value & 0xFFFFFFFFu, 8);
  return out;
}

std::string prefixedHex64(std::string_view prefix, std::uint64_t value) {
  if (prefix.empty() || value == 0) return {};
  std::string out(prefix);
  appendHex(out, value, 16);
  return out;
}

std::u16string wideDecimal(std::int32_t value) { return asciiToWide(std::to_string(value)); }

std::optional<std::vector<std::uint8_t>> decodeBase64Bounded(std::string_view text) {
  if (text.empty() || text.size() > 53336) return std::nullopt;
  for (char c : text) {
    if (base64Value(c) < 0 && c != '=') return std::nullopt;
  }
  // Padding only at the end, at most two, and only on a whole final quantum.
  std::size_t dataLength = text.size();
  while (dataLength > 0 && text[dataLength - 1] == '=') --dataLength;
  const std::size_t padding = text.size() - dataLength;
  if (padding > 2) return std::nullopt;
  if (text.substr(0, dataLength).find('=') != std::string_view::npos) return std::nullopt;
  if (dataLength % 4 == 1) return std::nullopt;
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  const std::size_t decodedLength = dataLength / 4 * 3 + (dataLength % 4 == 0 ? 0 : dataLength % 4 - 1);
  if (decodedLength > 40000) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(decodedLength);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(base64Value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

void appendFixedWidthText(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
  if (width == 0) return;
  const std::size_t kept = std::min(width - 1, text.size());
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
  out.insert(out.end(), width - kept, 0);
}

std::optional<std::vector<std::uint8_t>> decodeExactBase64(std::string_view text, std::size_t bytes) {
  if (bytes == 0 || text.size() != (bytes + 2) / 3 * 4) return std::nullopt;
  const std::size_t padding = (3 - bytes % 3) % 3;
  const std::size_t digits = text.size() - padding;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  // The bits of the last digit below the data must be zero: one spelling per value.
  if (padding > 0) {
    const int last = base64Value(text[digits - 1]);
    if (last < 0 || (last & (padding == 1 ? 0x03 : 0x0F)) != 0) return std::nullopt;
  }
  auto decoded = decodeBase64Bounded(text);
  if (!decoded || decoded->size() != bytes) return std::nullopt;
  return decoded;
}

std::string normalizeIpv6Text(std::string_view text) {
  const auto invalid = [] { return std::runtime_error("invalid_broker_origin"); };
  std::array<std::uint16_t, 8> groups{};
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto all = parseIpv6Groups(text);
    if (all.size() != 8) throw invalid();
    std::copy(all.begin(), all.end(), groups.begin());
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) throw invalid();
    // An IPv4 tail ends the address: a dotted part before "::" is no address at all.
    if (text.substr(0, gap).find('.') != std::string_view::npos) throw invalid();
    const auto head = parseIpv6Groups(text.substr(0, gap));
    const auto tail = parseIpv6Groups(text.substr(gap + 2));
    if (head.size() + tail.size() > 7) throw invalid();
    std::copy(head.begin(), head.end(), groups.begin());
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  }

  // The first longest run of at least two zero groups becomes "::".
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }

  std::string out;
  const auto appendGroup = [&out](std::uint16_t g) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kLowerHexDigits[nibble]);
        started = true;
      }
    }
  };
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    appendGroup(groups[i]);
  }
  return out;
}

// ---- hashing, random tokens, temporary names ----

std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytes, sharedCryptoAccess()); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   sharedCryptoAccess());
}

std::string sha256Hex(std::string_view bytes, const CryptoAccess& access) {
  return lowerHex(sha256Digest(bytes, access));
}

std::array<std::uint8_t, 32> sha256Digest(std::string_view bytes, const CryptoAccess& access) {
  if (bytes.size() > 60000) throw std::runtime_error("native_baseline_invalid");
  return sha256DigestNamed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), access,
                           "Native baseline hash");
}

std::string sha256HexNamed(std::span<const std::uint8_t> bytes, const CryptoAccess& access, std::string_view step) {
  return lowerHex(sha256DigestNamed(bytes, access, step));
}

std::array<std::uint8_t, 32> sha256DigestNamed(std::span<const std::uint8_t> bytes, const CryptoAccess& access,
                                               std::string_view step) {
  const std::string prefix(step);
  CryptoHandle provider = nullptr;
  throwIfFailed(access.openAlgorithmProvider(u"SHA256", provider), prefix + " provider");
  // Both handles are released on every path, the hash object before its provider.
  struct Closer {
    const CryptoAccess& access;
    CryptoHandle provider;
    CryptoHandle hash = nullptr;
    ~Closer() {
      if (hash != nullptr) access.destroyHash(hash);
      access.closeAlgorithmProvider(provider);
    }
  } closer{access, provider};
  std::uint32_t objectLength = 0;
  throwIfFailed(access.objectLength(provider, objectLength), prefix + " size");
  std::vector<std::uint8_t> object(objectLength);
  CryptoHandle hash = nullptr;
  throwIfFailed(access.createHash(provider, object, hash), prefix + " create");
  closer.hash = hash;
  // The hash call takes 32-bit lengths.
  for (std::size_t at = 0; at < bytes.size(); at += 0x40000000) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 0x40000000);
    throwIfFailed(access.hashData(hash, bytes.subspan(at, n)), prefix + " data");
  }
  if (bytes.empty()) throwIfFailed(access.hashData(hash, bytes), prefix + " data");
  std::array<std::uint8_t, 32> digest{};
  throwIfFailed(access.finishHash(hash, digest), prefix + " finish");
  return digest;
}

CryptoHandle sharedSha256Provider() {
  static const CryptoHandle provider = [] {
    CryptoHandle handle = nullptr;
    if (sharedCryptoAccess().openAlgorithmProvider(u"SHA256", handle) < 0) return CryptoHandle{};
    return handle;
  }();
  return provider;
}

std::u16string randomHexToken() { return randomHexToken(sharedCryptoAccess()); }

std::u16string randomHexToken(const CryptoAccess& access) {
  std::array<std::uint8_t, 16> bytes{};
  throwIfFailed(access.genRandom(bytes), "Secure local pipe name");
  return asciiToWide(lowerHex(bytes));
}

std::uint64_t randomU64() { return randomU64(sharedCryptoAccess()); }

std::uint64_t randomU64(const CryptoAccess& access) {
  std::array<std::uint8_t, 8> bytes{};
  if (access.genRandom(bytes) < 0) return 0;
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::u16string uniqueTempFileName() { return uniqueTempFileName(sharedCryptoAccess()); }

std::u16string uniqueTempFileName(const CryptoAccess& access) {
  SystemGuid guid;
  throwIfFailed(access.createGuid(guid), "Secure temporary file name");
  // Registry form, as StringFromGUID2 writes it.
  std::string text = ".{";
  const auto appendUpper = [&text](std::uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      text.push_back(kUpperHexDigits[(value >> shift) & 0xF]);
    }
  };
  appendUpper(guid.data1, 8);
  text.push_back('-');
  appendUpper(guid.data2, 4);
  text.push_back('-');
  appendUpper(guid.data3, 4);
  text.push_back('-');
  appendUpper(guid.data4[0], 2);
  appendUpper(guid.data4[1], 2);
  text.push_back('-');
  for (int i = 2; i < 8; ++i) appendUpper(guid.data4[i], 2);
  text += "}.new";
  return asciiToWide(text);
}

std::optional<std::u16string> uniqueTempFileOwner(std::u16string_view name) {
  constexpr std::size_t kSuffix = 43;  // ".{" + 8-4-4-4-12 + "}.new"
  if (name.size() <= kSuffix) return std::nullopt;
  const std::u16string_view suffix = name.substr(name.size() - kSuffix);
  if (suffix.substr(0, 2) != u".{" || suffix.substr(38) != u"}.new") return std::nullopt;
  for (std::size_t i = 2; i < 38; ++i) {
    const char16_t c = suffix[i];
    const bool dash = i == 10 || i == 15 || i == 20 || i == 25;
    if (dash ? c != u'-' : !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return std::nullopt;
  }
  return std::u16string(name.substr(0, name.size() - kSuffix));
}

// ---- display-scale lines ----

std::string formatNameValueLines(const std::vector<DisplayScaleEntry>& entries) {
  std::string out;
  for (const DisplayScaleEntry& entry : entries) {
    out += std::to_string(entry.scale);
    out.push_back('\t');
    out += toUtf8(entry.name);
    out.push_back('\n');
  }
  return out;
}

namespace {

// The C library's strtol in base 10 over the whole of `text` (blanks, then a sign, then
// digits, nothing after). The texts are at most three bytes, so no overflow is possible.
std::optional<long> wholeDecimal(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() &&
         (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\v' ||
          text[p] == '\f' || text[p] == '\r')) {
    ++p;
  }
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  if (p >= text.size()) return std::nullopt;
  long value = 0;
  for (; p < text.size(); ++p) {
    if (text[p] < '0' || text[p] > '9') return std::nullopt;
    value = value * 10 + (text[p] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::vector<DisplayScaleEntry> parseNameValueLines(std::string_view text) {
  std::vector<DisplayScaleEntry> entries;
  std::size_t start = 0;
  while (start < text.size() && entries.size() < kDisplayScaleEntriesMax) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab < 1 || tab > 3) continue;  // npos is > 3 too
    const std::string_view name = line.substr(tab + 1);
    if (name.size() > 512) continue;
    const auto scale = wholeDecimal(line.substr(0, tab));
    if (!scale || *scale < kDisplayScaleStepMin || *scale > kDisplayScaleStepMax) continue;
    auto wide = tryToWide(name);
    if (!wide) continue;
    entries.push_back({std::move(*wide), static_cast<int>(*scale)});
  }
  return entries;
}

}  // namespace host
