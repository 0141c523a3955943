#include "host/bridge/reports/thumbnail_service.h"

#include "host/bridge/service_bridge.h"

namespace host {

ThumbnailShot ThumbnailStep::shoot(const ThumbnailStepAccess& access,
                                   const std::function<ThumbnailPrivacySnapshot()>& privacy) {
  ThumbnailShot shot;
  const std::uint32_t session = access.consoleUserSession();
  if (session == 0xFFFFFFFFu || session == 0) {
    shot.state = kThumbnailSignin;
    return shot;
  }
  if (!access.isSessionUnlocked(session)) {
    shot.state = kThumbnailLocked;
    return shot;
  }
  const std::int64_t now = access.steadyNs();
  if (lastAttemptNs_ && now - *lastAttemptNs_ < kThumbnailSpacingNs) {
    shot.state = kThumbnailBusy;
    return shot;
  }
  lastAttemptNs_ = now;
  std::optional<std::string> output;
  try {
    output = access.runHelper(session, kThumbnailHelperTimeoutMs);
  } catch (...) {
    output.reset();
  }
  if (!output) return shot;
  const std::size_t end = output->find('\n');
  shot = readThumbnailAnswer(std::string_view(*output).substr(0, end));
  if (shot.state == kThumbnailCaptured || shot.state == kThumbnailBlank) {
    try {
      shot.epoch = privacy().epoch;
    } catch (...) {
      shot.epoch.clear();
    }
  }
  return shot;
}

ThumbnailShot ThumbnailStep::take(const ThumbnailStepAccess& access,
                                  const std::function<ThumbnailPrivacySnapshot()>& privacy) {
  std::lock_guard lock(mutex_);
  ThumbnailShot shot;
  try {
    shot = shoot(access, privacy);
  } catch (...) {
    shot = ThumbnailShot{};
  }
  if (lastReportedState_ != shot.state) {
    lastReportedState_ = shot.state;
    if (access.stateObserver) {
      try {
        access.stateObserver(shot);
      } catch (...) {
      }
    }
  }
  return shot;
}

ThumbnailShot ServiceBridge::thumbnail() {
  ThumbnailStepAccess access;
  access.consoleUserSession = platform_.activeUserSessionId;
  access.isSessionUnlocked = platform_.isSessionUnlocked;
  access.runHelper = platform_.runThumbnailHelper;
  access.steadyNs = platform_.steadyNs;
  access.stateObserver = platform_.thumbnailStateObserver;
  return thumbnailStep_.take(access, [this] { return thumbnailPrivacy(); });
}

}  // namespace host
