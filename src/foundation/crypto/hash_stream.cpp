/*
 * Runs one hash through the crypto table: a constructor gets the provider and creates the hash,
 * update feeds it, and finish takes the digest and destroys the hash, after which both throw.
 * Failing calls become std::runtime_error with the caller's text, which sha512Digest turns into no
 * value. The table is held by reference and must outlive the stream.
 */
#include "foundation/crypto/hash_stream.h"

#include <stdexcept>

namespace host {

HashStream::HashStream(const CryptoAccess& access, std::u16string_view algorithm, std::string failureText)
    : access_(access), failureText_(std::move(failureText)) {
    if (access_.openAlgorithmProvider(algorithm, ownProvider_) < 0 || ownProvider_ == nullptr) {
        ownProvider_ = nullptr;
        throw std::runtime_error(failureText_);
    }
    // A constructor that throws gets no destructor call, so the provider is closed here.
    try {
        create(ownProvider_);
    } catch (...) {
        access_.closeAlgorithmProvider(ownProvider_);
        throw;
    }
}

// ownProvider_ stays null, so the destructor leaves the shared provider open.
HashStream::HashStream(const CryptoAccess& access, CryptoHandle sharedProvider, std::string failureText)
    : access_(access), failureText_(std::move(failureText)) {
    if (sharedProvider == nullptr) throw std::runtime_error(failureText_);
    create(sharedProvider);
}

void HashStream::create(CryptoHandle provider) {
    std::uint32_t length = 0;
    if (access_.objectLength(provider, length) < 0) throw std::runtime_error(failureText_);
    // CNG keeps the hash's state in this buffer, so it must not be resized while the hash exists.
    object_.assign(length, 0);
    if (access_.createHash(provider, object_, hash_) < 0 || hash_ == nullptr) {
        hash_ = nullptr;
        throw std::runtime_error(failureText_);
    }
}

HashStream::~HashStream() {
    // The hash goes before its provider, and object_ is freed only after this body.
    if (hash_ != nullptr) access_.destroyHash(hash_);
    if (ownProvider_ != nullptr) access_.closeAlgorithmProvider(ownProvider_);
}

void HashStream::update(std::span<const std::uint8_t> bytes) {
    if (hash_ == nullptr || access_.hashData(hash_, bytes) < 0) throw std::runtime_error(failureText_);
}

// `size` must be the digest's exact length, 64 for SHA-512. When finishing fails, hash_ stays set
// and the destructor destroys it.
std::vector<std::uint8_t> HashStream::finish(std::size_t size) {
    std::vector<std::uint8_t> digest(size);
    if (hash_ == nullptr || access_.finishHash(hash_, digest) < 0) throw std::runtime_error(failureText_);
    access_.destroyHash(hash_);
    hash_ = nullptr;
    return digest;
}

std::optional<std::array<std::uint8_t, 64>> sha512Digest(std::span<const std::uint8_t> bytes,
                                                         const CryptoAccess& access) {
    try {
        HashStream hash(access, u"SHA512", "sha512");
        hash.update(bytes);
        const std::vector<std::uint8_t> digest = hash.finish(64);
        std::array<std::uint8_t, 64> out{};
        std::copy(digest.begin(), digest.end(), out.begin());
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::array<std::uint8_t, 64>> sha512Digest(std::span<const std::uint8_t> bytes) {
    return sha512Digest(bytes, sharedCryptoAccess());
}

}  // namespace host
