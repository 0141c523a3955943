#include "media/encode/nv12_convert.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define ZORVANE_NV12_X86 1
#endif

namespace host {
namespace {

inline std::uint8_t lumaOf(const std::uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline std::uint8_t saturate(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One 2 x 2 block: pixels 2j and 2j + 1 of both rows.
inline void convertBlock(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* uv) {
  y0[0] = lumaOf(s0);
  y0[1] = lumaOf(s0 + 4);
  y1[0] = lumaOf(s1);
  y1[1] = lumaOf(s1 + 4);
  const int bm = (s0[0] + s0[4] + s1[0] + s1[4]) >> 2;
  const int gm = (s0[1] + s0[5] + s1[1] + s1[5]) >> 2;
  const int rm = (s0[2] + s0[6] + s1[2] + s1[6]) >> 2;
  uv[0] = saturate(((-38 * rm - 74 * gm + 112 * bm + 128) >> 8) + 128);
  uv[1] = saturate(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
}

#ifdef ZORVANE_NV12_X86

// Splits 4 + 4 BGRA pixels (two registers) into 8 blue, green and red 16-bit lanes.
struct Planes128 {
  __m128i b, g, r;
};

inline Planes128 splitPlanes(__m128i lo, __m128i hi) {
  const __m128i byteMask = _mm_set1_epi32(0xFF);
  Planes128 p;
  p.b = _mm_packs_epi32(_mm_and_si128(lo, byteMask), _mm_and_si128(hi, byteMask));
  p.g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), byteMask),
                        _mm_and_si128(_mm_srli_epi32(hi, 8), byteMask));
  p.r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), byteMask),
                        _mm_and_si128(_mm_srli_epi32(hi, 16), byteMask));
  return p;
}

// 66 R + 129 G + 25 B + 16 x 256 + 128 stays below 65536, so 16-bit lanes hold it unsigned.
inline __m128i luma128(const Planes128& p) {
  __m128i y = _mm_add_epi16(_mm_mullo_epi16(p.b, _mm_set1_epi16(25)),
                            _mm_mullo_epi16(p.g, _mm_set1_epi16(129)));
  y = _mm_add_epi16(y, _mm_mullo_epi16(p.r, _mm_set1_epi16(66)));
  y = _mm_add_epi16(y, _mm_set1_epi16(4224));
  return _mm_srli_epi16(y, 8);
}

// Sum of two rows, then of neighbouring pixels, then >> 2: the truncated block mean in the low
// 16 bits of each 32-bit lane (4 blocks).
inline __m128i blockMean128(__m128i row0, __m128i row1) {
  const __m128i sum = _mm_add_epi16(row0, row1);
  const __m128i pairs = _mm_add_epi32(_mm_and_si128(sum, _mm_set1_epi32(0xFFFF)),
                                      _mm_srli_epi32(sum, 16));
  return _mm_srli_epi32(pairs, 2);
}

// Chroma of 4 blocks as U, V byte pairs in the low 8 bytes. Every partial sum stays within
// signed 16 bits, so the arithmetic shift matches the scalar formula.
inline __m128i chroma128(const Planes128& p0, const Planes128& p1) {
  const __m128i bm = _mm_packs_epi32(blockMean128(p0.b, p1.b), _mm_setzero_si128());
  const __m128i gm = _mm_packs_epi32(blockMean128(p0.g, p1.g), _mm_setzero_si128());
  const __m128i rm = _mm_packs_epi32(blockMean128(p0.r, p1.r), _mm_setzero_si128());
  const __m128i round = _mm_set1_epi16(128);
  __m128i u = _mm_add_epi16(_mm_mullo_epi16(bm, _mm_set1_epi16(112)),
                            _mm_mullo_epi16(rm, _mm_set1_epi16(-38)));
  u = _mm_add_epi16(u, _mm_mullo_epi16(gm, _mm_set1_epi16(-74)));
  u = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(u, round), 8), round);
  __m128i v = _mm_add_epi16(_mm_mullo_epi16(rm, _mm_set1_epi16(112)),
                            _mm_mullo_epi16(bm, _mm_set1_epi16(-18)));
  v = _mm_add_epi16(v, _mm_mullo_epi16(gm, _mm_set1_epi16(-94)));
  v = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(v, round), 8), round);
  return _mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_setzero_si128());
}

inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store64(std::uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

inline void store32(std::uint8_t* p, __m128i v) {
  const int bits = _mm_cvtsi128_si32(v);
  std::memcpy(p, &bits, 4);
}

// 8 pixels of both rows.
inline void step8(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0,
                  std::uint8_t* y1, std::uint8_t* uv) {
  const Planes128 p0 = splitPlanes(load128(s0), load128(s0 + 16));
  const Planes128 p1 = splitPlanes(load128(s1), load128(s1 + 16));
  store64(y0, _mm_packus_epi16(luma128(p0), _mm_setzero_si128()));
  store64(y1, _mm_packus_epi16(luma128(p1), _mm_setzero_si128()));
  store64(uv, chroma128(p0, p1));
}

// 4 pixels of both rows (the upper half of each register is unused).
inline void step4(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0,
                  std::uint8_t* y1, std::uint8_t* uv) {
  const Planes128 p0 = splitPlanes(load128(s0), _mm_setzero_si128());
  const Planes128 p1 = splitPlanes(load128(s1), _mm_setzero_si128());
  store32(y0, _mm_packus_epi16(luma128(p0), _mm_setzero_si128()));
  store32(y1, _mm_packus_epi16(luma128(p1), _mm_setzero_si128()));
  store32(uv, chroma128(p0, p1));
}

#endif  // ZORVANE_NV12_X86

}  // namespace

