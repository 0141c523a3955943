// ZorvaneHost "--thumbnail-capture" on the simulated machine, run by the service's helper runner
// and read with the service's rules: the simulated 1920x1080 desktop becomes a 480x270 JPEG that
// Pillow decodes; a blank desktop, a locked console, a helper that prints garbage and one that
// hangs each end as the service expects, within bounded time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "host/bridge/reports/thumbnail_service.h"

namespace host {
namespace {

namespace fs = std::filesystem;

const char kSessions[] =
    R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
    R"({"id":1,"state":"active","userName":"alice","console":true%LOCK%}]})";

std::string sessions(bool locked) {
  std::string text = kSessions;
  text.replace(text.find("%LOCK%"), 6, locked ? ",\"locked\":true" : "");
  return text;
}

std::string desktop(const std::string& picture) {
  return R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":1920,"height":1080,"primary":true,)"
         R"("picture":)" + picture + "}]}";
}

ThumbnailShot shoot(const fs::path& program) {
  const std::optional<std::string> out = runThumbnailHelper(toWide(program.string()), 1, kThumbnailHelperTimeoutMs);
  if (!out) return ThumbnailShot{};
  return readThumbnailAnswer(std::string_view(*out).substr(0, out->find('\n')));
}

TEST(ThumbnailHelperOnTheSimulatedMachine, ThePictureTheServiceReadsBack) {
  struct Case {
    const char* name;
    bool locked;
    std::string picture;
    std::int32_t state;
  };
  const Case cases[] = {
      {"moving pattern", false, R"({"kind":"pattern"})", kThumbnailCaptured},
      {"black at the blank threshold", false, R"({"kind":"solid","color":"#0c0c0c"})", kThumbnailBlank},
      {"one step above the threshold", false, R"({"kind":"solid","color":"#0d0000"})", kThumbnailCaptured},
      {"locked console", true, R"({"kind":"pattern"})", kThumbnailLocked},
  };
  const ScopedLinuxRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile("machine/sessions.json", sessions(c.locked));
    root.writeFile("machine/displays.json", desktop(c.picture));
    const ThumbnailShot shot = shoot(builtProgram("ZorvaneHost"));
    ASSERT_EQ(shot.state, c.state);
    if (c.state != kThumbnailCaptured) continue;
    EXPECT_EQ(shot.width, 480u);
    EXPECT_EQ(shot.height, 270u);
    EXPECT_LE(shot.jpeg.size(), 40000u);
    const fs::path file = root.path() / "thumbnail.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(shot.jpeg.data()), static_cast<std::streamsize>(shot.jpeg.size()));
    std::vector<std::string> arguments = {std::string(ZORVANE_SOURCE_DIR) + "/tools/jpeg_check.py", file.string(),
                                          "--size", "480x270"};
    if (c.picture.find("0d0000") != std::string::npos) {
      arguments.insert(arguments.end(), {"--pixel", "240,135,13,0,0", "--tolerance", "4"});
    }
    const ProgramRun run = runProgram("/usr/bin/python3", arguments, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  }
}

TEST(ThumbnailHelperOnTheSimulatedMachine, GarbageAndHangsEndAsFailures) {
  const ScopedLinuxRoot root;
  struct Case {
    const char* name;
    const char* script;
    std::uint32_t timeoutMs;
    bool output;
  };
  for (const Case c : {Case{"garbage", "#!/bin/sh\necho 'not a thumbnail'\n", 10000, true},
                       Case{"hangs", "#!/bin/sh\nexec sleep 30\n", 300, false},
                       Case{"prints, then hangs", "#!/bin/sh\necho '{\"state\":\"blank\"}'\nexec sleep 30 >&-\n", 300,
                            false}}) {
    SCOPED_TRACE(c.name);
    const fs::path program = root.path() / "helper.sh";
    root.writeFile("helper.sh", c.script);
    ::chmod(program.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> out = runThumbnailHelper(toWide(program.string()), 1, c.timeoutMs);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out.has_value(), c.output);
    if (out) {
      EXPECT_EQ(readThumbnailAnswer(*out).state, kThumbnailFailed);
    }
  }
}

// The service blocks SIGTERM and SIGINT in its threads and may hold descriptors without
// close-on-exec: its helper starts with neither.
TEST(ThumbnailHelperOnTheSimulatedMachine, TheHelperTakesNoBlockedSignalOrDescriptorOfTheService) {
  const ScopedLinuxRoot root;
  const fs::path program = root.path() / "helper.sh";
  root.writeFile("helper.sh",
                 "#!/bin/sh\n"
                 "echo \"$(grep SigBlk /proc/self/status | tr -d '\\t ') $(ls /proc/self/fd | wc -l)\"\n");
  ::chmod(program.c_str(), 0755);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  const std::optional<std::string> out = runThumbnailHelper(toWide(program.string()), 1, 10000);
  ::close(inherited);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(out);
  // The shell's own: the three standard ones and the one ls reads /proc/self/fd through.
  EXPECT_EQ(*out, "SigBlk:0000000000000000 4\n");
}

}  // namespace
}  // namespace host
