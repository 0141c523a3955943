/*
 * Replaces the X25519 half of the shared crypto table with constants and plays the client of a
 * road keyed through it. The fake table hands out addresses of local ints as handles and answers
 * an agreement with one fixed secret, while hashing and AES-GCM remain the shared table's. The
 * client derives its keys from that same secret, the session id and both public keys, so it can
 * talk only to a road that derives alike. Heartbeats the client opens leave a time and token
 * behind, which later feedback echoes; before the first one, zeros are echoed.
 */
#include "broker/udp/udp_testing.h"

#include <algorithm>

#include "foundation/text/text.h"

namespace host::testing {

namespace {

// Only the addresses of these three serve, as handles that cannot equal a real key's; their values
// are not read.
int fakeProvider = 0;
int fakeKeyPair = 0;
int fakePeer = 0;

bool isFake(CryptoHandle h) { return h == &fakeProvider || h == &fakeKeyPair || h == &fakePeer; }

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Appends the low `bytes` bytes of v, most significant first: put(m, 0x0102, 4) adds 00 00 01 02.
void put(std::vector<std::uint8_t>& m, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

UdpCryptoAccess fixedAgreementCrypto() {
    UdpCryptoAccess access = sharedUdpCryptoAccess();
    const auto destroy = access.destroyKey;
    // AES-GCM keys from this table are real and must still reach the platform's destroy, while a
    // fake address must not. The original function is copied out first, since calling
    // access.destroyKey in here would recurse.
    access.destroyKey = [destroy](CryptoHandle key) {
        if (!isFake(key)) destroy(key);
    };
    access.openX25519Provider = [](CryptoHandle& provider) {
        provider = &fakeProvider;
        return std::int32_t{0};
    };
    access.generateKeyPair = [](CryptoHandle, std::uint32_t, CryptoHandle& keyPair) {
        keyPair = &fakeKeyPair;
        return std::int32_t{0};
    };
    access.exportPublicBlob = [](CryptoHandle, std::span<std::uint8_t, kEccPublicBlobBytes> blob, std::uint32_t& written) {
        std::fill(blob.begin(), blob.end(), std::uint8_t{0});
        // The key follows an 8-byte header, which stays zero here.
        std::copy(kFixedHostPublic.begin(), kFixedHostPublic.end(), blob.begin() + 8);
        written = kEccPublicBlobBytes;
        return std::int32_t{0};
    };
    access.importPublicBlob = [](CryptoHandle, std::span<const std::uint8_t, kEccPublicBlobBytes>, CryptoHandle& key) {
        key = &fakePeer;
        return std::int32_t{0};
    };
    access.agreeTruncated = [](CryptoHandle, CryptoHandle, std::span<std::uint8_t, 32> secret, std::uint32_t& written) {
        // CNG's order: most significant byte first.
        std::reverse_copy(kFixedSharedSecret.begin(), kFixedSharedSecret.end(), secret.begin());
        written = 32;
        return std::int32_t{0};
    };
    access.closeProvider = [](CryptoHandle) {};
    return access;
}

UdpTestClient::UdpTestClient(const std::string& sessionId, const std::array<std::uint8_t, 32>& clientPublic)
    : sessionId_(sessionId), clientPublic_(clientPublic) {
    const UdpCryptoAccess& crypto = sharedUdpCryptoAccess();
    const auto salt = sha256Digest(sessionId, sharedCryptoAccess());
    std::vector<std::uint8_t> info(kUdpMediaKeyLabel.begin(), kUdpMediaKeyLabel.end());
    info.insert(info.end(), clientPublic.begin(), clientPublic.end());
    info.insert(info.end(), kFixedHostPublic.begin(), kFixedHostPublic.end());
    const auto okm = hkdfSha256(crypto, salt, kFixedSharedSecret, info, 72);
    // The client's halves are the host's the other way round.
    UdpKeyMaterial material;
    // The 72 bytes split into client-to-host key (0 to 31), host-to-client key (32 to 63), then
    // the two 4-byte nonce prefixes in the same order.
    std::copy(okm->begin(), okm->begin() + 32, material.sendKey.begin());
    std::copy(okm->begin() + 32, okm->begin() + 64, material.receiveKey.begin());
    std::copy(okm->begin() + 64, okm->begin() + 68, material.sendNoncePrefix.begin());
    std::copy(okm->begin() + 68, okm->begin() + 72, material.receiveNoncePrefix.begin());
    material.sendEnabled = material.receiveEnabled = true;
    sender_ = std::make_unique<UdpSender>(crypto, material, UdpGrantId{9, 9, 9, 9, 9, 9, 9, 9});
    receiver_ = std::make_unique<UdpReceiver>(crypto, material);
}

std::string UdpTestClient::keyMessage() const {
    return R"({"type":"udp.key","sessionId":")" + sessionId_ + R"(","protocol":"udp-media-v1","publicKey":")" +
           encodeBase64(clientPublic_) + "\"}";
}

std::optional<std::vector<std::uint8_t>> UdpTestClient::open(std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> plaintext(kUdpDatagramMaxBytes);
    const std::size_t n = receiver_->open(datagram, plaintext);
    if (n == 0) return std::nullopt;
    plaintext.resize(n);
    noteHeartbeat(plaintext);
    return plaintext;
}

std::vector<std::uint8_t> UdpTestClient::seal(const std::vector<std::uint8_t>& plaintext) {
    std::vector<std::uint8_t> datagram(kUdpDatagramMaxBytes);
    datagram.resize(sender_->seal(plaintext, datagram));
    return datagram;
}

void UdpTestClient::noteHeartbeat(const std::vector<std::uint8_t>& plaintext) {
    // Anything but a 26-byte plaintext starting 5, 0 leaves the last echo values alone. The size
    // check also keeps both reads in bounds: time at 6 to 13, token at 14 to 21.
    if (plaintext.size() != 26 || plaintext[0] != 5 || plaintext[1] != 0) return;
    echoTime_ = get64(plaintext.data() + 6);
    echoToken_ = get64(plaintext.data() + 14);
}

std::vector<std::uint8_t> UdpTestClient::feedback(std::uint32_t completeId, std::uint32_t received,
                                                  std::uint32_t lost) {
    // The message comes to 34 bytes: 2 of head, three 4-byte counters, the echoed time at 14, four
    // zero bytes at 22 and the token at 26.
    std::vector<std::uint8_t> m = {2, 0};
    put(m, completeId, 4);
    put(m, received, 4);
    put(m, lost, 4);
    put(m, echoTime_, 8);
    put(m, 0, 4);
    put(m, echoToken_, 8);
    return seal(m);
}

}  // namespace host::testing
