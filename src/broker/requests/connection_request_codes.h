// The pure rules of a connection request: the secret request code, the short check code the
// operator compares with the broker's display, the broker's expiry texts and the wall clock the
// request's times are kept in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/crypto/crypto.h"

namespace host {

// 43 characters of unpadded base64url: 32 random bytes.
inline constexpr std::size_t kRequestCodeLength = 43;
// Hashed in front of the code's digest text; the broker shows the same check code only when it
// uses the same bytes.
inline constexpr std::string_view kRequestCheckCodeLabel = "zorvane-req-check-v1:";
static_assert(kRequestCheckCodeLabel.size() == 21);

// A fresh request code from the system generator. Throws "Create connection request key
// (0x...)" when the generator fails. The random bytes are wiped.
std::string newRequestCode(const CryptoAccess& access);
std::string newRequestCode();

// SHA-256 of the code text; failures throw "Request code SHA256 ...".
std::array<std::uint8_t, 32> requestCodeDigest(std::string_view code, const CryptoAccess& access);
std::array<std::uint8_t, 32> requestCodeDigest(std::string_view code);

// "XXXX-XXXX" in Crockford base32, from the first 40 bits of
// SHA-256(label + lower-case hex SHA-256(code)).
std::string requestCheckCode(std::string_view code, const CryptoAccess& access);
std::string requestCheckCode(std::string_view code);

// "YYYY-MM-DDThh:mm:ssZ" or "YYYY-MM-DDThh:mm:ss.mmmZ" (UTC, year 1970 or later, a real
// calendar date) as Unix milliseconds. Throws "Invalid connection expiry".
std::uint64_t parseRequestExpiry(std::string_view text);

// The wall clock in Unix milliseconds (0 for a clock set before 1970).
std::uint64_t currentUnixMs();

}  // namespace host
