// CNG for the UDP media path: keyed SHA-256 hashes, AES-GCM through its pseudo-handle and ECDH
// on curve25519. mingw-w64's bcrypt.h lacks the curve names and the pseudo-handles; their values
// are the documented ones.
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "broker/udp/udp_crypto.h"

#ifndef BCRYPT_ECDH_ALGORITHM
#define BCRYPT_ECDH_ALGORITHM L"ECDH"
#endif
#ifndef BCRYPT_ECC_CURVE_NAME
#define BCRYPT_ECC_CURVE_NAME L"ECCCurveName"
#endif
#ifndef BCRYPT_ECC_CURVE_25519
#define BCRYPT_ECC_CURVE_25519 L"curve25519"
#endif
#ifndef BCRYPT_AES_GCM_ALG_HANDLE
#define BCRYPT_AES_GCM_ALG_HANDLE ((BCRYPT_ALG_HANDLE)0x000001e1)
#endif

namespace host {
namespace {

// Negative as a signed 32-bit value, so a caller testing for a status below zero sees a refused
// length just as it sees a CNG failure.
constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0xC000000Du);

// The lambdas below have deduced return types, so their returns must agree exactly. NTSTATUS is a
// long, which is a different type from int32_t even at equal width.
std::int32_t status(NTSTATUS s) { return static_cast<std::int32_t>(s); }

// CNG takes lengths as 32-bit ULONG. Without this check a 64-bit size such as 0x100000010 would be
// cut to 16 and only that much data processed.
bool fits(std::size_t n) { return n <= std::numeric_limits<ULONG>::max(); }

// CNG declares even its input buffers as non-const pointers. The cast is for data CNG only reads;
// the one buffer it writes through this, the tag on encryption, comes from a mutable span.
PUCHAR bytes(const std::uint8_t* p) { return const_cast<PUCHAR>(p); }

// The result points at the nonce, the associated data and the tag without copying them, so all
// three must outlive the CNG call that uses it. Encryption writes through the tag pointer,
// decryption reads it to compare. The caller checks aad's size with fits() beforehand.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO authInfo(std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                               std::span<const std::uint8_t> aad, const std::uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // Clears the structure and sets its size and version, so it has to come before the fields are
    // filled. The flags stay zero, which makes each call a complete message, not a link in a
    // chain.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = bytes(nonce.data());
    info.cbNonce = kGcmNonceBytes;
    info.pbAuthData = bytes(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = bytes(tag);
    info.cbTag = kGcmTagBytes;
    return info;
}

}  // namespace

