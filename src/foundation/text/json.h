// The host's one JSON value type, its bounded parser and its two compact writers.
// Every JSON text that reaches the host from a peer, a helper or a file goes through
// parseControlJson; every JSON text built from a value is written by serializeJson.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace host {

struct Json;

// Members are kept in ascending unsigned byte order of their keys (std::string compares
// through char_traits<char>, which orders bytes as unsigned char).
using JsonObject = std::map<std::string, Json, std::less<>>;
using JsonArray = std::vector<Json>;
using JsonVariant = std::variant<std::nullptr_t, bool, double, std::string, JsonObject, JsonArray>;

// The alternatives' positions are part of the contract: 0 null, 1 boolean, 2 number,
// 3 string (UTF-8 bytes, any byte value), 4 object, 5 array. A value left without an
// alternative by a failed assignment (valueless_by_exception) reads as no kind at all
// and is written as null. Copies are deep; a moved-from string, object or array is empty.
struct Json : JsonVariant {
  enum Kind : std::size_t { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kObject = 4, kArray = 5 };

  Json() noexcept = default;
  Json(std::nullptr_t) noexcept {}
  Json(bool b) noexcept : JsonVariant(std::in_place_index<kBool>, b) {}
  Json(double d) noexcept : JsonVariant(std::in_place_index<kNumber>, d) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Json(T n) noexcept : JsonVariant(std::in_place_index<kNumber>, static_cast<double>(n)) {}
  Json(std::string s) noexcept : JsonVariant(std::in_place_index<kString>, std::move(s)) {}
  Json(std::string_view s) : JsonVariant(std::in_place_index<kString>, s) {}
  Json(const char* s) : JsonVariant(std::in_place_index<kString>, s) {}
  Json(JsonObject o) noexcept : JsonVariant(std::in_place_index<kObject>, std::move(o)) {}
  Json(JsonArray a) noexcept : JsonVariant(std::in_place_index<kArray>, std::move(a)) {}

  bool isNull() const noexcept { return index() == kNull; }
  bool isBool() const noexcept { return index() == kBool; }
  bool isNumber() const noexcept { return index() == kNumber; }
  bool isString() const noexcept { return index() == kString; }
  bool isObject() const noexcept { return index() == kObject; }
  bool isArray() const noexcept { return index() == kArray; }
};

// The parser's position in the whole text.
struct JsonCursor {
  std::string_view text;
  std::size_t position = 0;
};

// Bounds of parseControlJson.
inline constexpr std::size_t kControlJsonMaxBytes = 65536;
inline constexpr int kControlJsonMaxDepth = 16;  // top level is depth 0: 17 nested containers
inline constexpr std::size_t kControlJsonMaxMembers = 512;
inline constexpr std::size_t kControlJsonMaxElements = 512;

// ---- Reading and building values. None of the readers throws. ----

// The member `key` of an object; otherwise (null pointer, not an object, no such member)
// one process-wide null value that is never modified.
const Json& jsonMember(const Json* value, std::string_view key);
// True when `value` is an object with the member `key` (whatever its value, null included).
bool jsonHasMember(const Json& value, std::string_view key);
bool jsonBool(const Json* value, bool fallback);
double jsonNumber(const Json* value, double fallback);
std::string jsonString(const Json* value);
// True with `out` set when the value is a finite, whole, non-negative number <= maximum.
bool jsonWholeNumberAtMost(const Json* value, double maximum, double& out);
// True with `out` set when object[name] is a whole number in 0..4294967295.
bool readJsonUint32(const Json& object, std::string_view name, std::uint32_t& out);
// object[key] when it is a whole number in 0..4294967295; 0 for everything else (a missing key,
// a value that is not an object, a non-number member). Never fails.
std::uint32_t jsonMemberUint32(const Json& object, const char* key);
// The value as an integer when finite, > 0, whole and <= 2^53 - 1; otherwise 0.
std::uint64_t positiveSafeInteger(double value);
bool isWholeNumberInRange(double x, double minimum, double maximum);
// Insert or replace a member. The target must hold an object: otherwise
// std::bad_variant_access is thrown and the target is left unchanged.
void setJsonString(Json& object, std::string_view name, std::string value);
void setJsonNumber(Json& object, std::string_view name, double value);
// Overwrites the bytes of every string value in the tree with zeros, keeping lengths;
// keys are left alone. Used before a value that held secrets is released.
void wipeJsonStrings(Json* value);

