// A running hash over the system's hash calls (CNG, or OpenSSL in the Linux build): fed piece
// by piece, finished once. The one-shot SHA-512 of the release signature sits on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"

namespace host {

class HashStream {
public:
    // Opens its own provider for `algorithm` ("SHA256", "SHA512"), or creates the hash on the
    // given provider, which it then does not close. Any failing call throws
    // std::runtime_error(failureText).
    HashStream(const CryptoAccess& access, std::u16string_view algorithm, std::string failureText);
    HashStream(const CryptoAccess& access, CryptoHandle sharedProvider, std::string failureText);
    ~HashStream();
    HashStream(const HashStream&) = delete;
    HashStream& operator=(const HashStream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // `size` digest bytes; the hash cannot be fed afterwards.
    std::vector<std::uint8_t> finish(std::size_t size);

private:
    void create(CryptoHandle provider);

    const CryptoAccess& access_;
    std::string failureText_;
    CryptoHandle ownProvider_ = nullptr;
    CryptoHandle hash_ = nullptr;
    std::vector<std::uint8_t> object_;
};

// SHA-512 of the bytes, the provider opened and closed on every call; nothing when any call
// fails. Never throws.
std::optional<std::array<std::uint8_t, 64>> sha512Digest(std::span<const std::uint8_t> bytes);
std::optional<std::array<std::uint8_t, 64>> sha512Digest(std::span<const std::uint8_t> bytes,
                                                         const CryptoAccess& access);

}  // namespace host
