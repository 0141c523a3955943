#include "broker/udp/udp_packet_protection.h"

#include <algorithm>

#include "foundation/crypto/dpapi.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {

namespace {

void writeBigEndian64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t readBigEndian64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

std::span<const std::uint8_t, kGcmNonceBytes> nonceOf(std::array<std::uint8_t, kGcmNonceBytes>& nonce,
                                                      const std::array<std::uint8_t, 4>& prefix,
                                                      const std::uint8_t* sequence) {
    std::copy(prefix.begin(), prefix.end(), nonce.begin());
    std::copy(sequence, sequence + 8, nonce.begin() + 4);
    return nonce;
}

// A key handle made from one half of the material (its prefix already copied); that half is
// wiped either way.
CryptoHandle takeGcmKey(const UdpCryptoAccess& access, std::array<std::uint8_t, 32>& key,
                        std::array<std::uint8_t, 4>& prefix) {
    CryptoHandle handle = nullptr;
    if (access.generateGcmKey && access.generateGcmKey(key, handle) < 0) handle = nullptr;
    secureZero(key.data(), key.size());
    secureZero(prefix.data(), prefix.size());
    return handle;
}

}  // namespace

void UdpKeyMaterial::wipe() {
    secureZero(sendKey.data(), sendKey.size());
    secureZero(sendNoncePrefix.data(), sendNoncePrefix.size());
    secureZero(receiveKey.data(), receiveKey.size());
    secureZero(receiveNoncePrefix.data(), receiveNoncePrefix.size());
}

void splitUdpKeyMaterial(std::span<const std::uint8_t, 72> okm, UdpKeyMaterial& material) {
    std::copy(okm.begin(), okm.begin() + 32, material.receiveKey.begin());
    std::copy(okm.begin() + 32, okm.begin() + 64, material.sendKey.begin());
    std::copy(okm.begin() + 64, okm.begin() + 68, material.receiveNoncePrefix.begin());
    std::copy(okm.begin() + 68, okm.begin() + 72, material.sendNoncePrefix.begin());
    material.sendEnabled = true;
    material.receiveEnabled = true;
}

std::optional<std::array<std::uint8_t, 72>> deriveUdpKeyBytes(const UdpCryptoAccess& access,
                                                               const X25519KeyPair& host,
                                                               std::span<const std::uint8_t, 32> clientPublic,
                                                               std::string_view sessionId) {
    auto shared = x25519SharedSecret(access, host, clientPublic);
    if (!shared) return std::nullopt;
    std::optional<std::array<std::uint8_t, 72>> result;
    try {
        const std::array<std::uint8_t, 32> salt = sha256Digest(sessionId, sharedCryptoAccess());
        std::array<std::uint8_t, 84> info{};
        std::copy(kUdpMediaKeyLabel.begin(), kUdpMediaKeyLabel.end(), info.begin());
        std::copy(clientPublic.begin(), clientPublic.end(), info.begin() + 20);
        std::copy(host.publicKey().begin(), host.publicKey().end(), info.begin() + 52);
        if (auto okm = hkdfSha256(access, salt, *shared, info, 72)) {
            result.emplace();
            std::copy(okm->begin(), okm->end(), result->begin());
            secureZero(*okm);
        }
    } catch (const std::exception&) {
        result.reset();
    }
    secureZero(shared->data(), shared->size());
    return result;
}

std::string udpKeyReply(std::span<const std::uint8_t, 32> hostPublic, std::string_view sessionId) {
    return "{\"type\":\"udp.key\",\"protocol\":\"udp-media-v1\",\"publicKey\":\"" + encodeBase64(hostPublic) +
           "\",\"sessionId\":" + jsonQuote(sessionId) + "}";
}

UdpSender::UdpSender(const UdpCryptoAccess& access, UdpKeyMaterial& material, const UdpGrantId& id)
    : access_(&access), noncePrefix_(material.sendNoncePrefix), id_(id) {
    key_ = takeGcmKey(access, material.sendKey, material.sendNoncePrefix);
    enabled_ = material.sendEnabled && key_ != nullptr;
}

