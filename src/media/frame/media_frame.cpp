#include "media/frame/media_frame.h"

#include <cstring>
#include <stdexcept>

namespace host {

std::vector<std::uint8_t> packMediaFrame(std::uint8_t kind, std::uint64_t timestamp,
                                         const std::uint8_t* payload, std::size_t length,
                                         bool keyFlag, bool recoveryFlag) {
  if (payload == nullptr || length == 0 ||
      length > kMaxMediaFrameBytes - kMediaFrameHeaderBytes) {
    throw std::runtime_error("Media frame exceeds protocol bounds");
  }
  std::vector<std::uint8_t> frame(kMediaFrameHeaderBytes + length, 0);
  frame[0] = kind;
  frame[1] = static_cast<std::uint8_t>((keyFlag ? 1 : 0) | (recoveryFlag ? 2 : 0));
  for (int i = 0; i < 8; ++i) frame[4 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  std::memcpy(frame.data() + kMediaFrameHeaderBytes, payload, length);
  return frame;
}

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendUnit(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit, unit + size);
}

}  // namespace

std::vector<std::uint8_t> toAnnexB(const std::uint8_t* data, std::size_t length) {
  if (length >= 4 && data[0] == 0 && data[1] == 0 &&
      (data[2] == 1 || (data[2] == 0 && data[3] == 1))) {
    return std::vector<std::uint8_t>(data, data + length);
  }
  std::vector<std::uint8_t> out;
  if (length == 0) return out;

  if (length >= 7 && data[0] == 1) {
    std::size_t p = 6;
    const auto readSets = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (length - p < 2) throw std::runtime_error("Invalid codec sequence header");
        const std::size_t size = (static_cast<std::size_t>(data[p]) << 8) | data[p + 1];
        p += 2;
        if (size == 0 || size > length - p) {
          throw std::runtime_error("Invalid codec sequence length");
        }
        appendUnit(out, data + p, size);
        p += size;
      }
    };
    readSets(data[5] & 0x1F);
    if (p < length) {
      const std::size_t ppsCount = data[p++];
      readSets(ppsCount);
    }
    return out;
  }

  std::size_t p = 0;
  while (p < length) {
    if (length - p < 4) throw std::runtime_error("Invalid H264 packet");
    const std::uint64_t size = (static_cast<std::uint64_t>(data[p]) << 24) |
                               (static_cast<std::uint64_t>(data[p + 1]) << 16) |
                               (static_cast<std::uint64_t>(data[p + 2]) << 8) | data[p + 3];
    p += 4;
    if (size == 0 || size > length - p) throw std::runtime_error("Invalid H264 NAL length");
    appendUnit(out, data + p, static_cast<std::size_t>(size));
    p += static_cast<std::size_t>(size);
  }
  return out;
}

namespace {

// Length of the start code at p (3 or 4), or 0.
std::size_t startCodeAt(const std::uint8_t* data, std::size_t length, std::size_t p) {
  if (length - p >= 3 && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return 3;
  if (length - p >= 4 && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 &&
      data[p + 3] == 1) {
    return 4;
  }
  return 0;
}

}  // namespace

AccessUnitInfo inspectAnnexBAccessUnit(const std::uint8_t* data, std::size_t length,
                                       std::uint64_t maxLength) {
  AccessUnitInfo info;
  if (data == nullptr || length == 0 || length > maxLength) return {};
  std::size_t p = 0;
  while (p < length) {
    const std::size_t code = startCodeAt(data, length, p);
    if (code == 0) return {};
    const std::size_t header = p + code;
    if (header >= length) return {};
    const std::uint8_t nal = data[header];
    const int type = nal & 0x1F;
    if ((nal & 0x80) != 0 || type < 1 || type > 23) return {};
    if (header + 1 >= length) return {};
    std::size_t end = length;
    for (std::size_t q = header + 1; q < length; ++q) {
      if (data[q] == 0 && startCodeAt(data, length, q) != 0) {
        end = q;
        break;
      }
    }
    if (end == header + 1) return {};
    const std::size_t unitSize = end - header;
    if (type == 5) {
      info.hasSlice = 1;
      info.hasIdr = 1;
    } else if (type == 1) {
      info.hasSlice = 1;
    } else if (type == 7) {
      if (unitSize < 4) return {};
      const std::uint8_t profile = data[header + 1];
      const std::uint8_t level = data[header + 3];
      if (info.hasSps && (profile != info.profileIdc || level != info.levelIdc)) return {};
      info.profileIdc = profile;
      info.levelIdc = level;
      info.hasSps = 1;
    } else if (type == 8) {
      info.hasPps = 1;
    }
    p = end;
  }
  return info;
}

}  // namespace host