void convertBgraRowPair(const std::uint8_t* source0, const std::uint8_t* source1,
                        std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma,
                        int width) {
  int x = 0;
#ifdef ZORVANE_NV12_X86
  for (; x + 8 <= width; x += 8) {
    step8(source0 + x * 4, source1 + x * 4, luma0 + x, luma1 + x, chroma + x);
  }
  for (; x + 4 <= width; x += 4) {
    step4(source0 + x * 4, source1 + x * 4, luma0 + x, luma1 + x, chroma + x);
  }
#endif
  for (; x + 2 <= width; x += 2) {
    convertBlock(source0 + x * 4, source1 + x * 4, luma0 + x, luma1 + x, chroma + x);
  }
}

#ifdef ZORVANE_NV12_X86

namespace {

// Luma words of 16 pixels (two registers of 8), per lane pixels 0..3 of a and of b (lane 0) and
// 4..7 of each (lane 1). The pixel bytes, made signed by subtracting 128, meet the unsigned
// weights 25, 129, 66, 0 in one byte multiply-add without saturating; adding back 220 x 128
// and 4224 leaves every sum in 4224..60324, read unsigned.
__attribute__((target("avx2"))) inline __m256i lumaWords256(__m256i a, __m256i b) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i weights = _mm256_set1_epi32(0x00428119);  // unsigned bytes 25, 129, 66, 0
  const __m256i sa = _mm256_maddubs_epi16(weights, _mm256_xor_si256(a, bias));
  const __m256i sb = _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, bias));
  const __m256i y = _mm256_add_epi16(_mm256_hadd_epi16(sa, sb), _mm256_set1_epi16(32384));
  return _mm256_srli_epi16(y, 8);
}

// Truncated channel means of the four 2 x 2 blocks in a register pair (8 pixels of each row):
// per block four words B, G, R, A.
__attribute__((target("avx2"))) inline __m256i blockMeans256(__m256i row0, __m256i row1) {
  // Gather both pixels of a block channel by channel, then add neighbours with a byte
  // multiply-add by 1.
  const __m256i gather = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                          0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(row0, gather), ones);
  const __m256i sum1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(row1, gather), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(sum0, sum1), 2);
}

// U and V of 8 blocks. The means fit in bytes, and every partial product sum of the signed byte
// weights stays within 16 bits; (x + 32896) >> 8 is ((x + 128) >> 8) + 128 for every x here
// and is never negative, so a logical shift of the unsigned lanes gives the floor.
__attribute__((target("avx2"))) inline __m128i chroma256(__m256i a0, __m256i b0, __m256i a1,
                                                         __m256i b1) {
  // Lane 0: blocks 0, 1, 4, 5; lane 1: blocks 2, 3, 6, 7; four bytes B, G, R, A each.
  const __m256i means = _mm256_packus_epi16(blockMeans256(a0, a1), blockMeans256(b0, b1));
  const __m256i u = _mm256_maddubs_epi16(means, _mm256_set1_epi32(0x00DAB670));  // 112, -74, -38, 0
  const __m256i v = _mm256_maddubs_epi16(means, _mm256_set1_epi32(0x0070A2EE));  // -18, -94, 112, 0
  __m256i uv = _mm256_hadd_epi16(u, v);  // per lane: U of its 4 blocks, then V of them
  uv = _mm256_srli_epi16(_mm256_add_epi16(uv, _mm256_set1_epi16(-32640)), 8);  // + 32896
  const __m256i interleave = _mm256_setr_epi8(0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1,
                                              -1, -1, 0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1,
                                              -1, -1, -1, -1);
  const __m256i bytes = _mm256_shuffle_epi8(uv, interleave);
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

__attribute__((target("avx2"))) inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

__attribute__((target("avx2"))) void convertBgraRowPairAvx2(const std::uint8_t* source0,
                                                            const std::uint8_t* source1,
                                                            std::uint8_t* luma0,
                                                            std::uint8_t* luma1,
                                                            std::uint8_t* chroma, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* s0 = source0 + x * 4;
    const std::uint8_t* s1 = source1 + x * 4;
    const __m256i a0 = load256(s0), b0 = load256(s0 + 32);
    const __m256i a1 = load256(s1), b1 = load256(s1 + 32);
    // Both rows in one pack: lane 0 holds pixels 0..3, 8..11 of row 0 then of row 1, lane 1
    // pixels 4..7, 12..15; one dword permute puts each row's 16 bytes together.
    const __m256i packed = _mm256_packus_epi16(lumaWords256(a0, b0), lumaWords256(a1, b1));
    const __m256i rows = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), _mm256_castsi256_si128(rows));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), _mm256_extracti128_si256(rows, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), chroma256(a0, b0, a1, b1));
  }
  if (x < width) {
    convertBgraRowPair(source0 + x * 4, source1 + x * 4, luma0 + x, luma1 + x, chroma + x,
                       width - x);
  }
}

namespace {

bool detectAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0 || a < 7) return false;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 5)) != 0;
}

}  // namespace

bool cpuSupportsAvx2Kernel() {
  static const bool supported = detectAvx2();
  return supported;
}

#else  // no x86: the portable converter does all the work

void convertBgraRowPairAvx2(const std::uint8_t* source0, const std::uint8_t* source1,
                            std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma,
                            int width) {
  convertBgraRowPair(source0, source1, luma0, luma1, chroma, width);
}

bool cpuSupportsAvx2Kernel() { return false; }

#endif

BgraRowPairConverter selectedBgraRowPairConverter() {
  static const BgraRowPairConverter chosen =
      cpuSupportsAvx2Kernel() ? &convertBgraRowPairAvx2 : &convertBgraRowPair;
  return chosen;
}

}  // namespace host
