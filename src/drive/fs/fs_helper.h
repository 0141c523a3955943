// The drive file-system helper process ("--drive-fs", in the user's session): announces itself,
// then mounts, unmounts and opens one file system per share on the service's control messages,
// while its file systems' requests go out through one PipeBackend. Control messages are handled
// one at a time on the main thread; the reader thread feeds them and the responses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/fs/fs_wire.h"
#include "drive/fs/pipe_backend.h"

namespace host::drive::fs {

struct MountOptions {
    std::string share;
    std::string token;
    std::u16string label;
    bool readOnly = false;
    std::u16string userSid;
    std::uint64_t requestTimeoutMs = 70000;
    std::uint64_t blockSize = 262144;
    std::uint64_t blockCacheLimit = 48;
    std::uint64_t readAheadLimit = 8;
    std::uint32_t cacheTtlMs = 1000;
    std::uint32_t dispatcherThreads = 8;
};

inline constexpr std::uint32_t kStatusNoDriveLetter = 0xC000000Eu;  // WinFsp found no free drive letter

// One share's file system as the helper drives it.
class MountedFs {
public:
    virtual ~MountedFs() = default;
    // An NTSTATUS (negative as signed: failed) and, on success, the drive letter.
    virtual std::uint32_t mount(std::u16string& letter) = 0;
    // Idempotent; the file system's callbacks answer "gone" once closing is set.
    virtual void unmount() = 0;
    virtual void setClosing() = 0;
    // Empty unless mounted and not closing.
    virtual std::u16string volumeName() = 0;
    // Changes the read-only state and drops every cache.
    virtual void setReadOnly(bool readOnly) = 0;
};

using MountedFsFactory = std::function<std::unique_ptr<MountedFs>(Backend& backend, MountOptions options)>;

class Helper {
public:
    struct Transport {
        wire::ReadFn read;
        std::function<bool(const std::vector<std::uint8_t>&)> write;
    };
    // Explorer labels of the helper's drives; an empty member is skipped.
    struct Labels {
        std::function<void()> sweepStale;
        std::function<void(const std::string& token, const std::u16string& label)> write;
        std::function<void(const std::string& token)> remove;
    };
    struct Services {
        // False when a required WinFsp entry point is missing.
        bool fileSystemAvailable = false;
        MountedFsFactory makeFs;
        std::u16string userSid;
        Labels labels;
        // A reason code, empty when the folder window opened.
        std::function<std::string(const std::u16string& root)> openFolder;
        std::function<bool(const std::u16string& root, const std::u16string& volumeName)> checkRoot;
    };

    Helper(Services services, Transport transport);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // 0 after a stop or the end of input, 3 when the file system is unavailable ("unavailable"
    // sent, nothing read). Throws when the reader thread cannot start.
    int run();
    PipeBackend& backend() { return backend_; }

private:
    void readLoop();
    bool handleControl(const std::string& text);
    void mount(const Json& message, const std::string& token);
    void open(const Json& message, const std::string& token);
    void sendEvent(const std::string& text);
    bool writeFrame(const std::vector<std::uint8_t>& bytes);
    void unmountAll();

    Services services_;
    Transport transport_;
    std::mutex queueMutex_;
    std::mutex mountsMutex_;
    std::mutex writeMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::string> controlQueue_;
    bool inputClosed_ = false;
    std::map<std::string, std::unique_ptr<MountedFs>> shares_;
    std::map<std::string, std::u16string> letters_;
    PipeBackend backend_;
    std::thread reader_;
};

// The "--drive-fs" process: 0 normal end, 1 an error before the control loop, 2 no standard
// input or output, 3 WinFsp missing.
int driveFsHelperEntry();

}  // namespace host::drive::fs
