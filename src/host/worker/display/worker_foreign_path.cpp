#include "host/worker/display/worker_foreign_path.h"

#include "display/topology/foreign_binding.h"

namespace host {

WorkerForeignPath describeWorkerForeignPath(const DisplayConfigPath& path) {
    const NativeForeignBinding b = describeForeignPath(path);
    return {b.sourceAdapterLow, b.sourceAdapterHigh, b.targetAdapterLow, b.targetAdapterHigh, b.source,
            b.target,           b.connector,         b.sourcePath,       b.targetPath,        b.monitorPath,
            b.complete};
}

}  // namespace host
