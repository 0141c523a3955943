// The native reset pipe server: serves one reset request at a time from the host's console tool
// running in the active console session. The pipe and its handler are not part of this build
// yet: the server object exists for the service's start and stop order and serves nothing.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// "\\.\pipe\ZorvaneHost.NativeReset." followed by the decimal process id.
std::u16string nativeResetPipeName(std::uint32_t processId);

class NativeResetServer {
 public:
  // An empty name means nativeResetPipeName of the own process id; an empty descriptor the
  // default (SYSTEM and Administrators only).
  NativeResetServer(std::u16string pipeName, std::u16string securityDescriptor,
                    std::uint32_t ownProcessId);
  ~NativeResetServer() = default;
  NativeResetServer(const NativeResetServer&) = delete;
  NativeResetServer& operator=(const NativeResetServer&) = delete;

  const std::u16string& pipeName() const { return pipeName_; }

 private:
  std::u16string pipeName_;
  std::u16string securityDescriptor_;
};

}  // namespace host
