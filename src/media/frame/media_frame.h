// The binary media frame the worker sends towards the client, and the two H.264 helpers every
// encoder path shares: conversion of encoder output to Annex B and a strict access-unit walk.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

inline constexpr std::size_t kMediaFrameHeaderBytes = 12;
inline constexpr std::size_t kMaxMediaFrameBytes = 4194304;

enum class MediaKind : std::uint8_t { video = 1, audio = 2, cursor = 3 };

// kind, flags (bit 0 key frame, bit 1 recovery marker), stream epoch 0 (u16, filled in later),
// timestamp (u64 little-endian), payload. Throws "Media frame exceeds protocol bounds" for an
// empty payload or a frame above 4 MiB.
std::vector<std::uint8_t> packMediaFrame(std::uint8_t kind, std::uint64_t timestamp,
                                         const std::uint8_t* payload, std::size_t length,
                                         bool keyFlag, bool recoveryFlag);

// Annex B input is copied; an AVC decoder configuration record yields its SPS and PPS; otherwise
// the input is read as 32-bit length-prefixed NAL units. Every produced unit gets a 4-byte start
// code. Throws "Invalid codec sequence header", "Invalid codec sequence length", "Invalid H264
// packet" or "Invalid H264 NAL length".
std::vector<std::uint8_t> toAnnexB(const std::uint8_t* data, std::size_t length);

// All zero for an empty, oversized or malformed access unit.
struct AccessUnitInfo {
  std::uint8_t hasSlice = 0;
  std::uint8_t hasIdr = 0;
  std::uint8_t hasSps = 0;
  std::uint8_t hasPps = 0;
  std::uint8_t profileIdc = 0;
  std::uint8_t levelIdc = 0;
  friend bool operator==(const AccessUnitInfo&, const AccessUnitInfo&) = default;
};

// Walks one Annex B access unit (3- or 4-byte start codes, first byte a start code, forbidden
// bit 0, NAL types 1..23, no unit without payload, SPS of at least 4 bytes with the same profile
// and level as any earlier SPS). Never throws.
AccessUnitInfo inspectAnnexBAccessUnit(const std::uint8_t* data, std::size_t length,
                                       std::uint64_t maxLength);

}  // namespace host
