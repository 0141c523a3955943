// The host update's costs: our own Ed25519 verification next to OpenSSL's on the same signed
// release text (the Linux build's verifier is OpenSSL's), SHA-256 of a 128 MiB installer in the
// download loop's 64 KiB pieces, and the updater's whole download of a 128 MiB installer from
// the test broker on loopback (request, body written to the staging folder, hashed, reopened and
// checked), each reported as bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/platform/build_dirs_testing.h"
#include "simulated_bench_machine.h"
#include "foundation/crypto/hash_stream.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "transport/credential_store.h"
#include "update/ed25519.h"
#include "update/host_updater.h"
#include "update/release_signature.h"

// Measures signature checking, hashing and a complete update download. The two verifier benchmarks
// share one decoded release, and the hash benchmark works purely in memory. The download benchmark
// writes a generated installer to disk, starts a Python broker as a child process to serve it, and
// stores a credential for the origin that the broker announces. It then gives a fresh updater the
// same start message in each iteration and waits for it to go idle.
extern char** environ;

namespace {

using namespace host;

// A release signed with `openssl pkeyutl -sign -rawin` (see release_signature_test.cpp).
constexpr std::string_view kKey = "f7f3455c85f19a6c619455d5ffb837fa182737edf6fbf6ef10b8574b4014b381";
constexpr std::string_view kSha = "4631f7d692e15d7569335c781d1060a8236d3308429215b6dbfe36c0c3d3784b";
constexpr std::string_view kSignature =
    "5wsVzJPEns8RW2Sq8dBDsPW5GvpHUxYO50+5rR33Xjv1j+fFKMOPV6D23q4lfBZrV0X8Ljc7IZo+WVdcNeWqBA==";

// The decoders' results are dereferenced unchecked, so the constants must stay decodable. The text
// must also keep the exact fields that were signed: changing the version, file name, size or hash
// makes both verifiers report "no verify".
struct Release {
    std::array<std::uint8_t, 32> key = *decodeReleasePublicKey(kKey);
    std::array<std::uint8_t, 64> signature = *decodeReleaseSignature(kSignature);
    std::string text = *releaseSignatureText("host", "1.2.3", "Zorvane-Host-1.2.3-windows-x64.exe", 100, kSha);
    // The span borrows from text, so it is valid only while this Release lives and text is
    // unchanged.
    std::span<const std::uint8_t> message() const {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
};

void BM_Ed25519OurOwn(benchmark::State& state) {
    const Release release;
    // The hash function is handed to the verifier, so its cost is part of this figure.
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
        // Each pass needs its own stream because finish ends the hash. 134217728 bytes in pieces
        // of 65536 make exactly 2048 updates, with no short last piece.
        HashStream hash(sharedCryptoAccess(), u"SHA256", "hash");
        for (std::size_t done = 0; done < total; done += piece.size()) hash.update(piece);
        benchmark::DoNotOptimize(hash.finish(32));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_InstallerHash128MiB)->Unit(benchmark::kMillisecond);

// tools/test_broker.py serving `folder` under /downloads/ over plain http on loopback.
class LoopbackDownloads {
public:
    // Blocks until the broker prints its first line, a JSON object with its origin. If the pipe,
    // the fork, the start or the parsing fails, origin stays empty, which the caller must check.
    explicit LoopbackDownloads(const std::filesystem::path& folder) {
        std::vector<std::string> args = {"/usr/bin/python3", std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker.py",
                                         "--plain", "--health", "http-profile", "--downloads", folder.string(),
                                         "--lifetime", "3600"};
        // These pointers borrow from the strings in args, which must not change before execve; the
        // list must end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both original pipe ends out of the broker. The copy that dup2 makes
        // on descriptor 1 lacks that flag, so it survives as standard output.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // The broker (an hour's lifetime) ends with the benchmark, also when that is killed.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The getppid comparison covers a parent that died before prctl took effect, when no
            // death signal would come.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::dup2(out[1], 1) < 0) ::_exit(127);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end by now, so a child that exits without printing gives
        // end of file instead of an endless wait. From here the FILE owns out[0], and fclose
        // closes it.
        if (FILE* announced = ::fdopen(out[0], "r")) {
            char line[512] = {};
            if (std::fgets(line, sizeof line, announced) != nullptr) {
                try {
                    const Json json = parseControlJson(line);
                    origin = jsonString(&jsonMember(&json, "origin"));
                } catch (const std::exception&) {
                }
            }
            std::fclose(announced);
        } else {
            ::close(out[0]);
        }
    }
    ~LoopbackDownloads() {
        // A failed fork leaves -1, and kill with -1 would signal every process it may reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string origin;

private:
    pid_t pid_ = -1;
};

void BM_DownloadAndHash128MiBLoopback(benchmark::State& state) {
    namespace fs = std::filesystem;
    const std::size_t total = 128u << 20;
    const fs::path downloads = fs::path(std::getenv("ZORVANE_LINUX_ROOT")) / "downloads";
    fs::create_directories(downloads);
    const std::string name = "Zorvane-Host-9.9.9-windows-x64.exe";
    std::string body(total, '\0');
    std::uint32_t seed = 1;
    // The fixed seed gives the same bytes in every run. Unsigned arithmetic wraps, and the top
    // byte is kept: the first step yields 1015568748, whose top byte is 60.
    for (char& c : body) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    // The two letters that open a Windows executable are set before writing and hashing, so the
    // file and its digest agree.
    body[0] = 'M';
    body[1] = 'Z';
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // broker starts.
    std::ofstream(downloads / name, std::ios::binary) << body;
    HashStream hash(sharedCryptoAccess(), u"SHA256", "hash");
    hash.update({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    const std::string sha = lowerHex(hash.finish(32));
    body.clear();
    body.shrink_to_fit();

    const LoopbackDownloads broker(downloads);
    if (broker.origin.empty()) {
        state.SkipWithError("the test broker did not start");
        return;
    }
    ensureHostDataDirectories();
    Credentials credentials;
    credentials.origin = toWide(broker.origin);
    credentials.httpConsentOrigin = credentials.origin;
    credentials.hostId = "host-1";
    credentials.token = "AbQdVlYoVxMqQtHmIpZxTzMgUk2444174955_-XiMjS";
    credentials.desktopId = "desk-1";
    saveHostCredential(credentials);
    // Size and hash describe the file just written. The signature belongs to the 1.2.3 text above,
    // so it serves here only because verify is replaced below.
    const std::string start =
        "{\"type\":\"host.update.start\",\"requestId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"version\":\"9.9.9\","
        "\"filename\":\"" + name + "\",\"size\":" + std::to_string(total) + ",\"sha256\":\"" + sha +
        "\",\"path\":\"/downloads/" + name + "\",\"allowDowngrade\":false,\"disconnectSession\":false,"
        "\"signature\":\"" + std::string(kSignature) + "\"}";

    for (auto _ : state) {
        HostUpdateEnvironment environment = serviceHostUpdateEnvironment(toWide(broker.origin), [] { return false; });
        environment.version = std::string(kProductVersion);
        // The signature has its own figures above; the launch is not part of the download, and
        // its refusal makes the updater remove what it staged.
        environment.releasePublicKey = std::array<std::uint8_t, 32>{};
        environment.verify = [](std::span<const std::uint8_t, 64>, std::span<const std::uint8_t, 32>,
                                std::span<const std::uint8_t>) { return true; };
        environment.launchInstaller = [](const fs::path&, const fs::path&, bool) { return false; };
        // The mutex and last are declared before the updater and so outlive it, as its callback
        // uses both. The lock taken after waitIdle is released before the updater is destroyed.
        std::mutex mutex;
        std::string last;
        HostUpdater updater(std::move(environment), [&](std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            last = std::move(text);
        });
        updater.handleStart(parseControlJson(start));
        const bool idle = updater.waitIdle(std::chrono::minutes(5));
        std::lock_guard<std::mutex> lock(mutex);
        // A refused launch is the expected end here: this result shows that the updater got as far
        // as the launcher. Any other last message, or a timeout, fails the benchmark.
        if (!idle || last.find("\"launch_failed\"") == std::string::npos) {
            state.SkipWithError(("the download did not reach the launch: " + last).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// Real time counts the waiting on the broker and other threads, which this thread's CPU time would
// miss. Five fixed iterations transfer 640 MiB.
BENCHMARK(BM_DownloadAndHash128MiBLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::runOnPrivateMachine(argc, argv, "host-update"); }
