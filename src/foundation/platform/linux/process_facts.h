// The Linux side of ProcessFactsAccess: /proc/self/exe for the executable, the effective user
// id for administrator rights (root counts as an administrator), and the simulated machine's
// session list ($ROOT/machine/sessions.json) for the sessions and the console session.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/platform/process_facts.h"

namespace host {

ProcessFactsAccess linuxProcessFactsAccess();

// The program file a process runs, by its /proc entry ("self" or a process id): the path it was
// started from, as Windows names a process's image. Once that file is replaced (an update puts a
// new program in its place), the kernel's link reads "<path> (deleted)"; the process is still the
// one started from the path, and a new start of the path runs the program now there.
std::filesystem::path linuxProcessImage(const std::string& entry, std::error_code& error);
// The same reading of any such link: a process's exe, or a descriptor of the file a child is
// made from ("/proc/self/fd/N").
std::filesystem::path linuxLinkedImage(const std::filesystem::path& link, std::error_code& error);

}  // namespace host
