#include "media/encode/encoder_settings.h"

#include <gtest/gtest.h>

namespace host {
namespace {

EncoderSettingsAccess fileWith(std::optional<std::string> text, std::size_t* askedBound = nullptr) {
  EncoderSettingsAccess access;
  access.readEncoderJson = [text, askedBound](std::size_t maxBytes) -> std::optional<std::string> {
    if (askedBound != nullptr) *askedBound = maxBytes;
    return text;
  };
  return access;
}

TEST(EncoderSettings, GpuSelectionFromEncoderJson) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::uint8_t mode;
    std::optional<std::uint64_t> luid;
    bool valid;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, 0, std::nullopt, true},
      {"auto", R"({"videoEncoder":"auto"})", 1, std::nullopt, true},
      {"auto names no adapter", R"({"videoEncoder":"auto","gpuAdapter":"0000ABCD:00000010"})", 1,
       std::nullopt, false},
      {"auto with an adapter member of any type", R"({"videoEncoder":"auto","gpuAdapter":null})",
       1, std::nullopt, false},
      {"gpu with an adapter", R"({"videoEncoder":"gpu","gpuAdapter":"0000ABCD:00000010"})", 1,
       0x0000ABCD00000010ull, true},
      {"nvenc with an adapter that is no LUID", R"({"videoEncoder":"nvenc","gpuAdapter":"auto"})",
       2, std::nullopt, false},
      {"amf", R"({"videoEncoder":"amf"})", 3, std::nullopt, true},
      {"qsv", R"({"videoEncoder":"qsv"})", 4, std::nullopt, true},
      {"qsv-mft", R"({"videoEncoder":"qsv-mft","gpuAdapter":"0000abcd:0000ffff"})", 4,
       0x0000ABCD0000FFFFull, true},
      {"x264 ignores the adapter", R"({"videoEncoder":"x264","gpuAdapter":"bad"})", 0,
       std::nullopt, true},
      {"mft", R"({"videoEncoder":"mft"})", 0, std::nullopt, true},
      {"not JSON", "videoEncoder=gpu", 0, std::nullopt, true},
      {"adapter text of another form", R"({"videoEncoder":"gpu","gpuAdapter":"ABCD-10"})", 1,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t bound = 0;
    const gpu::Selection selection = readGpuSelection(fileWith(c.text, &bound));
    EXPECT_EQ(selection.mode, c.mode);
    EXPECT_EQ(selection.adapterLuid, c.luid);
    EXPECT_EQ(selection.valid, c.valid);
    EXPECT_EQ(bound, 8192u);
  }
}

TEST(EncoderSettings, VideoEncoderChoiceAndX264Threads) {
  std::size_t bound = 0;
  EXPECT_EQ(softwareBackendChoice(fileWith(R"({"videoEncoder":"mft"})", &bound)), 2);
  EXPECT_EQ(bound, 4096u);
  EXPECT_EQ(softwareBackendChoice(fileWith(R"({"videoEncoder":"x264"})")), 1);
  EXPECT_EQ(softwareBackendChoice(fileWith(std::nullopt)), 1);
  EXPECT_EQ(softwareBackendChoice(fileWith(R"({"videoEncoder":"mft"})" + std::string(4080, ' '))), 1)
      << "too large";

  struct Case {
    const char* text;
    std::uint32_t threads;
  };
  const Case cases[] = {{R"({"x264Threads":4})", 4},   {R"({"x264Threads":8})", 8},
                        {R"({"x264Threads":9})", 0},   {R"({"x264Threads":0})", 0},
                        {R"({"x264Threads":2.5})", 0}, {R"({"x264Threads":"4"})", 0},
                        {R"({"x264Threads":-1})", 0},  {"{}", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readX264Threads(fileWith(std::string(c.text))), c.threads);
  }
}

}  // namespace
}  // namespace host
