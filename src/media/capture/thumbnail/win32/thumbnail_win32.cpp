// The helper on Windows: GDI's screen DC, WIC and the process's standard output handle.
#include <windows.h>

#include <objbase.h>

#include "media/capture/input_desktop.h"
#include "media/capture/thumbnail/thumbnail.h"

namespace host {

ThumbnailHelperAccess platformThumbnailHelperAccess() {
  ThumbnailHelperAccess access;
  access.hasStandardOutput = [] {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE;
  };
  access.lowerPriority = [] { SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS); };
  access.comStart = [] { return static_cast<std::int32_t>(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); };
  access.comEnd = [] { CoUninitialize(); };
  access.writeStandardOutput = [](const std::string& text) {
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
  };
  access.capture.isDefaultInputDesktop = [] { return isDefaultInputDesktop(); };
  access.capture.desktop = [] { return platformDesktop(); };
  access.capture.encode = encodeJpeg;
  return access;
}

}  // namespace host