// The lambdas capture nothing, so the table holds no state of its own. Handles they give out
// belong to the caller, who returns keys through destroyKey and the provider through
// closeProvider.
UdpCryptoAccess windowsUdpCryptoAccess() {
    UdpCryptoAccess access;
    // The parts are hashed as one run of bytes with no separators, so "ab" then "c" gives the same
    // MAC as "a" then "bc"; a caller that needs the boundaries must encode them.
    access.hmacSha256 = [](std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts,
                           std::span<std::uint8_t, 32> mac) {
        if (!fits(key.size())) return kInvalidParameter;
        BCRYPT_ALG_HANDLE provider = nullptr;
        NTSTATUS s = BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                 BCRYPT_ALG_HANDLE_HMAC_FLAG);
        if (s < 0) return status(s);
        BCRYPT_HASH_HANDLE hash = nullptr;
        s = BCryptCreateHash(provider, &hash, nullptr, 0, bytes(key.data()), static_cast<ULONG>(key.size()), 0);
        // A failed BCryptCreateHash is not returned at once: the status stops this loop and skips
        // the finish, so that the cleanup below runs on every path and the first error is the one
        // reported.
        for (const auto& part : parts) {
            if (s < 0) break;
            if (!fits(part.size())) {
                s = kInvalidParameter;
                break;
            }
            // An empty part would not change the MAC, and its data pointer may be null.
            if (!part.empty()) s = BCryptHashData(hash, bytes(part.data()), static_cast<ULONG>(part.size()), 0);
        }
        if (s >= 0) s = BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0);
        // The hash goes before the provider it was made from; it is still null when its creation
        // failed.
        if (hash != nullptr) BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(provider, 0);
        return status(s);
    };
    access.generateGcmKey = [](std::span<const std::uint8_t, 32> key, CryptoHandle& handle) {
        BCRYPT_KEY_HANDLE made = nullptr;
        const NTSTATUS s =
            BCryptGenerateSymmetricKey(BCRYPT_AES_GCM_ALG_HANDLE, &made, nullptr, 0, bytes(key.data()), 32, 0);
        handle = s >= 0 ? made : nullptr;
        return status(s);
    };
    access.gcmEncrypt = [](CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> out, std::span<std::uint8_t, kGcmTagBytes> tag,
                           std::uint32_t& written) {
        // Cleared first so that the early return for an oversized length also reports nothing
        // written.
        written = 0;
        if (!fits(aad.size()) || !fits(plaintext.size()) || !fits(out.size())) return kInvalidParameter;
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = authInfo(nonce, aad, tag.data());
        ULONG produced = 0;
        // The nonce travels in info, hence the null IV. GCM does not pad, so the ciphertext is as
        // long as the plaintext and out must have at least that much room; the tag goes to its own
        // span.
        const NTSTATUS s = BCryptEncrypt(key, bytes(plaintext.data()), static_cast<ULONG>(plaintext.size()), &info,
                                         nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &produced, 0);
        written = s >= 0 ? produced : 0;
        return status(s);
    };
    access.gcmDecrypt = [](CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t, kGcmTagBytes> tag, std::span<std::uint8_t> out,
                           std::uint32_t& written) {
        written = 0;
        if (!fits(aad.size()) || !fits(ciphertext.size()) || !fits(out.size())) return kInvalidParameter;
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = authInfo(nonce, aad, tag.data());
        ULONG produced = 0;
        // A tag that does not match comes back as a failing status with written at 0. The contents
        // of out count as plaintext only after success.
        const NTSTATUS s = BCryptDecrypt(key, bytes(ciphertext.data()), static_cast<ULONG>(ciphertext.size()), &info,
                                         nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &produced, 0);
        written = s >= 0 ? produced : 0;
        return status(s);
    };
    access.destroyKey = [](CryptoHandle key) {
        if (key != nullptr) BCryptDestroyKey(key);
    };
    access.openX25519Provider = [](CryptoHandle& provider) {
        provider = nullptr;
        BCRYPT_ALG_HANDLE made = nullptr;
        NTSTATUS s = BCryptOpenAlgorithmProvider(&made, BCRYPT_ECDH_ALGORITHM, nullptr, 0);
        if (s < 0) return status(s);
        // The generic ECDH provider has no curve until this is set, so it must precede any key
        // generation or import. The size is in bytes and includes the terminator: 11 wide
        // characters, 22 bytes.
        s = BCryptSetProperty(made, BCRYPT_ECC_CURVE_NAME,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_ECC_CURVE_25519)),
                              sizeof(BCRYPT_ECC_CURVE_25519), 0);
        if (s < 0) {
            // The caller's handle is still null here, so the half-configured provider has to be
            // closed on the spot or it leaks.
            BCryptCloseAlgorithmProvider(made, 0);
            return status(s);
        }
        provider = made;
        return std::int32_t{0};
    };
    access.generateKeyPair = [](CryptoHandle provider, std::uint32_t bits, CryptoHandle& keyPair) {
        keyPair = nullptr;
        BCRYPT_KEY_HANDLE made = nullptr;
        NTSTATUS s = BCryptGenerateKeyPair(provider, &made, bits, 0);
        if (s < 0) return status(s);
        // A generated pair cannot be used until it is finalized, so the handle is given out only
        // after this succeeds.
        s = BCryptFinalizeKeyPair(made, 0);
        if (s < 0) {
            BCryptDestroyKey(made);
            return status(s);
        }
        keyPair = made;
        return std::int32_t{0};
    };
    access.exportPublicBlob = [](CryptoHandle keyPair, std::span<std::uint8_t, kEccPublicBlobBytes> blob,
                                 std::uint32_t& written) {
        ULONG produced = 0;
        // The null second handle means the blob is exported unencrypted, which suits a public key.
        const NTSTATUS s = BCryptExportKey(keyPair, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                           static_cast<ULONG>(blob.size()), &produced, 0);
        written = s >= 0 ? produced : 0;
        return status(s);
    };
    access.importPublicBlob = [](CryptoHandle provider, std::span<const std::uint8_t, kEccPublicBlobBytes> blob,
                                 CryptoHandle& publicKey) {
        BCRYPT_KEY_HANDLE made = nullptr;
        const NTSTATUS s = BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &made, bytes(blob.data()),
                                               static_cast<ULONG>(blob.size()), 0);
        publicKey = s >= 0 ? made : nullptr;
        return status(s);
    };
    access.agreeTruncated = [](CryptoHandle privateKey, CryptoHandle publicKey, std::span<std::uint8_t, 32> secret,
                               std::uint32_t& written) {
        written = 0;
        BCRYPT_SECRET_HANDLE agreed = nullptr;
        NTSTATUS s = BCryptSecretAgreement(privateKey, publicKey, &agreed, 0);
        if (s < 0) return status(s);
        ULONG produced = 0;
        // The raw secret is neither hashed nor reordered here: the bytes leave in CNG's order,
        // which fixedAgreementCrypto imitates by reversing its constant. Whatever its length,
        // written tells how many bytes were produced.
        s = BCryptDeriveKey(agreed, BCRYPT_KDF_RAW_SECRET, nullptr, secret.data(), static_cast<ULONG>(secret.size()),
                            &produced, 0);
        // Released before the status is looked at, so a failed derivation does not leak the
        // agreement.
        BCryptDestroySecret(agreed);
        written = s >= 0 ? produced : 0;
        return status(s);
    };
    // Accepts the null that openX25519Provider leaves on failure, so cleanup need not track
    // whether opening worked.
    access.closeProvider = [](CryptoHandle provider) {
        if (provider != nullptr) BCryptCloseAlgorithmProvider(provider, 0);
    };
    return access;
}

UdpCryptoAccess platformUdpCryptoAccess() { return windowsUdpCryptoAccess(); }

}  // namespace host
