#include "foundation/text/ipv6_groups.h"
#include "foundation/text/text.h"

#include <stdexcept>

namespace host {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("invalid_broker_origin"); }

void appendDottedQuad(std::string_view piece, std::vector<std::uint16_t>& groups) {
  unsigned parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = piece.find('.', start);
    const std::string_view part =
        piece.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4 || part.empty() || part.size() > 3) invalid();
    if (part.size() > 1 && part[0] == '0') invalid();
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') invalid();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) invalid();
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) invalid();
  groups.push_back(static_cast<std::uint16_t>(parts[0] << 8 | parts[1]));
  groups.push_back(static_cast<std::uint16_t>(parts[2] << 8 | parts[3]));
}

}  // namespace

std::vector<std::uint16_t> parseIpv6Groups(std::string_view text) {
  std::vector<std::uint16_t> groups;
  if (text.empty()) return groups;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const bool last = colon == std::string_view::npos;
    const std::string_view piece = text.substr(start, last ? std::string_view::npos : colon - start);
    if (piece.find('.') != std::string_view::npos) {
      if (!last) invalid();
      appendDottedQuad(piece, groups);
      break;
    }
    if (piece.empty() || piece.size() > 4) invalid();
    unsigned value = 0;
    for (char c : piece) {
      const int digit = hexDigitValue(c);
      if (digit < 0) invalid();
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (last) break;
    start = colon + 1;
  }
  return groups;
}

}  // namespace host
