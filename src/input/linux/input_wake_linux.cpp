#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "input/remote_input.h"

namespace host {
namespace {

int fdOf(void* handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1; }

}  // namespace

void* createInputWakeHandle() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
}

void signalInputWakeHandle(void* handle) {
    if (!handle) return;
    const std::uint64_t one = 1;
    (void)!::write(fdOf(handle), &one, sizeof one);
}

void resetInputWakeHandle(void* handle) {
    if (!handle) return;
    std::uint64_t count = 0;
    (void)!::read(fdOf(handle), &count, sizeof count);
}

void closeInputWakeHandle(void* handle) {
    if (handle) ::close(fdOf(handle));
}

}  // namespace host
