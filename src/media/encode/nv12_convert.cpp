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

struct Planes256 {
  __m256i b, g, r;
};

// 16 pixels in two registers to 16-bit planes in pixel order. The 32-to-16-bit pack works per
// 128-bit lane, which leaves the 4-pixel groups in the order 0, 2, 1, 3; one permute restores it.
template <int shift>
__attribute__((target("avx2"))) inline __m256i plane256(__m256i lo, __m256i hi) {
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i a = _mm256_and_si256(_mm256_srli_epi32(lo, shift), byteMask);
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(hi, shift), byteMask);
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

__attribute__((target("avx2"))) inline Planes256 splitPlanes256(__m256i lo, __m256i hi) {
  return {plane256<0>(lo, hi), plane256<8>(lo, hi), plane256<16>(lo, hi)};
}

__attribute__((target("avx2"))) inline __m128i luma256(const Planes256& p) {
  __m256i y = _mm256_add_epi16(_mm256_mullo_epi16(p.b, _mm256_set1_epi16(25)),
                               _mm256_mullo_epi16(p.g, _mm256_set1_epi16(129)));
  y = _mm256_add_epi16(y, _mm256_mullo_epi16(p.r, _mm256_set1_epi16(66)));
  y = _mm256_srli_epi16(_mm256_add_epi16(y, _mm256_set1_epi16(4224)), 8);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(y, y), 0xD8);
  return _mm256_castsi256_si128(packed);
}

__attribute__((target("avx2"))) inline __m256i blockMean256(__m256i row0, __m256i row1) {
  const __m256i sum = _mm256_add_epi16(row0, row1);
  const __m256i pairs = _mm256_add_epi32(_mm256_and_si256(sum, _mm256_set1_epi32(0xFFFF)),
                                         _mm256_srli_epi32(sum, 16));
  const __m256i mean = _mm256_srli_epi32(pairs, 2);
  // Blocks 0..3 in lane 0, 4..7 in lane 1, each packed to the low 4 words of its lane.
  return _mm256_packs_epi32(mean, mean);
}

__attribute__((target("avx2"))) inline __m128i chroma256(const Planes256& p0,
                                                         const Planes256& p1) {
  const __m256i bm = blockMean256(p0.b, p1.b);
  const __m256i gm = blockMean256(p0.g, p1.g);
  const __m256i rm = blockMean256(p0.r, p1.r);
  const __m256i round = _mm256_set1_epi16(128);
  __m256i u = _mm256_add_epi16(_mm256_mullo_epi16(bm, _mm256_set1_epi16(112)),
                               _mm256_mullo_epi16(rm, _mm256_set1_epi16(-38)));
  u = _mm256_add_epi16(u, _mm256_mullo_epi16(gm, _mm256_set1_epi16(-74)));
  u = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(u, round), 8), round);
  __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(rm, _mm256_set1_epi16(112)),
                               _mm256_mullo_epi16(bm, _mm256_set1_epi16(-18)));
  v = _mm256_add_epi16(v, _mm256_mullo_epi16(gm, _mm256_set1_epi16(-94)));
  v = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(v, round), 8), round);
  const __m256i uv = _mm256_unpacklo_epi16(u, v);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(uv, uv), 0xD8);
  return _mm256_castsi256_si128(packed);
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
    const Planes256 p0 = splitPlanes256(load256(s0), load256(s0 + 32));
    const Planes256 p1 = splitPlanes256(load256(s1), load256(s1 + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), luma256(p0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), luma256(p1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), chroma256(p0, p1));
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
