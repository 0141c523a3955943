// One client share as a WinFsp file system: WinFsp's dispatcher threads call the members below
// (one per filled slot of the interface table), each becomes drive requests through the helper's
// backend, and the answer is an NTSTATUS with file information or directory records. Stats and
// listing pages are cached for a second, reads go through a cache of 256 KiB blocks with
// read-ahead, and writes, size changes and overwrites of one file run one at a time (its
// MutationGate).
//
// Lock order (never an earlier one while holding a later one): the namespace lock (exclusive
// only for Rename), a file's gate or a directory's listing mutex, contextsMutex_, a handle's
// mutex, then metadataMutex_ or blockMutex_ alone. Only the namespace lock, a gate and a listing
// mutex are held across a wait for a result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "drive/drive_request_table.h"
#include "drive/drive_requests.h"
#include "drive/fs/fs_helper.h"
#include "drive/fs/share/namespace_lock.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/fs/share_fs_write.h"
#include "drive/fs/winfsp_types.h"

namespace host::drive::fs {

inline constexpr std::uint32_t kFileDirectoryFile = 0x1;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x40;
inline constexpr std::uint32_t kCleanupDelete = 0x1;
inline constexpr std::uint64_t kMaxFileOffset = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::size_t kStatCacheLimit = 4096;
// Entries the listing cache keeps in all, over every folder's pages.
inline constexpr std::size_t kListingCacheLimit = 20000;
// Pages one ReadDirectory call may fetch: a walk to a marker through half a million entries,
// still inside WinFsp's 120 s for one request at the relay's usual pace.
inline constexpr std::size_t kListingPageLimit = 2048;
// Pages before the one an open listing holds whose cursors it remembers, so that a marker the
// caller took from inside its last answer costs a page again, not a walk from the first page.
inline constexpr std::size_t kListingRecentPages = 8;
inline constexpr std::uint64_t kDefaultVolumeBytes = 1099511627776ull;  // 1 TiB

// The clocks of a share file system: the steady one for cache lives, handle refreshes and gate
// deadlines, the wait for one result, and the wall clock for file times.
struct ShareFsTime {
    WaitClock steady = steadyWaitClock();
    ResultWait wait = steadyResultWait();
    std::function<std::int64_t()> nowMilliseconds;  // since 1970; the system clock when empty
};

struct ShareFsServices {
    ShareFsTime time;
    // A deletion the client refused at cleanup (Windows cannot be told any more); by default
    // nothing: the service's file-system bridge records it.
    std::function<void(const std::string& path, const std::string& error)> deleteRefused;
};

class ShareFs : public MountedFs {
public:
    // Writes, size changes and overwrites of one file, one at a time across its handles.
    class MutationGate {
    public:
        // False when the gate stayed held until `deadlineMs` on the steady clock.
        bool acquire(const WaitClock& clock, std::int64_t deadlineMs);
        void release();

    private:
        std::mutex mutex_;
        std::condition_variable released_;
        std::uint32_t held_ = 0;
    };

    struct RecentPage {
        std::uint32_t cursor = 0;
        std::string first, last;  // its first and last names
    };
    struct OpenListing {
        bool held = false;
        std::vector<Entry> page;  // in the client's order
        std::uint32_t cursor = 0;
        std::optional<std::uint32_t> next;
        std::deque<RecentPage> recent;  // the pages before it, the newest last
    };

    struct FileContext {
        std::string path;
        bool isDirectory = false;
        bool dirty = false;
        bool deleted = false;
        winfsp::FileInfo fileInfo{};
        std::uint64_t nextReadOffset = UINT64_MAX;
        std::uint32_t sequentialReads = 0;
        std::uint64_t knownSize = UINT64_MAX;
        std::int64_t knownModified = -1;
        std::int64_t refreshedAt = 0;
        std::uint64_t writeGeneration = 0;
        std::shared_ptr<MutationGate> gate;
        std::mutex mutex;
        // A directory's listing in progress: only the client page it stands in, whatever the
        // folder holds. One ReadDirectory at a time, across its requests.
        std::mutex listingMutex;
        OpenListing listing;
        // A name of this folder was made, deleted or renamed through this file system since the
        // page held was fetched, so the client's later cursors may have moved.
        std::atomic<bool> listingShifted{false};
    };

