// A ReadDirectory answer filled the way WinFsp's FspFileSystemAddDirInfo fills one, for the
// builds without WinFsp: each record 8-byte aligned after the bytes already used, and a
// zero-size record to close the listing. Any thread.
#pragma once

#include <cstdint>

#include "drive/fs/winfsp_types.h"

namespace host::drive::fs::dirbuffer {

// Appends `info` (null: the closing record) at *transferred and advances it; false when the
// record does not fit in `length` bytes.
bool add(const winfsp::DirInfo* info, void* out, std::uint32_t length, std::uint32_t* transferred);

}  // namespace host::drive::fs::dirbuffer
