#include "foundation/text/json.h"

#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {
namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }
[[noreturn]] void failBound(const char* text) { throw ControlJsonBoundsError(text); }

// Bytes that end a run of plain string content.
constexpr bool isStringStop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first stop byte at or after `from`, or size when none. Sixteen bytes per step
// (SSE2, which every x86-64 has) or eight (a word has a stop byte when one of its bytes is below
// 0x20 or equals '"' or '\\'), then byte by byte.
std::size_t findStringStop(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t p = from;
#if defined(__SSE2__)
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i control16 = _mm_set1_epi8(0x1F);
  while (p + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control16), v);  // unsigned v <= 0x1F
    const __m128i stops =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  while (p + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + p, 8);
    // Per byte: (b - k) borrows into the high bit only when b < k, provided b's own high
    // bit is clear; bytes >= 0x80 are never stops, so mask them out with ~w.
    const std::uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t xq = w ^ (ones * '"');
    const std::uint64_t quote = (xq - ones) & ~xq & highs;
    const std::uint64_t xb = w ^ (ones * '\\');
    const std::uint64_t backslash = (xb - ones) & ~xb & highs;
    if ((below20 | quote | backslash) != 0) break;  // the exact byte is found below
    p += 8;
  }
  while (p < size && !isStringStop(static_cast<unsigned char>(data[p]))) ++p;
  return p;
}

bool isJsonWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Zeroes every byte of every string in the tree, keys and room past the sizes included, and
// empties it: for a value a secret parse gives up on.
void wipeAndEmpty(Json& value) {
  if (auto* text = std::get_if<Json::kString>(&value)) {
    secureZero(text->data(), text->capacity());
  } else if (auto* object = std::get_if<Json::kObject>(&value)) {
    while (!object->empty()) {
      auto node = object->extract(object->begin());  // a key can be changed only out of the map
      secureZero(node.key().data(), node.key().capacity());
      wipeAndEmpty(node.mapped());
    }
  } else if (auto* array = std::get_if<Json::kArray>(&value)) {
    for (Json& element : *array) wipeAndEmpty(element);
  }
  value.emplace<Json::kNull>(nullptr);
}

// The recursive descent over one text. Values are built where they end up (a member's value
// inside its map node, an array's elements in their final vector) and a string without escapes
// is copied once, straight from the text.
class Parser {
 public:
  // A secret parser (parseSecretJson) keeps every string's bytes in blocks that are zeroed
  // before they are given back: no scratch buffer grows, and whatever a failure leaves behind
  // is wiped on the way out.
  Parser(std::string_view text, std::size_t position, bool keepLoneSurrogates = false, bool secret = false)
      : begin_(text.data()), p_(text.data() + position), end_(text.data() + text.size()),
        keepLoneSurrogates_(keepLoneSurrogates), secret_(secret) {}

  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
  // Until this turns true the keeping parser has read, and failed, exactly as the strict one.
  bool keptLoneSurrogate() const { return keptLoneSurrogate_; }
  bool atEnd() const { return p_ >= end_; }

  void skipWhitespace() {
    while (p_ < end_ && isJsonWhitespace(*p_)) ++p_;
  }

  void value(Json& out, int depth) {
    if (depth > kControlJsonMaxDepth) failBound("Control JSON nesting exceeds bounds");
    skipWhitespace();
    if (atEnd()) fail("Missing control JSON");
    switch (*p_) {
      case '"': {
        std::string decoded;
        const Scratch scratch(*this, decoded);
        const std::string_view plain = string(decoded);
        if (plain.data() != nullptr) {
          out.emplace<Json::kString>(plain);
        } else if (secret_) {
          out.emplace<Json::kString>(std::string_view(decoded));  // its exact size; the scratch is zeroed
        } else {
          out.emplace<Json::kString>(std::move(decoded));
        }
        return;
      }
      case '{':
        ++p_;
        object(out.emplace<Json::kObject>(), depth);
        return;
      case '[':
        ++p_;
        array(out, depth);
        return;
      case 't':
        if (word("true")) {
          out.emplace<Json::kBool>(true);
          return;
        }
        break;
      case 'f':
        if (word("false")) {
          out.emplace<Json::kBool>(false);
          return;
        }
        break;
      case 'n':
        if (word("null")) {
          out.emplace<Json::kNull>(nullptr);
          return;
        }
        break;
      default: break;
    }
    out.emplace<Json::kNumber>(number());
  }

