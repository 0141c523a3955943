// The UDP road's cryptography against published vectors (RFC 5869, RFC 7748, the GCM
// specification's AES-256 case) and against sealed datagrams made by Python's cryptography
// package, so both builds must produce the same bytes for the same inputs.
#include "broker/udp/udp_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/udp/udp_packet_protection.h"
#include "foundation/text/text.h"
#include "foundation/platform/program_runner_testing.h"

namespace host {
namespace {

// Turns pairs of hex digits into bytes; an odd last digit is ignored, and std::stoi throws on a
// pair that does not start with a number.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Counts from first up to but not including end, so range(0xb0, 0x100) gives 80 bytes ending in
// 0xff.
std::vector<std::uint8_t> range(int first, int end) {
    std::vector<std::uint8_t> out;
    for (int i = first; i < end; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

// RFC 7748's X25519 written straight from its ladder, in five 51-bit limbs: the outside truth
// for keys the platform generates (whose private half never leaves it). Checked itself against
// the RFC's vectors below. Not constant time; for tests only.
namespace reference {

using Fe = std::array<std::uint64_t, 5>;
// The low 51 bits. Limb i has weight 2^(51 * i), so five limbs span exactly 255 bits.
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

// Moves the excess above 51 bits into the next limb. What leaves limb 4 has weight 2^255, which
// equals 19 modulo p = 2^255 - 19, so it returns to limb 0 times 19. The second round takes up
// what that fold added to limb 0.
Fe carry(Fe h) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            h[i + 1] += h[i] >> 51;
            h[i] &= kMask;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= kMask;
    }
    return h;
}
Fe add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r[i] = a[i] + b[i];
    return carry(r);
}
Fe sub(const Fe& a, const Fe& b) {
    // a + 2p - b stays positive for carried inputs.
    Fe r;
    // The constants are the limbs of 2p: 2^52 - 38 for limb 0 and 2^52 - 2 for the others. Adding
    // a multiple of p leaves the result unchanged modulo p and keeps the unsigned subtraction from
    // wrapping.
    r[0] = a[0] + 0xFFFFFFFFFFFDAull - b[0];
    for (int i = 1; i < 5; ++i) r[i] = a[i] + 0xFFFFFFFFFFFFEull - b[i];
    return carry(r);
}
// Schoolbook product. A term a[i] * b[j] with i + j of 5 or more has weight 2^255 or above, so it
// wraps to limb i + j - 5 times 19; a[1] * b[4], for instance, lands in r[0]. With 51-bit limbs
// r[0] sums the equivalent of 77 products below 2^102, which stays under 2^109 and fits the
// 128-bit type.
Fe mul(const Fe& a, const Fe& b) {
    using W = unsigned __int128;
    W r[5];
    r[0] = W(a[0]) * b[0] + W(19) * (W(a[1]) * b[4] + W(a[2]) * b[3] + W(a[3]) * b[2] + W(a[4]) * b[1]);
    r[1] = W(a[0]) * b[1] + W(a[1]) * b[0] + W(19) * (W(a[2]) * b[4] + W(a[3]) * b[3] + W(a[4]) * b[2]);
    r[2] = W(a[0]) * b[2] + W(a[1]) * b[1] + W(a[2]) * b[0] + W(19) * (W(a[3]) * b[4] + W(a[4]) * b[3]);
    r[3] = W(a[0]) * b[3] + W(a[1]) * b[2] + W(a[2]) * b[1] + W(a[3]) * b[0] + W(19) * (W(a[4]) * b[4]);
    r[4] = W(a[0]) * b[4] + W(a[1]) * b[3] + W(a[2]) * b[2] + W(a[3]) * b[1] + W(a[4]) * b[0];
    // The carries must run at 128 bits first. Afterwards r[1] to r[4] are below 2^51 and r[0] fits
    // 64 bits, so the narrowing below loses nothing.
    for (int i = 0; i < 4; ++i) {
        r[i + 1] += r[i] >> 51;
        r[i] &= kMask;
    }
    r[0] += W(19) * (r[4] >> 51);
    r[4] &= kMask;
    Fe out;
    for (int i = 0; i < 5; ++i) out[i] = static_cast<std::uint64_t>(r[i]);
    return carry(out);
}
// Reads 32 little-endian bytes bit by bit. Bit 51, for example, is bit 3 of byte 6 and becomes bit
// 0 of limb 1. Stopping at bit 254 drops the top bit, as RFC 7748 wants for public keys.
Fe fromBytes(const std::uint8_t* s) {
    Fe h{};
    for (int bit = 0; bit < 255; ++bit) {
        if ((s[bit / 8] >> (bit % 8)) & 1) h[bit / 51] |= std::uint64_t{1} << (bit % 51);
    }
    return h;
}
// Writes the one canonical encoding. Limbs can hold a value from p up to 2^255 - 1, which would
// otherwise give different bytes for the same field element and break comparisons.
std::array<std::uint8_t, 32> toBytes(Fe h) {
    h = carry(h);
    // Subtract p once when h >= p: h + 19 reaching bit 255 tells.
    Fe t = h;
    t[0] += 19;
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= kMask;
    }
    // With h = p, t is exactly 2^255; masking off that bit leaves 0, which is h - p. Without the
    // overflow h was already below p and stays as it is.
    if (t[4] >> 51) {
        t[4] &= kMask;
        h = t;
    }
    std::array<std::uint8_t, 32> out{};
    for (int bit = 0; bit < 255; ++bit) {
        if ((h[bit / 51] >> (bit % 51)) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    return out;
}
// Inverts by Fermat's little theorem with square and multiply from the highest bit down. An input
// of zero gives zero, which the ladder's last step relies on.
Fe invert(const Fe& z) {
    // z^(p - 2), p - 2 = 2^255 - 21.
    Fe result{1, 0, 0, 0, 0};
    for (int bit = 254; bit >= 0; --bit) {
        result = mul(result, result);
        // Subtracting 21 from 2^255 clears only bits 2 and 4 of the 255 ones, so the exponent
        // needs no table.
        const bool set = bit >= 5 || bit == 3 || bit == 1 || bit == 0;  // ...11101011
        if (set) result = mul(result, z);
    }
    return result;
}
// Montgomery ladder over projective points: x2/z2 and x3/z3 keep a constant difference of the
// input point while the scalar is read from bit 254 down.
std::array<std::uint8_t, 32> x25519(std::array<std::uint8_t, 32> k, const std::array<std::uint8_t, 32>& u) {
    // Clamping: clearing the low three bits makes the scalar a multiple of 8, which removes the
    // small-order part of a point; bit 255 is cleared and bit 254 set.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    const Fe x1 = fromBytes(u.data());
    // x2/z2 starts as the point at infinity (z = 0) and x3/z3 as the input point.
    Fe x2{1, 0, 0, 0, 0}, z2{}, x3 = x1, z3{1, 0, 0, 0, 0};
    // (486662 - 2) / 4, from the curve's coefficient 486662. It belongs with the aa in the z2
    // formula below.
    const Fe a24{121665, 0, 0, 0, 0};
    for (int t = 254; t >= 0; --t) {
        // A set bit exchanges the two points so that the same formulas double the right one; the
        // matching swap at the end of the round undoes it.
        if ((k[t / 8] >> (t % 8)) & 1) {
            std::swap(x2, x3);
            std::swap(z2, z3);
        }
        // a, b, aa, bb and e serve the doubling; a and b are also used by the addition on the next
        // lines.
        const Fe a = add(x2, z2), aa = mul(a, a), b = sub(x2, z2), bb = mul(b, b), e = sub(aa, bb);
        const Fe c = add(x3, z3), d = sub(x3, z3), da = mul(d, a), cb = mul(c, b);
        const Fe sum = add(da, cb), difference = sub(da, cb);
        x3 = mul(sum, sum);
        // The addition needs the x of the points' difference, which is x1 throughout the ladder.
        z3 = mul(x1, mul(difference, difference));
        x2 = mul(aa, bb);
        z2 = mul(e, add(aa, mul(a24, e)));
        if ((k[t / 8] >> (t % 8)) & 1) {
            std::swap(x2, x3);
            std::swap(z2, z3);
        }
    }
    // For the point at infinity z2 is zero, so the inverse and the result are zero as well.
    return toBytes(mul(x2, invert(z2)));
}

}  // namespace reference

// Takes at most 32 bytes, since the copy is bounded by the input alone; a shorter input leaves
// zeros at the end.
std::array<std::uint8_t, 32> array32(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The Diffie-Hellman example of RFC 7748: two private keys, their public keys and the secret both
// sides reach.
const auto kAlicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto kAlicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const auto kBobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const auto kBobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const auto kSharedSecret = hex("4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");

// The lengths 42 and 82 are not multiples of 32, so they cover a cut last block as well as
// chaining over two and three blocks.
TEST(UdpCrypto, HkdfFollowsRfc5869) {
    struct Case {
        const char* name;
        // The order here is input key, salt, info, while hkdfSha256 takes the salt first.
        std::vector<std::uint8_t> ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    const Case cases[] = {
        {"basic", std::vector<std::uint8_t>(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longer inputs and outputs", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"no salt, no info", std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    const UdpCryptoAccess& access = sharedUdpCryptoAccess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto okm = hkdfSha256(access, c.salt, c.ikm, c.info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(lowerHex(*okm), c.okm);
    }
    // One below and one above the allowed range; the largest allowed length, 255 * 32 = 8160,
    // follows.
    for (const std::size_t length : {std::size_t{0}, std::size_t{8161}}) {
        EXPECT_FALSE(hkdfSha256(access, {}, std::vector<std::uint8_t>(8, 1), {}, length)) << length;
    }
    EXPECT_EQ(hkdfSha256(access, {}, std::vector<std::uint8_t>(8, 1), {}, 8160)->size(), 8160u);
}

TEST(UdpCrypto, AesGcmMatchesTheSpecificationsVectorAndRefusesATamperedTag) {
    const UdpCryptoAccess& access = sharedUdpCryptoAccess();
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = hex("cafebabefacedbaddecaf888");
    // 60 bytes, not a multiple of the 16-byte AES block, so the partial last block is covered too.
    const auto plaintext = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    CryptoHandle handle = nullptr;
    ASSERT_GE(access.generateGcmKey(std::span<const std::uint8_t, 32>(key.data(), 32), handle), 0);
    std::vector<std::uint8_t> ciphertext(plaintext.size());
    std::array<std::uint8_t, 16> tag{};
    std::uint32_t written = 0;
    // The table's parameters have fixed extents, so the vector has to be turned into a 12-byte
    // span explicitly.
    const std::span<const std::uint8_t, 12> iv(nonce.data(), 12);
    ASSERT_GE(access.gcmEncrypt(handle, iv, aad, plaintext, ciphertext, tag, written), 0);
    EXPECT_EQ(written, plaintext.size());
    EXPECT_EQ(lowerHex(ciphertext),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
              "ba7a0abcc9f662");
    EXPECT_EQ(lowerHex(tag), "76fc6ece0f4e1768cddf8853bb2d551b");

    std::vector<std::uint8_t> opened(ciphertext.size());
    ASSERT_GE(access.gcmDecrypt(handle, iv, aad, ciphertext, tag, opened, written), 0);
    EXPECT_EQ(opened, plaintext);
    // A single flipped bit in the last tag byte is enough to make decryption fail.
    tag[15] ^= 1;
    EXPECT_LT(access.gcmDecrypt(handle, iv, aad, ciphertext, tag, opened, written), 0);
    access.destroyKey(handle);
}

// The platform's private key cannot be read out, so a fixed expected secret is impossible here.
// The test plays the peer with the reference code and checks that both sides arrive at the same
// secret.
TEST(UdpCrypto, X25519AgreesWithRfc7748) {
    // The reference first, on the RFC's own vectors.
    const auto nine = [] {
        std::array<std::uint8_t, 32> u{};
        u[0] = 9;
        return u;
    }();
    // ASSERT rather than EXPECT: if the reference is wrong, the comparisons below mean nothing.
    ASSERT_EQ(lowerHex(reference::x25519(array32(kAlicePrivate), nine)), lowerHex(kAlicePublic));
    ASSERT_EQ(lowerHex(reference::x25519(array32(kBobPrivate), nine)), lowerHex(kBobPublic));
    ASSERT_EQ(lowerHex(reference::x25519(array32(kAlicePrivate), array32(kBobPublic))), lowerHex(kSharedSecret));

    const UdpCryptoAccess& access = sharedUdpCryptoAccess();
    auto host = X25519KeyPair::generate(access);
    if (!host && runningUnderWine()) GTEST_SKIP() << "Wine's bcrypt has no ECDH on curve25519";
    ASSERT_TRUE(host);
    for (const auto* peer : {&kAlicePrivate, &kBobPrivate}) {
        const auto peerPublic = reference::x25519(array32(*peer), nine);
        const auto secret = x25519SharedSecret(access, *host, peerPublic);
        ASSERT_TRUE(secret);
        // The peer's side: its private key with the host's exported public key. A mistake in the
        // blob offsets or in the byte order of the secret shows up here.
        EXPECT_EQ(lowerHex(*secret), lowerHex(reference::x25519(array32(*peer), host->publicKey())));
        // The RFC ignores the top bit of a public key.
        auto flagged = peerPublic;
        flagged[31] |= 0x80;
        EXPECT_EQ(x25519SharedSecret(access, *host, flagged), secret);
    }
    // A low-order point gives the all-zero secret, which is refused.
    std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(x25519SharedSecret(access, *host, zero));
}

// ---- Sealed datagrams ----

const UdpGrantId kGrantId{1, 2, 3, 4, 5, 6, 7, 8};

// Both directions get the same key and nonce prefix, so a receiver made from this material can
// open what a sender made from it seals.
void keyMaterial(UdpKeyMaterial& material) {
    for (int i = 0; i < 32; ++i) material.sendKey[i] = material.receiveKey[i] = static_cast<std::uint8_t>(i);
    material.sendNoncePrefix = material.receiveNoncePrefix = {0xa0, 0xa1, 0xa2, 0xa3};
    material.sendEnabled = material.receiveEnabled = true;
}

// Seals into a full-size buffer and cuts it to the length returned; a refusal returns 0 and so
// gives an empty vector.
std::vector<std::uint8_t> sealed(UdpSender& sender, const std::vector<std::uint8_t>& plaintext) {
    std::vector<std::uint8_t> datagram(kUdpDatagramMaxBytes);
    datagram.resize(sender.seal(plaintext, datagram));
    return datagram;
}

TEST(UdpPacketProtection, SealsTheBytesPythonSeals) {
    UdpKeyMaterial material;
    keyMaterial(material);
    UdpSender sender(sharedUdpCryptoAccess(), material, kGrantId);
    ASSERT_TRUE(sender.enabled());
    EXPECT_EQ(material.sendKey, (std::array<std::uint8_t, 32>{})) << "the key is wiped once it is a handle";
    // The explicit length 2 keeps the zero byte, at which a plain C string would end.
    const std::string heartbeat = std::string("\x05\x00", 2) + "hello sealed media";
    std::vector<std::uint8_t> fragment = {1, 0};
    for (int i = 0; i < 40; ++i) fragment.push_back(static_cast<std::uint8_t>(i));
    // The datagram reads as type 03, the 8-byte grant id, the 8-byte big-endian sequence number
    // starting at 1, then ciphertext and a 16-byte tag.
    EXPECT_EQ(lowerHex(sealed(sender, {heartbeat.begin(), heartbeat.end()})),
              "0301020304050607080000000000000001b5afd0eb0018a99468bfcc061e0f2de7287ef03cbc36bd811e265af0e1d500292"
              "2c997c1");
    EXPECT_EQ(lowerHex(sealed(sender, fragment)),
              "0301020304050607080000000000000002eab3a39aa51196d6467be5c8ab8143b4a7522eb13cd856f24f5c1a3fc27dfba88cd"
              "08de0ee6b9cdca2778edc04d4e4f75b3cb469e02e1939f165");
    // Two datagrams used sequence numbers 1 and 2, so the next one is 3.
    EXPECT_EQ(sender.sequence(), 3u);
    EXPECT_TRUE(sealed(sender, {}).empty()) << "nothing to seal";
    EXPECT_TRUE(sealed(sender, std::vector<std::uint8_t>(1168, 1)).empty()) << "above 1167 bytes";
    // The type, grant id, sequence number and tag add 1 + 8 + 8 + 16 = 33 bytes, so 1167 bytes of
    // plaintext give 1200.
    EXPECT_EQ(sealed(sender, std::vector<std::uint8_t>(1167, 1)).size(), 1200u);
}

// The cases share one receiver and run in order: each accepted datagram changes the replay window
// the next one meets, so reordering them changes the expected results.
TEST(UdpPacketProtection, ReplayWindowTamperingAndBounds) {
    // Separate material for each side, because the sender wipes its key out of the material it is
    // given.
    UdpKeyMaterial sendHalf, receiveHalf;
    keyMaterial(sendHalf);
    keyMaterial(receiveHalf);
    UdpSender sender(sharedUdpCryptoAccess(), sendHalf, kGrantId);
    UdpReceiver receiver(sharedUdpCryptoAccess(), receiveHalf);
    // Slot 0 stays empty, so that datagrams[s] carries sequence number s.
    std::vector<std::vector<std::uint8_t>> datagrams(1);  // index = sequence
    for (int s = 1; s <= 5002; ++s) datagrams.push_back(sealed(sender, {2, 0, static_cast<std::uint8_t>(s)}));

    std::array<std::uint8_t, kUdpDatagramMaxBytes> plaintext{};
    auto open = [&](const std::vector<std::uint8_t>& datagram) { return receiver.open(datagram, plaintext) != 0; };
    auto changed = [](std::vector<std::uint8_t> datagram, std::size_t at) {
        datagram[at] ^= 0x40;
        return datagram;
    };
    // Rewrites the big-endian sequence number at bytes 9 to 16 and leaves ciphertext and tag as
    // they were.
    auto withSequence = [&](std::uint64_t s) {
        auto datagram = datagrams[1];
        for (int i = 0; i < 8; ++i) datagram[9 + i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
        return datagram;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool accepted;
    };
    // The window reaches 2047 below the highest number accepted: with 5000 as the highest, 2953
    // still passes and 2952 does not. The plaintext is 3 bytes, so offset 17 is its first
    // ciphertext byte and offset 20 the first tag byte. The genuine 5001 must still open after its
    // forgeries, so a failed tag may not mark a number as seen.
    const Case cases[] = {
        {"5000", datagrams[5000], true},
        {"5000 again", datagrams[5000], false},
        {"2952 is 2048 below", datagrams[2952], false},
        {"2953 is inside the window", datagrams[2953], true},
        {"2953 again", datagrams[2953], false},
        {"4999", datagrams[4999], true},
        {"tampered ciphertext", changed(datagrams[5001], 17), false},
        {"tampered grant id", changed(datagrams[5001], 3), false},
        {"tampered tag", changed(datagrams[5001], 20), false},
        {"the genuine one after its forgeries", datagrams[5001], true},
        {"sequence 0", withSequence(0), false},
        {"sequence 2^48", withSequence(std::uint64_t{1} << 48), false},
        {"33 bytes", std::vector<std::uint8_t>(datagrams[5002].begin(), datagrams[5002].begin() + 33), false},
        {"1201 bytes", std::vector<std::uint8_t>(1201, 3), false},
        {"not type 3", changed(datagrams[5002], 0), false},
        {"5002", datagrams[5002], true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.datagram), c.accepted);
    }
    EXPECT_EQ(receiver.highest(), 5002u);
    // The highest is now 5002, so 2955 = 5002 - 2047 is the lowest number still inside. Steps of
    // 97 miss the numbers opened above.
    for (std::uint64_t s = 2955; s < 4999; s += 97) EXPECT_TRUE(open(datagrams[s])) << s << " not yet seen";
}

}  // namespace
}  // namespace host
