/*
 * Drives the digest through an in-memory file that can serve small pieces, fail its rewind or fail
 * a chosen read, so each outcome is reached without touching a disk: a digest, zero bytes for a
 * wrong length, or a Failure with its code. The last two tests check SHA-512 against a known
 * digest and with a provider that fails to open.
 */
#include "foundation/crypto/payload_digest.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/crypto/hash_stream.h"
#include "foundation/text/text.h"

namespace host::payload {
namespace {

// A file held in memory that hands out blocks no larger than `piece` and fails on demand.
struct FakeFile {
    std::string bytes;
    std::size_t piece = kPayloadReadBlock;
    bool failRewind = false;
    // Zero-based number of the read that fails; -1 matches none, as `reads` counts up from 0.
    int failReadAt = -1;
    // Past the end of a short file, so a digest that skipped the rewind would find no bytes there.
    std::size_t position = 99;  // somewhere else until rewound
    int reads = 0;

    FileBlocks blocks() {
        FileBlocks f;
        // Both callbacks hold `this`, so the FakeFile must stay in place and outlive the blocks
        // made from it.
        f.rewind = [this] {
            if (failRewind) return false;
            position = 0;
            return true;
        };
        f.read = [this](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
            if (reads++ == failReadAt) return std::nullopt;
            // The inner min keeps the subtraction from wrapping: at position 99 of 3 bytes it
            // gives 3 - 3 = 0, which reads as the end of the file.
            const std::size_t n = std::min({buffer.size(), piece, bytes.size() - std::min(position, bytes.size())});
            std::memcpy(buffer.data(), bytes.data() + position, n);
            position += n;
            return n;
        };
        return f;
    }
};

std::string hexOf(const std::array<std::uint8_t, 32>& digest) { return lowerHex(digest); }

TEST(PayloadDigest, HashesExactlyTheExpectedLength) {
    FakeFile file{"abc"};
    // Takes four reads: three of one byte each, then the 0 that ends the loop.
    file.piece = 1;  // several blocks, and a file pointer that was elsewhere
    // FIPS 180-2's "abc" example.
    EXPECT_EQ(hexOf(sha256OfFile(file.blocks(), 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PayloadDigest, AnotherLengthAnswersZeroBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t length;
    };
    // The short and the empty file fail the check after the loop, with totals of 2 and 0; the long
    // one fails inside it, at 4 against 3.
    const Case cases[] = {
        {"one byte short", "ab", 3},
        {"one byte long", "abcd", 3},
        {"empty, expected one", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFile file{c.bytes};
        EXPECT_EQ(sha256OfFile(file.blocks(), c.length), (std::array<std::uint8_t, 32>{}));
    }
    // A long file is not read to its end once it is past the length.
    FakeFile big{std::string(3 * kPayloadReadBlock, 'x')};
    EXPECT_EQ(sha256OfFile(big.blocks(), 10), (std::array<std::uint8_t, 32>{}));
    // The first block already brings 1048576 bytes against 10, so the other two blocks stay
    // unread.
    EXPECT_EQ(big.reads, 1);
}

TEST(PayloadDigest, FailuresCarryTheirCodes) {
    struct Case {
        const char* name;
        bool failRewind;
        int failReadAt;
        bool noProvider;
        const char* code;
    };
    const Case cases[] = {
        {"rewind", true, -1, false, "payload_verify_failed"},
        {"second read", false, 1, false, "payload_verify_failed"},
        {"no provider", false, -1, true, "payload_hash_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five bytes more than one block, so that read 0 succeeds with a full block and read 1,
        // the one told to fail, comes while data is still left.
        FakeFile file{std::string(kPayloadReadBlock + 5, 'y')};
        file.failRewind = c.failRewind;
        file.failReadAt = c.failReadAt;
        try {
            // The length is the file's true one, so a mismatch cannot return zeros in place of the
            // expected throw.
            sha256OfFile(file.blocks(), file.bytes.size(), sharedCryptoAccess(),
                         c.noProvider ? nullptr : sharedSha256Provider());
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code, c.code);
        }
    }
}

TEST(HashStream, Sha512OfAbc) {
    const std::string abc = "abc";
    const auto digest = sha512Digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    // Stops the test on an empty result, which the next check would dereference.
    ASSERT_TRUE(digest);
    EXPECT_EQ(lowerHex(*digest),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(HashStream, AFailingProviderGivesNoDigest) {
    // A copy, so replacing its function leaves the shared access working for other tests.
    CryptoAccess broken = sharedCryptoAccess();
    broken.openAlgorithmProvider = [](std::u16string_view, CryptoHandle&) { return std::int32_t{-1}; };
    EXPECT_FALSE(sha512Digest({}, broken));
}

}  // namespace
}  // namespace host::payload
