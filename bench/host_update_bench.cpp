// The host update's costs: our own Ed25519 verification next to OpenSSL's on the same signed
// release text (the Linux build's verifier is OpenSSL's), and SHA-256 of a 128 MiB installer in
// the download loop's 64 KiB pieces, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/crypto/hash_stream.h"
#include "update/ed25519.h"
#include "update/release_signature.h"

namespace {

using namespace host;

// A release signed with `openssl pkeyutl -sign -rawin` (see release_signature_test.cpp).
constexpr std::string_view kKey = "f7f3455c85f19a6c619455d5ffb837fa182737edf6fbf6ef10b8574b4014b381";
constexpr std::string_view kSha = "4631f7d692e15d7569335c781d1060a8236d3308429215b6dbfe36c0c3d3784b";
constexpr std::string_view kSignature =
    "5wsVzJPEns8RW2Sq8dBDsPW5GvpHUxYO50+5rR33Xjv1j+fFKMOPV6D23q4lfBZrV0X8Ljc7IZo+WVdcNeWqBA==";

struct Release {
    std::array<std::uint8_t, 32> key = *decodeReleasePublicKey(kKey);
    std::array<std::uint8_t, 64> signature = *decodeReleaseSignature(kSignature);
    std::string text = *releaseSignatureText("host", "1.2.3", "Zorvane-Host-1.2.3-windows-x64.exe", 100, kSha);
    std::span<const std::uint8_t> message() const {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
};

void BM_Ed25519OurOwn(benchmark::State& state) {
    const Release release;
    const Sha512Function sha512 = [](std::span<const std::uint8_t> bytes) { return sha512Digest(bytes); };
    for (auto _ : state) {
        if (!verifyEd25519(release.signature, release.key, release.message(), sha512)) state.SkipWithError("no verify");
    }
}
BENCHMARK(BM_Ed25519OurOwn)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Platform(benchmark::State& state) {
    const Release release;
    for (auto _ : state) {
        if (!platformVerifyEd25519(release.signature, release.key, release.message())) state.SkipWithError("no verify");
    }
}
BENCHMARK(BM_Ed25519Platform)->Unit(benchmark::kMicrosecond);

void BM_InstallerHash128MiB(benchmark::State& state) {
    const std::size_t total = 128u << 20;
    std::vector<std::uint8_t> piece(65536, 0x5A);
    for (auto _ : state) {
        HashStream hash(sharedCryptoAccess(), u"SHA256", "hash");
        for (std::size_t done = 0; done < total; done += piece.size()) hash.update(piece);
        benchmark::DoNotOptimize(hash.finish(32));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_InstallerHash128MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
