#include "foundation/files/protected_file.h"
#include "foundation/files/temp_leftovers.h"

#include <stdexcept>

#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"

namespace host {

namespace fs = std::filesystem;

NativeFile::NativeFile(NativeFile&& other) noexcept : value_(other.value_), close_(other.close_) {
    other.close_ = nullptr;
}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        reset();
        value_ = other.value_;
        close_ = other.close_;
        other.close_ = nullptr;
    }
    return *this;
}

NativeFile::~NativeFile() { reset(); }

void NativeFile::reset() {
    if (close_ != nullptr) close_(value_);
    close_ = nullptr;
}

namespace {

const ProtectedFileAccess& platformAccess() {
    static const ProtectedFileAccess access = platformProtectedFileAccess();
    return access;
}

fs::path withSuffix(const fs::path& path, const fs::path& suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

}  // namespace

int openDirectoryChain(const ProtectedFileAccess& access, const fs::path& path,
                       DirectoryChain& chain, bool create) {
    try {
        if (!path.is_absolute() || !path.has_filename()) return -1;
        const fs::path name = path.filename();
        if (name == "." || name == "..") return -1;
        // A file directly in a root folder has no folder of its own to hold open.
        const fs::path below = path.parent_path().relative_path();
        if (below.empty()) return -1;
        for (const fs::path& element : below) {
            if (element.empty() || element == "." || element == "..") return -1;
        }
        fs::path built = path.root_path();
        for (const fs::path& element : below) {
            built /= element;
            const NativeFile* parent = chain.handles.empty() ? nullptr : &chain.handles.back();
            OpenAnswer answer = access.openDirectory(parent, built, create);
            if (answer.outcome == OpenOutcome::Missing) return create ? -1 : 0;
            if (answer.outcome != OpenOutcome::Opened) return -1;
            const std::optional<FileFacts> facts = access.fileFacts(answer.file);
            chain.handles.push_back(std::move(answer.file));
            if (!facts || !facts->directory || facts->reparsePoint) return -1;
        }
        chain.finalPath = access.finalPath(chain.handles.back());
        return chain.finalPath.empty() ? -1 : 1;
    } catch (...) {
        return -1;
    }
}

int openDirectoryChain(const fs::path& path, DirectoryChain& chain, bool create) {
    return openDirectoryChain(platformAccess(), path, chain, create);
}

bool handleMatchesPath(const ProtectedFileAccess& access, const NativeFile& file,
                       const fs::path& expected) {
    const std::optional<FileFacts> facts = access.fileFacts(file);
    if (!facts || !facts->plainFile || facts->directory || facts->reparsePoint) return false;
    const fs::path final = access.finalPath(file);
    return !final.empty() && access.samePath(final, expected);
}

std::optional<std::string> readProtectedSmallFile(const ProtectedFileAccess& access,
                                                  const fs::path& path) {
    try {
        DirectoryChain chain;
        const int ready = openDirectoryChain(access, path, chain, false);
        if (ready < 0) return std::nullopt;
        if (ready == 0) return std::string();
        OpenAnswer opened = access.openFile(&chain.handles.back(), path, FileOpenKind::ReadSmall);
        if (opened.outcome == OpenOutcome::Missing) return std::string();
        if (opened.outcome != OpenOutcome::Opened) return std::nullopt;
        if (!handleMatchesPath(access, opened.file, chain.finalPath / path.filename())) {
            return std::nullopt;
        }
        const std::optional<FileFacts> facts = access.fileFacts(opened.file);
        // A second name for the file could live in a folder someone else controls, and a file
        // of another user was planted by someone else.
        if (!facts || facts->size > kProtectedSmallFileMaxBytes || facts->links != 1 ||
            facts->foreignOwner) {
            return std::nullopt;
        }
        std::string bytes;
        if (!access.read(opened.file, static_cast<std::size_t>(facts->size), bytes)) {
            return std::nullopt;
        }
        if (bytes.size() != facts->size) return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> readProtectedSmallFile(const fs::path& path) {
    return readProtectedSmallFile(platformAccess(), path);
}

bool writeProtectedSmallFile(const ProtectedFileAccess& access, const fs::path& path,
                             std::string_view content) {
    try {
        if (content.size() > kProtectedSmallFileMaxBytes) return false;
        DirectoryChain chain;
        const int ready = openDirectoryChain(access, path, chain, !content.empty());
        if (ready < 0) return false;
        if (ready == 0) return true;  // only for empty content: nothing to delete
        const NativeFile& directory = chain.handles.back();
        const fs::path expected = chain.finalPath / path.filename();

        if (content.empty()) {
            OpenAnswer existing = access.openFile(&directory, path, FileOpenKind::DeleteExisting);
            if (existing.outcome == OpenOutcome::Missing) return true;
            if (existing.outcome != OpenOutcome::Opened) return false;
            return handleMatchesPath(access, existing.file, expected) &&
                   access.deleteOpenFile(existing.file, &directory, expected);
        }

        const fs::path temporary = withSuffix(path, ".new");
        const fs::path expectedTemporary = withSuffix(expected, ".new");
        {
            // Left by an attempt that was cut short; whatever it is, it goes.
            OpenAnswer stale = access.openFile(&directory, temporary, FileOpenKind::StaleTemp);
            if (stale.outcome == OpenOutcome::Opened) {
                access.deleteOpenFile(stale.file, &directory, expectedTemporary);
            }
        }
        OpenAnswer created = access.openFile(&directory, temporary, FileOpenKind::CreateNew);
        if (created.outcome != OpenOutcome::Opened) return false;
        const NativeFile& file = created.file;
        bool done = false;
        try {
            done = handleMatchesPath(access, file, expectedTemporary) &&
                   access.write(file, content) && access.flush(file) &&
                   access.renameOpenFile(file, directory, expectedTemporary, expected);
            if (done) {
                const fs::path final = access.finalPath(file);
                done = !final.empty() && access.samePath(final, expected);
            }
            // The move itself reaches the disk too: flushing the renamed file's handle commits
            // its new name on Windows (as a write-through move does); on Linux the rename flushed
            // the folder already.
            if (done && !access.flush(file)) return false;
        } catch (...) {
            done = false;
        }
        if (!done) {
            fs::path now = access.finalPath(file);
            access.deleteOpenFile(file, &directory, now.empty() ? expectedTemporary : now);
        }
        return done;
    } catch (...) {
        return false;
    }
}

bool writeProtectedSmallFile(const fs::path& path, std::string_view content) {
    return writeProtectedSmallFile(platformAccess(), path, content);
}

void saveMachineSettingsFile(const ProtectedFileAccess& access, const fs::path& target,
                             std::string_view text, bool sweepLeftovers) {
    // What an earlier writer stopped before its move left goes with this replacement; nothing
    // locks the file, so a younger temporary may be another writer's between its write and move.
    if (sweepLeftovers) removeTempFileLeftovers({target});
    const fs::path temporary = withSuffix(target, fs::path(uniqueTempFileName()));
    const std::optional<FileFacts> existing = access.pathFacts(temporary);
    if (existing && existing->reparsePoint) throw std::runtime_error("Unsafe host settings file");
    bool written = false;
    {
        OpenAnswer opened = access.openFile(nullptr, temporary, FileOpenKind::CreateAlways);
        if (opened.outcome == OpenOutcome::Opened) {
            // The data reaches the disk before the move, so a crash cannot leave an empty file
            // under the settings name.
            written = access.write(opened.file, text) && access.flush(opened.file);
        }
    }
    if (!written) {
        access.removeFile(temporary);
        throw std::runtime_error("Cannot write machine settings");
    }
    const std::uint32_t code = access.moveReplace(temporary, target);
    if (code != 0) {
        access.removeFile(temporary);
        throw WindowsOperationError("Save machine settings", code);
    }
}

void saveMachineSettingsFile(std::string_view text, bool sweepLeftovers) {
    if (!isProcessAdministrator()) {
        throw std::runtime_error("Administrator approval is required to change machine settings");
    }
    ensureHostDataDirectories();
    saveMachineSettingsFile(platformAccess(), hostDataDirectory() / "settings.json", text, sweepLeftovers);
}

bool saveUpdateRecordFile(const ProtectedFileAccess& access, const fs::path& recordPath,
                          std::string_view text) {
    try {
        const fs::path temporary = withSuffix(recordPath, ".new");
        bool written = false;
        {
            OpenAnswer opened = access.openFile(nullptr, temporary, FileOpenKind::CreateAlways);
            if (opened.outcome != OpenOutcome::Opened) return false;
            written = access.write(opened.file, text) && access.flush(opened.file);
        }
        if (!written || access.moveReplace(temporary, recordPath) != 0) {
            access.removeFile(temporary);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool saveUpdateRecordFile(const fs::path& recordPath, std::string_view text) {
    return saveUpdateRecordFile(platformAccess(), recordPath, text);
}

}  // namespace host
