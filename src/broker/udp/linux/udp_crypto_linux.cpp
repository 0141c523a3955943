// OpenSSL libcrypto in place of CNG for the UDP media path. The answers keep CNG's shapes: an
// AES key handle holds an encryption and a decryption context keyed once, an ECDH key pair is an
// EVP_PKEY, public keys travel as ECCPUBLICBLOBs and the agreed secret comes back big-endian.
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "broker/udp/udp_crypto.h"
#include "foundation/crypto/dpapi.h"

namespace host {
namespace {

constexpr std::int32_t kUnsuccessful = static_cast<std::int32_t>(0xC0000001u);
constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0xC000000Du);
constexpr std::int32_t kAuthTagMismatch = static_cast<std::int32_t>(0xC000A002u);

// The key handle of BCryptGenerateSymmetricKey.
struct GcmKey {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    ~GcmKey() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
    }
};

// Both key kinds share BCryptDestroyKey, so the handle says which it is.
struct KeyHandle {
    std::unique_ptr<GcmKey> gcm;
    EVP_PKEY* pkey = nullptr;
    ~KeyHandle() { EVP_PKEY_free(pkey); }
};

KeyHandle* keyOf(CryptoHandle h) { return static_cast<KeyHandle*>(h); }

// The provider handle of the ECDH algorithm with its curve set; nothing to hold.
int x25519Provider = 0;

