// Staging the clipboard's virtual files (a data object's FileGroupDescriptorW listing and its
// FileContents) into a private "source-" folder of the storage folder, on a job thread of its
// own, so that the selection can be offered like any local tree. The folder goes with the last
// reference to its StagedSource; folders a crash left behind are swept after 24 hours.
#include "clipboard/model/files/source_staging.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_storage.h"
#include "foundation/platform/thread_start.h"

namespace host::clipboard {
namespace {

constexpr std::uint64_t kStaleAge = 864000010000ULL;  // 24 hours and 1 ms in 100 ns units

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class StagedFolder final : public StagedSource {
public:
    explicit StagedFolder(const TransferFileAccess& files) : files_(files) {}
    ~StagedFolder() override {
        handle.reset();
        if (!directory.empty() && isStagedSourceName(finalPathComponent(directory)))
            removeTreeBestEffort(directory, 0, files_);
    }
    std::vector<std::u16string> topLevelPaths() const override { return tops; }

    std::u16string directory;
    std::vector<std::u16string> tops;
    std::uint64_t totalBytes = 0, files = 0, directories = 0;
    TransferHandle handle;

private:
    const TransferFileAccess& files_;
};

bool notOffered(HResult hr) {
    return hr == kDvEFormatEtc || hr == kDvELindex || hr == kDvETymed || hr == kDvEDvAspect || hr == kENotImpl ||
           hr == static_cast<HResult>(0x80070057);  // E_INVALIDARG
}

}  // namespace

void StageJob::throwIfCancelled() {
    std::lock_guard lock(mutex);
    if (cancelled) fail("clipboard_cancelled");
}

std::vector<VirtualEntry> readFileGroupDescriptor(const std::vector<std::uint8_t>& bytes, const SourceLimits& limits,
                                                  std::uint64_t& declaredTotal) {
    declaredTotal = 0;
    if (bytes.size() < 4) fail("clipboard_selected_file_unavailable");
    const std::uint64_t count = u32At(bytes, 0);
    if (count == 0) fail("unsupported_clipboard_format");
    if (count > limits.maxEntries) fail("clipboard_entry_count_limit");
    if ((bytes.size() - 4) / kFileDescriptorSize < count) fail("clipboard_selected_file_unavailable");
    std::vector<VirtualEntry> entries;
    std::map<std::u16string, std::size_t> byName;
    auto addEntry = [&](VirtualEntry entry) {
        if (entries.size() >= limits.maxEntries) fail("clipboard_entry_count_limit");
        byName[upperCaseName(entry.relativePath)] = entries.size();
        entries.push_back(std::move(entry));
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = 4 + kFileDescriptorSize * static_cast<std::size_t>(i);
        const std::uint32_t flags = u32At(bytes, at);
        std::u16string name;
        bool terminated = false;
        for (std::size_t k = 0; k < 260; ++k) {
            const char16_t c = static_cast<char16_t>(bytes[at + 72 + 2 * k] | bytes[at + 72 + 2 * k + 1] << 8);
            if (c == 0) {
                terminated = true;
                break;
            }
            name.push_back(c == u'/' ? u'\\' : c);
        }
        if (!terminated) fail("clipboard_selected_file_unavailable");
        bool folder = false;
        if (!name.empty() && name.back() == u'\\') {
            name.pop_back();
            folder = true;
        }
        if (name.empty()) fail("clipboard_selected_file_unavailable");
        if (name.size() > limits.maxPathChars) fail("clipboard_path_too_long");
        std::vector<std::u16string> components;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = name.find(u'\\', start);
            components.push_back(name.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start));
            if (slash == std::u16string::npos) break;
            start = slash + 1;
        }
        if (components.size() > limits.maxDepth) fail("clipboard_depth_limit");
        for (const auto& c : components)
            if (!isSafeFileName(c)) fail("clipboard_selected_file_unavailable");
        const std::uint32_t attributes = u32At(bytes, at + 36);
        if ((flags & kFdAttributes) && (attributes & kAttributeDirectory)) folder = true;
        std::u16string prefix;
        for (std::size_t k = 0; k + 1 < components.size(); ++k) {
            prefix += (k ? u"\\" : u"") + components[k];
            auto known = byName.find(upperCaseName(prefix));
            if (known == byName.end()) {
                VirtualEntry implicit;
                implicit.relativePath = prefix;
                implicit.isDirectory = true;
                implicit.implicit = true;
                addEntry(std::move(implicit));
            } else if (!entries[known->second].isDirectory) {
                fail("clipboard_selected_file_unavailable");
            }
        }
        VirtualEntry entry;
        entry.relativePath = name;
        entry.isDirectory = folder;
        entry.attributes = (flags & kFdAttributes) ? (attributes & kKeptAttributes) : 0;
        if (flags & kFdWritesTime) {
            entry.hasWriteTime = true;
            entry.writeTime = u32At(bytes, at + 56) | static_cast<std::uint64_t>(u32At(bytes, at + 60)) << 32;
        }
        if (!folder && (flags & kFdFileSize)) {
            entry.hasSize = true;
            entry.size = static_cast<std::uint64_t>(u32At(bytes, at + 64)) << 32 | u32At(bytes, at + 68);
            if (entry.size > limits.maxFileBytes) fail("clipboard_file_name_or_size_limit");
            if (entry.size > limits.maxTotalBytes - declaredTotal) fail("clipboard_total_size_limit");
            declaredTotal += entry.size;
        }
        entry.descriptorIndex = static_cast<std::int32_t>(i);
        auto known = byName.find(upperCaseName(name));
        if (known == byName.end()) {
            addEntry(std::move(entry));
        } else {
            VirtualEntry& existing = entries[known->second];
            if (!existing.implicit || !folder) fail("clipboard_selected_file_unavailable");
            existing.implicit = false;
            existing.attributes = entry.attributes;
            existing.hasWriteTime = entry.hasWriteTime;
            existing.writeTime = entry.writeTime;
            existing.descriptorIndex = entry.descriptorIndex;
        }
    }
    std::set<std::u16string> tops;
    for (const auto& e : entries) {
        const std::size_t slash = e.relativePath.find(u'\\');
        tops.insert(upperCaseName(e.relativePath.substr(0, slash)));
    }
    if (tops.size() > limits.maxFiles) fail("clipboard_file_count_limit");
    return entries;
}

