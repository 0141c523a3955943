// The SHA-256 of a file that must have an exact length, for comparison with a pinned digest:
// the WinFsp package check and the setup program's driver and payload checks use it. A file
// of another length answers 32 zero bytes, which never equals a pinned digest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "foundation/crypto/crypto.h"

namespace host::payload {

// The payload engine's failure: one reason code, no base class.
struct Failure {
    std::string code;
};

// An open file as the digest reads it: back to the start, then blocks until 0 bytes come.
struct FileBlocks {
    // SetFilePointerEx to 0; false on failure.
    std::function<bool()> rewind;
    // ReadFile into the buffer: bytes read (0 at the end), nothing on failure.
    std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)> read;
};

inline constexpr std::size_t kPayloadReadBlock = 1048576;

// Reads the file from its start in 1 MiB blocks on the process's shared SHA-256 provider.
// Throws Failure "payload_verify_failed" when the rewind or a read fails and
// "payload_hash_unavailable" when the provider or the hash fails; a file longer or shorter
// than `length` answers 32 zero bytes (a longer one stops being read once past the length).
std::array<std::uint8_t, 32> sha256OfFile(const FileBlocks& file, std::uint64_t length);
std::array<std::uint8_t, 32> sha256OfFile(const FileBlocks& file, std::uint64_t length,
                                          const CryptoAccess& access, CryptoHandle provider);

// An open file of the platform: a HANDLE with read access in the Windows build, a descriptor in
// the Linux build. The caller keeps owning it.
using NativeFile = std::uintptr_t;
// SetFilePointerEx and ReadFile on the handle (lseek and read in the Linux build).
FileBlocks nativeFileBlocks(NativeFile file);
// The same digest of an open file: the caller holds the handle it checked, so what is hashed is
// the file it opened, whatever its path names by then.
std::array<std::uint8_t, 32> sha256OfFile(NativeFile file, std::uint64_t length);

}  // namespace host::payload
