// OpenSSL libcrypto in place of CNG: a provider handle is an EVP_MD, a hash handle an
// EVP_MD_CTX. Failures come back as the NTSTATUS values CNG would use.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <string>

#include "foundation/crypto/crypto.h"

namespace host {
namespace {

constexpr std::int32_t kUnsuccessful = static_cast<std::int32_t>(0xC0000001u);
constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0xC000000Du);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0xC0000225u);
constexpr std::int32_t kBufferTooSmall = static_cast<std::int32_t>(0xC0000023u);

EVP_MD* md(CryptoHandle h) { return static_cast<EVP_MD*>(h); }
EVP_MD_CTX* ctx(CryptoHandle h) { return static_cast<EVP_MD_CTX*>(h); }

bool fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = out.size() < (1u << 30) ? out.size() : (1u << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace

CryptoAccess linuxCryptoAccess() {
  CryptoAccess access;
  access.openAlgorithmProvider = [](std::u16string_view algorithm, CryptoHandle& provider) {
    provider = nullptr;
    // CNG ids of hashes ("SHA256", "SHA512", ...) are OpenSSL's names too.
    std::string name;
    for (char16_t c : algorithm) {
      if (c > 0x7F) return kNotFound;
      name.push_back(static_cast<char>(c));
    }
    EVP_MD* found = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    if (found == nullptr) return kNotFound;
    provider = found;
    return std::int32_t{0};
  };
  access.objectLength = [](CryptoHandle provider, std::uint32_t& length) {
    if (provider == nullptr) return kInvalidParameter;
    // OpenSSL allocates its own context and leaves the caller's buffer unused; a non-zero size
    // keeps callers that check the property as CNG answers it on the same path.
    length = 64;
    return std::int32_t{0};
  };
  access.createHash = [](CryptoHandle provider, std::span<std::uint8_t>, CryptoHandle& hash) {
    hash = nullptr;
    if (provider == nullptr) return kInvalidParameter;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return kUnsuccessful;
    if (EVP_DigestInit_ex(context, md(provider), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      return kUnsuccessful;
    }
    hash = context;
    return std::int32_t{0};
  };
  access.hashData = [](CryptoHandle hash, std::span<const std::uint8_t> data) {
    if (hash == nullptr) return kInvalidParameter;
    return EVP_DigestUpdate(ctx(hash), data.data(), data.size()) == 1 ? std::int32_t{0} : kUnsuccessful;
  };
  access.finishHash = [](CryptoHandle hash, std::span<std::uint8_t> digest) {
    if (hash == nullptr) return kInvalidParameter;
    const int size = EVP_MD_CTX_get_size(ctx(hash));
    if (size < 0 || digest.size() != static_cast<std::size_t>(size)) return kInvalidParameter;
    unsigned written = 0;
    if (EVP_DigestFinal_ex(ctx(hash), digest.data(), &written) != 1) return kUnsuccessful;
    return written == digest.size() ? std::int32_t{0} : kBufferTooSmall;
  };
  access.destroyHash = [](CryptoHandle hash) { EVP_MD_CTX_free(ctx(hash)); };
  access.closeAlgorithmProvider = [](CryptoHandle provider) { EVP_MD_free(md(provider)); };
  access.genRandom = [](std::span<std::uint8_t> out) {
    return fillRandom(out) ? std::int32_t{0} : kUnsuccessful;
  };
  access.createGuid = [](SystemGuid& out) {
    // A random (version 4) GUID, as CoCreateGuid makes.
    std::uint8_t b[16];
    if (!fillRandom(b)) return static_cast<std::int32_t>(0x80004005u);  // E_FAIL
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    out.data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    out.data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    out.data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) out.data4[i] = b[8 + i];
    return std::int32_t{0};
  };
  return access;
}

CryptoAccess platformCryptoAccess() { return linuxCryptoAccess(); }

}  // namespace host
