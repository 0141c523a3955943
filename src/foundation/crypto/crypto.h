// The hashing and random-number calls of the system, as one platform access table. The
// members mirror Windows CNG (BCrypt*) and the GUID call closely so that the logic around
// them stays portable; the Linux binding answers them with OpenSSL libcrypto.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace host {

// An opaque provider or hash handle of the binding (a BCRYPT_*_HANDLE on Windows); null is none.
using CryptoHandle = void*;

// A GUID in the layout of the Windows structure.
struct SystemGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

// Every status is an NTSTATUS or HRESULT: negative means failure.
struct CryptoAccess {
  // BCryptOpenAlgorithmProvider(algorithm id such as u"SHA256", no implementation, no flags).
  std::function<std::int32_t(std::u16string_view algorithm, CryptoHandle& provider)> openAlgorithmProvider;
  // BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH).
  std::function<std::int32_t(CryptoHandle provider, std::uint32_t& objectLength)> objectLength;
  // BCryptCreateHash(provider, &hash, object buffer, no secret, no flags). The buffer must
  // outlive the hash.
  std::function<std::int32_t(CryptoHandle provider, std::span<std::uint8_t> object, CryptoHandle& hash)>
      createHash;
  // BCryptHashData.
  std::function<std::int32_t(CryptoHandle hash, std::span<const std::uint8_t> data)> hashData;
  // BCryptFinishHash into exactly the digest's length.
  std::function<std::int32_t(CryptoHandle hash, std::span<std::uint8_t> digest)> finishHash;
  // BCryptDestroyHash.
  std::function<void(CryptoHandle hash)> destroyHash;
  // BCryptCloseAlgorithmProvider.
  std::function<void(CryptoHandle provider)> closeAlgorithmProvider;
  // BCryptGenRandom with the system-preferred generator.
  std::function<std::int32_t(std::span<std::uint8_t> out)> genRandom;
  // CoCreateGuid.
  std::function<std::int32_t(SystemGuid& out)> createGuid;
};

CryptoAccess windowsCryptoAccess();  // win32/: CNG and ole32
CryptoAccess linuxCryptoAccess();    // linux/: OpenSSL libcrypto
// The binding of this build.
CryptoAccess platformCryptoAccess();

// The binding of this build, built once and shared (its functions are reentrant).
const CryptoAccess& sharedCryptoAccess();

}  // namespace host
