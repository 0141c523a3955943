// One foreign display path as the recovery scope records it, described through the display
// configuration's device names. The topology engine and the journals each keep a record of this
// shape under one name; this neutral copy carries the description from the one to the other
// without both headers in one file.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/platform/display_config.h"

namespace host {

struct WorkerForeignPath {
    std::uint32_t sourceAdapterLow = 0;
    std::int32_t sourceAdapterHigh = 0;
    std::uint32_t targetAdapterLow = 0;
    std::int32_t targetAdapterHigh = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t connector = 0;
    std::string sourcePath;
    std::string targetPath;
    std::string monitorPath;
    bool complete = false;
};

// describeForeignPath of the platform's device names; never throws.
WorkerForeignPath describeWorkerForeignPath(const DisplayConfigPath& path);

}  // namespace host