 private:
  // A decoding buffer. In a secret parser it has room for the rest of the text (an escape never
  // decodes to more bytes than it takes), so it never grows, and it is zeroed when it ends.
  struct Scratch {
    Scratch(const Parser& parser, std::string& text) : text(text), secret(parser.secret_) {
      if (secret) text.reserve(static_cast<std::size_t>(parser.end_ - parser.p_));
    }
    ~Scratch() {
      if (secret) secureZero(text.data(), text.capacity());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string& text;
    const bool secret;
  };
  // A value being read outside the tree, wiped when it ends in a secret parser.
  struct ValueWipe {
    Json& value;
    const bool secret;
    ~ValueWipe() {
      if (secret) wipeAndEmpty(value);
    }
  };

  bool consume(char expected) {
    skipWhitespace();
    if (p_ < end_ && *p_ == expected) {
      ++p_;
      return true;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // The string at p_. Without an escape: a view of its bytes in the text, `decoded` untouched.
  // Otherwise: a null view, the bytes in `decoded`.
  std::string_view string(std::string& decoded) {
    if (atEnd()) fail("Truncated control JSON");
    if (*p_ != '"') fail("Expected JSON string");
    ++p_;
    const char* run = p_;
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    const char* stop = begin_ + findStringStop(std::string_view(begin_, size), position());
    if (stop < end_ && *stop == '"') {
      p_ = stop + 1;
      return std::string_view(run, static_cast<std::size_t>(stop - run));
    }
    for (;;) {
      decoded.append(run, static_cast<std::size_t>(stop - run));
      p_ = stop;
      if (atEnd()) fail("Truncated control JSON");
      const char c = *p_++;
      if (c == '"') return {};
      if (c != '\\') fail("Invalid JSON text");
      if (atEnd()) fail("Truncated control JSON");
      switch (*p_++) {
        case '"': decoded.push_back('"'); break;
        case '\\': decoded.push_back('\\'); break;
        case '/': decoded.push_back('/'); break;
        case 'b': decoded.push_back('\b'); break;
        case 'f': decoded.push_back('\f'); break;
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'u': unicodeEscape(decoded); break;
        default: fail("Invalid JSON escape");
      }
      run = p_;
      stop = begin_ + findStringStop(std::string_view(begin_, size), position());
    }
  }

  unsigned hex4() {
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) fail("Truncated control JSON");
      const int v = hexDigitValue(*p_);
      if (v < 0) fail("Invalid JSON escape");
      unit = unit * 16 + static_cast<unsigned>(v);
      ++p_;
    }
    return unit;
  }

  static void appendLoneSurrogate(std::string& out, unsigned unit) {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }

