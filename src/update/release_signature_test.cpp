#include "update/release_signature.h"

#include <gtest/gtest.h>

#include "foundation/crypto/hash_stream.h"
#include "update/ed25519.h"
#include "update/release_testing.h"

namespace host {
namespace {

using testing::kOpensslInstallerSha;
using testing::kOpensslReleaseKey;
using testing::kOpensslReleaseSignature;

template <std::size_t N>
std::array<std::uint8_t, N> fromHex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

const Sha512Function kSha512 = [](std::span<const std::uint8_t> bytes) { return sha512Digest(bytes); };

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
    const char* publicKey;
    std::vector<std::uint8_t> message;
    const char* signature;
};
const Vector kRfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", {0xaf, 0x82},
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

const std::string kVersion = "1.2.3";
const std::string kFilename = "Zorvane-Host-1.2.3-windows-x64.exe";

TEST(Ed25519, RfcVectorsVerifyWithOurArithmeticAndThePlatforms) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.publicKey);
        const auto key = fromHex<32>(v.publicKey);
        auto signature = fromHex<64>(v.signature);
        EXPECT_TRUE(verifyEd25519(signature, key, v.message, kSha512));
        EXPECT_TRUE(platformVerifyEd25519(signature, key, v.message));
        signature[5] ^= 1;
        EXPECT_FALSE(verifyEd25519(signature, key, v.message, kSha512));
        EXPECT_FALSE(platformVerifyEd25519(signature, key, v.message));
    }
}

TEST(Ed25519, AnyChangedByteOfTheCanonicalTextFails) {
    const std::string text = *releaseSignatureText("host", kVersion, kFilename, 100, kOpensslInstallerSha);
    const auto key = *decodeReleasePublicKey(kOpensslReleaseKey);
    const auto signature = *decodeReleaseSignature(kOpensslReleaseSignature);
    std::vector<std::uint8_t> message = bytesOf(text);
    ASSERT_TRUE(verifyEd25519(signature, key, message, kSha512));
    // Every line's first byte and line end, the last byte, and one bit of a digest digit.
    std::vector<std::size_t> positions{0, message.size() - 1, message.size() - 2};
    for (std::size_t i = 0; i + 1 < message.size(); ++i) {
        if (message[i] == '\n') positions.insert(positions.end(), {i, i + 1});
    }
    for (const std::size_t i : positions) {
        SCOPED_TRACE(i);
        message[i] ^= 0x20;
        EXPECT_FALSE(verifyEd25519(signature, key, message, kSha512));
        message[i] ^= 0x20;
    }
}

TEST(Ed25519, AScalarNotBelowTheOrderFailsBeforeHashing) {
    const auto key = fromHex<32>(kRfcVectors[0].publicKey);
    auto signature = fromHex<64>(kRfcVectors[0].signature);
    // L, little-endian.
    const auto order = fromHex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    struct Case {
        const char* name;
        int lowByteDelta;
        int hashes;
    };
    for (const Case& c : {Case{"S = L", 0, 0}, Case{"S = L - 1", -1, 1}, Case{"S = L + 1", 1, 0}}) {
        SCOPED_TRACE(c.name);
        std::copy(order.begin(), order.end(), signature.begin() + 32);
        signature[32] = static_cast<std::uint8_t>(signature[32] + c.lowByteDelta);
        int hashes = 0;
        const Sha512Function counting = [&](std::span<const std::uint8_t> bytes) {
            ++hashes;
            return sha512Digest(bytes);
        };
        EXPECT_FALSE(verifyEd25519(signature, key, {}, counting));
        EXPECT_EQ(hashes, c.hashes);
    }
}

