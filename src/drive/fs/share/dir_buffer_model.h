// A directory buffer kept the way WinFsp keeps one, for the builds without WinFsp: filled between
// an acquisition with reset and the release, read back in name order after a marker, each record
// 8-byte aligned, with a zero-size record once the last entry was given out. Any thread.
#pragma once

#include <cstdint>

#include "drive/fs/winfsp_types.h"

namespace host::drive::fs::dirbuffer {

// True when the caller is to fill the buffer (reset, or never filled); the buffer is then held
// until release.
bool acquire(void** buffer, bool reset, std::uint32_t* status);
// False when the buffer refused the record (it is full).
bool fill(void** buffer, const winfsp::DirInfo* info, std::uint32_t* status);
void release(void** buffer);
void read(void** buffer, const char16_t* marker, void* out, std::uint32_t length, std::uint32_t* transferred);
void destroy(void** buffer);

// Records larger than this many bytes in all are refused.
inline constexpr std::size_t kCapacity = 16 * 1024 * 1024;

}  // namespace host::drive::fs::dirbuffer
