// CNG hashing and random numbers, and CoCreateGuid.
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>

#include <limits>
#include <string>

#include "foundation/crypto/crypto.h"
#include "foundation/text/win32/wide_text.h"

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

namespace host {
namespace {

constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0xC000000Du);

std::int32_t status(NTSTATUS s) { return static_cast<std::int32_t>(s); }

}  // namespace

CryptoAccess windowsCryptoAccess() {
  CryptoAccess access;
  access.openAlgorithmProvider = [](std::u16string_view algorithm, CryptoHandle& provider) {
    const std::u16string id(algorithm);
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS s = BCryptOpenAlgorithmProvider(&handle, asWide(id), nullptr, 0);
    provider = s >= 0 ? handle : nullptr;
    return status(s);
  };
  access.objectLength = [](CryptoHandle provider, std::uint32_t& length) {
    DWORD value = 0;
    ULONG written = 0;
    const NTSTATUS s = BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                         reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0);
    if (s >= 0 && written != sizeof value) return kInvalidParameter;
    length = value;
    return status(s);
  };
  access.createHash = [](CryptoHandle provider, std::span<std::uint8_t> object, CryptoHandle& hash) {
    if (object.size() > std::numeric_limits<ULONG>::max()) return kInvalidParameter;
    BCRYPT_HASH_HANDLE handle = nullptr;
    const NTSTATUS s = BCryptCreateHash(provider, &handle, object.data(),
                                        static_cast<ULONG>(object.size()), nullptr, 0, 0);
    hash = s >= 0 ? handle : nullptr;
    return status(s);
  };
  access.hashData = [](CryptoHandle hash, std::span<const std::uint8_t> data) {
    // BCryptHashData takes a ULONG length: feed larger inputs in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    do {
      const std::size_t n = data.size() < kPiece ? data.size() : kPiece;
      const NTSTATUS s = BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
      if (s < 0) return status(s);
      data = data.subspan(n);
    } while (!data.empty());
    return std::int32_t{0};
  };
  access.finishHash = [](CryptoHandle hash, std::span<std::uint8_t> digest) {
    return status(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  };
  access.destroyHash = [](CryptoHandle hash) { BCryptDestroyHash(hash); };
  access.closeAlgorithmProvider = [](CryptoHandle provider) { BCryptCloseAlgorithmProvider(provider, 0); };
  access.genRandom = [](std::span<std::uint8_t> out) {
    if (out.size() > std::numeric_limits<ULONG>::max()) return kInvalidParameter;
    return status(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  };
  access.createGuid = [](SystemGuid& out) {
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (SUCCEEDED(hr)) {
      out.data1 = guid.Data1;
      out.data2 = guid.Data2;
      out.data3 = guid.Data3;
      for (int i = 0; i < 8; ++i) out.data4[i] = guid.Data4[i];
    }
    return static_cast<std::int32_t>(hr);
  };
  return access;
}

CryptoAccess platformCryptoAccess() { return windowsCryptoAccess(); }

}  // namespace host
