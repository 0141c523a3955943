#include "media/capture/frame_encode_policy.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {
namespace {
constexpr std::size_t kMaxOutstanding = 1024;
constexpr std::uint64_t kBlockBytes = 4096;
constexpr std::uint64_t kRefreshAfterUs = 1000000;
}  // namespace

FrameEncodePolicy::FrameEncodePolicy(std::uint64_t frameSize, RefinementSettings refinement)
    : frameSize_(frameSize), refinement_(refinement) {
  if (frameSize < 1 || frameSize > 4294967295ull) {
    throw std::runtime_error("Invalid encoding policy frame size");
  }
  validateRefinement(refinement);
}

void FrameEncodePolicy::validateRefinement(const RefinementSettings& r) {
  if ((r.targetBytes != 0 && r.maxSteps != 0 && r.maxSteps > 600) || r.quietFrames == 0 ||
      r.intervalUs > 1000000 || r.targetBytes < r.quietBytes) {
    throw std::runtime_error("Invalid encoding refinement policy");
  }
}

void FrameEncodePolicy::setRefinement(const RefinementSettings& r) {
  const auto enabled = [](const RefinementSettings& x) { return x.targetBytes != 0 && x.maxSteps != 0; };
  if (enabled(r) != enabled(refinement_)) throw std::runtime_error("Invalid encoding refinement policy");
  validateRefinement(r);
  refinement_ = r;
}

EncodeDecision FrameEncodePolicy::observeFrame(const std::uint8_t* frame, std::uint64_t bytes,
                                               std::uint64_t clock, bool force) {
  if (frame == nullptr || bytes != frameSize_ || (hasClock_ && clock < lastClock_)) {
    throw std::runtime_error("Invalid encoding policy frame or clock");
  }
  std::uint64_t firstChanged = frameSize_;
  if (!reference_.empty()) {
    for (std::uint64_t offset = 0; offset < frameSize_; offset += kBlockBytes) {
      const std::uint64_t size = std::min(kBlockBytes, frameSize_ - offset);
      if (std::memcmp(frame + offset, reference_.data() + offset, size) != 0) {
        firstChanged = offset;
        break;
      }
    }
  }
  const bool changed = reference_.empty() || firstChanged < frameSize_;
  return decide(changed, clock, force, frame, firstChanged);
}

EncodeDecision FrameEncodePolicy::observeChange(bool changed, std::uint64_t clock, bool force) {
  if (hasClock_ && clock < lastClock_) {
    throw std::runtime_error("Invalid encoding policy frame or clock");
  }
  reference_.clear();
  reference_.shrink_to_fit();
  return decide(changed || !hasSubmit_, clock, force, nullptr, 0);
}

EncodeDecision FrameEncodePolicy::decide(bool changed, std::uint64_t clock, bool force,
                                         const std::uint8_t* frame, std::uint64_t firstChanged) {
  bool refresh = keySeen_ && !pending_ && hasOutput_ && clock - lastOutputClock_ >= kRefreshAfterUs;
  const bool forced = force && keySeen_ && !changed && !refresh && !pending_;
  if (forced) refresh = true;
  bool refine = false;
  if (!changed && !refresh) {
    bool encode = false;
    if (refinement_.targetBytes != 0 && refinement_.maxSteps != 0 && refining_ && keySeen_ &&
        !pending_) {
      if (refineCount_ >= refinement_.maxSteps) {
        refining_ = false;
      } else if (clock - lastChangeClock_ >= refinement_.intervalUs) {
        refine = true;
        encode = true;
      }
    } else {
      encode = !keySeen_;
    }
    if (!encode && pending_) encode = true;
    if (!encode) {
      lastClock_ = clock;
      hasClock_ = true;
      return {};
    }
  }
  if (submitted_.size() >= kMaxOutstanding || (hasSubmit_ && clock <= lastSubmit_)) {
    throw std::runtime_error("Encoder output timestamps did not progress");
  }
  lastClock_ = clock;
  hasClock_ = true;
  if (changed) {
    if (frame != nullptr) {
      if (reference_.empty()) {
        reference_.assign(frame, frame + frameSize_);
      } else {
        std::memcpy(reference_.data() + firstChanged, frame + firstChanged,
                    frameSize_ - firstChanged);
      }
    }
    lastChangeClock_ = clock;
    changeOutputTs_ = clock;
    awaitChangeOutput_ = true;
    pending_ = true;
    pendingClock_ = clock;
  } else if (refresh) {
    pending_ = true;
    pendingClock_ = clock;
  }
  if (refine) refineCount_ += 1;
  submitted_.push_back({clock, refine});
  lastSubmit_ = clock;
  hasSubmit_ = true;
  return {true, changed, refresh, refine, forced};
}

bool FrameEncodePolicy::acceptOutput(std::uint64_t timestamp, bool key, std::uint64_t clock,
                                     std::uint64_t bytes) {
  if (!hasSubmit_ || (hasClock_ && clock < lastClock_) || timestamp > clock ||
      (hasOutput_ && timestamp <= lastOutputTs_)) {
    return false;
  }
  auto match = std::find_if(submitted_.begin(), submitted_.end(),
                            [&](const Submitted& s) { return s.clock == timestamp; });
  if (match == submitted_.end()) return false;
  const bool wasRefine = match->refine;
  submitted_.erase(submitted_.begin(), match + 1);

  lastClock_ = clock;
  hasClock_ = true;
  lastOutputClock_ = clock;
  lastOutputTs_ = timestamp;
  hasOutput_ = true;
  if (key) keySeen_ = true;
  if (pending_ && timestamp >= pendingClock_) pending_ = false;

  if (refinement_.targetBytes != 0 && refinement_.maxSteps != 0) {
    const std::uint64_t grown = byteDebt_ + bytes;
    byteDebt_ = grown > refinement_.targetBytes ? grown - refinement_.targetBytes : 0;
    if (awaitChangeOutput_ && timestamp >= changeOutputTs_) {
      awaitChangeOutput_ = false;
      if (bytes != 0 && bytes >= refinement_.startBytes) {
        refining_ = true;
        refineCount_ = 0;
        quietCount_ = 0;
      }
    } else if (refining_ && wasRefine) {
      if (bytes >= refinement_.quietBytes || byteDebt_ > refinement_.targetBytes) {
        quietCount_ = 0;
      } else if (++quietCount_ >= refinement_.quietFrames) {
        refining_ = false;
      }
    }
  }
  return true;
}

}  // namespace host
