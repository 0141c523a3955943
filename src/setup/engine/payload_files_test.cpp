// The placement's move of a payload file by its handle is flushed after it, as a write-through
// move is, and a flush that fails is the move's failure.
#include "setup/engine/payload_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::setup {
namespace {

namespace fs = std::filesystem;

// A handle that records the calls made through it.
class RecordingHandle : public PayloadHandle {
public:
    explicit RecordingHandle(fs::path path) : path_(std::move(path)) {}
    std::vector<std::string> calls;
    bool flushes = true;

    std::optional<FileIdentity> identity() override { return FileIdentity{}; }
    std::optional<AttributeTag> attributeTag() override { return AttributeTag{}; }
    std::optional<fs::path> finalPath() override { return path_; }
    std::optional<std::uint64_t> size() override { return 0; }
    std::optional<std::uint64_t> lastWriteTime() override { return 0; }
    bool setLastWriteTime(std::uint64_t) override { return true; }
    std::optional<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
    bool write(std::span<const std::uint8_t>) override {
        calls.push_back("write");
        return true;
    }
    bool rewind() override { return true; }
    bool flush() override {
        calls.push_back("flush");
        return flushes;
    }
    bool renameTo(const fs::path& target) override {
        calls.push_back("rename");
        path_ = target;
        return true;
    }
    bool deleteSelf() override { return true; }
    std::optional<SecurityFacts> security() override { return std::nullopt; }

private:
    fs::path path_;
};

TEST(PayloadFiles, AMoveByHandleIsFlushedAfterIt) {
#ifdef _WIN32
    const fs::path folder = L"\\\\?\\C:\\Program Files\\Zorvane\\Host";
#else
    const fs::path folder = "/opt/zorvane/host";
#endif
    for (const bool flushes : {true, false}) {
        SCOPED_TRACE(flushes);
        RecordingHandle handle(folder / "ZorvaneHost.exe.zorvane-new");
        handle.flushes = flushes;
        EXPECT_EQ(renameByHandle(handle, folder / "ZorvaneHost.exe"), flushes);
        EXPECT_EQ(handle.calls, (std::vector<std::string>{"rename", "flush"}));
    }
}

}  // namespace
}  // namespace host::setup
