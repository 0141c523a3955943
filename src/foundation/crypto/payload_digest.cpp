/*
 * Hashes a file block by block while counting its bytes, and gives the digest only when the count
 * matches the expected length. The shorter overloads lead to the first: one wraps a native file in
 * callbacks, the other adds the shared access and provider. A std::runtime_error from the hash
 * becomes a Failure code, while a wrong length is a plain zero result.
 */
#include "foundation/crypto/payload_digest.h"

#include <stdexcept>
#include <vector>

#include "foundation/crypto/hash_stream.h"
#include "foundation/text/text.h"

namespace host::payload {

std::array<std::uint8_t, 32> sha256OfFile(const FileBlocks& file, std::uint64_t length,
                                          const CryptoAccess& access, CryptoHandle provider) {
    if (!file.rewind()) throw Failure{"payload_verify_failed"};
    // Optional, so that the stream is constructed inside the try yet outlives it.
    std::optional<HashStream> hash;
    try {
        hash.emplace(access, provider, "payload_hash_unavailable");
    } catch (const std::runtime_error&) {
        throw Failure{"payload_hash_unavailable"};
    }
    std::vector<std::uint8_t> block(kPayloadReadBlock);
    std::uint64_t total = 0;
    for (;;) {
        const std::optional<std::size_t> read = file.read(block);
        if (!read) throw Failure{"payload_verify_failed"};
        if (*read == 0) break;
        total += *read;
        // Checked before hashing: with a length of 10 and a first block of 1048576 bytes, it
        // returns after one read.
        if (total > length) return {};
        try {
            hash->update(std::span(block.data(), *read));
        } catch (const std::runtime_error&) {
            throw Failure{"payload_hash_unavailable"};
        }
    }
    // The loop has already turned away a longer file, so this catches one that ended early.
    if (total != length) return {};
    std::array<std::uint8_t, 32> out{};
    try {
        const std::vector<std::uint8_t> digest = hash->finish(32);
        std::copy(digest.begin(), digest.end(), out.begin());
    } catch (const std::runtime_error&) {
        throw Failure{"payload_hash_unavailable"};
    }
    return out;
}

std::array<std::uint8_t, 32> sha256OfFile(const FileBlocks& file, std::uint64_t length) {
    return sha256OfFile(file, length, sharedCryptoAccess(), sharedSha256Provider());
}

std::array<std::uint8_t, 32> sha256OfFile(NativeFile file, std::uint64_t length) {
    return sha256OfFile(nativeFileBlocks(file), length);
}

}  // namespace host::payload
