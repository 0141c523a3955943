// The settings RPC's standard streams, unbuffered so that no library buffer keeps a copy of the
// request: the Windows binding reads and writes the standard handles themselves (binary by
// nature), the Linux binding file descriptors 0 and 1.
#pragma once

#include <cstddef>
#include <string_view>

namespace host {

// At most capacity bytes; 0 at the end of input or on a failure.
std::size_t readSettingsInput(char* buffer, std::size_t capacity);
void writeSettingsOutput(std::string_view bytes);
// A test hook of the Linux build only (ZORVANE_TEST_STOP_BEFORE_EXIT set): the process stops
// itself (SIGSTOP) so that a test can read its memory. Nothing on Windows.
void settingsRpcStopForInspection();

}  // namespace host
