// Text a program writes for the person who started it. A windowed Windows program has no console
// of its own: its text goes to the standard stream its starter handed it (a pipe, a file, the
// stream of a console program), else to the console of the process that started it, when that
// one has one. The Linux build writes to the standard stream.
#pragma once

#include <string_view>

namespace host {

enum class StarterStream { output, error };

// Writes the UTF-8 text whole; false when neither a standard stream nor a starter's console took
// it (a program started from Explorer, a service, another windowed program). Never throws.
bool writeForStarter(std::string_view text, StarterStream stream);

}  // namespace host
