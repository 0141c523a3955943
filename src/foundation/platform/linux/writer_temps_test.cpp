// The Linux stand-ins' writers remove the temporaries of writers that were killed before their
// rename, and only those: exactly their own pattern, and never one of a process that still runs.
#include "foundation/platform/linux/writer_temps.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_audio.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(WriterTemps, OnlyNamesOfThePatternCarryAProcess) {
    const WriterTempPattern counted{".displays.json.", ".new", true};
    const WriterTempPattern plain{"lsa-secrets.json.new", "", false};
    struct Case {
        const char* name;
        const WriterTempPattern& pattern;
        std::optional<pid_t> process;
    };
    const std::vector<Case> cases = {
        {".displays.json.4242.7.new", counted, 4242},
        {".displays.json.4242.new", counted, std::nullopt},
        {".displays.json.4242.7.8.new", counted, std::nullopt},
        {".displays.json.04242.7.new", counted, std::nullopt},
        {".displays.json.0.7.new", counted, std::nullopt},
        {".displays.json.-1.7.new", counted, std::nullopt},
        {".displays.json.4242.x.new", counted, std::nullopt},
        {".displays.json.99999999999.1.new", counted, std::nullopt},
        {".displays.json.4242.7.new.bak", counted, std::nullopt},
        {".sessions.json.4242.7.new", counted, std::nullopt},
        {"displays.json", counted, std::nullopt},
        {"lsa-secrets.json.new4242", plain, 4242},
        {"lsa-secrets.json.new", plain, std::nullopt},
        {"lsa-secrets.json.new4242.1", plain, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writerTempProcess(c.name, c.pattern), c.process);
    }
}

class WriterTempsSweep : public LinuxRootTest {};

TEST_F(WriterTempsSweep, AWriterRemovesTheTemporariesOfEndedWritersOfItsFileOnly) {
    struct Case {
        const char* name;
        fs::path folder;
        std::function<void()> write;
        std::string prefix;  // the writer's temporaries: prefix, pid, the rest
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"machine file", linuxMachineDir(), [] { writeMachineFile("displays.json", "{}\n", "cannot write"); },
         ".displays.json.", ".3.new"},
        {"simulated audio", simulatedAudioPath().parent_path(), [] { writeSimulatedAudio("{}"); }, ".render.json.",
         ".new"},
    };
    const pid_t ended = endedProcess();
    const pid_t endedToo = endedProcess();
    const pid_t running = ::getppid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.folder);
        const auto place = [&](const std::string& name) {
            std::ofstream(c.folder / name) << "cut";
            return c.folder / name;
        };
        const fs::path stray = place(c.prefix + std::to_string(ended) + c.rest);
        const std::vector<fs::path> kept = {
            place(c.prefix + std::to_string(running) + c.rest),  // a writer that still runs
            place(c.prefix + std::to_string(ended) + c.rest + "x"),  // not the pattern
            place(".other.json." + std::to_string(ended) + c.rest),  // another file's
        };
        const fs::path folder = c.folder / (c.prefix + std::to_string(endedToo) + c.rest);  // no plain file
        fs::create_directory(folder);
        c.write();
        EXPECT_FALSE(fs::exists(stray));
        for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::is_directory(folder));
    }
}

}  // namespace
}  // namespace host
