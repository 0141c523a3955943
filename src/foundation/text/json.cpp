#include "foundation/text/json.h"

#include "foundation/text/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace host {
namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }
[[noreturn]] void failBound(const char* text) { throw ControlJsonBoundsError(text); }

bool isJsonWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

void skipJsonWhitespace(JsonCursor& cursor) {
  const std::string_view text = cursor.text;
  std::size_t p = cursor.position;
  while (p < text.size() && isJsonWhitespace(text[p])) ++p;
  cursor.position = p;
}

bool consumeJsonChar(JsonCursor& cursor, char expected) {
  skipJsonWhitespace(cursor);
  if (cursor.position < cursor.text.size() && cursor.text[cursor.position] == expected) {
    ++cursor.position;
    return true;
  }
  return false;
}

bool atEnd(const JsonCursor& cursor) { return cursor.position >= cursor.text.size(); }

// Bytes that end a run of plain string content.
constexpr bool isStringStop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first stop byte at or after `from`, or size when none. Looks at eight bytes
// per step: a word has a stop byte when one of its bytes is below 0x20 or equals '"' or '\\'.
std::size_t findStringStop(std::string_view text, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t p = from;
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

unsigned parseJsonHex4(JsonCursor& cursor) {
  unsigned unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd(cursor)) fail("Truncated control JSON");
    const int v = hexDigitValue(cursor.text[cursor.position]);
    if (v < 0) fail("Invalid JSON escape");
    unit = unit * 16 + static_cast<unsigned>(v);
    ++cursor.position;
  }
  return unit;
}

void parseUnicodeEscape(JsonCursor& cursor, std::string& out) {
  const unsigned unit = parseJsonHex4(cursor);
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail("Invalid JSON surrogate");
  if (unit < 0xD800 || unit > 0xDBFF) {
    appendUtf8(out, unit);
    return;
  }
  const std::string_view text = cursor.text;
  for (char expected : {'\\', 'u'}) {
    if (atEnd(cursor)) fail("Truncated control JSON");
    if (text[cursor.position] != expected) fail("Invalid JSON surrogate");
    ++cursor.position;
  }
  const unsigned low = parseJsonHex4(cursor);
  if (low < 0xDC00 || low > 0xDFFF) fail("Invalid JSON surrogate");
  appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
}

void parseJsonString(JsonCursor& cursor, std::string& out) {
  if (atEnd(cursor)) fail("Truncated control JSON");
  const std::string_view text = cursor.text;
  if (text[cursor.position] != '"') fail("Expected JSON string");
  ++cursor.position;
  for (;;) {
    const std::size_t stop = findStringStop(text, cursor.position);
    out.append(text.data() + cursor.position, stop - cursor.position);
    cursor.position = stop;
    if (atEnd(cursor)) fail("Truncated control JSON");
    const char c = text[cursor.position++];
    if (c == '"') return;
    if (c != '\\') fail("Invalid JSON text");
    if (atEnd(cursor)) fail("Truncated control JSON");
    const char e = text[cursor.position++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': parseUnicodeEscape(cursor, out); break;
      default: fail("Invalid JSON escape");
    }
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

double parseJsonNumber(JsonCursor& cursor) {
  const std::string_view text = cursor.text;
  const std::size_t start = cursor.position;
  std::size_t p = start;
  auto digitAt = [&](std::size_t i) { return i < text.size() && isDigit(text[i]); };
  if (p < text.size() && text[p] == '-') ++p;
  if (!digitAt(p)) fail("Invalid JSON value");
  if (text[p] == '0') {
    ++p;
  } else {
    while (digitAt(p)) ++p;
  }
  if (p < text.size() && text[p] == '.') {
    ++p;
    if (!digitAt(p)) fail("Invalid JSON fraction");
    while (digitAt(p)) ++p;
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    if (!digitAt(p)) fail("Invalid JSON exponent");
    while (digitAt(p)) ++p;
  }
  double value = 0;
  // from_chars is locale-independent. A range error (overflow, or underflow to zero) is
  // reported as a bad number like any other non-finite result: an exception outside the
  // runtime_error family would slip past the handlers that guard peer input.
  const auto result = std::from_chars(text.data() + start, text.data() + p, value);
  if (result.ec != std::errc() || result.ptr != text.data() + p || !std::isfinite(value)) {
    fail("Invalid JSON number");
  }
  cursor.position = p;
  return value;
}

bool startsWithWord(const JsonCursor& cursor, std::string_view word) {
  if (cursor.text.size() - cursor.position < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (cursor.text[cursor.position + i] != word[i]) return false;
  }
  return true;
}

void parseJsonObject(JsonCursor& cursor, Json& out, int depth) {
  JsonObject object;
  if (!consumeJsonChar(cursor, '}')) {
    for (;;) {
      skipJsonWhitespace(cursor);
      std::string key;
      parseJsonString(cursor, key);
      if (!consumeJsonChar(cursor, ':')) fail("Invalid JSON object");
      if (object.size() >= kControlJsonMaxMembers) failBound("Invalid JSON object keys");
      Json member;
      parseJsonValue(cursor, member, depth + 1);
      // Texts we wrote ourselves list keys in order: hinting at the end makes that case one
      // comparison. A duplicate leaves the size unchanged.
      const std::size_t before = object.size();
      object.try_emplace(object.end(), std::move(key), std::move(member));
      if (object.size() == before) fail("Invalid JSON object keys");
      if (consumeJsonChar(cursor, ',')) continue;
      if (consumeJsonChar(cursor, '}')) break;
      fail("Invalid JSON object end");
    }
  }
  out = Json(std::move(object));
}

void parseJsonArray(JsonCursor& cursor, Json& out, int depth) {
  JsonArray array;
  if (!consumeJsonChar(cursor, ']')) {
    for (;;) {
      if (array.size() >= kControlJsonMaxElements) failBound("JSON array exceeds bounds");
      array.emplace_back();
      parseJsonValue(cursor, array.back(), depth + 1);
      if (consumeJsonChar(cursor, ',')) continue;
      if (consumeJsonChar(cursor, ']')) break;
      fail("Invalid JSON array end");
    }
  }
  out = Json(std::move(array));
}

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
  if (depth > kControlJsonMaxDepth) failBound("Control JSON nesting exceeds bounds");
  skipJsonWhitespace(cursor);
  if (atEnd(cursor)) fail("Missing control JSON");
  const char c = cursor.text[cursor.position];
  if (c == '"') {
    std::string s;
    parseJsonString(cursor, s);
    out = Json(std::move(s));
  } else if (c == '{') {
    ++cursor.position;
    parseJsonObject(cursor, out, depth);
  } else if (c == '[') {
    ++cursor.position;
    parseJsonArray(cursor, out, depth);
  } else if (startsWithWord(cursor, "true")) {
    cursor.position += 4;
    out = Json(true);
  } else if (startsWithWord(cursor, "false")) {
    cursor.position += 5;
    out = Json(false);
  } else if (startsWithWord(cursor, "null")) {
    cursor.position += 4;
    out = Json(nullptr);
  } else {
    out = Json(parseJsonNumber(cursor));
  }
}

Json parseControlJson(std::string_view text) {
  if (text.size() > kControlJsonMaxBytes) failBound("Control JSON exceeds bounds");
  JsonCursor cursor{text, 0};
  Json value;
  parseJsonValue(cursor, value, 0);
  skipJsonWhitespace(cursor);
  if (!atEnd(cursor)) fail("Invalid control JSON");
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
