// WASAPI loopback on the machine the test runs on: the default render endpoint either opens and
// delivers well-formed audio frames, or the capture stays inactive (no device, a refused
// format) without an error, as a stream without sound. Under Wine both outcomes occur, by the
// prefix's audio driver.
#include <gtest/gtest.h>

#include <objbase.h>

#include <thread>

#include "media/capture/audio/audio_thread.h"
#include "media/capture/audio/loopback_audio.h"

namespace host {
namespace {

TEST(WasapiLoopback, OpensOrStaysInactiveAndCapturesWellFormedFrames) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    std::unique_ptr<LoopbackAudio> audio = openLoopbackAudio();
    if (audio->active()) {
      EXPECT_TRUE(acceptLoopbackFormat(audio->mixFormat()).has_value());
      std::atomic<bool> stop{false};
      std::vector<std::vector<std::uint8_t>> frames;
      // The loop checks the flag after every pass; this bounds the run, it does not wait for
      // a state.
      std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
      });
      try {
        captureLoopbackAudio(*audio, stop, 0, [&frames](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); },
                             nullptr, nullptr);
      } catch (const std::runtime_error& error) {
        // A device that goes away mid-run ends the loop with its step.
        EXPECT_NE(std::string(error.what()).find("(0x"), std::string::npos) << error.what();
      }
      stopper.join();
      for (const auto& f : frames) {
        ASSERT_GT(f.size(), 12u);
        EXPECT_EQ(f[0], 2);
        EXPECT_EQ((f.size() - 12) % 4, 0u);
      }
      RecordProperty("wasapi", "active");
    } else {
      RecordProperty("wasapi", "inactive");
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

TEST(WasapiLoopback, TheAudioThreadReportsWithinItsWait) {
  AudioThreadOptions options;
  options.access = platformLoopbackAudioAccess();
  options.sink = [](std::vector<std::uint8_t>) {};
  LoopbackAudioThread thread(std::move(options));
  EXPECT_TRUE(thread.waitAvailable(std::chrono::seconds(30)).has_value());
  thread.go();
  thread.stop();
}

}  // namespace
}  // namespace host
