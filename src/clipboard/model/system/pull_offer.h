// A pull offer: the client's clipboard content placed on the local clipboard by delayed
// rendering, whose bytes are pulled from the client only when an application pastes. The offer
// is shared between the clipboard worker and the data objects and streams that pasting
// applications hold, and lives until all let go.
//
// The pull engine: reads of the data object's streams and the render jobs open ranges (one
// request for the bytes of one file from an offset to its end), which the engine sends through
// the worker's hooks, fills with the client's chunks, acknowledges as they are consumed and
// closes when the client's SHA-256 matches. One lock per offer guards all of it; hooks run after
// the lock is released, and waits never hold it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/model/files/source_files.h"

namespace host::clipboard {

class ClipStream;
class PullDataObject;
class Storage;

// The COM result a read or a data request reports for a failure reason.
std::int32_t reasonToHresult(const std::string& reason);

// The waits of the engine as one platform access table: a manual-reset event (a Win32 event,
// so that the wait can dispatch COM calls with CoWaitForMultipleHandles), and the steady clock
// (tests replace it).
using PullEvent = std::shared_ptr<void>;
struct PullWaitAccess {
    // Null (with the error) when it cannot be made.
    std::function<PullEvent(std::uint32_t& error)> createEvent;
    std::function<void(const PullEvent&)> set;
    std::function<void(const PullEvent&)> reset;
    // True when the event was signalled within the time; COM calls are dispatched meanwhile.
    std::function<bool(const PullEvent&, std::uint32_t milliseconds)> wait;
    std::function<std::chrono::steady_clock::time_point()> now;
};
PullWaitAccess windowsPullWaitAccess();
PullWaitAccess linuxPullWaitAccess();
PullWaitAccess platformPullWaitAccess();
// The engine's table; tests may replace the clock (and only while no offer waits).
PullWaitAccess& sharedPullWaitAccess();

struct PullHooks {
    std::function<void(std::uint64_t seq, const std::string& offerId, std::uint64_t fileIndex, std::uint64_t offset)>
        sendPull;
    std::function<void(std::uint64_t seq)> sendCancel;
    std::function<void(std::uint64_t seq, std::uint64_t fileIndex, const std::string& reason)> reportFailure;
    std::function<void(std::uint64_t seq, std::uint64_t fileIndex, std::uint64_t ackedOffset)> sendChunkAck;
    std::function<void(bool active)> operationActive;
    std::function<void(bool active, std::int32_t hresult)> operationState;
    std::function<void(bool waiting)> readersWaiting;
};

struct PullTimeouts {
    std::uint64_t readTimeoutMs = 30000;
};

struct PullOptions {
    bool progressUi = true;
    std::u16string stagingDirectory;
    std::shared_ptr<Storage> storage;
    std::uint64_t maxPulls = 1;
};

struct PullRenderPolicy {
    bool inlineRender = false;
    std::function<bool()> alive;
};

struct PullChunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
    std::uint64_t consumed = 0;
};

struct PullRange {
    std::uint64_t seq = 0;
    std::uint64_t fileIndex = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::deque<PullChunk> chunks;
    std::uint64_t receivedEnd = 0;
    std::uint64_t readPosition = 0;
    std::unique_ptr<Sha256Stream> hash;
    std::uint64_t ackEveryChunks = 4;
    std::uint64_t ackEveryBytes = 131072;
    std::uint64_t chunksSinceAck = 0;
    std::uint64_t bytesSinceAck = 0;
    std::uint64_t ackedOffset = 0;
    bool sent = false;
    bool complete = false;
    bool cancelled = false;
    bool readerActive = false;
    std::string error;
    PullEvent event;
};

struct StagedFile {
    std::u16string path;
    std::uint64_t size = 0;
    std::uint64_t lastWriteTime = 0;
    bool unchanged() const;
};