void removeTreeBestEffort(const std::u16string& directory, int depth, const TransferFileAccess& files) {
    if (depth > 64) return;
    try {
        std::vector<TransferDirectoryEntry> children;
        bool more = false;
        files.listFolder(directory, 1000000, children, more);
        for (const auto& child : children) {
            const std::u16string path = joinPath(files, directory, child.name);
            if (child.attributes & kAttributeReadOnly) {
                const std::uint32_t rest = child.attributes & ~kAttributeReadOnly;
                files.setAttributes(path, rest != 0 ? rest : kAttributeNormal);
            }
            if (child.attributes & kAttributeDirectory) {
                if (!(child.attributes & kAttributeReparsePoint)) removeTreeBestEffort(path, depth + 1, files);
                files.removeDirectory(path);
            } else if (child.attributes & kAttributeReparsePoint) {
                files.deleteFile(path);  // the link itself, never what it points at
            } else {
                files.deleteFile(path);
            }
        }
        files.removeDirectory(directory);
    } catch (...) {
    }
}

void sweepStaleStagedSources(const std::u16string& parent, const TransferFileAccess& files) {
    try {
        std::vector<TransferDirectoryEntry> children;
        bool more = false;
        // Past the top-level bound too: a root over it still loses its stale staging.
        if (files.listFolder(parent, kStorageAllEntries, children, more) != 0) return;
        const std::uint64_t now = files.systemTime();
        for (const auto& child : children) {
            if (!isStagedSourceName(child.name) || !(child.attributes & kAttributeDirectory) ||
                (child.attributes & kAttributeReparsePoint))
                continue;
            // A folder dated ahead by more than the age was made under a clock that ran ahead.
            const bool ahead = child.lastWriteTime > now;
            if (ahead ? child.lastWriteTime - now < kStaleAge : now - child.lastWriteTime < kStaleAge) continue;
            removeTreeBestEffort(joinPath(files, parent, child.name), 0, files);
        }
    } catch (...) {
    }
}

