/*
 * Makes the secret request code, derives the check code from it, and turns expiry texts and the
 * system clock into Unix milliseconds. A code is 32 random bytes as base64url text; the check code
 * comes from hashing that text, then hashing a label plus the first digest in hex. The overloads
 * without an access argument pass the shared crypto access. No state is kept here, and a refused
 * expiry or failed crypto call ends in an exception.
 */
#include "broker/requests/connection_request_codes.h"

#include <stdexcept>
#include <vector>

#include "foundation/time/clocks.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Exactly 32 symbols, so a 5-bit value is always a valid index; I, L, O and U are absent.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

[[noreturn]] void invalidExpiry() { throw std::runtime_error("Invalid connection expiry"); }

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The caller must have checked the length, as nothing here bounds the index. Signs and spaces are
// refused like any other non-digit.
unsigned digits(std::string_view text, std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') invalidExpiry();
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

std::string newRequestCode(const CryptoAccess& access) {
    std::array<std::uint8_t, 32> bytes{};
    const std::int32_t status = access.genRandom(bytes);
    if (status < 0) {
        // Wiped before the throw, which would otherwise skip the wipe below.
        secureZero(bytes.data(), bytes.size());
        throwIfFailed(status, "Create connection request key");
    }
    std::string code = encodeBase64Url(bytes);
    secureZero(bytes.data(), bytes.size());
    return code;
}

std::string newRequestCode() { return newRequestCode(sharedCryptoAccess()); }

std::array<std::uint8_t, 32> requestCodeDigest(std::string_view code, const CryptoAccess& access) {
    return sha256DigestNamed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
                             access, "Request code SHA256");
}

std::array<std::uint8_t, 32> requestCodeDigest(std::string_view code) {
    return requestCodeDigest(code, sharedCryptoAccess());
}

std::string requestCheckCode(std::string_view code, const CryptoAccess& access) {
    std::array<std::uint8_t, 32> first = requestCodeDigest(code, access);
    std::string labelled(kRequestCheckCodeLabel);
    labelled += lowerHex(first);
    secureZero(first.data(), first.size());
    const std::array<std::uint8_t, 32> second = sha256DigestNamed(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(labelled.data()), labelled.size()), access,
        "Hash request code");
    secureZero(labelled);
    std::uint64_t forty = 0;
    // Big-endian: the first digest byte ends up in the top bits of the 40.
    for (int i = 0; i < 5; ++i) forty = (forty << 8) | second[static_cast<std::size_t>(i)];
    std::string check;
    for (int group = 0; group < 8; ++group) {
        if (group == 4) check += '-';
        // The shift falls from 35 to 0, highest bits first. Digest bytes FF 00 00 00 00 give 31,
        // 28, then zeros: "ZW00-0000".
        check += kCrockford[(forty >> (35 - 5 * group)) & 0x1F];
    }
    return check;
}

std::string requestCheckCode(std::string_view code) { return requestCheckCode(code, sharedCryptoAccess()); }

std::uint64_t parseRequestExpiry(std::string_view text) {
    // Must come first: it keeps the fixed positions read below inside the text.
    if (text.size() != 20 && text.size() != 24) invalidExpiry();
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.back() != 'Z') {
        invalidExpiry();
    }
    unsigned millis = 0;
    if (text.size() == 24) {
        if (text[19] != '.') invalidExpiry();
        millis = digits(text, 20, 3);
    }
    const unsigned year = digits(text, 0, 4);
    const unsigned month = digits(text, 5, 2);
    const unsigned day = digits(text, 8, 2);
    const unsigned hour = digits(text, 11, 2);
    const unsigned minute = digits(text, 14, 2);
    const unsigned second = digits(text, 17, 2);
    static constexpr unsigned kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table.
    if (year < 1970 || month < 1 || month > 12 || day < 1) invalidExpiry();
    const unsigned lastDay = kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
    // A leap second, written as 60, is refused.
    if (day > lastDay || hour > 23 || minute > 59 || second > 59) invalidExpiry();
    const std::int64_t days = daysFromCivil(year, month, day);
    // 1970-01-02T00:00:01.500Z is day 1, so 86401 seconds and 86401500 ms.
    return static_cast<std::uint64_t>(((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis;
}

std::uint64_t currentUnixMs() {
    const std::int64_t ms = fileTimeMilliseconds() - 11644473600000LL;
    // Without the clamp, a negative difference would become a huge unsigned time.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace host
