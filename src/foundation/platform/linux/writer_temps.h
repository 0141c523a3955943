// The Linux stand-ins' writers name their temporary sibling after their process (".displays.json.
// <pid>.<n>.new", ".dpapi.key.<pid>.new", "lsa.json.new<pid>"), since several processes of one
// simulated machine write the same files. One killed before its move leaves that sibling behind;
// the next writer removes those of processes that no longer run, never a live writer's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// prefix, the process id in decimal, then (when counted) "." and a decimal counter, then suffix.
struct WriterTempPattern {
    std::string prefix;
    std::string suffix;
    bool counted = false;
};

// The process id a name of the pattern carries; nothing for any other name.
std::optional<pid_t> writerTempProcess(std::string_view name, const WriterTempPattern& pattern);

// Whether a process of that id runs (one of another user counts).
bool linuxProcessRuns(pid_t process);

// Removes, in the folder open as `folder` (a descriptor; never a link followed), the plain files
// of the pattern whose process no longer runs. Never throws; the number removed.
std::size_t removeDeadWriterTemps(int folder, const WriterTempPattern& pattern);
std::size_t removeDeadWriterTemps(const std::filesystem::path& folder, const WriterTempPattern& pattern);

}  // namespace host
