// Typed reads and writes of JSON object members that message handlers share, and the parse of a
// dotted version. Each states its exact boundaries, since callers rely on them. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

// The value holds a finite, whole number within [low, high]; a missing or non-number value is false.
bool isJsonIntegerInRange(const Json& value, double low, double high);
// The member is a whole number v with low <= v <= high; a missing or non-number member is false.
bool jsonMemberIsIntegerIn(const Json& object, std::string_view name, double low, double high);
// The member as an integer when it is a finite, non-negative whole number not above maximum; else -1.
std::int64_t jsonMemberBoundedInteger(const Json& object, std::string_view name, double maximum);
// Present when the value is a finite, non-negative whole number not above maximum; 2^63 and
// above convert exactly.
std::optional<std::uint64_t> jsonBoundedUnsigned(const Json& value, std::uint64_t maximum);
bool jsonMemberIsBool(const Json& object, std::string_view name);
// Set (creating) the member, replacing whatever kind it held.
void setJsonUnsigned(Json& object, std::string_view name, std::uint64_t value);
void setJsonValue(Json& object, std::string_view name, const Json& value);

// "a.b.c" as three unsigned 32-bit numbers; text after a third "." is ignored. Each part must be
// one or more decimal digits and nothing else (no sign, no white space), so that every build
// reads a version alike. Throws std::invalid_argument "invalid stoul argument" for a part that
// is not a number and std::out_of_range "stoul argument out of range" above 4294967295.
std::array<std::uint32_t, 3> parseVersionTriple(std::string_view text);

}  // namespace host