  void unicodeEscape(std::string& out) {
    const unsigned unit = hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!keepLoneSurrogates_) fail("Invalid JSON surrogate");
      keptLoneSurrogate_ = true;
      appendLoneSurrogate(out, unit);
      return;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      appendUtf8(out, unit);
      return;
    }
    if (keepLoneSurrogates_) {
      // A pair only when a low half follows; otherwise the high half stands alone and what
      // follows is read as it is.
      const char* const after = p_;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        p_ += 2;
        const unsigned low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
      }
      p_ = after;
      keptLoneSurrogate_ = true;
      appendLoneSurrogate(out, unit);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (atEnd()) fail("Truncated control JSON");
      if (*p_ != expected) fail("Invalid JSON surrogate");
      ++p_;
    }
    const unsigned low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("Invalid JSON surrogate");
    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }

  double number() {
    const char* const start = p_;
    const char* p = start;
    auto digitAt = [&](const char* at) { return at < end_ && isDigit(*at); };
    const bool negative = p < end_ && *p == '-';
    if (negative) ++p;
    if (!digitAt(p)) fail("Invalid JSON value");
    const char* const digits = p;
    std::uint64_t whole = 0;
    if (*p == '0') {
      ++p;
    } else {
      while (digitAt(p)) whole = whole * 10 + static_cast<unsigned>(*p++ - '0');
    }
    bool integer = p - digits <= 15;  // below 2^53: exact as a double
    if (p < end_ && *p == '.') {
      integer = false;
      ++p;
      if (!digitAt(p)) fail("Invalid JSON fraction");
      while (digitAt(p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (!digitAt(p)) fail("Invalid JSON exponent");
      while (digitAt(p)) ++p;
    }
    p_ = p;
    if (integer) {
      const double magnitude = static_cast<double>(whole);
      return negative ? -magnitude : magnitude;
    }
    double value = 0;
    // from_chars is locale-independent. A range error (overflow, or underflow to zero) is
    // reported as a bad number like any other non-finite result: an exception outside the
    // runtime_error family would slip past the handlers that guard peer input.
    const auto result = std::from_chars(start, p, value);
    if (result.ec != std::errc() || result.ptr != p || !std::isfinite(value)) fail("Invalid JSON number");
    return value;
  }

  void object(JsonObject& members, int depth) {
    if (consume('}')) return;
    std::string decoded;
    const Scratch scratch(*this, decoded);
    for (;;) {
      skipWhitespace();
      decoded.clear();
      std::string_view key = string(decoded);
      if (key.data() == nullptr) key = decoded;
      if (!consume(':')) fail("Invalid JSON object");
      if (members.size() >= kControlJsonMaxMembers) failBound("Invalid JSON object keys");
      // Texts we wrote ourselves list keys in order: hinting at the end makes that case one
      // comparison. A duplicate leaves the size unchanged; its value is still read first, so
      // that an error inside it is the one reported.
      const std::size_t before = members.size();
      const auto member =
          members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
      if (members.size() == before) {
        Json ignored;
        const ValueWipe wipe{ignored, secret_};
        value(ignored, depth + 1);
        fail("Invalid JSON object keys");
      }
      value(member->second, depth + 1);
      if (consume(',')) continue;
      if (consume('}')) return;
      fail("Invalid JSON object end");
    }
  }

  // Elements are read into a stack of this parse's that keeps its room from one array to the
  // next, then moved into a vector of their exact size: a vector grown element by element moves
  // its elements several times, and each of its ever larger blocks made glibc's allocator merge
  // the small blocks freed so far, which slowed every allocation after it. Not a thread's own
  // stack: in the Windows build the runtime may free a thread's storage before it destroys what
  // it holds, and a thread that had parsed an array then crashed as it ended.
  void array(Json& out, int depth) {
    if (consume(']')) {
      out.emplace<Json::kArray>();
      return;
    }
    if (secret_) {
      secretArray(out, depth);
      return;
    }
    std::vector<Json>& stack = stack_;
    struct Mark {
      std::vector<Json>& stack;
      const std::size_t size = stack.size();
      ~Mark() { stack.resize(size); }
    } mark{stack};
    for (std::size_t count = 0;; ++count) {
      if (count >= kControlJsonMaxElements) failBound("JSON array exceeds bounds");
      Json element;
      value(element, depth + 1);
      stack.push_back(std::move(element));
      if (consume(',')) continue;
      if (consume(']')) break;
      fail("Invalid JSON array end");
    }
    const auto first = stack.begin() + static_cast<std::ptrdiff_t>(mark.size);
    JsonArray& elements = out.emplace<Json::kArray>();
    elements.reserve(static_cast<std::size_t>(stack.end() - first));
    elements.insert(elements.end(), std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  }

  // The elements straight into a block with room for the most an array may hold: a growing
  // block would give back the short strings that live inside its elements.
  void secretArray(Json& out, int depth) {
    JsonArray elements;
    struct Wipe {
      JsonArray& elements;
      ~Wipe() {
        for (Json& element : elements) wipeAndEmpty(element);
      }
    } wipeElements{elements};
    elements.reserve(kControlJsonMaxElements);
    for (std::size_t count = 0;; ++count) {
      if (count >= kControlJsonMaxElements) failBound("JSON array exceeds bounds");
      Json element;
      const ValueWipe wipe{element, true};
      value(element, depth + 1);
      elements.push_back(std::move(element));
      if (consume(',')) continue;
      if (consume(']')) break;
      fail("Invalid JSON array end");
    }
    out.emplace<Json::kArray>(std::move(elements));
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const bool keepLoneSurrogates_;
  const bool secret_;
  bool keptLoneSurrogate_ = false;
  std::vector<Json> stack_;
};

// --- writer ---

void appendNumber(std::string& out, double value, int precision) {
  if (!std::isfinite(value)) {
    // JSON has no spelling for these; the parser never produces them.
    out += "null";
    return;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  out.append(buffer, result.ptr);
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t p = 0;
  for (;;) {
    const std::size_t stop = findStringStop(text, p);
    out.append(text.data() + p, stop - p);
    if (stop >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[stop]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 6);
    }
    p = stop + 1;
  }
  out.push_back('"');
}

void writeJson(std::string& out, const Json* value, int precision) {
  if (value == nullptr) {
    out += "null";
    return;
  }
  switch (value->index()) {
    case Json::kBool: out += std::get<Json::kBool>(*value) ? "true" : "false"; break;
    case Json::kNumber: appendNumber(out, std::get<Json::kNumber>(*value), precision); break;
    case Json::kString: appendQuoted(out, std::get<Json::kString>(*value)); break;
    case Json::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : std::get<Json::kObject>(*value)) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, key);
        out.push_back(':');
        writeJson(out, &member, precision);
      }
      out.push_back('}');
      break;
    }
    case Json::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : std::get<Json::kArray>(*value)) {
        if (!first) out.push_back(',');
        first = false;
        writeJson(out, &element, precision);
      }
      out.push_back(']');
      break;
    }
    default: out += "null"; break;  // null, or no alternative at all
  }
}

}  // namespace

