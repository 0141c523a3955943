/*
 * Turns a descriptor into the rewind and read callbacks the digest loop drives; both capture it by
 * value and leave it open.
 */
#include <unistd.h>

#include <cerrno>

#include "foundation/crypto/payload_digest.h"

namespace host::payload {

FileBlocks nativeFileBlocks(NativeFile file) {
    const int fd = static_cast<int>(file);
    FileBlocks blocks;
    blocks.rewind = [fd] { return ::lseek(fd, 0, SEEK_SET) == 0; };
    blocks.read = [fd](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            // A signal that interrupts the read before a byte arrives leads to another try, not to
            // a failure.
            if (errno != EINTR) return std::nullopt;
        }
    };
    return blocks;
}

}  // namespace host::payload
