/*
 * Runs the digest over real descriptors: one already read from and unlinked, with a right and two
 * wrong lengths, and one that is invalid.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/crypto/payload_digest.h"
#include "foundation/text/text.h"

namespace host::payload {
namespace {

TEST(PayloadFileLinux, HashesTheOpenDescriptorFromItsStart) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("payload-file-" + std::to_string(::getpid()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are in the file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << "abc";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor was read before: the digest starts over at byte 0 all the same.
    char skip = 0;
    ASSERT_EQ(::read(fd, &skip, 1), 1);
    std::filesystem::remove(path);  // what the path names no longer matters
    EXPECT_EQ(lowerHex(sha256OfFile(static_cast<NativeFile>(fd), 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Each call rewinds first, so one descriptor serves all three; its 3 bytes exceed 2 and fall
    // short of 4.
    EXPECT_EQ(sha256OfFile(static_cast<NativeFile>(fd), 2), (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(sha256OfFile(static_cast<NativeFile>(fd), 4), (std::array<std::uint8_t, 32>{}));
    ::close(fd);
}

TEST(PayloadFileLinux, AnUnreadableDescriptorFailsWithTheVerifyCode) {
    try {
        // lseek on -1 fails, so the rewind throws before a hash is created.
        sha256OfFile(static_cast<NativeFile>(-1), 3);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code, "payload_verify_failed");
    }
}

}  // namespace
}  // namespace host::payload