// One unit of background work of an offer: item bytes, a bitmap, or the staged copy.
struct RenderJob {
    PullEvent event;
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    std::string error;
    // An item pulled whole, shared with the item cache and every render that reads it.
    std::shared_ptr<const std::vector<std::uint8_t>> item;
    std::vector<std::u16string> topLevelPaths;
    std::vector<TreeEntry> entries;
    std::vector<std::string> digests;
    std::vector<StagedFile> stagedFiles;
    std::u16string transferDirectory;
    bool stagedCopyValid() const;
};

// A global block written where it lies: its size and the writer that fills it, which holds what
// it writes from (a large text or image so reaches the clipboard without a second copy).
struct FilledBlock {
    std::size_t size = 0;
    std::function<void(std::uint8_t*)> fill;
};

// A further clipboard format of a data object and its renderer: the bytes of a new global block
// (`render`) or the block to fill (`renderFilled`, used when set), or no value with the failure
// in `error`.
struct FormatRenderer {
    std::uint32_t format = 0;
    std::function<std::optional<std::vector<std::uint8_t>>(std::string& error)> render;
    std::function<std::optional<FilledBlock>(std::string& error)> renderFilled;
};

// What a PullDataObject serves.
struct VirtualTree {
    std::vector<Item> items;
    std::vector<std::int64_t> modifiedTimes;
    std::vector<std::int64_t> itemFiles;
    // A new stream (one reference, owned by the caller) on a file's bytes, or null.
    std::function<ClipStream*(std::uint64_t fileIndex)> openStream;
    std::function<void(bool)> operationActive;
    std::function<void(bool, std::int32_t)> operationState;
    std::function<std::int32_t()> status;
    bool virtualFiles = true;
    bool progressUi = true;
    std::vector<FormatRenderer> formats;
};

class PullOffer : public std::enable_shared_from_this<PullOffer> {
public:
    class Impl;

    // A file tree: "file" and "dir" items in tree order with relative "\" paths. Throws
    // "clipboard_entry_count_limit", "clipboard_selected_file_unavailable",
    // "clipboard_duplicate_file_name", "clipboard_total_size_limit", PathTooLongError, and the
    // path rules' reasons.
    static std::shared_ptr<PullOffer> create(std::string id, std::vector<Item> items,
                                             std::vector<std::int64_t> modifiedTimes, PullHooks hooks,
                                             PullTimeouts timeouts, PullOptions options);
    // "text", "richtext" or "image" content. Throws "clipboard_transfer_failed" (inline rendering
    // without an alive check), "clipboard_entry_count_limit", "clipboard_selected_file_unavailable",
    // "clipboard_image_too_large", "clipboard_text_too_large", "unsupported_clipboard_format".
    static std::shared_ptr<PullOffer> createContent(std::string id, const std::string& kind, std::vector<Item> items,
                                                    PullHooks hooks, PullTimeouts timeouts, PullRenderPolicy policy);
    ~PullOffer();

    const std::string& id() const;
    // The client's answers for request `seq` (ignored for a seq no longer in flight).
    void acceptChunk(std::uint64_t seq, std::uint64_t offset, std::vector<std::uint8_t> data);
    void finishItem(std::uint64_t seq, const std::string& sha256);
    void failRequest(std::uint64_t seq, const std::string& reason);
    void cancel(const std::string& reason, bool abortTransfers);
    void expire(const std::string& reason);

    const std::shared_ptr<Impl>& impl() const { return impl_; }
    PullDataObject* dataObject() const { return dataObject_; }

private:
    PullOffer() = default;
    void attach(std::shared_ptr<VirtualTree> tree);
    std::shared_ptr<Impl> impl_;
    PullDataObject* dataObject_ = nullptr;  // one reference for the offer's life
};

// Ends the offer: every read still waiting fails with `reason`.
void expirePullOffer(PullOffer& offer, const std::string& reason);

class PullOffer::Impl : public std::enable_shared_from_this<PullOffer::Impl> {
public:
    using HookCalls = std::vector<std::function<void()>>;

