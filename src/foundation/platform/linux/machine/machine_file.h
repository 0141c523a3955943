// Reading and replacing the simulated machine's files under $ROOT/machine/: each simulation
// keeps one small file there, read whole and replaced atomically, so that every process of one
// simulated machine sees either the old or the new text. The JSON files (the device tree, the
// registry) also take a lock file in $ROOT/run (flock) that keeps read-modify-write steps of
// several processes apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

// The text of $ROOT/machine/<name>, at most maxBytes + 1 bytes (so that a parser bounded at
// maxBytes refuses an oversized file rather than reading a cut one). Throws
// std::runtime_error(failureText) when the file is missing or unreadable.
std::string readMachineFile(std::string_view name, std::size_t maxBytes, const char* failureText);

// What tells one version of a file from the next without reading it: files here are replaced by
// a rename, so any new version has another inode, and an edit in place changes the time or size.
struct LinuxFileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const LinuxFileStamp&, const LinuxFileStamp&) = default;
};

// The stamp of the file at path; nothing when it cannot be taken. Never throws.
std::optional<LinuxFileStamp> linuxFileStamp(const std::filesystem::path& path);

// Replaces $ROOT/machine/<name> with text: a new file beside it (unique per process and call),
// then a rename, creating machine/ when needed. Throws std::runtime_error(failureText).
void writeMachineFile(std::string_view name, std::string_view text, const char* failureText);

// Holds $ROOT/run/<name>.lock (flock) from construction to destruction, which keeps the
// read-modify-write steps of several processes apart. Throws std::runtime_error(failureText).
class MachineFileLock {
public:
    MachineFileLock(std::string_view name, const char* failureText);
    ~MachineFileLock();
    MachineFileLock(const MachineFileLock&) = delete;
    MachineFileLock& operator=(const MachineFileLock&) = delete;

private:
    int fd_ = -1;
};

// The JSON file's value, or an empty object when the file does not exist. Throws on unreadable or
// malformed text.
Json readMachineJson(std::string_view name);
// Replaces the JSON file, as writeMachineFile does.
void writeMachineJson(std::string_view name, const Json& value);
// Runs `change` on the value under the file's lock and writes the result back when it returns
// true.
void updateMachineJson(std::string_view name, const std::function<bool(Json&)>& change);

}  // namespace host
