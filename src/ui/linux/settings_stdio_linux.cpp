#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "ui/settings_stdio.h"

namespace host {

std::size_t readSettingsInput(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(0, buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return 0;
    }
}

void writeSettingsOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(1, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void settingsRpcStopForInspection() {
    if (std::getenv("ZORVANE_TEST_STOP_BEFORE_EXIT") == nullptr) return;
    ::close(1);  // the test reads the reply to its end first
    ::raise(SIGSTOP);
}

}  // namespace host