    ShareFs(const WinFspApi& api, Backend& backend, MountOptions options, ShareFsServices services = {});
    ~ShareFs() override;
    ShareFs(const ShareFs&) = delete;
    ShareFs& operator=(const ShareFs&) = delete;

    // MountedFs
    std::uint32_t mount(std::u16string& letter) override;
    void unmount() override;
    void setClosing() override { closing_ = true; }
    std::u16string volumeName() override;
    void setReadOnly(bool readOnly) override;

    const MountOptions& options() const { return options_; }
    const std::vector<std::uint8_t>& securityDescriptor() const { return securityDescriptor_; }
    std::size_t openHandles();
    // The entries an open directory handle's listing holds now.
    std::size_t listingHeld(void* handle);

    // The callbacks, with WinFsp's arguments (a handle is the FileContext given out by Create or
    // Open); each answers an NTSTATUS.
    std::uint32_t getVolumeInfo(winfsp::VolumeInfo* info);
    std::uint32_t getSecurityByName(const char16_t* fileName, std::uint32_t* attributes, void* descriptor,
                                    std::size_t* descriptorSize);
    std::uint32_t create(const char16_t* fileName, std::uint32_t createOptions, void** handle,
                         winfsp::FileInfo* info);
    std::uint32_t open(const char16_t* fileName, std::uint32_t createOptions, void** handle, winfsp::FileInfo* info);
    std::uint32_t overwrite(void* handle, winfsp::FileInfo* info);
    void cleanup(void* handle, std::uint32_t flags);
    void close(void* handle);
    std::uint32_t read(void* handle, void* buffer, std::uint64_t offset, std::uint32_t length,
                       std::uint32_t* transferred);
    std::uint32_t write(void* handle, const void* buffer, std::uint64_t offset, std::uint32_t length,
                        bool toEndOfFile, bool constrainedIo, std::uint32_t* transferred, winfsp::FileInfo* info);
    std::uint32_t flush(void* handle, winfsp::FileInfo* info);
    std::uint32_t getFileInfo(void* handle, winfsp::FileInfo* info);
    std::uint32_t setBasicInfo(void* handle, std::uint64_t lastWriteTime, winfsp::FileInfo* info);
    std::uint32_t setFileSize(void* handle, std::uint64_t newSize, bool setAllocationSize, winfsp::FileInfo* info);
    std::uint32_t canDelete(void* handle);
    std::uint32_t rename(void* handle, const char16_t* fileName, const char16_t* newFileName, bool replaceIfExists);
    std::uint32_t getSecurity(void* descriptor, std::size_t* descriptorSize);
    std::uint32_t setSecurity() { return 0; }
    std::uint32_t readDirectory(void* handle, const char16_t* marker, void* buffer, std::uint32_t length,
                                std::uint32_t* transferred);
    std::uint32_t setDelete(void* handle, bool deleteFile);

private:
    using BlockKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t>;
    struct CachedStat {
        Result result;
        std::int64_t storedAt = 0;
    };
    struct CachedPage {
        std::vector<Entry> entries;
        std::optional<std::uint32_t> next;
        std::int64_t storedAt = 0;
    };

    std::shared_future<Result> startRequest(Request request);
    Result awaitResult(const std::shared_future<Result>& pending);
    Result roundTrip(Request request);
    Request request(Op op, const std::string& path) const;
    std::int64_t steadyNow() const { return time_.steady.nowMs(); }
    std::int64_t wallNow() const;
    FileContext* newContext(const std::string& path, bool isDirectory);
    void* registerContext(std::unique_ptr<FileContext> context);
    void copyOut(FileContext& handle, winfsp::FileInfo* info);
    std::uint32_t deleteChecks(FileContext& handle);

    Result statCached(const std::string& path);
    std::uint32_t refreshFileInfo(FileContext& handle, bool force);
    void propagateFileInfo(FileContext& handle);
    void invalidateMetadata();
    void invalidateAll();
    void invalidateFile(const std::string& path);
    Result listPage(const std::string& path, std::uint32_t cursor);
    void cachePage(const std::string& path, std::uint32_t cursor, const Result& page, std::uint64_t generation);
    std::uint32_t loadPage(FileContext& handle, std::uint32_t cursor, bool restart, std::size_t& budget);

