// Decides for every captured frame whether it is encoded (unchanged frames are skipped, a
// refresh follows a second without output, and after a large change unchanged frames keep
// being submitted until the encoder's output becomes small), and checks every encoder output
// against the frames it let through. One per encoded stream or track; one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace host {

struct RefinementSettings {
  std::uint64_t targetBytes = 0;  // bytes per frame at the target bitrate; 0: no refinement
  std::uint64_t startBytes = 0;   // an output this large after a change starts refinement
  std::uint64_t quietBytes = 0;   // a refinement output below this is small
  std::uint32_t quietFrames = 1;  // small outputs in a row that end refinement
  std::uint32_t maxSteps = 0;     // most refinement steps after one change; 0: none
  std::uint64_t intervalUs = 0;   // least time after the last change before refinement steps
};

struct EncodeDecision {
  bool encode = false;
  bool changed = false;
  bool refresh = false;
  bool refine = false;
  bool forced = false;
};

class FrameEncodePolicy {
 public:
  // Throws "Invalid encoding policy frame size" unless 1 <= frameSize <= 4294967295, and
  // "Invalid encoding refinement policy" for inconsistent refinement settings.
  FrameEncodePolicy(std::uint64_t frameSize, RefinementSettings refinement);

  static void validateRefinement(const RefinementSettings& refinement);
  // A new bitrate's refinement. Throws "Invalid encoding refinement policy" when it would turn
  // refinement on or off, or when it fails validateRefinement.
  void setRefinement(const RefinementSettings& refinement);

  // CPU path. Throws "Invalid encoding policy frame or clock" for another byte count or a clock
  // going backwards, "Encoder output timestamps did not progress" when 1024 frames are
  // outstanding or the clock is not after the last submitted one.
  EncodeDecision observeFrame(const std::uint8_t* frame, std::uint64_t bytes, std::uint64_t clock,
                              bool force);
  // GPU path: the capture says whether the picture changed.
  EncodeDecision observeChange(bool changed, std::uint64_t clock, bool force);
  // false when the output does not belong to a submitted frame.
  bool acceptOutput(std::uint64_t timestamp, bool key, std::uint64_t clock, std::uint64_t bytes);

  bool refining() const { return refining_; }
  // A key frame came out of the encoder.
  bool keyFrameSeen() const { return keySeen_; }
  std::size_t outstanding() const { return submitted_.size(); }

 private:
  struct Submitted {
    std::uint64_t clock;
    bool refine;
  };
  EncodeDecision decide(bool changed, std::uint64_t clock, bool force, const std::uint8_t* frame,
                        std::uint64_t firstChanged);

  std::uint64_t frameSize_;
  RefinementSettings refinement_;
  std::vector<std::uint8_t> reference_;
  std::deque<Submitted> submitted_;
  std::uint64_t pendingClock_ = 0;
  bool pending_ = false;
  std::uint64_t lastClock_ = 0;
  std::uint64_t lastSubmit_ = 0;
  std::uint64_t lastOutputClock_ = 0;
  std::uint64_t lastOutputTs_ = 0;
  std::uint64_t lastChangeClock_ = 0;
  std::uint64_t changeOutputTs_ = 0;
  std::uint64_t byteDebt_ = 0;
  std::uint32_t refineCount_ = 0;
  std::uint32_t quietCount_ = 0;
  bool hasClock_ = false;
  bool hasSubmit_ = false;
  bool hasOutput_ = false;
  bool keySeen_ = false;
  bool refining_ = false;
  bool awaitChangeOutput_ = false;
};

}  // namespace host