UdpSender::~UdpSender() {
    secureZero(noncePrefix_.data(), noncePrefix_.size());
    if (key_ != nullptr) access_->destroyKey(key_);
}

std::size_t UdpSender::seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> datagram) {
    const std::size_t n = plaintext.size();
    if (!enabled_ || n < 1 || n > kUdpPlaintextMaxBytes || sequence_ > kUdpSequenceMax) return 0;
    if (datagram.size() < n + kUdpSealOverhead) return 0;
    datagram[0] = 0x03;
    std::copy(id_.begin(), id_.end(), datagram.begin() + 1);
    writeBigEndian64(datagram.data() + 9, sequence_);
    std::array<std::uint8_t, kGcmNonceBytes> nonce{};
    std::uint32_t written = 0;
    const std::int32_t status = access_->gcmEncrypt(
        key_, nonceOf(nonce, noncePrefix_, datagram.data() + 9), datagram.first(kUdpSealedHeaderBytes), plaintext,
        datagram.subspan(kUdpSealedHeaderBytes, n),
        std::span<std::uint8_t, kGcmTagBytes>(datagram.data() + kUdpSealedHeaderBytes + n, kGcmTagBytes), written);
    if (status < 0 || written != n) return 0;
    ++sequence_;
    return n + kUdpSealOverhead;
}

UdpReceiver::UdpReceiver(const UdpCryptoAccess& access, UdpKeyMaterial& material)
    : access_(&access), noncePrefix_(material.receiveNoncePrefix) {
    key_ = takeGcmKey(access, material.receiveKey, material.receiveNoncePrefix);
    enabled_ = material.receiveEnabled && key_ != nullptr;
}

UdpReceiver::~UdpReceiver() {
    secureZero(noncePrefix_.data(), noncePrefix_.size());
    if (key_ != nullptr) access_->destroyKey(key_);
}

bool UdpReceiver::seen(std::uint64_t s) const {
    const std::uint64_t bit = s % kUdpReplayWindow;
    return (window_[bit / 64] >> (bit % 64)) & 1;
}

std::size_t UdpReceiver::open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> plaintext) {
    const std::size_t m = datagram.size();
    if (!enabled_ || m < kUdpSealOverhead + 1 || m > kUdpDatagramMaxBytes || datagram[0] != 0x03) return 0;
    const std::uint64_t s = readBigEndian64(datagram.data() + 9);
    if (s < 1 || s > kUdpSequenceMax) return 0;
    if (s <= highest_ && (highest_ - s >= kUdpReplayWindow || seen(s))) return 0;
    const std::size_t n = m - kUdpSealOverhead;
    if (plaintext.size() < n) return 0;
    std::array<std::uint8_t, kGcmNonceBytes> nonce{};
    std::uint32_t written = 0;
    const std::int32_t status = access_->gcmDecrypt(
        key_, nonceOf(nonce, noncePrefix_, datagram.data() + 9), datagram.first(kUdpSealedHeaderBytes),
        datagram.subspan(kUdpSealedHeaderBytes, n),
        std::span<const std::uint8_t, kGcmTagBytes>(datagram.data() + kUdpSealedHeaderBytes + n, kGcmTagBytes),
        plaintext.first(n), written);
    if (status < 0 || written != n) {
        secureZero(plaintext.data(), n);
        return 0;
    }
    if (s > highest_) {
        if (s - highest_ < kUdpReplayWindow) {
            for (std::uint64_t t = highest_ + 1; t <= s; ++t) {
                const std::uint64_t bit = t % kUdpReplayWindow;
                window_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
            }
        } else {
            window_.fill(0);
        }
        highest_ = s;
    }
    const std::uint64_t bit = s % kUdpReplayWindow;
    window_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    return n;
}

}  // namespace host
