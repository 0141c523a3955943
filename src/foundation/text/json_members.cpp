#include "foundation/text/json_members.h"

#include <cmath>
#include <stdexcept>

namespace host {

bool isJsonIntegerInRange(const Json& value, double low, double high) {
    const double* v = std::get_if<Json::kNumber>(&value);
    return v != nullptr && std::isfinite(*v) && std::floor(*v) == *v && *v >= low && *v <= high;
}

bool jsonMemberIsIntegerIn(const Json& object, std::string_view name, double low, double high) {
    return isJsonIntegerInRange(jsonMember(&object, name), low, high);
}

std::int64_t jsonMemberBoundedInteger(const Json& object, std::string_view name, double maximum) {
    const double* v = std::get_if<Json::kNumber>(&jsonMember(&object, name));
    if (v == nullptr || !std::isfinite(*v) || *v < 0 || *v > maximum || std::floor(*v) != *v) return -1;
    return static_cast<std::int64_t>(*v);
}

std::optional<std::uint64_t> jsonBoundedUnsigned(const Json& value, std::uint64_t maximum) {
    const double* v = std::get_if<Json::kNumber>(&value);
    if (v == nullptr || !std::isfinite(*v) || *v < 0 || std::floor(*v) != *v) return std::nullopt;
    // 2^64 itself is not representable; anything from there up is out of range.
    if (*v >= 18446744073709551616.0) return std::nullopt;
    std::uint64_t n = 0;
    if (*v >= 9223372036854775808.0) {
        n = static_cast<std::uint64_t>(*v - 9223372036854775808.0) + 9223372036854775808ull;
    } else {
        n = static_cast<std::uint64_t>(*v);
    }
    if (n > maximum) return std::nullopt;
    return n;
}

bool jsonMemberIsBool(const Json& object, std::string_view name) { return jsonMember(&object, name).isBool(); }

void setJsonUnsigned(Json& object, std::string_view name, std::uint64_t value) {
    setJsonValue(object, name, Json(static_cast<double>(value)));
}

void setJsonValue(Json& object, std::string_view name, const Json& value) {
    if (!object.isObject()) object = Json(JsonObject{});
    auto& members = std::get<JsonObject>(object);
    auto it = members.find(name);
    if (it == members.end()) {
        members.emplace(std::string(name), value);
    } else {
        it->second = value;
    }
}

std::array<std::uint32_t, 3> parseVersionTriple(std::string_view text) {
    std::array<std::uint32_t, 3> out{};
    std::size_t p = 0;
    for (std::uint32_t& part : out) {
        const std::size_t dot = text.find('.', p);
        const std::string_view piece = text.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p);
        if (piece.empty()) throw std::invalid_argument("invalid stoul argument");
        std::uint64_t value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') throw std::invalid_argument("invalid stoul argument");
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > 4294967295ull) throw std::out_of_range("stoul argument out of range");
        }
        part = static_cast<std::uint32_t>(value);
        p = dot == std::string_view::npos ? text.size() : dot + 1;
    }
    return out;
}

}  // namespace host
