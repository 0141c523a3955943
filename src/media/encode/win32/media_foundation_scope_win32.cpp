// Unity build: alone (the Media Foundation headers redefine what ksmedia.h, which the audio
// capture includes, defines).
#include <windows.h>
#include <mfapi.h>
#include <objbase.h>

#include "foundation/platform/hresult_check.h"
#include "media/encode/video_encoder.h"

namespace host {

MediaFoundationScope::MediaFoundationScope() {
  throwIfFailed(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "COM initialization");
  const HRESULT hr = MFStartup(0x20070, MFSTARTUP_FULL);
  if (FAILED(hr)) {
    CoUninitialize();
    throwIfFailed(hr, "Media Foundation startup");
  }
}

MediaFoundationScope::~MediaFoundationScope() {
  MFShutdown();
  CoUninitialize();
}

}  // namespace host
