/*
 * Checks a signature by computing [S]B + [k](-A) and comparing its encoding with the signature's
 * first half, so R itself is never decoded. verifyEd25519 drives the steps: it tests S, decodes
 * the key already negated, hashes, reduces the hash to a scalar, runs the ladder twice, adds the
 * two results and encodes the sum. Field elements are signed limbs, least significant first, that
 * may leave the 16-bit range between operations; fieldMultiply carries them back and fieldEncode
 * alone gives the unique reduced form. Comparisons and parity tests therefore go through
 * fieldEncode, never through the limbs.
 */
#include "update/ed25519.h"

#include <vector>

namespace host {
namespace {

using Field = std::array<std::int64_t, 16>;
using Point = std::array<Field, 4>;  // X, Y, Z, T

constexpr Field kZero{};
constexpr Field kOne{1};
constexpr Field kD{0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070,
                   0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203};
// Twice kD modulo p. The top limb doubles to 0xa406, which passes 2^255, so it becomes 0x2406 and
// 19 is added at the bottom: 2 * 0x78a3 + 19 = 0xf159.
constexpr Field kD2{0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                    0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
constexpr Field kBaseX{0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                       0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
constexpr Field kBaseY{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                       0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};
// sqrt(-1) modulo p.
constexpr Field kSqrtMinusOne{0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43,
                              0xd7a7, 0x3dfb, 0x0099, 0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83};
// The group order L, little-endian.
constexpr std::array<std::int64_t, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// One pass of carries. The shift rounds down, so negative limbs work too: -1 gives c = -1, leaves
// 65535 and takes 1 from the next limb. The carry out of limb 15 has weight 2^256, which is 38
// modulo p, and re-enters at limb 0; that limb can then exceed 16 bits, hence the repeated calls.
void fieldCarry(Field& o) {
    for (int i = 0; i < 16; ++i) {
        const std::int64_t c = o[i] >> 16;
        o[i] -= c * 65536;
        if (i < 15) {
            o[i + 1] += c;
        } else {
            o[0] += 38 * c;
        }
    }
}

// Swaps p and q when bit is 1, without a branch on it.
void fieldSelect(Field& p, Field& q, std::int64_t bit) {
    // Bit 1 gives all ones, bit 0 gives zero; other values are not allowed.
    const std::int64_t mask = ~(bit - 1);
    for (int i = 0; i < 16; ++i) {
        const std::int64_t t = mask & (p[i] ^ q[i]);
        p[i] ^= t;
        q[i] ^= t;
    }
}

// After three carries the value lies below 2^256 = 2p + 38, so subtracting p at most twice reduces
// it fully.
std::array<std::uint8_t, 32> fieldEncode(const Field& n) {
    Field t = n;
    fieldCarry(t);
    fieldCarry(t);
    fieldCarry(t);
    Field m{};
    // Each pass computes t - p into m and keeps it only when there was no borrow. For t = p the
    // first pass gives 0; the second borrows and keeps that 0.
    for (int pass = 0; pass < 2; ++pass) {
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        const std::int64_t borrow = (m[15] >> 16) & 1;
        m[14] &= 0xffff;
        fieldSelect(t, m, 1 - borrow);
    }
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
    }
    return out;
}

bool fieldEqual(const Field& a, const Field& b) { return fieldEncode(a) == fieldEncode(b); }
int fieldParity(const Field& a) { return fieldEncode(a)[0] & 1; }

Field fieldDecode(std::span<const std::uint8_t, 32> n) {
    Field o{};
    for (int i = 0; i < 16; ++i) o[i] = n[2 * i] + (std::int64_t{n[2 * i + 1]} << 8);
    // The top bit is not part of y: it carries the sign of x, which decodeEd25519PublicKey reads
    // from the key itself.
    o[15] &= 0x7fff;
    return o;
}

// No carry here or in subtract: limbs may grow or turn negative, and the 64-bit sums in
// fieldMultiply have room for that.
Field add(const Field& a, const Field& b) {
    Field o;
    for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
    return o;
}

Field subtract(const Field& a, const Field& b) {
    Field o;
    for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
    return o;
}

Field fieldMultiply(const Field& a, const Field& b) {
    std::array<std::int64_t, 31> t{};
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
    // Limb i + 16 weighs 2^256 times limb i, so it folds down with factor 38. Limb 15 has no
    // partner, as the product ends at index 30.
    for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
    Field o;
    for (int i = 0; i < 16; ++i) o[i] = t[i];
    fieldCarry(o);
    fieldCarry(o);
    return o;
}

Field square(const Field& a) { return fieldMultiply(a, a); }

// Raises z to p - 2 = 2^255 - 21, the inverse by Fermat; zero gives zero. In that exponent only
// bits 2 and 4 are clear, and the starting value accounts for bit 254.
Field invert(const Field& z) {
    Field c = z;
    for (int a = 253; a >= 0; --a) {
        c = square(c);
        if (a != 2 && a != 4) c = fieldMultiply(c, z);
    }
    return c;
}

// z^((p-5)/8).
Field powP58(const Field& z) {
    Field c = z;
    // The exponent is 2^252 - 3, whose only clear bit is bit 1.
    for (int a = 250; a >= 0; --a) {
        c = square(c);
        if (a != 1) c = fieldMultiply(c, z);
    }
    return c;
}

// The formula also holds for equal points and the neutral one, so the ladder doubles with it too.
// p and q may be the same object: all reads of q come before the first write to p.
void ed25519PointAdd(Point& p, const Point& q) {
    const Field a = fieldMultiply(subtract(p[1], p[0]), subtract(q[1], q[0]));
    const Field b = fieldMultiply(add(p[0], p[1]), add(q[0], q[1]));
    const Field c = fieldMultiply(fieldMultiply(p[3], q[3]), kD2);
    Field d = fieldMultiply(p[2], q[2]);
    d = add(d, d);
    const Field e = subtract(b, a);
    const Field f = subtract(d, c);
    const Field g = add(d, c);
    const Field h = add(b, a);
    p[0] = fieldMultiply(e, f);
    p[1] = fieldMultiply(h, g);
    p[2] = fieldMultiply(g, f);
    p[3] = fieldMultiply(e, h);
}

void pointSwap(Point& p, Point& q, std::int64_t bit) {
    for (int i = 0; i < 4; ++i) fieldSelect(p[i], q[i], bit);
}

std::array<std::uint8_t, 32> encodePoint(const Point& p) {
    const Field zi = invert(p[2]);
    const Field x = fieldMultiply(p[0], zi);
    const Field y = fieldMultiply(p[1], zi);
    std::array<std::uint8_t, 32> out = fieldEncode(y);
    // y is below 2^255, so bit 255 is free for the parity of x.
    out[31] ^= static_cast<std::uint8_t>(fieldParity(x) << 7);
    return out;
}

// All 256 steps, whatever the scalar.
Point ed25519ScalarMultiply(Point q, std::span<const std::uint8_t, 32> scalar) {
    Point p{kZero, kOne, kOne, kZero};
    // Before each step p is n times the point and q is n + 1 times it, n being the bits read so
    // far. The swaps choose whether p becomes 2n or 2n + 1; for scalar 5, n runs 0, 1, 2, 5.
    for (int i = 255; i >= 0; --i) {
        const std::int64_t bit = (scalar[i / 8] >> (i & 7)) & 1;
        pointSwap(p, q, bit);
        ed25519PointAdd(q, p);
        ed25519PointAdd(p, p);
        pointSwap(p, q, bit);
    }
    return p;
}

// -A from its encoding; nothing when x has no square root.
std::optional<Point> decodeEd25519PublicKey(std::span<const std::uint8_t, 32> key) {
    Point r;
    r[2] = kOne;
    r[1] = fieldDecode(key);
    // The curve equation gives x^2 = num / den with num = y^2 - 1 and den = d*y^2 + 1. The root is
    // formed as num * den^3 * (num * den^7)^((p-5)/8), without a separate inversion.
    Field num = square(r[1]);
    Field den = fieldMultiply(num, kD);
    num = subtract(num, r[2]);
    den = add(r[2], den);
    const Field den2 = square(den);
    const Field den4 = square(den2);
    const Field den6 = fieldMultiply(den4, den2);
    Field t = fieldMultiply(fieldMultiply(den6, num), den);
    t = powP58(t);
    t = fieldMultiply(fieldMultiply(fieldMultiply(t, num), den), den);
    r[0] = fieldMultiply(t, den);
    Field check = fieldMultiply(square(r[0]), den);
    // The candidate may be off by a factor sqrt(-1). If the corrected value fails as well, num /
    // den is no square and no point has this y.
    if (!fieldEqual(check, num)) r[0] = fieldMultiply(r[0], kSqrtMinusOne);
    check = fieldMultiply(square(r[0]), den);
    if (!fieldEqual(check, num)) return std::nullopt;
    // Equal parity means that this is the x of A, so it is negated; otherwise the root found is
    // already that of -A.
    if (fieldParity(r[0]) == (key[31] >> 7)) r[0] = subtract(kZero, r[0]);
    r[3] = fieldMultiply(r[0], r[1]);
    return r;
}

std::array<std::uint8_t, 32> ed25519ReduceScalar(const std::array<std::uint8_t, 64>& wide) {
    std::array<std::int64_t, 64> x{};
    for (int i = 0; i < 64; ++i) x[i] = wide[i];
    // Clears the bytes from the top by subtracting 16 * x[i] * L, shifted by i - 32 bytes. The top
    // byte of L is 0x10 and 16 * 0x10 = 256, which cancels x[i] exactly, so only the lower bytes
    // need work. The rounded carry keeps those between -128 and 127.
    for (int i = 63; i >= 32; --i) {
        std::int64_t carry = 0;
        int j = i - 32;
        for (; j < i - 12; ++j) {
            x[j] += carry - 16 * x[i] * kOrder[j - (i - 32)];
            carry = (x[j] + 128) >> 8;
            x[j] -= carry * 256;
        }
        x[j] += carry;
        x[i] = 0;
    }
    std::int64_t carry = 0;
    for (int j = 0; j < 32; ++j) {
        // x[31] >> 4 counts the multiples of 2^252 left, and as many times L are taken away. x[31]
        // itself changes only in the last round.
        x[j] += carry - (x[31] >> 4) * kOrder[j];
        carry = x[j] >> 8;
        x[j] &= 255;
    }
    // A carry of -1 means that the result went below zero, and this adds L back once.
    for (int j = 0; j < 32; ++j) x[j] -= carry * kOrder[j];
    std::array<std::uint8_t, 32> r{};
    for (int i = 0; i < 32; ++i) {
        // At i = 31 this writes x[32], which is within the 64 entries.
        x[i + 1] += x[i] >> 8;
        r[i] = static_cast<std::uint8_t>(x[i] & 255);
    }
    return r;
}

}  // namespace

bool ed25519ScalarIsCanonical(std::span<const std::uint8_t, 32> s) {
    // The most significant byte comes last, so the first difference from the top decides.
    for (int i = 31; i >= 0; --i) {
        if (s[i] < kOrder[i]) return true;
        if (s[i] > kOrder[i]) return false;
    }
    return false;  // equal to L
}

bool verifyEd25519(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> publicKey,
                   std::span<const std::uint8_t> message, const Sha512Function& sha512) {
    try {
        const auto r = signature.subspan<0, 32>();
        const auto s = signature.subspan<32, 32>();
        if (!ed25519ScalarIsCanonical(s)) return false;
        std::optional<Point> negatedKey = decodeEd25519PublicKey(publicKey);
        if (!negatedKey) return false;
        std::vector<std::uint8_t> hashed;
        hashed.reserve(64 + message.size());
        hashed.insert(hashed.end(), r.begin(), r.end());
        hashed.insert(hashed.end(), publicKey.begin(), publicKey.end());
        hashed.insert(hashed.end(), message.begin(), message.end());
        const std::optional<std::array<std::uint8_t, 64>> k = sha512(hashed);
        if (!k) return false;
        // The ladder takes 32 bytes and the hash has 64.
        const std::array<std::uint8_t, 32> reduced = ed25519ReduceScalar(*k);
        Point sum = ed25519ScalarMultiply(*negatedKey, reduced);
        // Z is 1, so T is simply x * y.
        const Point base{kBaseX, kBaseY, kOne, fieldMultiply(kBaseX, kBaseY)};
        ed25519PointAdd(sum, ed25519ScalarMultiply(base, s));
        const std::array<std::uint8_t, 32> encoded = encodePoint(sum);
        return std::equal(encoded.begin(), encoded.end(), r.begin());
    } catch (...) {
        // A failed allocation or a throwing or empty sha512 counts as a failed verification.
        return false;
    }
}

}  // namespace host
