// The GPU path through the encoder owner: the trial wrapper around the real NVENC backend on the
// scripted runtime, and the owner's fall-back to x264 in the middle of a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "media/encode/video_encoder.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/nvenc_fake_testing.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class GpuOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x264Available()) GTEST_SKIP() << testing::kNoX264Reason;
    machine.adapters.push_back({testing::describeAdapter(testing::nvidiaAdapter())});
  }

  EncoderBackends backends() {
    gpu::GpuEncoderEnvironment environment;
    environment.listAdapters = [this] { return gpu::listAdapters(machine.access()); };
    environment.retainDevice = machine.access().retainDevice;
    environment.openNvenc = [this](std::int32_t w, std::int32_t h, std::uint32_t fps,
                                   std::uint32_t bitrate, const gpu::Adapter& adapter, void* device) {
      return gpu::makeNvencEncoder(testing::nvencEnvironment(machine, runtime, admission), w, h, fps,
                                   bitrate, adapter, device);
    };
    environment.memory = &memory;
    EncoderBackends b = platformEncoderBackends();
    b.createGpu = [environment](std::int32_t w, std::int32_t h, std::uint32_t fps, std::uint32_t bitrate,
                                const gpu::Selection& selection, std::optional<std::uint64_t> luid,
                                void* device) {
      return gpu::createEncoder(environment, w, h, fps, bitrate, selection, luid, device);
    };
    b.readGpuSelection = [] { return gpu::Selection{1, std::nullopt, true}; };
    b.softwareBackendChoice = [] { return std::uint8_t{1}; };
    b.loadX264Settings = [] {
      X264Settings settings = defaultX264Settings();
      settings.threads = 1;
      return settings;
    };
    b.makeMft = [](std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   const EncoderTuning&) -> std::unique_ptr<EncoderImplementation> {
      throw std::runtime_error("no Microsoft transform in this test");
    };
    return b;
  }

  testing::FakeClock clock;
  testing::FakeGpuMachine machine;
  testing::FakeNvencRuntime runtime{clock};
  gpu::NvencAdmission admission;
  gpu::ActiveGpuMemory memory;
};

#ifndef _WIN32
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}
#endif

TEST_F(GpuOwnerTest, GpuFailingAtPictureOneFallsBackToX264AndTheStreamStillDecodes) {
  runtime.script.encodeStatus[1] = 20;  // the runtime refuses the second picture
  VideoEncoder encoder(320, 240, 30, 2000000, EncoderTuning{}, 0, std::nullopt, nullptr, backends());
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::nvenc);
  EXPECT_EQ(encoder.generation(), 1u);

  std::vector<EncoderOutputObservation> reports;
  encoder.setOutputObserver([&](const EncoderOutputObservation& o) { reports.push_back(o); });
  std::vector<Frame> stream;
  for (int i = 0; i < 8; ++i) {
    const auto picture = testing::movingNv12(320, 240, i);
    encoder.encode(picture.data(), static_cast<std::uint64_t>(i) * 33333,
                   [&](Frame&& frame) { stream.push_back(std::move(frame)); });
    if (i == 0) {
      EXPECT_EQ(memory.read(), testing::nvidiaAdapter().luid) << "a verified GPU output";
    }
  }
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::x264);
  EXPECT_EQ(encoder.generation(), 2u);
  EXPECT_EQ(encoder.gpuFallbackCode(), 40u);
  EXPECT_EQ(encoder.gpuFailure(), (GpuFailureDetail{110, 20, 0x10DE, 0x2204}));
  EXPECT_FALSE(memory.read().has_value()) << "the failed GPU is no longer preferred";
  ASSERT_EQ(stream.size(), 8u) << "picture 1 was encoded again by x264";
  for (std::size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(stream[i].timestamp, i * 33333);
  EXPECT_TRUE(stream[0].keyFrame);
  EXPECT_TRUE(stream[1].keyFrame) << "x264 starts with an IDR";
  ASSERT_EQ(reports.size(), 2u) << "one report per backend generation";
  EXPECT_EQ(reports[0].backend, "nvenc");
  EXPECT_TRUE(reports[0].status.hardwareVerified);
  EXPECT_EQ(reports[1].backend, "x264");
  EXPECT_EQ(reports[1].status.gpuFallbackCode, 40u);
  EXPECT_EQ(admission.activeSessions(), 0u) << "the NVENC session was torn down";

#ifdef _WIN32
  GTEST_SKIP() << "ffprobe runs on the Linux side only";
#else
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const fs::path path =
      fs::temp_directory_path() / ("zorvane-gpu-switch-" + std::to_string(std::random_device{}()) + ".h264");
  {
    std::ofstream file(path, std::ios::binary);
    for (const Frame& frame : stream) {
      file.write(reinterpret_cast<const char*>(frame.bytes.data()),
                 static_cast<std::streamsize>(frame.bytes.size()));
    }
  }
  const std::string probe = run("ffprobe -v error -count_frames -show_entries "
                                "stream=profile,width,height,nb_read_frames -of csv=p=0 '" +
                                path.string() + "' 2>&1");
  std::error_code ignored;
  fs::remove(path, ignored);
  EXPECT_EQ(probe, "Constrained Baseline,320,240,8\n");
#endif
}

TEST_F(GpuOwnerTest, RequestedNvencOpensThroughTheTrialAndTakesBitrateChanges) {
  VideoEncoder encoder(320, 240, 30, 2000000, EncoderTuning{}, 3, std::nullopt, nullptr, backends());
  EXPECT_EQ(encoder.kind(), EncoderBackendKind::nvenc);
  const EncoderBackendStatus before = encoder.backendStatus();
  EXPECT_TRUE(before.initialized);
  EXPECT_FALSE(before.hardwareVerified) << "not before the first verified picture";
  EXPECT_TRUE(encoder.setBitrate(3000000));
  EXPECT_EQ(runtime.record().reconfiguredConfigs.size(), 1u);
  std::vector<Frame> frames;
  const auto picture = testing::movingNv12(320, 240, 0);
  encoder.encode(picture.data(), 0, [&](Frame&& f) { frames.push_back(std::move(f)); });
  EXPECT_TRUE(encoder.backendStatus().hardwareVerified);
  EXPECT_EQ(encoder.backendStatus().adapterLuid, testing::nvidiaAdapter().luid);
}

}  // namespace
}  // namespace host