    std::mutex mutex;
    std::string id;
    std::string kind = "tree";
    std::vector<Item> items;
    std::vector<std::int64_t> modifiedTimes;
    std::vector<std::uint64_t> fileItems;
    std::vector<std::int64_t> itemFiles;
    std::uint64_t totalBytes = 0;
    PullHooks hooks;
    PullTimeouts timeouts;
    PullOptions options;
    PullRenderPolicy renderPolicy;
    std::map<std::uint64_t, std::shared_ptr<PullRange>> inFlight;
    std::deque<std::shared_ptr<PullRange>> queue;
    std::shared_ptr<PullRange> current;
    bool failed = false;
    std::string failReason;
    std::function<bool()> clipboardCheck;
    std::uint64_t cancelGeneration = 0;
    std::string cancelReason;
    std::chrono::steady_clock::time_point refuseUntil{};
    std::string refuseReason;
    std::map<std::string, std::shared_ptr<RenderJob>> jobs;
    struct CachedItem {
        std::chrono::steady_clock::time_point at;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    };
    std::map<std::string, CachedItem> itemCache;
    std::chrono::steady_clock::time_point stagedAt{};
    std::shared_ptr<RenderJob> staged;
    std::int32_t waiters = 0;
    bool hdropAvailable = false;
    std::deque<std::shared_ptr<PullRange>> ranges;

    // Streams and jobs.
    std::shared_ptr<PullRange> openRange(std::uint64_t fileIndex, std::uint64_t offset);
    std::uint64_t read(const std::shared_ptr<PullRange>& range, std::uint8_t* buffer, std::uint64_t length,
                       bool& endOfItem, const std::function<bool()>& cancelled);
    void closeRange(const std::shared_ptr<PullRange>& range, const std::string& reason);
    void setReaderActive(const std::shared_ptr<PullRange>& range, bool active);
    bool alive();
    std::int32_t status();

    // Render jobs and the staged copy. `served`, asked under the lock, says that a finished job
    // already left the result where the caller reads it; the caller then gets a finished job.
    std::shared_ptr<RenderJob> job(const std::string& key,
                                   std::function<void(RenderJob&, const std::function<bool()>&)> work,
                                   const std::function<bool()>& served = {});
    std::string waitJob(const std::shared_ptr<RenderJob>& job);
    void readFile(std::uint64_t fileIndex, std::string& digest,
                  const std::function<void(const std::uint8_t*, std::uint64_t)>& sink,
                  const std::function<bool()>& cancelled);
    // The item pulled whole (one pull serves every render that overlaps it), or null with the
    // failure in `error`.
    std::shared_ptr<const std::vector<std::uint8_t>> item(std::uint64_t fileIndex, std::string& error);
    void stage(RenderJob& job, const std::function<bool()>& cancelled);
    bool stagedCopy(std::shared_ptr<RenderJob>& job, std::string& error);
    ClipStream* openStream(std::uint64_t fileIndex);
    std::optional<FilledBlock> renderDib(bool useV5, std::uint32_t width, std::uint32_t height,
                                                       std::string& error);
    std::optional<FilledBlock> renderPng(std::string& error);

    // Engine internals (the offer lock held).
    std::uint64_t effectiveMaxPulls() const;
    std::shared_ptr<PullRange> newRangeLocked(std::uint64_t fileIndex, std::uint64_t offset);
    void releaseRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls);
    void dropRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls);
    void failRangeLocked(const std::shared_ptr<PullRange>& range, const std::string& reason, bool tellClient,
                         HookCalls& calls);
    void closeRangeLocked(const std::shared_ptr<PullRange>& range, const std::string& reason, HookCalls& calls);
    void cancelSentRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls);
    void sendRangeLocked(const std::shared_ptr<PullRange>& range, HookCalls& calls);
    void prefetchLocked(std::uint64_t afterFile, HookCalls& calls);
    bool refusingLocked() const;
    // The in-flight range of `seq` that may still take the client's answers, or null.
    std::shared_ptr<PullRange> answerableLocked(std::uint64_t seq) const;
    void changeWaiters(int delta);
    static void runHooks(HookCalls& calls);
};

}  // namespace host::clipboard