// ---- readers and setters ----

const Json& jsonMember(const Json* value, std::string_view key) {
  static const Json sharedNull;
  if (value != nullptr) {
    if (const auto* object = std::get_if<Json::kObject>(value)) {
      const auto it = object->find(key);
      if (it != object->end()) return it->second;
    }
  }
  return sharedNull;
}

bool jsonHasMember(const Json& value, std::string_view key) {
  const auto* object = std::get_if<Json::kObject>(&value);
  return object != nullptr && object->find(key) != object->end();
}

bool jsonBool(const Json* value, bool fallback) {
  if (value == nullptr) return fallback;
  const bool* b = std::get_if<Json::kBool>(value);
  return b != nullptr ? *b : fallback;
}

double jsonNumber(const Json* value, double fallback) {
  if (value == nullptr) return fallback;
  const double* d = std::get_if<Json::kNumber>(value);
  return d != nullptr ? *d : fallback;
}

std::string jsonString(const Json* value) {
  if (value == nullptr) return {};
  const std::string* s = std::get_if<Json::kString>(value);
  return s != nullptr ? *s : std::string();
}

bool isWholeNumberInRange(double x, double minimum, double maximum) {
  return std::isfinite(x) && std::trunc(x) == x && x >= minimum && x <= maximum;
}

bool jsonWholeNumberAtMost(const Json* value, double maximum, double& out) {
  if (value == nullptr) return false;
  const double* d = std::get_if<Json::kNumber>(value);
  if (d == nullptr || !isWholeNumberInRange(*d, 0.0, maximum)) return false;
  out = *d;
  return true;
}

bool readJsonUint32(const Json& object, std::string_view name, std::uint32_t& out) {
  const double* d = std::get_if<Json::kNumber>(&jsonMember(&object, name));
  if (d == nullptr || !isWholeNumberInRange(*d, 0.0, 4294967295.0)) return false;
  out = static_cast<std::uint32_t>(*d);
  return true;
}

std::uint32_t jsonMemberUint32(const Json& object, const char* key) {
  std::uint32_t value = 0;
  return readJsonUint32(object, key, value) ? value : 0;
}

std::uint64_t positiveSafeInteger(double value) {
  if (!isWholeNumberInRange(value, 1.0, 9007199254740991.0)) return 0;
  return static_cast<std::uint64_t>(value);
}

void setJsonString(Json& object, std::string_view name, std::string value) {
  auto& members = std::get<Json::kObject>(object);
  members.insert_or_assign(std::string(name), Json(std::move(value)));
}

void setJsonNumber(Json& object, std::string_view name, double value) {
  auto& members = std::get<Json::kObject>(object);
  members.insert_or_assign(std::string(name), Json(value));
}

