// The "winfsp-" requests of the install script: how the installed WinFsp compares with the
// version the host ships, and its installation or upgrade from the package installed with the
// host, through the WinFsp machine backend that the host's own install on request uses.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/engine/payload_engine.h"
#include "winfsp/winfsp_machine.h"

namespace host::setup {

// The process-wide backend: one WinFsp machine for every script run of this process.
zorvane::winfsp::Backend& machineWinFspBackend();

enum class WinFspState { None, Older, Current };
// A WinFsp of unknown version counts as current.
WinFspState installedWinFspState(zorvane::winfsp::Backend& backend);

class WinFspRequestHandler {
public:
    WinFspRequestHandler(SetupPaths paths, std::string productVersion, zorvane::winfsp::Backend* backend,
                         std::function<bool(const std::filesystem::path&)> isCanonicalDrivePath)
        : paths_(std::move(paths)),
          productVersion_(std::move(productVersion)),
          backend_(backend),
          isCanonicalDrivePath_(std::move(isCanonicalDrivePath)) {}

    // False for a request that is not a "winfsp-" kind; else true with one reply line.
    bool handle(const std::vector<std::string>& fields, std::string& reply);
    std::string installFromPackage(const std::u16string& requested);
    std::filesystem::path packagePath() const;

private:
    SetupPaths paths_;
    std::string productVersion_;
    zorvane::winfsp::Backend* backend_;
    std::function<bool(const std::filesystem::path&)> isCanonicalDrivePath_;
};

}  // namespace host::setup
