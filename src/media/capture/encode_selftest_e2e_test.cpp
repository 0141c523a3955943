// The built program's encoder self-test, checked by an outside decoder (ffprobe).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "media/encode/x264_encoder.h"

#ifndef _WIN32
#include "foundation/platform/linux/machine/simulated_sessions.h"
#endif

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const fs::path& path) {
  const std::string text = host::testing::fileText(path);
  return Bytes(text.begin(), text.end());
}

#ifndef _WIN32
// ffprobe's answer for one stream's fields, as comma-separated values.
std::string probe(const fs::path& path, const std::string& fields) {
  // With -count_frames ffprobe decodes the whole stream, so nb_read_frames counts decoded frames
  // and is not a header value.
  const std::string command = "ffprobe -v error -count_frames -show_entries stream=" + fields +
                              " -of csv=p=0 '" + path.string() + "'";
  std::string answer;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty answer cannot equal the fields a caller expects, so a failed start shows up as a
  // failed comparison.
  if (pipe == nullptr) return answer;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) answer.append(buffer, n);
  ::pclose(pipe);
  return answer;
}
#endif

TEST(EncodeSelfTestProgram, WritesA60FrameBaselineStreamThatFfprobeReads) {
#ifdef _WIN32
  GTEST_SKIP() << "ffprobe runs on the Linux side only";
#else
  if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  // The shell answers non-zero when ffprobe is not on the PATH, and the test is skipped instead of
  // failing.
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const fs::path dir =
      fs::temp_directory_path() / ("zorvane-selftest-e2e-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // The destructor also runs on the early return of a failed ASSERT. The error_code overload keeps
  // file system errors from being thrown out of it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const fs::path path = dir / "s.h264";

  const ProgramRun run = runProgram(builtProgram("ZorvaneHost"), {"--encode-selftest", path.string()},
                                    {}, std::chrono::seconds(120));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Encoded 60 actual software H264 frames.\n");

  // This string hides the probe function for the rest of the test, so the command is spelled out
  // here. Unlike that function, the block also checks ffprobe's exit status.
  std::string probe;
  {
    const std::string command =
        "ffprobe -v error -count_frames -show_entries "
        "stream=profile,has_b_frames,nb_read_frames,width,height -of csv=p=0 '" +
        path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) probe.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
  }
  // profile, width, height, has_b_frames, nb_read_frames in ffprobe's field order.
  EXPECT_EQ(probe, "Constrained Baseline,1280,720,0,60\n");

  const Bytes stream = readAll(path);
  const Bytes frames = readAll(fs::path(path.string() + ".frames"));
  const Bytes indexText = readAll(fs::path(path.string() + ".index.json"));
  const Json index = parseControlJson(std::string(indexText.begin(), indexText.end()));
  EXPECT_EQ(jsonString(&jsonMember(&index, "encoder")), "x264");
  EXPECT_EQ(jsonNumber(&jsonMember(&index, "encodedFrames"), 0), 60);
  EXPECT_EQ(jsonNumber(&jsonMember(&index, "bytes"), 0), static_cast<double>(stream.size()));
  const Json& entries = jsonMember(&index, "frames");
  ASSERT_TRUE(entries.isArray());
  ASSERT_EQ(std::get<JsonArray>(entries).size(), 60u);

  // Two positions advance together: at in the .frames file by 4 + length, offset in the stream by
  // length alone. After a first frame of 1000 bytes they stand at 1004 and 1000; after all 60 they
  // differ by 240 bytes of prefixes.
  Bytes rebuilt;
  std::size_t at = 0;
  double offset = 0;
  for (const Json& entry : std::get<JsonArray>(entries)) {
    // Asserted, not expected, because the reads that follow would run past the end of a truncated
    // file.
    ASSERT_LE(at + 4, frames.size());
    // A byte is promoted to int before the shift, and a top byte of 0x80 or more moved by 24 would
    // reach the sign bit, so that one is widened to unsigned first.
    const std::uint32_t length = frames[at] | frames[at + 1] << 8 | frames[at + 2] << 16 |
                                 static_cast<std::uint32_t>(frames[at + 3]) << 24;
    ASSERT_LE(at + 4 + length, frames.size());
    EXPECT_EQ(jsonNumber(&jsonMember(&entry, "offset"), -1), offset);
    EXPECT_EQ(jsonNumber(&jsonMember(&entry, "length"), -1), static_cast<double>(length));
    rebuilt.insert(rebuilt.end(), frames.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   frames.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    offset += length;
    at += 4 + length;
  }
  // Nothing may be left over: the last record has to end exactly at the end of the file.
  EXPECT_EQ(at, frames.size());
  EXPECT_EQ(offset, static_cast<double>(stream.size()));
  EXPECT_EQ(rebuilt, stream);
  // A decoder needs a key frame to start from, so the stream has to open with one.
  EXPECT_TRUE(jsonBool(&jsonMember(&std::get<JsonArray>(entries)[0], "key"), false));
#endif
}

TEST(CaptureSelfTestProgram, EncodesTheDesktop) {
  ScopedLinuxRoot machine;
  const fs::path path = machine.path() / "c.h264";
#ifndef _WIN32
  if (!x264Available()) GTEST_SKIP() << "this build has no libx264";
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  // A signed-in console and the default desktop of the machine tool: the moving pattern.
  SimulatedSession console;
  console.id = 1;
  console.state = SessionState::Active;
  console.userName = "alice";
  console.console = true;
  writeSimulatedSessions({console});
  const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                           machine.path().string() + "' >/dev/null";
  // The call waits for the tool, so its work is done before the program starts; a failed tool
  // stops the test here.
  ASSERT_EQ(std::system(tool.c_str()), 0);
#endif
#ifdef _WIN32
  // The console build: the windowed one shows its errors in a message box.
  const char* program = "ZorvaneHostTool";
#else
  const char* program = "ZorvaneHost";
#endif
  const ProgramRun run = runProgram(builtProgram(program), {"--capture-selftest", path.string()}, {},
                                    std::chrono::seconds(180));
  // Checked first, because an exit code means nothing for a program that did not start or ran into
  // the time limit.
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
#ifdef _WIN32
  // Under Wine the Windows build captures through GDI; without x264 its only H.264 encoder, the
  // Microsoft transform, is missing and the mode fails with that encoder's error.
  if (run.exitCode != 0) {
    // Only this exact failure is accepted, and only in a build without x264; a build that has it
    // fails on the last check. The return leaves out the checks of the recording.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Create software H264 encoder (0x80040154)\n");
    EXPECT_FALSE(x264Available());
    return;
  }
#endif
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Encoded 60 actual software H264 frames.\n");
  const Bytes indexText = readAll(fs::path(path.string() + ".index.json"));
  const Json index = parseControlJson(std::string(indexText.begin(), indexText.end()));
  EXPECT_EQ(jsonString(&jsonMember(&index, "source")), "desktop");
  EXPECT_EQ(jsonNumber(&jsonMember(&index, "encodedFrames"), 0), 60);
  EXPECT_GT(readAll(path).size(), 0u);
#ifndef _WIN32
  EXPECT_EQ(probe(path, "width,height,nb_read_frames"), "1280,720,60\n");
#endif
}

}  // namespace
}  // namespace host