void wipeJsonStrings(Json* value) {
  if (value == nullptr) return;
  if (auto* s = std::get_if<Json::kString>(value)) {
    // volatile writes: the string is about to be freed, and a plain fill could be elided.
    volatile char* p = s->data();
    for (std::size_t i = 0; i < s->size(); ++i) p[i] = 0;
  } else if (auto* object = std::get_if<Json::kObject>(value)) {
    for (auto& entry : *object) wipeJsonStrings(&entry.second);
  } else if (auto* array = std::get_if<Json::kArray>(value)) {
    for (Json& element : *array) wipeJsonStrings(&element);
  }
}

// ---- parser ----

void parseJsonValue(JsonCursor& cursor, Json& out, int depth) {
  Parser parser(cursor.text, cursor.position);
  parser.value(out, depth);
  cursor.position = parser.position();
}

namespace {

void readWholeText(Parser& parser, Json& out) {
  parser.value(out, 0);
  parser.skipWhitespace();
  if (!parser.atEnd()) fail("Invalid control JSON");
}

Json parseWholeText(std::string_view text, bool keepLoneSurrogates) {
  if (text.size() > kControlJsonMaxBytes) failBound("Control JSON exceeds bounds");
  Parser parser(text, 0, keepLoneSurrogates);
  Json value;
  readWholeText(parser, value);
  return value;
}

}  // namespace

Json parseControlJson(std::string_view text) { return parseWholeText(text, false); }

Json parseControlJsonKeepingLoneSurrogates(std::string_view text) { return parseWholeText(text, true); }

ControlJsonReading parseControlJsonAllowingLoneHalves(std::string_view text, bool (*allows)(const Json& value)) {
  // One keeping reading answers for both readers while it keeps no half; only a text that held
  // one and is refused is read again, for the strict reader's own failure.
  if (text.size() > kControlJsonMaxBytes) failBound("Control JSON exceeds bounds");
  Parser parser(text, 0, true);
  ControlJsonReading reading;
  bool read = false;
  try {
    readWholeText(parser, reading.value);
    read = true;
  } catch (const std::exception&) {
    if (!parser.keptLoneSurrogate()) throw;
  }
  reading.keptLoneHalves = parser.keptLoneSurrogate();
  if (read && (!reading.keptLoneHalves || allows(reading.value))) return reading;
  return {parseWholeText(text, false), false};  // the strict reader meets the half at the latest
}

std::string jsonLoneSurrogatesAsBytes(std::string_view text) {
  parseWholeText(text, true);  // every escape below is then whole and of four hex digits
  auto unitAt = [&](std::size_t at) {
    unsigned unit = 0;
    for (std::size_t k = 0; k < 4; ++k) unit = unit * 16 + static_cast<unsigned>(hexDigitValue(text[at + k]));
    return unit;
  };
  auto appendLone = [](std::string& out, unsigned unit) {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  };
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out.push_back(c);
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const unsigned unit = unitAt(i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The pairing rule of the keeping reader: a high half is a pair only with a low half escaped
    // right after it.
    if (high && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const unsigned next = unitAt(i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (high || low) {
      appendLone(out, unit);
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

Json parseSecretJson(std::string_view text) {
  if (text.size() > kControlJsonMaxBytes) failBound("Control JSON exceeds bounds");
  Parser parser(text, 0, false, true);
  Json value;
  try {
    parser.value(value, 0);
    parser.skipWhitespace();
    if (!parser.atEnd()) fail("Invalid control JSON");
  } catch (...) {
    wipeAndEmpty(value);
    throw;
  }
  return value;
}

// ---- writers ----

std::string serializeJson(const Json* value) {
  std::string out;
  writeJson(out, value, 16);
  return out;
}

std::string serializeJsonExact(const Json* value) {
  std::string out;
  writeJson(out, value, 17);
  return out;
}

std::string echoedJsonMember(std::string_view key, const Json& value) {
  if (value.isNull()) return {};
  const std::string written = serializeJson(&value);
  if (written.size() > kEchoedMemberMaxBytes) return {};
  return "," + jsonQuote(key) + ":" + written;
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

void appendJsonQuoted(std::string& out, std::string_view text) { appendQuoted(out, text); }

std::string quoteJsonPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string previousDefaultPrinterRecord(std::u16string_view printerName) {
  return "{\"v\":1,\"previous\":" + jsonQuote(toUtf8(printerName)) + "}";
}

}  // namespace host
