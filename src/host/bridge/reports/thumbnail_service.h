// The service side of a console thumbnail: the bridge's thumbnail step decides from the console
// session whether a picture may be taken at all ("signin", "locked"), spaces its attempts 10 s
// apart ("busy"), runs ZorvaneHost "--thumbnail-capture" in the console session and reads the
// helper's line; a captured or blank shot carries the privacy epoch it was taken under.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "media/capture/thumbnail/thumbnail_reply.h"

namespace host {

inline constexpr std::int64_t kThumbnailSpacingNs = 10000000000;
// The helper's whole run, from start to its line.
inline constexpr std::uint32_t kThumbnailHelperTimeoutMs = 10000;
// What the service reads of the helper's output.
inline constexpr std::size_t kThumbnailHelperOutputBytes = 65536;

struct ThumbnailPrivacySnapshot {
  std::string epoch;
  bool allowed = false;
};

struct ThumbnailStepAccess {
  // The active console user session (0xFFFFFFFF: nobody signed in) and its lock state.
  std::function<std::uint32_t()> consoleUserSession;
  std::function<bool(std::uint32_t sessionId)> isSessionUnlocked;
  // The helper's standard output once it ended; nothing when it could not run or timed out.
  std::function<std::optional<std::string>(std::uint32_t sessionId, std::uint32_t timeoutMs)> runHelper;
  std::function<std::int64_t()> steadyNs;
  // Called with a shot whose state differs from the last one reported; may be empty.
  std::function<void(const ThumbnailShot&)> stateObserver;
};

class ThumbnailStep {
public:
  // Never throws for a helper's failure (state 0); `privacy` is asked after a helper run.
  ThumbnailShot take(const ThumbnailStepAccess& access, const std::function<ThumbnailPrivacySnapshot()>& privacy);

private:
  ThumbnailShot shoot(const ThumbnailStepAccess& access, const std::function<ThumbnailPrivacySnapshot()>& privacy);

  std::mutex mutex_;
  std::optional<std::int64_t> lastAttemptNs_;
  std::optional<std::int32_t> lastReportedState_;
};

// The build's helper run: CreateProcessAsUserW with the session user's token on Windows (a job
// that kills it at the time-out, standard output on a pipe, no window), a child process on the
// simulated machine. Reads at most 64 KiB.
std::optional<std::string> runThumbnailHelper(std::uint32_t sessionId, std::uint32_t timeoutMs);
// The same with the program given (the host's own executable above).
std::optional<std::string> runThumbnailHelper(const std::u16string& executable, std::uint32_t sessionId,
                                              std::uint32_t timeoutMs);

}  // namespace host
