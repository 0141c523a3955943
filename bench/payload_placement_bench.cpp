// Payload placement of the host's files, in one run:
//  - ShellHashAndCopy: the baseline, `sha256sum` of the forty payload files plus `cp -r` of the
//    folder into an empty destination (what hashing and copying alone cost);
//  - Placement: the setup channel's placement of the same files: the copy hashed on the way in,
//    flushed, read back and hashed again, every folder and file checked through its handle.
// bytes_per_second of each is the MiB/s to compare. Printed in one run (bench_ratios.h): the
// placement's time over the baseline's.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "setup/engine/payload_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace host;
using namespace host::setup;

constexpr int kFiles = 40;
constexpr std::size_t kFileBytes = 1572864;  // 40 files, 60 MiB
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

struct Payload {
    fs::path root;
    fs::path source;
    std::vector<std::string> lines;

    Payload() {
        root = fs::temp_directory_path() / ("zorvane-placement-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        source = root / "bin";
        std::uint32_t state = 7;
        for (int i = 0; i < kFiles; ++i) {
            std::string bytes(kFileBytes, '\0');
            for (char& c : bytes) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            const std::string relative = "part" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".bin";
            fs::create_directories((source / relative).parent_path());
            std::ofstream(source / relative, std::ios::binary) << bytes;
            std::string digest;
            if (FILE* pipe = ::popen(("sha256sum '" + (source / relative).string() + "'").c_str(), "r")) {
                char text[65] = {};
                if (std::fread(text, 1, 64, pipe) == 64) digest = text;
                ::pclose(pipe);
            }
            lines.push_back("-6|file|" + std::to_string(kFileBytes) + "|" + digest + "|" + relative);
        }
    }
    ~Payload() { fs::remove_all(root); }

    // An empty, protected stage folder.
    fs::path freshStage() const {
        const fs::path stage = root / "ProgramFiles" / "Zorvane" / "Host" / (std::string(".stage-1.0.0-") + kToken);
        fs::remove_all(root / "ProgramFiles");
        fs::create_directories(stage / "bin");
        for (fs::path folder = stage / "bin"; folder != root.parent_path(); folder = folder.parent_path())
            ::chmod(folder.c_str(), 0755);
        return stage / "bin";
    }
};

const Payload& payload() {
    static const Payload shared;
    return shared;
}

void ShellHashAndCopy(benchmark::State& state) {
    const Payload& files = payload();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path destination = files.freshStage();
        state.ResumeTiming();
        const std::string command = "cd '" + files.source.string() + "' && sha256sum part*/*.bin > /dev/null && cp -r . '" +
                                    destination.string() + "'";
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum or cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(ShellHashAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void Placement(benchmark::State& state) {
    const Payload& files = payload();
    SetupPaths paths;
    paths.payloadSource = files.source;
    paths.programFiles = files.root / "ProgramFiles";
    for (auto _ : state) {
        state.PauseTiming();
        files.freshStage();
        PayloadEngine engine(paths, platformPayloadFileAccess(), sharedCryptoAccess());
        std::string reply;
        engine.handleLine(std::string("-6|place-v1|host-stage|1.0.0|") + kToken, reply);
        for (const std::string& line : files.lines) engine.handleLine(line, reply);
        state.ResumeTiming();
        engine.handleLine("-6|commit", reply);
        if (reply != "payload-v1|ok|40|0\n") state.SkipWithError(reply.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(Placement)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {
        {"Placement", "ShellHashAndCopy", ""},
    });
}
