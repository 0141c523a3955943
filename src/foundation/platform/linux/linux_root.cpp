#include "foundation/platform/linux/linux_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace host {
namespace {

std::filesystem::path checkedComponent(const std::filesystem::path& parent, std::string_view name,
                                       const char* what) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw std::invalid_argument(std::string("Invalid ") + what + " name");
    }
    return parent / std::string(name);
}

}  // namespace

std::filesystem::path linuxRoot() {
    const char* value = std::getenv(kLinuxRootVariable);
    if (value == nullptr || *value == '\0') return std::filesystem::path(kDefaultLinuxRoot);
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(value, ec);
    if (ec) root = value;
    root = root.lexically_normal();
    // "/tmp/r/" and "/tmp/r" name the same root; keep one spelling.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

std::filesystem::path linuxHostDataDir() { return linuxRoot() / "ProgramData" / "Zorvane" / "Host"; }

std::filesystem::path linuxProgramFilesDir() {
    return linuxRoot() / "ProgramFiles" / "Zorvane" / "Host";
}

std::filesystem::path linuxMachineDir() { return linuxRoot() / "machine"; }

std::filesystem::path linuxRunDir() { return linuxRoot() / "run"; }

std::filesystem::path linuxUserDir(std::string_view userName) {
    return checkedComponent(linuxRoot() / "users", userName, "user");
}

std::filesystem::path linuxMachineFile(std::string_view name) {
    return checkedComponent(linuxMachineDir(), name, "machine file");
}

std::filesystem::path linuxRunFile(std::string_view name) {
    return checkedComponent(linuxRunDir(), name, "run file");
}

std::string linuxPathError(std::string_view what, const std::filesystem::path& path, int error) {
    std::string text(what);
    text += ": ";
    text += path.string();
    if (error != 0) {
        text += ": ";
        text += std::generic_category().message(error);
    }
    const char* value = std::getenv(kLinuxRootVariable);
    if (value == nullptr || *value == '\0') {
        text += std::string(" (") + kLinuxRootVariable + " is not set, so the simulated machine's root is " +
                kDefaultLinuxRoot;
    } else {
        text += std::string(" (the simulated machine's root is ") + kLinuxRootVariable + "=" + value;
    }
    const std::filesystem::path machine = linuxMachineDir();
    if (path.parent_path() == machine || path == machine)
        text += "; tools/simulated_machine.py lays out a machine there";
    return text + ")";
}

}  // namespace host