    // Where a search for the place after a name left the listing of a directory handle: the
    // page it holds, and the index in it at which the listing goes on. Each search runs with the
    // handle's listing mutex held and fetches its pages through loadPage, one of the
    // ReadDirectory call's `budget` each, failing with kUnexpectedNetworkError once that is
    // spent.
    struct ListingPlace {
        std::uint32_t status = 0;       // a page could not be fetched; else success
        std::optional<std::size_t> at;  // with success: the index; none: this search did not find it
    };
    // The place after `marker`, the last name the caller was given: the page held, then the
    // recent pages, then a walk in order (below). With success `at` is set.
    ListingPlace seekListing(FileContext& handle, const std::string& marker, std::size_t& budget);
    // Search 1: the page held (none held: nothing), by name, whatever the client's order;
    // fetches nothing. The index after the marker, or none.
    static std::optional<std::size_t> placeInHeldPage(const OpenListing& listing, const std::string& marker);
    // Search 2: the recent pages, by name, the one whose names span the marker first, then the
    // others, the newest first. Fetches each at most once, as the page held, and forgets it as a
    // recent page; the page held before is left behind. The index after the marker in the page
    // where it was found, or none (every recent page fetched and gone).
    ListingPlace placeInRecentPages(FileContext& handle, const std::string& marker, std::size_t& budget);
    // Search 3: the client's pages walked in their order, byte order of UTF-8 (code points) as
    // the client sorts them, so that a name deleted since still has its place: from the page held
    // when `fromHeld`, and again from the first page (a restart, which forgets the recent pages)
    // when that walk met names out of order. Fetches each next page until the place is found or
    // the folder ends. The index after the marker, or of the first name after it, or the end of
    // the last page; kUnexpectedNetworkError when the walk from the first page met names out of
    // order and not the marker.
    ListingPlace placeInOrder(FileContext& handle, const std::string& marker, bool fromHeld, std::size_t& budget);
    // One walk of search 3 from the page held, to the folder's end at most: none when it met
    // names out of order and not the marker.
    ListingPlace walkInOrder(FileContext& handle, const std::string& marker, std::size_t& budget);
    void noteNamesChanged(const std::string& path);
    bool fillDirEntry(const std::u16string& name, const Entry& entry, void* buffer, std::uint32_t length,
                      std::uint32_t* transferred);

    std::shared_future<Result> fetchBlock(const FileContext& handle, std::uint64_t index, std::uint64_t fileSize,
                                          std::int64_t modified);
    std::uint32_t setSize(FileContext& handle, std::uint64_t size);
    bool acquireGate(FileContext& handle);
    void buildSecurityDescriptor();
    void tearDown();

    const WinFspApi& api_;
    Backend& backend_;
    const MountOptions options_;
    ShareFsServices services_;
    ShareFsTime& time_;
    std::atomic<bool> readOnly_;
    std::atomic<bool> closing_{false};
    void* fileSystem_ = nullptr;
    bool dispatcherStarted_ = false;
    std::vector<std::uint8_t> securityDescriptor_;
    NamespaceLock namespaceLock_;
    std::mutex contextsMutex_;
    std::set<FileContext*> contexts_;
    std::mutex metadataMutex_;
    std::map<std::string, CachedStat> statCache_;
    std::map<std::pair<std::string, std::uint32_t>, CachedPage> listingCache_;  // by folder and cursor
    std::uint64_t listingEntryCount_ = 0;  // entries held, an empty page counting as one
    std::uint64_t cacheGeneration_ = 0;
    std::mutex blockMutex_;
    std::map<BlockKey, std::shared_future<Result>> blockCache_;
    std::list<BlockKey> blockLru_;
};

// The file system per share over `api` (which must outlive what it makes).
MountedFsFactory shareFsFactory(const WinFspApi& api, ShareFsServices services = {});

// Handles on the same file compare ignoring case, as Windows' ordinal comparison does.
bool samePathIgnoringCase(std::string_view a, std::string_view b);

}  // namespace host::drive::fs