// ---- Parsing. Failures are std::runtime_error with a fixed text (see json.cpp). ----

// The parse failure of a text that passes a bound (size, depth, members or elements) rather
// than one that is not JSON; its text is the parser's own, as for every other failure.
class ControlJsonBoundsError : public std::runtime_error {
public:
  explicit ControlJsonBoundsError(const char* text) : std::runtime_error(text) {}
};

// One complete text of at most 65536 bytes holding one value of any kind, then only
// whitespace. Depth, member and element bounds as above; duplicate keys are refused.
Json parseControlJson(std::string_view text);
// parseControlJson, except that a lone surrogate escape ("\ud800", "\udce9") is kept as the three
// bytes of its generalized UTF-8 form (ED A0 80) where every other reader refuses the whole text.
// Those bytes are no UTF-8, so each string holding one still fails every check of it as text: for
// a peer's lists whose names are each checked and may be left out one by one.
Json parseControlJsonKeepingLoneSurrogates(std::string_view text);
// The text with each lone surrogate escape replaced by the three bytes that
// parseControlJsonKeepingLoneSurrogates makes of it and every other byte as it stands: the strict
// reader reads the result as the keeping reader reads the text, and the result is never longer, so
// a text within a bound stays within it when it is passed on. Throws the keeping reader's failure.
std::string jsonLoneSurrogatesAsBytes(std::string_view text);
// What parseControlJsonAllowingLoneHalves read, and whether that needed a lone half kept.
struct ControlJsonReading {
  Json value;
  bool keptLoneHalves = false;
};
// parseControlJson where it reads the text; otherwise parseControlJsonKeepingLoneSurrogates where
// that reads it and `allows` takes what it read, for a peer's messages of which only some kinds may
// carry a lone half. Throws the strict reader's failure otherwise.
ControlJsonReading parseControlJsonAllowingLoneHalves(std::string_view text, bool (*allows)(const Json& value));
// parseControlJson for a text that holds a secret (a decrypted credential file): the same value
// or the same failure, and no block it gives back holds a byte of a string, a failure half-way
// included. The strings of the value it returns are its caller's to wipe (wipeJsonStrings).
Json parseSecretJson(std::string_view text);
// One value at the cursor at `depth` (0 for a top-level value); leaves the cursor behind it.
void parseJsonValue(JsonCursor& cursor, Json& out, int depth);

// ---- Writing. Compact, members in key order, so equal values give equal bytes. ----

// Numbers at 16 significant digits (printf %.16g in the classic locale).
std::string serializeJson(const Json* value);
// Numbers at 17 significant digits, for numbers that must survive a re-parse.
std::string serializeJsonExact(const Json* value);
// A JSON string literal: backslash before '"' and '\\', other bytes below 0x20 as \u00xx
// (lower-case hex), every other byte unchanged.
std::string jsonQuote(std::string_view text);
// jsonQuote appended to `out` (at most 6 bytes per byte and 2 more), which grows only by
// appending.
void appendJsonQuoted(std::string& out, std::string_view text);
// What an answer echoes of a peer's value: `,"key":` and the value as serializeJson writes it;
// nothing for null or for a value whose writing passes kEchoedMemberMaxBytes, which no valid id
// of a peer comes near. Echoed unbounded, an answer could outgrow what its reader takes: the
// writer spells a line feed in six bytes.
inline constexpr std::size_t kEchoedMemberMaxBytes = 256;
std::string echoedJsonMember(std::string_view key, const Json& value);
// Quotes, escaping only '"' and '\\'. Only for text that isValidDisplayText accepted.
std::string quoteJsonPrintable(std::string_view text);

// {"v":1,"previous":P}: the record in which the default-printer helper keeps the printer that was
// the user's default before its claim; P is the name in UTF-8, quoted by jsonQuote. Throws
// "Invalid Unicode text" for a name that is not valid UTF-16.
std::string previousDefaultPrinterRecord(std::u16string_view printerName);

}  // namespace host