std::uint64_t copyVirtualFile(VirtualSource& source, std::uint32_t fileContents, const VirtualEntry& entry,
                              const std::u16string& target, std::uint64_t staged, const SourceLimits& limits,
                              StageJob& job, const TransferFileAccess& files) {
    std::uint32_t error = 0;
    TransferHandle file = files.open(target, TransferOpen::createNew, error);
    if (!file) fail("clipboard_transfer_file_create_failed");
    Medium medium;
    HResult hr = source.getData(FormatEtc{fileContents, kAspectContent, entry.descriptorIndex, kTymedIStream}, medium);
    if (hr < 0) {
        const HResult second =
            source.getData(FormatEtc{fileContents, kAspectContent, entry.descriptorIndex, kTymedHGlobal}, medium);
        if (second < 0) fail(notOffered(hr) && notOffered(second) ? "unsupported_clipboard_format" : "clipboard_selected_file_unavailable");
    }
    struct StreamRelease {
        Medium& medium;
        ~StreamRelease() {
            if (medium.stream) medium.stream->release();
        }
    } releaseStream{medium};
    job.throwIfCancelled();
    ++job.progressTicks;
    std::uint64_t size = 0;
    auto checkSize = [&](std::uint64_t running) {
        if (running > limits.maxFileBytes) fail("clipboard_file_name_or_size_limit");
        if (running > limits.maxTotalBytes - std::min(staged, limits.maxTotalBytes)) fail("clipboard_total_size_limit");
    };
    if (medium.tymed == kTymedHGlobal) {
        const std::vector<std::uint8_t>& bytes = mediumBytes(medium);
        std::uint64_t length = bytes.size();
        if (entry.hasSize) length = std::min(length, entry.size);
        checkSize(length);
        for (std::uint64_t at = 0; at < length;) {
            job.throwIfCancelled();
            const std::uint64_t n = std::min<std::uint64_t>(65536, length - at);
            writeTransferBytes(files, file, std::span<const std::uint8_t>(bytes.data() + at, n), &job.bytesStaged,
                               &job.progressTicks);
            at += n;
        }
        size = length;
    } else if (medium.tymed == kTymedIStream && medium.stream != nullptr) {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            std::uint32_t read = 0;
            const HResult r = medium.stream->read(buffer.data(), 65536, &read);
            if (r < 0 || read > 65536) fail("clipboard_selected_file_unavailable");
            if (read == 0) break;
            checkSize(size + read);
            writeTransferBytes(files, file, std::span<const std::uint8_t>(buffer.data(), read), &job.bytesStaged,
                               &job.progressTicks);
            size += read;
            job.throwIfCancelled();
        }
    } else if (medium.tymed != 0) {
        fail("unsupported_clipboard_format");
    }
    if (entry.hasWriteTime) files.setWriteTime(file, entry.writeTime);
    return size;
}

std::shared_ptr<StagedSource> stageVirtualSources(VirtualSource& source, StageJob& job, const TransferFileAccess& files) {
    const ShellFormats& shell = shellFormats();
    const FormatEtc descriptorFormat{shell.fileGroupDescriptor, kAspectContent, -1, kTymedHGlobal};
    if (source.queryGetData(descriptorFormat) != kSOk) return nullptr;
    Medium medium;
    if (source.getData(descriptorFormat, medium) != kSOk || medium.tymed != kTymedHGlobal)
        fail("clipboard_selected_file_unavailable");
    const std::vector<std::uint8_t> descriptor = std::move(mediumBytes(medium));
    if (descriptor.size() < 4 || descriptor.size() > 118400596) fail("clipboard_selected_file_unavailable");
    job.throwIfCancelled();
    ++job.progressTicks;
    const SourceLimits limits = job.settings.limits;
    std::uint64_t declared = 0;
    const auto entries = readFileGroupDescriptor(descriptor, limits, declared);
    job.fileCount = entries.size();
    const std::u16string& parent = job.settings.parentDirectory;
    if (!files.isAbsolute(parent)) fail("clipboard_transfer_parent_not_absolute");
    { Storage open(parent, files); }
    requireTrustedTransferParent(parent, files);
    sweepStaleStagedSources(parent, files);
    if (const auto free = files.freeSpace(parent); free && (*free < 67108864 || *free - 67108864 < declared))
        fail("clipboard_disk_full");
    auto staged = std::make_shared<StagedFolder>(files);
    for (int attempt = 0; attempt < 4 && staged->directory.empty(); ++attempt) {
        const std::u16string candidate = joinPath(files, parent, u"source-" + newTransferId().substr(9));
        const std::uint32_t error = files.createDirectory(candidate, true);
        if (error == 0) {
            staged->directory = candidate;
        } else if (error != kErrorAlreadyExists) {
            fail("clipboard_transfer_directory_failed");
        }
    }
    if (staged->directory.empty()) fail("clipboard_transfer_directory_failed");
    std::uint32_t error = 0;
    staged->handle = files.open(staged->directory, TransferOpen::lockDirectory, error);
    if (!staged->handle) fail("clipboard_transfer_directory_lock_failed");
    std::uint32_t attributes = 0;
    if (!files.attributeTag(staged->handle, attributes) || (attributes & kAttributeReparsePoint))
        fail("clipboard_transfer_directory_untrusted");
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        job.throwIfCancelled();
        const std::u16string target = joinRelative(files, staged->directory, entry.relativePath);
        if (entry.isDirectory) {
            if (files.createDirectory(target, true) != 0) fail("clipboard_transfer_directory_failed");
            ++staged->directories;
        } else {
            total += copyVirtualFile(source, shell.fileContents, entry, target, total, limits, job, files);
            ++staged->files;
        }
        ++job.filesStaged;
        ++job.progressTicks;
    }
    staged->totalBytes = total;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const auto& entry = entries[i];
        const std::u16string target = joinRelative(files, staged->directory, entry.relativePath);
        if (entry.isDirectory && entry.hasWriteTime) {
            std::uint32_t openError = 0;
            if (TransferHandle h = files.open(target, TransferOpen::inspect, openError)) files.setWriteTime(h, entry.writeTime);
        }
        if (entry.attributes != 0)
            files.setAttributes(target, entry.attributes | (entry.isDirectory ? kAttributeDirectory : 0));
        if (entry.relativePath.find(u'\\') == std::u16string::npos) staged->tops.push_back(target);
    }
    std::reverse(staged->tops.begin(), staged->tops.end());
    return staged;
}

