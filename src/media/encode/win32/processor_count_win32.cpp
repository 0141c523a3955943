/*
 * Counts the processors this process may run on from its affinity mask; 0 means the query failed.
 */
#include <windows.h>

#include <bit>

#include "media/encode/x264_encoder.h"

namespace host {

std::uint32_t processAffinityProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(process)));
}

}  // namespace host
