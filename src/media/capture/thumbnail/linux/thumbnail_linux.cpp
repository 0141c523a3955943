// The helper on the simulated machine: the simulated desktop's primary monitor through the
// same GDI mirror the capture uses, TurboJPEG, and the process's standard output.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "media/capture/input_desktop.h"
#include "media/capture/thumbnail/thumbnail.h"

namespace host {

ThumbnailHelperAccess platformThumbnailHelperAccess() {
  ThumbnailHelperAccess access;
  access.hasStandardOutput = [] { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; };
  // Below normal, as the Windows priority class.
  access.lowerPriority = [] { (void)::setpriority(PRIO_PROCESS, 0, 5); };
  access.writeStandardOutput = [](const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  };
  access.capture.isDefaultInputDesktop = [] { return isDefaultInputDesktop(); };
  access.capture.desktop = [] { return platformDesktop(); };
  access.capture.encode = encodeJpeg;
  return access;
}

}  // namespace host