void runStageJob(std::shared_ptr<StageJob> job) {
    const OleClipboardAccess& ole = sharedOleClipboard();
    const bool initialized = ole.initialize();
    std::shared_ptr<StagedSource> result;
    std::string error;
    try {
        std::unique_ptr<VirtualSource> source;
        for (int failures = 0;;) {
            HResult hr = kSOk;
            source = ole.getClipboard(hr);
            if (hr == kClipbrdECantOpen) {
                if (++failures >= 50) fail("clipboard_busy");
                sharedClipboardSystem().sleep(failures <= 10 ? 10 : 25);
                continue;
            }
            if (hr < 0 || !source) fail("clipboard_read_failed");
            break;
        }
        result = stageVirtualSources(*source, *job, job->files);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "clipboard_read_failed";
    }
    if (initialized) ole.uninitialize();
    {
        std::lock_guard lock(job->mutex);
        if (job->cancelled) result.reset();
        job->result = std::move(result);
        job->error = error;
        job->done = true;
    }
    job->changed.notify_all();
}

std::shared_ptr<StagedSource> stageClipboardFiles(const StageSettings& settings) {
    const TransferFileAccess& files = sharedTransferFileAccess();
    if (!files.isAbsolute(settings.parentDirectory)) fail("clipboard_transfer_parent_not_absolute");
    auto job = std::make_shared<StageJob>(files);
    job->settings = settings;
    try {
        startThread(ThreadRole::clipboardStaging, runStageJob, job).detach();
    } catch (...) {
        fail("clipboard_read_failed");
    }
    std::unique_lock lock(job->mutex);
    std::uint64_t lastTicks = job->progressTicks.load();
    std::uint64_t reported = ~0ULL;
    auto lastChange = std::chrono::steady_clock::now();
    while (!job->done) {
        job->changed.wait_for(lock, std::chrono::milliseconds(100));
        if (job->done) break;
        const std::uint64_t ticks = job->progressTicks.load();
        const auto now = std::chrono::steady_clock::now();
        if (ticks == lastTicks) {
            if (now - lastChange > std::chrono::milliseconds(settings.stallTimeoutMs)) {
                job->cancelled = true;
                fail("clipboard_busy");
            }
        } else {
            lastTicks = ticks;
            lastChange = now;
        }
        if (settings.progress && ticks != reported) {
            reported = ticks;
            const std::uint64_t bytes = job->bytesStaged, staged = job->filesStaged, count = job->fileCount;
            lock.unlock();
            try {
                settings.progress(bytes, staged, count);
            } catch (...) {
            }
            lock.lock();
        }
    }
    if (!job->error.empty()) throw std::runtime_error(job->error);
    // Taken out of the job, which the finishing thread may still hold: the folder then goes with
    // the caller's last reference, not with the thread's.
    return std::move(job->result);
}

}  // namespace host::clipboard
