#include "display/profile/native_reset_server.h"

#include <string>

namespace host {

std::u16string nativeResetPipeName(std::uint32_t processId) {
  std::u16string name = u"\\\\.\\pipe\\ZorvaneHost.NativeReset.";
  for (char c : std::to_string(processId)) name += static_cast<char16_t>(c);
  return name;
}

NativeResetServer::NativeResetServer(std::u16string pipeName, std::u16string securityDescriptor,
                                     std::uint32_t ownProcessId)
    : pipeName_(pipeName.empty() ? nativeResetPipeName(ownProcessId) : std::move(pipeName)),
      securityDescriptor_(securityDescriptor.empty() ? u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"
                                                     : std::move(securityDescriptor)) {}

}  // namespace host
