// The test release that the update tests share, signed outside this product: made with
// `openssl genpkey -algorithm ED25519` and `openssl pkeyutl -sign -rawin` over the canonical text
// of host version 1.2.3, "Zorvane-Host-1.2.3-windows-x64.exe", this 100-byte installer.
#pragma once

#include <string>
#include <string_view>

namespace host::testing {

inline constexpr std::string_view kOpensslReleaseKey =
    "f7f3455c85f19a6c619455d5ffb837fa182737edf6fbf6ef10b8574b4014b381";
inline constexpr std::string_view kOpensslInstallerSha =
    "4631f7d692e15d7569335c781d1060a8236d3308429215b6dbfe36c0c3d3784b";
inline constexpr std::string_view kOpensslReleaseSignature =
    "5wsVzJPEns8RW2Sq8dBDsPW5GvpHUxYO50+5rR33Xjv1j+fFKMOPV6D23q4lfBZrV0X8Ljc7IZo+WVdcNeWqBA==";
// "MZ" followed by 98 zero digits.
inline const std::string kOpensslInstaller = "MZ" + std::string(98, '0');

}  // namespace host::testing
