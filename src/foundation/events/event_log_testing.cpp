#include "foundation/events/event_log_testing.h"

#include <gtest/gtest.h>

namespace host {

namespace {

namespace fs = std::filesystem;

void closeNothing(std::intptr_t) {}

std::string nameOf(const fs::path& path) { return path.filename().string(); }

}  // namespace

OperationalLogAccess FakeLogFiles::access() {
    OperationalLogAccess access;
    access.directory = [] { return fs::path("/data"); };
    access.trusted = [this](const fs::path& path) {
        if (path == fs::path("/data")) return untrusted.count("/data") == 0;
        return files.count(nameOf(path)) != 0 && untrusted.count(nameOf(path)) == 0;
    };
    access.lockNamedMutex = [this](std::chrono::milliseconds wait) {
        ++mutexRequests;
        EXPECT_EQ(wait, std::chrono::milliseconds(100));
        NamedMutexTake take;
        take.outcome = mutexRefused ? NamedMutexOutcome::refused
                       : mutexAvailable ? NamedMutexOutcome::held
                                        : NamedMutexOutcome::busy;
        if (take.outcome == NamedMutexOutcome::held) take.hold = std::make_shared<int>(1);
        return take;
    };
    access.now = [] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    };
    access.files.pathFacts = [this](const fs::path& path) -> std::optional<FileFacts> {
        const auto found = files.find(nameOf(path));
        if (found == files.end()) return std::nullopt;
        FileFacts facts;
        facts.plainFile = true;
        facts.links = links;
        facts.size = found->second.size();
        return facts;
    };
    access.files.moveReplace = [this](const fs::path& from, const fs::path& to) -> std::uint32_t {
        if (failMove) return 32;
        files[nameOf(to)] = files[nameOf(from)];
        files.erase(nameOf(from));
        return 0;
    };
    access.files.openFile = [this](const NativeFile*, const fs::path& path, FileOpenKind kind) {
        if (kind != FileOpenKind::AppendLog && files.count(nameOf(path)) == 0) {
            return OpenAnswer{OpenOutcome::Missing, NativeFile()};
        }
        files[nameOf(path)];
        opened.push_back(nameOf(path));
        return OpenAnswer{OpenOutcome::Opened,
                          NativeFile(static_cast<std::intptr_t>(opened.size() - 1), closeNothing)};
    };
    access.files.fileFacts = [this](const NativeFile& file) -> std::optional<FileFacts> {
        FileFacts facts;
        facts.plainFile = true;
        facts.links = links;
        facts.size = files[opened.at(static_cast<std::size_t>(file.value()))].size();
        return facts;
    };
    access.files.read = [this](const NativeFile& file, std::size_t size, std::string& out) {
        out = files[opened.at(static_cast<std::size_t>(file.value()))].substr(0, size);
        return true;
    };
    access.files.readByteAt = [this](const NativeFile& file, std::uint64_t offset, char& out) {
        const std::string& bytes = files[opened.at(static_cast<std::size_t>(file.value()))];
        if (offset >= bytes.size()) return false;
        out = bytes[static_cast<std::size_t>(offset)];
        return true;
    };
    access.files.write = [this](const NativeFile& file, std::string_view bytes) {
        if (failWrite) return false;
        files[opened.at(static_cast<std::size_t>(file.value()))].append(bytes);
        return true;
    };
    access.files.flush = [](const NativeFile&) { return true; };
    return access;
}

}  // namespace host
