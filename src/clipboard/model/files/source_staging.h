// Staging of virtual source files: the clipboard's FileGroupDescriptorW listing and FileContents
// copied into a private "source-" folder of the storage folder by a job thread, so that the
// selection can be offered like any local tree (snapshot.h's stageClipboardFiles starts and
// waits for the job).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/snapshot.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

struct StageJob {
    explicit StageJob(const TransferFileAccess& files) : files(files) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool cancelled = false;
    std::atomic<std::uint64_t> bytesStaged{0};
    std::atomic<std::uint64_t> progressTicks{0};
    std::atomic<std::uint64_t> filesStaged{0};
    std::atomic<std::uint64_t> fileCount{0};
    std::shared_ptr<StagedSource> result;
    std::string error;
    StageSettings settings;
    const TransferFileAccess& files;
    // "clipboard_cancelled" once the caller gave the job up.
    void throwIfCancelled();
};

struct VirtualEntry {
    std::u16string relativePath;
    bool isDirectory = false;
    bool implicit = false;
    bool hasSize = false;
    bool hasWriteTime = false;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;
    std::uint64_t writeTime = 0;  // FILETIME
    std::int32_t descriptorIndex = -1;
};

// The listing, checked against the limits, implicit parent folders added before their contents.
std::vector<VirtualEntry> readFileGroupDescriptor(const std::vector<std::uint8_t>& bytes, const SourceLimits& limits,
                                                  std::uint64_t& declaredTotal);
std::uint64_t copyVirtualFile(VirtualSource& source, std::uint32_t fileContents, const VirtualEntry& entry,
                              const std::u16string& target, std::uint64_t staged, const SourceLimits& limits,
                              StageJob& job, const TransferFileAccess& files = sharedTransferFileAccess());
// Empty when the object lists no virtual files.
std::shared_ptr<StagedSource> stageVirtualSources(VirtualSource& source, StageJob& job,
                                                  const TransferFileAccess& files = sharedTransferFileAccess());
void runStageJob(std::shared_ptr<StageJob> job);
// Deletes "source-" folders at least 24 hours and 1 ms old (by their last-write time); silent.
void sweepStaleStagedSources(const std::u16string& parent, const TransferFileAccess& files = sharedTransferFileAccess());
// Deletes a folder and everything in it, never following a link; at most 64 levels; silent.
void removeTreeBestEffort(const std::u16string& directory, int depth,
                          const TransferFileAccess& files = sharedTransferFileAccess());

}  // namespace host::clipboard
