// The build's JPEG encoder (TurboJPEG on Linux, WIC on Windows) read back by Pillow. Under Wine
// the decoder cannot run from inside the test: tools/wine_outside_decode.py runs this test with
// ZORVANE_OUTSIDE_CHECK_DIR set and checks the file it leaves there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <objbase.h>
#endif

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "media/capture/thumbnail/thumbnail_reply.h"
#include "media/capture/thumbnail/jpeg_encoder.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Left half (200, 30, 30), right half (30, 30, 200), as BGRA.
std::vector<std::uint8_t> halves() {
  std::vector<std::uint8_t> p(480 * 270 * 4);
  for (std::size_t y = 0; y < 270; ++y) {
    for (std::size_t x = 0; x < 480; ++x) {
      std::uint8_t* q = p.data() + (y * 480 + x) * 4;
      const bool left = x < 240;
      q[0] = left ? 30 : 200, q[1] = 30, q[2] = left ? 200 : 30, q[3] = 255;
    }
  }
  return p;
}

TEST(ThumbnailJpegOutside, APictureAnOutsideDecoderReads) {
#ifdef _WIN32
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
  const std::vector<std::uint8_t> jpeg = encodeJpeg(halves(), 480, 270, 0.72f);
#ifdef _WIN32
  if (SUCCEEDED(com)) CoUninitialize();
  if (jpeg.empty() && runningUnderWine()) GTEST_SKIP() << "this Wine's windowscodecs has no JPEG encoder";
#endif
  ASSERT_TRUE(isAcceptableThumbnailJpeg(jpeg)) << jpeg.size() << " bytes";
  const char* handOff = std::getenv("ZORVANE_OUTSIDE_CHECK_DIR");
  if (handOff != nullptr && *handOff != 0) {
    std::ofstream(fs::path(handOff) / "thumbnail.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    return;
  }
#ifdef _WIN32
  GTEST_SKIP() << "Pillow runs on the Linux side: tools/wine_outside_decode.py checks this build";
#else
  const ScopedLinuxRoot scratch;
  const fs::path file = scratch.path() / "thumbnail.jpg";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  const ProgramRun run = runProgram("/usr/bin/python3",
                                    {std::string(ZORVANE_SOURCE_DIR) + "/tools/jpeg_check.py", file.string(), "--size",
                                     "480x270", "--pixel", "60,135,200,30,30", "--pixel", "420,135,30,30,200"},
                                    {}, std::chrono::seconds(60));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
#endif
}

}  // namespace
}  // namespace host
