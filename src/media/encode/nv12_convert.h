// BGRA to NV12 row-pair converters: BT.601 matrix, limited range (luma 16..235, chroma centred on
// 128), 2 x 2 chroma blocks averaged with truncation. The portable and the AVX2 converter give
// identical bytes; the faster one available is chosen once per process.
#pragma once

#include <cstdint>

namespace host {

// Converts two source rows of width BGRA pixels (alpha ignored) into two luma rows of width bytes
// and one chroma row of width bytes (U then V for each 2 x 2 block). width must be even. Never
// fails, allocates nothing. Needs SSE2 only.
void convertBgraRowPair(const std::uint8_t* source0, const std::uint8_t* source1,
                        std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma,
                        int width);

// The same in blocks of 16 pixels with AVX2; the remainder goes through convertBgraRowPair. Call
// only when cpuSupportsAvx2Kernel() is true.
void convertBgraRowPairAvx2(const std::uint8_t* source0, const std::uint8_t* source1,
                            std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma,
                            int width);

// CPUID reports AVX2 and AVX, and the operating system saves XMM and YMM state. Cached after the
// first call; thread-safe.
bool cpuSupportsAvx2Kernel();

using BgraRowPairConverter = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                                      std::uint8_t*, std::uint8_t*, int);
// convertBgraRowPairAvx2 when the CPU supports it, else convertBgraRowPair; chosen once.
BgraRowPairConverter selectedBgraRowPairConverter();

}  // namespace host
