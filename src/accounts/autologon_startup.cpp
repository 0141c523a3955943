#include "accounts/autologon_startup.h"

namespace host::autologon {

void WindowsAutologonStartupOwner::start(ServiceEvent&) {
  if (stopping_ || started_) return;
  started_ = true;
}

void WindowsAutologonStartupOwner::poll() {}

}  // namespace host::autologon