TEST(ReleaseSignature, CanonicalTextIsExact) {
    EXPECT_EQ(*releaseSignatureText("host", "01.002.3", "Zorvane-Host-01.002.3-windows-x64.exe", 134217728,
                                    kOpensslInstallerSha),
              "zorvane-windows-release-signature-v1\nproduct=host\nversion=01.002.3\n"
              "filename=Zorvane-Host-01.002.3-windows-x64.exe\nsize=134217728\nsha256=" +
                  std::string(kOpensslInstallerSha) + "\n");
    struct Case {
        const char* name;
        std::string product, version, filename;
        std::uint64_t size;
        std::string sha;
    };
    const std::string sha(kOpensslInstallerSha);
    const Case refused[] = {
        {"product", "Host", kVersion, kFilename, 100, sha},
        {"version", "host", "1.2", "Zorvane-Host-1.2-windows-x64.exe", 100, sha},
        {"filename", "host", kVersion, "zorvane-host-1.2.3-windows-x64.exe", 100, sha},
        {"size 0", "host", kVersion, kFilename, 0, sha},
        {"size over", "host", kVersion, kFilename, 134217729, sha},
        {"digest case", "host", kVersion, kFilename, 100, "A" + sha.substr(1)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(releaseSignatureText(c.product, c.version, c.filename, c.size, c.sha));
    }
}

TEST(ReleaseSignature, OpensslSignedReleaseVerifies) {
    const auto key = *decodeReleasePublicKey(kOpensslReleaseKey);
    EXPECT_TRUE(verifyReleaseSignature("host", kVersion, kFilename, 100, kOpensslInstallerSha, kOpensslReleaseSignature, key));
    EXPECT_TRUE(verifyReleaseSignature("host", kVersion, kFilename, 100, kOpensslInstallerSha, kOpensslReleaseSignature, key,
                                       [](auto s, auto k, auto m) { return verifyEd25519(s, k, m, kSha512); }));
    EXPECT_FALSE(verifyReleaseSignature("host", kVersion, kFilename, 101, kOpensslInstallerSha, kOpensslReleaseSignature, key));
    EXPECT_FALSE(verifyReleaseSignature("host", kVersion, kFilename, 100, kOpensslInstallerSha, "", key));
}

TEST(ReleaseSignature, OnlyTheCanonicalBase64IsDecoded) {
    const std::string good(kOpensslReleaseSignature);
    ASSERT_TRUE(decodeReleaseSignature(good));
    // The 86th character carries 2 data bits and the 4 spare bits: "A" is 000000 and "B" 000001.
    std::string spare = good;
    spare[85] = 'B';
    ASSERT_EQ(good[85], 'A');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"spare bits", spare},
        {"one '='", good.substr(0, 87) + "A"},
        {"no padding", good.substr(0, 86) + "AA"},
        {"url alphabet", std::string(good).replace(good.find('+'), 1, "-")},
        {"87 characters", good.substr(1)},
        {"89 characters", "A" + good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeReleaseSignature(c.text));
    }
}

TEST(ReleaseSignature, PublicKeyText) {
    EXPECT_TRUE(decodeReleasePublicKey(kOpensslReleaseKey));
    EXPECT_FALSE(decodeReleasePublicKey(std::string(kOpensslReleaseKey).substr(2)));
    EXPECT_FALSE(decodeReleasePublicKey("F7" + std::string(kOpensslReleaseKey).substr(2)));
}

std::string startMessage(const std::string& members) {
    return "{\"type\":\"host.update.start\",\"requestId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"," + members + "}";
}

std::string standard(const std::string& version = "1.2.3", const std::string& size = "100",
                     const std::string& sha = std::string(kOpensslInstallerSha)) {
    const std::string file = "Zorvane-Host-" + version + "-windows-x64.exe";
    return "\"version\":\"" + version + "\",\"filename\":\"" + file + "\",\"size\":" + size + ",\"sha256\":\"" + sha +
           "\",\"path\":\"/downloads/" + file + "\",\"allowDowngrade\":false,\"disconnectSession\":true";
}

TEST(ParseUpdateStart, MembersAndForms) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::string sha(kOpensslInstallerSha);
    const Case cases[] = {
        {"nine members", startMessage(standard()), true},
        {"with signature", startMessage(standard() + ",\"signature\":\"" + std::string(kOpensslReleaseSignature) + "\""), true},
        {"a tenth member", startMessage(standard() + ",\"extra\":1"), false},
        {"signature of 129 bytes", startMessage(standard() + ",\"signature\":\"" + std::string(129, 'A') + "\""), false},
        {"signature null", startMessage(standard() + ",\"signature\":null"), false},
        {"size 0", startMessage(standard("1.2.3", "0")), false},
        {"size 134217729", startMessage(standard("1.2.3", "134217729")), false},
        {"size 1.5", startMessage(standard("1.2.3", "1.5")), false},
        {"size as text", startMessage(standard("1.2.3", "\"100\"")), false},
        {"size 134217728", startMessage(standard("1.2.3", "134217728")), true},
        {"version 01.002.3", startMessage(standard("01.002.3")), true},
        {"version 1.2", startMessage(standard("1.2")), false},
        {"version 1.2.3.4", startMessage(standard("1.2.3.4")), false},
        {"version 1..2", startMessage(standard("1..2")), false},
        {"version 1234567.0.0", startMessage(standard("1234567.0.0")), false},
        {"upper-case digest", startMessage(standard("1.2.3", "100", "A" + sha.substr(1))), false},
        {"filename case", startMessage(std::string(standard()).replace(standard().find("Zorvane-Host"), 7, "zorvane")), false},
        {"path", startMessage(std::string(standard()).replace(standard().find("/downloads/"), 11, "/download//")), false},
        {"allowDowngrade as text", startMessage(std::string(standard()).replace(standard().find("false"), 5, "\"no\"")), false},
        {"upper-case request id", std::string(startMessage(standard())).replace(41, 1, "F"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseUpdateStart(parseControlJson(c.text)).has_value(), c.valid);
    }
    const auto request = parseUpdateStart(parseControlJson(startMessage(standard())));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, 100u);
    EXPECT_EQ(request->signature, "");
    EXPECT_TRUE(request->disconnectSession);
    EXPECT_FALSE(request->allowDowngrade);
    EXPECT_EQ(request->path, "/downloads/Zorvane-Host-1.2.3-windows-x64.exe");
}

}  // namespace
}  // namespace host
