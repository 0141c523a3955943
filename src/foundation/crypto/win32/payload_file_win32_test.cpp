#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/crypto/payload_digest.h"
#include "foundation/text/text.h"

namespace host::payload {
namespace {

TEST(PayloadFileWin32, HashesTheOpenHandleFromItsStart) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("payload-file-" + std::to_string(GetCurrentProcessId()));
    std::ofstream(path, std::ios::binary) << "abc";
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char skip = 0;
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, &skip, 1, &read, nullptr));
    const auto native = reinterpret_cast<NativeFile>(file);
    EXPECT_EQ(lowerHex(sha256OfFile(native, 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256OfFile(native, 2), (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(sha256OfFile(native, 4), (std::array<std::uint8_t, 32>{}));
    CloseHandle(file);
    std::filesystem::remove(path);
}

TEST(PayloadFileWin32, AnInvalidHandleFailsWithTheVerifyCode) {
    try {
        sha256OfFile(reinterpret_cast<NativeFile>(INVALID_HANDLE_VALUE), 3);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code, "payload_verify_failed");
    }
}

}  // namespace
}  // namespace host::payload
