// Where the Linux bindings keep the simulated machine: one root folder, /var/lib/zorvane-host
// unless the environment variable ZORVANE_LINUX_ROOT names another (tests point it at a
// temporary folder). Every process of one simulated machine resolves the same layout:
//   ProgramData/Zorvane/Host/   host data directory
//   ProgramFiles/Zorvane/Host/  installed programs
//   users/<name>/               per-user folders
//   machine/                    simulated machine state, one JSON file or folder per simulation
//   run/                        sockets standing in for named pipes, lock files
// The paths are only computed here; nothing is created.
#pragma once

#include <filesystem>
#include <string_view>

namespace host {

inline constexpr char kLinuxRootVariable[] = "ZORVANE_LINUX_ROOT";
inline constexpr char kDefaultLinuxRoot[] = "/var/lib/zorvane-host";

// $ZORVANE_LINUX_ROOT when set and not empty (made absolute against the current folder, so
// that processes started elsewhere agree), otherwise /var/lib/zorvane-host. Read on every call.
std::filesystem::path linuxRoot();

std::filesystem::path linuxHostDataDir();      // $ROOT/ProgramData/Zorvane/Host
std::filesystem::path linuxProgramFilesDir();  // $ROOT/ProgramFiles/Zorvane/Host
std::filesystem::path linuxMachineDir();       // $ROOT/machine
std::filesystem::path linuxRunDir();           // $ROOT/run

// $ROOT/users/<name>. The name must be one plain path component (not empty, not "." or "..",
// no '/' and no NUL); anything else throws std::invalid_argument, so that a user name can
// never point outside users/.
std::filesystem::path linuxUserDir(std::string_view userName);

// $ROOT/machine/<name>, with the same rule for the name as linuxUserDir.
std::filesystem::path linuxMachineFile(std::string_view name);

// $ROOT/run/<name>, with the same rule for the name as linuxUserDir.
std::filesystem::path linuxRunFile(std::string_view name);

// The text of a failure on a path under the root, which says where the root came from, since
// the path alone rarely tells that ZORVANE_LINUX_ROOT chose it: "<what>: <path>: <reason> (the
// simulated machine's root is ZORVANE_LINUX_ROOT=<root>)", or "(ZORVANE_LINUX_ROOT is not set,
// so the simulated machine's root is /var/lib/zorvane-host)". The reason is errno's text, left
// out for 0. For a file in machine/ it adds that tools/simulated_machine.py lays one out.
std::string linuxPathError(std::string_view what, const std::filesystem::path& path, int error);

}  // namespace host
