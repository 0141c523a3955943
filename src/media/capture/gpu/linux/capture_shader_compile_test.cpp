// The converter's HLSL, taken from the Windows binding's source, compiled by an outside HLSL
// front end (glslang) for each of its three entry points: a typo in the shader text fails here
// rather than on a user's GPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "foundation/platform/build_dirs_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(CaptureShaders, CompileWithAnOutsideHlslCompiler) {
  if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0) GTEST_SKIP() << "no glslangValidator";
  std::ifstream source(fs::path(ZORVANE_SOURCE_DIR) / "src/media/capture/gpu/win32/d3d_converter_device_win32.cpp");
  const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  const std::string open = "kShaderSource[] = R\"(";
  const std::size_t start = text.find(open);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = text.find(")\";", start);
  ASSERT_NE(end, std::string::npos);
  const fs::path dir = fs::temp_directory_path() / ("zorvane-shaders-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::ofstream(dir / "capture.hlsl") << text.substr(start + open.size(), end - start - open.size());
  struct Entry {
    const char* name;
    const char* stage;
  };
  for (const Entry& e : {Entry{"vertexMain", "vert"}, Entry{"lumaMain", "frag"}, Entry{"chromaMain", "frag"}}) {
    SCOPED_TRACE(e.name);
    const std::string command = std::string("glslangValidator -D -e ") + e.name + " -S " + e.stage + " -V -o '" +
                                (dir / (std::string(e.name) + ".spv")).string() + "' '" + (dir / "capture.hlsl").string() +
                                "' >'" + (dir / "log").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace host
