// Where the installed host keeps its console tool. The service starts ZorvaneHostTool only from
// the installation it runs from: the running program must be the installed ZorvaneHost, every
// folder of the install chain must be protected, and the install manifest must name this product.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The autologon code's failure (a reason code) is the accounts subsystem's.
#include "accounts/autologon/autologon_types.h"

namespace host {

// The calls behind installedHostToolPath; tests build their own.
struct InstalledToolAccess {
    // The running executable's full path (hostExecutablePath); may throw.
    std::function<std::u16string()> executablePath;
    // The machine's Program Files folder; may throw.
    std::function<std::filesystem::path()> programFilesDirectory;
    // isTrustedSystemPath: exists, no reparse point, protected owner and access list.
    std::function<bool(const std::filesystem::path&)> isTrusted;
    // At most `limit` bytes of a file from its start; no value when it cannot be read.
    std::function<std::optional<std::string>(const std::filesystem::path&, std::size_t limit)> readFile;
};

InstalledToolAccess platformInstalledToolAccess();

// Full path of ZorvaneHostTool in the bin folder of the installation that runs this program.
// Throws autologon::Failure "installed_host_required" when the running program is not the
// installed ZorvaneHost, a folder of the chain or a file is not trusted, or the manifest
// zorvane-host.json (1 to 8192 bytes, optional UTF-8 byte-order mark) does not name "ZorvaneHost"
// version "1.0.0" with the service "ZorvaneHost". A manifest that is not control JSON throws the
// parser's own error. Holds no state and takes no lock.
std::filesystem::path installedHostToolPath();
std::filesystem::path installedHostToolPath(const InstalledToolAccess& access);

}  // namespace host