bool fits(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

UdpCryptoAccess linuxUdpCryptoAccess() {
    UdpCryptoAccess access;
    access.hmacSha256 = [](std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts,
                           std::span<std::uint8_t, 32> mac) {
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr) return kUnsuccessful;
        EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
        if (context == nullptr) return kUnsuccessful;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        bool ok = EVP_MAC_init(context, key.data(), key.size(), params) == 1;
        for (const auto& part : parts) {
            if (ok && !part.empty()) ok = EVP_MAC_update(context, part.data(), part.size()) == 1;
        }
        std::size_t written = 0;
        if (ok) ok = EVP_MAC_final(context, mac.data(), &written, mac.size()) == 1 && written == 32;
        EVP_MAC_CTX_free(context);
        return ok ? std::int32_t{0} : kUnsuccessful;
    };
    access.generateGcmKey = [](std::span<const std::uint8_t, 32> key, CryptoHandle& handle) {
        handle = nullptr;
        auto made = std::make_unique<KeyHandle>();
        made->gcm = std::make_unique<GcmKey>();
        GcmKey& g = *made->gcm;
        g.encrypt = EVP_CIPHER_CTX_new();
        g.decrypt = EVP_CIPHER_CTX_new();
        if (g.encrypt == nullptr || g.decrypt == nullptr) return kUnsuccessful;
        if (EVP_EncryptInit_ex(g.encrypt, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(g.encrypt, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) != 1 ||
            EVP_EncryptInit_ex(g.encrypt, nullptr, nullptr, key.data(), nullptr) != 1 ||
            EVP_DecryptInit_ex(g.decrypt, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(g.decrypt, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) != 1 ||
            EVP_DecryptInit_ex(g.decrypt, nullptr, nullptr, key.data(), nullptr) != 1) {
            return kUnsuccessful;
        }
        handle = made.release();
        return std::int32_t{0};
    };
    access.gcmEncrypt = [](CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> out, std::span<std::uint8_t, kGcmTagBytes> tag,
                           std::uint32_t& written) {
        written = 0;
        if (key == nullptr || !keyOf(key)->gcm) return kInvalidParameter;
        if (out.size() < plaintext.size() || !fits(aad.size()) || !fits(plaintext.size())) return kInvalidParameter;
        EVP_CIPHER_CTX* c = keyOf(key)->gcm->encrypt;
        int n = 0;
        int total = 0;
        if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return kUnsuccessful;
        if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
            return kUnsuccessful;
        if (!plaintext.empty() &&
            EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return kUnsuccessful;
        total = plaintext.empty() ? 0 : n;
        if (EVP_EncryptFinal_ex(c, out.data() + total, &n) != 1) return kUnsuccessful;
        total += n;
        if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag.data()) != 1) return kUnsuccessful;
        written = static_cast<std::uint32_t>(total);
        return std::int32_t{0};
    };
    access.gcmDecrypt = [](CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t, kGcmTagBytes> tag, std::span<std::uint8_t> out,
                           std::uint32_t& written) {
        written = 0;
        if (key == nullptr || !keyOf(key)->gcm) return kInvalidParameter;
        if (out.size() < ciphertext.size() || !fits(aad.size()) || !fits(ciphertext.size())) return kInvalidParameter;
        EVP_CIPHER_CTX* c = keyOf(key)->gcm->decrypt;
        int n = 0;
        int total = 0;
        if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return kUnsuccessful;
        if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
            return kUnsuccessful;
        if (!ciphertext.empty() &&
            EVP_DecryptUpdate(c, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
            return kUnsuccessful;
        total = ciphertext.empty() ? 0 : n;
        if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, const_cast<std::uint8_t*>(tag.data())) != 1)
            return kUnsuccessful;
        if (EVP_DecryptFinal_ex(c, out.data() + total, &n) != 1) {
            secureZero(out.data(), ciphertext.size());
            return kAuthTagMismatch;
        }
        written = static_cast<std::uint32_t>(total + n);
        return std::int32_t{0};
    };
    access.destroyKey = [](CryptoHandle key) { delete keyOf(key); };
    access.openX25519Provider = [](CryptoHandle& provider) {
        provider = &x25519Provider;
        return std::int32_t{0};
    };
    access.generateKeyPair = [](CryptoHandle provider, std::uint32_t bits, CryptoHandle& keyPair) {
        keyPair = nullptr;
        if (provider != &x25519Provider || bits != 255) return kInvalidParameter;
        EVP_PKEY* pkey = nullptr;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        const bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &pkey) == 1;
        EVP_PKEY_CTX_free(context);
        if (!ok) return kUnsuccessful;
        auto made = std::make_unique<KeyHandle>();
        made->pkey = pkey;
        keyPair = made.release();
        return std::int32_t{0};
    };
    access.exportPublicBlob = [](CryptoHandle keyPair, std::span<std::uint8_t, kEccPublicBlobBytes> blob,
                                 std::uint32_t& written) {
        written = 0;
        if (keyPair == nullptr || keyOf(keyPair)->pkey == nullptr) return kInvalidParameter;
        std::fill(blob.begin(), blob.end(), std::uint8_t{0});
        const std::uint32_t header[2] = {kEcdhPublicGenericMagic, 32};
        for (int word = 0; word < 2; ++word) {
            for (int b = 0; b < 4; ++b) blob[word * 4 + b] = static_cast<std::uint8_t>(header[word] >> (8 * b));
        }
        std::size_t length = 32;
        if (EVP_PKEY_get_raw_public_key(keyOf(keyPair)->pkey, blob.data() + 8, &length) != 1 || length != 32)
            return kUnsuccessful;
        written = kEccPublicBlobBytes;
        return std::int32_t{0};
    };
    access.importPublicBlob = [](CryptoHandle provider, std::span<const std::uint8_t, kEccPublicBlobBytes> blob,
                                 CryptoHandle& publicKey) {
        publicKey = nullptr;
        if (provider != &x25519Provider) return kInvalidParameter;
        std::uint32_t magic = 0, length = 0;
        for (int b = 0; b < 4; ++b) {
            magic |= static_cast<std::uint32_t>(blob[b]) << (8 * b);
            length |= static_cast<std::uint32_t>(blob[4 + b]) << (8 * b);
        }
        if (magic != kEcdhPublicGenericMagic || length != 32) return kInvalidParameter;
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, blob.data() + 8, 32);
        if (pkey == nullptr) return kUnsuccessful;
        auto made = std::make_unique<KeyHandle>();
        made->pkey = pkey;
        publicKey = made.release();
        return std::int32_t{0};
    };
    access.agreeTruncated = [](CryptoHandle privateKey, CryptoHandle publicKey, std::span<std::uint8_t, 32> secret,
                               std::uint32_t& written) {
        written = 0;
        if (privateKey == nullptr || publicKey == nullptr || keyOf(privateKey)->pkey == nullptr ||
            keyOf(publicKey)->pkey == nullptr)
            return kInvalidParameter;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(keyOf(privateKey)->pkey, nullptr);
        std::size_t length = 32;
        const bool ok = context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
                        EVP_PKEY_derive_set_peer(context, keyOf(publicKey)->pkey) == 1 &&
                        EVP_PKEY_derive(context, secret.data(), &length) == 1 && length == 32;
        EVP_PKEY_CTX_free(context);
        if (!ok) {
            secureZero(secret.data(), secret.size());
            return kUnsuccessful;
        }
        // CNG's TRUNCATE derivation returns the secret most significant byte first.
        std::reverse(secret.begin(), secret.end());
        written = 32;
        return std::int32_t{0};
    };
    access.closeProvider = [](CryptoHandle) {};
    return access;
}

UdpCryptoAccess platformUdpCryptoAccess() { return linuxUdpCryptoAccess(); }

}  // namespace host
