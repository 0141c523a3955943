/*
 * Serves a drive share as a WinFsp volume: the dispatcher calls the methods here, which turn a
 * file operation into a request to the backend, wait for the answer and translate its error into
 * an NTSTATUS. An open file or folder is a FileContext, kept in contexts_ from create or open
 * until close. Callbacks that use a handle's path hold namespaceLock_ shared, and rename holds it
 * exclusively, so a path cannot change during a request. Stat results, listing pages and file
 * blocks are cached; changes drop them and advance a generation, so that late answers are not
 * stored. Writes and size changes to one file take turns through its gate.
 */
#include "drive/fs/share/share_fs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "drive/case_rename.h"
#include "drive/fs/share_fs_rules.h"
#include "drive/webdav/dav_platform.h"
#include "foundation/text/text.h"

namespace host::drive::fs {

namespace {

// An NTSTATUS carries its severity in the top bits, so a failure such as 0xC0000034 is negative
// once read as signed, while success and informational codes are not.
bool failed(std::uint32_t status) { return static_cast<std::int32_t>(status) < 0; }

// Allocation sizes are whole 4096-byte units: 0 stays 0, 1 becomes 4096, 4096 stays as it is and
// 4097 becomes 8192.
std::uint64_t roundUp4096(std::uint64_t size) { return (size + 4095) / 4096 * 4096; }

ShareFs::FileContext* handleOf(void* handle) { return static_cast<ShareFs::FileContext*>(handle); }

// Gives back a gate that the caller has already acquired, on whichever return path the scope is
// left. It does not acquire anything itself, so it must be built only after acquireGate has
// answered true; otherwise it would release another handle's hold.
class GateHold {
public:
    explicit GateHold(ShareFs::MutationGate& gate) : gate_(gate) {}
    ~GateHold() { gate_.release(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    ShareFs::MutationGate& gate_;
};

}  // namespace

// The SDDL converter is not part of this check. Without it the security descriptor stays empty,
// and mount refuses for that reason instead.
bool WinFspApi::complete() const {
    return create && startDispatcher && setMountPoint && mountPoint && volumeName && removeMountPoint &&
           stopDispatcher && deleteFileSystem && addDirInfo;
}

// Equal bytes are settled without any conversion. Otherwise both paths are widened and compared by
// the platform's case rules, and a path that cannot be converted counts as different, so the
// callers' loops over open handles never see an exception from here.
bool samePathIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    try {
        return webdav::sharedDavPlatformAccess().equalIgnoringCase(toWide(a), toWide(b));
    } catch (const std::exception&) {
        return false;
    }
}

// A free gate is taken even when the deadline has already passed, because the clock is read only
// while somebody holds it. The loop looks at held_ again after each wake, so a spurious wake or a
// faster competitor just leads to another wait until the deadline.
bool ShareFs::MutationGate::acquire(const WaitClock& clock, std::int64_t deadlineMs) {
    std::unique_lock lock(mutex_);
    while (held_ != 0) {
        if (clock.nowMs() >= deadlineMs) return false;
        clock.waitUntil(released_, lock, deadlineMs);
    }
    held_ = UINT32_MAX;
    return true;
}

void ShareFs::MutationGate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = 0;
    }
    // Notified after the mutex is dropped, so the woken thread does not run straight into a lock
    // still held here. One wake is enough, since only one waiter can take the gate.
    released_.notify_one();
}

ShareFs::ShareFs(const WinFspApi& api, Backend& backend, MountOptions options, ShareFsServices services)
    : api_(api),
      backend_(backend),
      options_(std::move(options)),
      services_(std::move(services)),
      time_(services_.time),
      readOnly_(options_.readOnly) {
    // The service's bridge records a refused delete: the helper's own log is off.
    if (!services_.deleteRefused) services_.deleteRefused = [](const std::string&, const std::string&) {};
    buildSecurityDescriptor();
}

// The order matters. With closing_ set, callbacks still arriving answer kNetworkNameDeleted;
// tearDown then stops the dispatcher; only after that are the contexts freed for which no close
// came. Freeing them earlier would pull them from under a running callback.
ShareFs::~ShareFs() {
    closing_ = true;
    tearDown();
    std::lock_guard lock(contextsMutex_);
    for (FileContext* context : contexts_) delete context;
    contexts_.clear();
}

// The SDDL makes the user owner and group, and its protected access list grants full access to
// that user, to the local system (SY) and to the built-in administrators (BA), with nothing
// inherited. Without a SID or a converter the descriptor stays empty, which makes mount answer
// kNotSupported and getSecurity kAccessDenied.
void ShareFs::buildSecurityDescriptor() {
    if (options_.userSid.empty() || !api_.securityDescriptorFromSddl) return;
    const std::u16string& sid = options_.userSid;
    const std::u16string sddl =
        u"O:" + sid + u"G:" + sid + u"D:P(A;;FA;;;" + sid + u")(A;;FA;;;SY)(A;;FA;;;BA)";
    securityDescriptor_ = api_.securityDescriptorFromSddl(sddl);
}

std::size_t ShareFs::openHandles() {
    std::lock_guard lock(contextsMutex_);
    return contexts_.size();
}

// ---- mounting ----

std::uint32_t ShareFs::mount(std::u16string& letter) {
    letter.clear();
    // One object carries one volume at a time: a second mount is refused until unmount has cleared
    // fileSystem_.
    if (fileSystem_ != nullptr) return status::kInvalidParameter;
    if (!api_.complete() || securityDescriptor_.empty()) return status::kNotSupported;
    if (options_.blockSize == 0 || options_.blockSize > kChunkBytes) return status::kInvalidParameter;
    const std::u16string prefix = u"\\zorvane\\" + toWide(options_.token);
    // The fixed part of the prefix takes 9 characters, so a token may have at most 182 (9 + 182 =
    // 191). The copy below writes no terminator and relies on the zeroed params for it.
    if (prefix.size() >= 192) return status::kInvalidParameter;
    winfsp::VolumeParams params{};
    params.Version = sizeof(winfsp::VolumeParams);
    params.SectorSize = 4096;
    params.SectorsPerAllocationUnit = 1;
    params.MaxComponentLength = 255;
    params.VolumeCreationTime = fileTimeFromMilliseconds(wallNow());
    params.VolumeSerialNumber = static_cast<std::uint32_t>(hashText64(options_.share + options_.token));
    params.IrpTimeout = 120000;
    params.FileInfoTimeout = options_.cacheTtlMs;
    params.Flags = winfsp::kShareVolumeFlags;
    std::copy(prefix.begin(), prefix.end(), params.Prefix);
    const std::u16string name = u"Zorvane";
    std::copy(name.begin(), name.end(), params.FileSystemName);
    params.TimeoutFlags = winfsp::kVolumeInfoTimeoutValid | winfsp::kDirInfoTimeoutValid | winfsp::kSecurityTimeoutValid;
    params.VolumeInfoTimeout = 2000;
    params.DirInfoTimeout = options_.cacheTtlMs;
    params.SecurityTimeout = 5000;

    void* created = nullptr;
    std::uint32_t result = api_.create(params, *this, created);
    if (failed(result)) return result;
    // Stored before the dispatcher starts, because tearDown works from this field: a failure in
    // either later step then still deletes the file system that was created. dispatcherStarted_ is
    // set separately, so a dispatcher that failed to start is not stopped.
    fileSystem_ = created;
    result = api_.startDispatcher(fileSystem_, options_.dispatcherThreads);
    if (failed(result)) {
        tearDown();
        return result;
    }
    dispatcherStarted_ = true;
    // The pattern leaves the choice of drive letter to WinFsp: the first volume in the tests gets
    // D and a second one beside it E. The letter is therefore read back from the mount point, and
    // it stays empty, with mount still succeeding, if no mount point is reported.
    result = api_.setMountPoint(fileSystem_, u"*:");
    if (failed(result)) {
        tearDown();
        return result;
    }
    const std::u16string point = api_.mountPoint(fileSystem_);
    if (!point.empty()) letter = point.substr(0, 1);
    return status::kSuccess;
}

// May be called repeatedly: fileSystem_ is cleared first, so a later call, such as the
// destructor's after unmount, returns at once. The mount point goes before the dispatcher stops,
// and the file system is deleted last, when no callback can be using it. Open contexts are left
// alone here.
void ShareFs::tearDown() {
    if (fileSystem_ == nullptr) return;
    void* fileSystem = fileSystem_;
    fileSystem_ = nullptr;
    api_.removeMountPoint(fileSystem);
    if (dispatcherStarted_) {
        api_.stopDispatcher(fileSystem);
        dispatcherStarted_ = false;
    }
    api_.deleteFileSystem(fileSystem);
}

void ShareFs::unmount() { tearDown(); }

std::u16string ShareFs::volumeName() {
    if (fileSystem_ == nullptr || !dispatcherStarted_ || closing_) return {};
    std::u16string name = api_.volumeName(fileSystem_);
    // The name is cut to 256 units and then at its first NUL. If no NUL lies within those 256
    // units the length stays 256, and the name is reported as empty rather than truncated: a
    // 300-unit name gives an empty string.
    if (name.size() > 256) name.resize(256);
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    return name.empty() || name.size() > 255 ? std::u16string() : name;
}

void ShareFs::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    invalidateAll();
}

// ---- requests ----

std::shared_future<Result> ShareFs::startRequest(Request request) {
    // A backend that throws instead of returning a future is turned into a ready future holding
    // drive_unavailable. Callers thus meet this failure through awaitResult like any other, and
    // fetchBlock can put the future in its cache without a special case.
    try {
        return backend_.call(std::move(request)).share();
    } catch (const std::exception&) {
        std::promise<Result> failedCall;
        Result result;
        result.error = "drive_unavailable";
        failedCall.set_value(std::move(result));
        return failedCall.get_future().share();
    }
}

// A wait that runs out gives drive_timeout and a future that throws gives drive_io_failed, so the
// callbacks see errors as text and no exception. A timeout does not cancel the request: it may
// still take effect on the client, which is why changing operations drop caches before they look
// at the error.
Result ShareFs::awaitResult(const std::shared_future<Result>& pending) {
    Result result;
    if (!time_.wait(pending, options_.requestTimeoutMs)) {
        result.error = "drive_timeout";
        return result;
    }
    try {
        return pending.get();
    } catch (const std::exception&) {
        result.error = "drive_io_failed";
        return result;
    }
}

Result ShareFs::roundTrip(Request request) { return awaitResult(startRequest(std::move(request))); }

Request ShareFs::request(Op op, const std::string& path) const {
    Request r;
    r.op = op;
    r.share = options_.share;
    r.path = path;
    return r;
}

std::int64_t ShareFs::wallNow() const {
    std::int64_t ms = 0;
    if (time_.nowMilliseconds) {
        ms = time_.nowMilliseconds();
    } else {
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    }
    return std::clamp<std::int64_t>(ms, 0, 253402300799999);
}

// ---- handles ----

ShareFs::FileContext* ShareFs::newContext(const std::string& path, bool isDirectory) {
    // The context gets a gate of its own, which registerContext replaces if the file is already
    // open elsewhere. The caller owns the pointer until it is registered.
    auto* context = new FileContext;
    context->path = path;
    context->isDirectory = isDirectory;
    context->refreshedAt = steadyNow();
    context->gate = std::make_shared<MutationGate>();
    return context;
}

void* ShareFs::registerContext(std::unique_ptr<FileContext> context) {
    std::lock_guard lock(contextsMutex_);
    // Handles on one file must share one gate, or their writes would not exclude each other, so
    // the new context adopts the gate of a handle already open on the same path, whatever its
    // case. Handles marked deleted are passed over: their path may now belong to another file.
    for (FileContext* open : contexts_) {
        if (!open->deleted && samePathIgnoringCase(open->path, context->path)) {
            context->gate = open->gate;
            break;
        }
    }
    FileContext* raw = context.release();
    contexts_.insert(raw);
    return raw;
}

void ShareFs::copyOut(FileContext& handle, winfsp::FileInfo* info) {
    if (info == nullptr) return;
    std::lock_guard lock(handle.mutex);
    *info = handle.fileInfo;
}

bool ShareFs::acquireGate(FileContext& handle) {
    // Waits no longer than one request timeout for another writer of the same file. On false the
    // gate is not held, the callers answer kIoTimeout, and no GateHold may be created.
    return handle.gate->acquire(time_.steady, steadyNow() + static_cast<std::int64_t>(options_.requestTimeoutMs));
}

// ---- callbacks ----

std::uint32_t ShareFs::getVolumeInfo(winfsp::VolumeInfo* info) {
    if (closing_) return status::kNetworkNameDeleted;
    // The stat of the share's root carries the volume's space. When the client gives no space
    // figures or is unavailable, a default size is reported so that the volume can still be shown;
    // other errors go to the caller.
    const Result result = roundTrip(request(Op::Stat, ""));
    if (result.error.empty() && result.entry.hasSpace) {
        info->TotalSize = result.entry.total;
        info->FreeSize = result.entry.free;
    } else if (result.error.empty() || result.error == "drive_unavailable") {
        info->TotalSize = info->FreeSize = kDefaultVolumeBytes;
    } else {
        return ntStatusFromDriveError(result.error, false);
    }
    const std::u16string label = volumeLabel(options_.label);
    std::fill(std::begin(info->VolumeLabel), std::end(info->VolumeLabel), u'\0');
    std::copy(label.begin(), label.end(), info->VolumeLabel);
    // The length is in bytes, not characters. A 40-digit label comes back as 31 characters in the
    // test, so 62 is stored here for it. The array is cleared first so nothing remains behind a
    // short label.
    info->VolumeLabelLength = static_cast<std::uint16_t>(label.size() * 2);
    return status::kSuccess;
}

std::uint32_t ShareFs::getSecurityByName(const char16_t* fileName, std::uint32_t* attributes, void* descriptor,
                                         std::size_t* descriptorSize) {
    if (closing_) return status::kNetworkNameDeleted;
    const auto path = drivePathFromFileName(fileName);
    if (!path) return status::kObjectNameInvalid;
    const Result result = statCached(*path);
    if (result.error == "drive_not_directory") return status::kObjectPathNotFound;
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, false);
    if (attributes != nullptr)
        *attributes = result.entry.dir ? 0x10u : ((result.entry.readOnly || readOnly_) ? 0x21u : 0x20u);
    return getSecurity(descriptor, descriptorSize);
}

std::uint32_t ShareFs::getSecurity(void* descriptor, std::size_t* descriptorSize) {
    if (securityDescriptor_.empty()) return status::kAccessDenied;
    if (descriptorSize == nullptr) return status::kSuccess;
    // The given capacity is kept before the needed size overwrites it. A caller whose buffer is
    // too small gets kBufferOverflow together with the size to allocate, and one that passes no
    // size pointer gets success with nothing written.
    const std::size_t given = *descriptorSize;
    *descriptorSize = securityDescriptor_.size();
    if (given < securityDescriptor_.size()) return status::kBufferOverflow;
    if (descriptor != nullptr) std::memcpy(descriptor, securityDescriptor_.data(), securityDescriptor_.size());
    return status::kSuccess;
}

std::uint32_t ShareFs::create(const char16_t* fileName, std::uint32_t createOptions, void** handle,
                              winfsp::FileInfo* info) {
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    const auto path = drivePathFromFileName(fileName);
    if (!path || path->empty()) return status::kObjectNameInvalid;
    const bool dir = (createOptions & kFileDirectoryFile) != 0;
    Request r = request(Op::Create, *path);
    r.dir = dir;
    const Result result = roundTrip(std::move(r));
    // Done before the error is looked at, because a request that timed out may still have created
    // the file. statCached also remembers drive_not_found, so without this a new file could go on
    // being reported missing until that answer expired.
    invalidateMetadata();
    noteNamesChanged(*path);
    // For a create, a missing object can only be the folder that should hold the new name, so the
    // path is reported as not found rather than the name.
    if (result.error == "drive_not_found") return status::kObjectPathNotFound;
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, false);
    std::unique_ptr<FileContext> context(newContext(*path, dir));
    const std::int64_t now = wallNow();
    winfsp::FileInfo& fi = context->fileInfo;
    fi.FileAttributes = dir ? 0x10u : (readOnly_ ? 0x21u : 0x20u);
    fi.CreationTime = fi.LastAccessTime = fi.LastWriteTime = fi.ChangeTime = fileTimeFromMilliseconds(now);
    fi.IndexNumber = hashText64(*path);
    context->knownSize = 0;
    // This is the local clock, not the client's time for the file. If the two differ, the first
    // refresh sees a change and drops the file's blocks, which costs a fetch but no correctness.
    context->knownModified = now;
    if (info != nullptr) *info = fi;
    *handle = registerContext(std::move(context));
    return status::kSuccess;
}

std::uint32_t ShareFs::open(const char16_t* fileName, std::uint32_t createOptions, void** handle,
                            winfsp::FileInfo* info) {
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    const auto path = drivePathFromFileName(fileName);
    if (!path) return status::kObjectNameInvalid;
    // The answer may come from the cache and be as old as cacheTtlMs, so an open right after a
    // listing usually needs no request of its own.
    const Result result = statCached(*path);
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, false);
    if ((createOptions & kFileDirectoryFile) != 0 && !result.entry.dir) return status::kNotADirectory;
    if ((createOptions & kFileNonDirectoryFile) != 0 && result.entry.dir) return status::kFileIsADirectory;
    std::unique_ptr<FileContext> context(newContext(*path, result.entry.dir));
    context->fileInfo = fileInfoFromEntry(result.entry, *path, readOnly_);
    context->knownSize = result.entry.size;
    context->knownModified = result.entry.modified;
    if (info != nullptr) *info = context->fileInfo;
    *handle = registerContext(std::move(context));
    return status::kSuccess;
}

std::uint32_t ShareFs::overwrite(void* handle, winfsp::FileInfo* info) {
    FileContext& h = *handleOf(handle);
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    if (h.isDirectory) return status::kFileIsADirectory;
    if (!acquireGate(h)) return status::kIoTimeout;
    // setSize expects the gate to be held and does not take it itself; the gate cannot be taken
    // twice, so doing so would wait until the timeout. The block ends the hold before the info is
    // copied out.
    std::uint32_t result = 0;
    {
        GateHold hold(*h.gate);
        result = setSize(h, 0);
    }
    if (failed(result)) return result;
    copyOut(h, info);
    return status::kSuccess;
}

void ShareFs::cleanup(void* handle, std::uint32_t flags) {
    if (handle == nullptr) return;
    FileContext& h = *handleOf(handle);
    std::shared_lock ns(namespaceLock_);
    // A handle marked deleted lost its file to a rename that replaced it, and its path now names
    // the replacement. Deleting or flushing by that path would hit the wrong file.
    if (closing_ || h.deleted) return;
    if ((flags & kCleanupDelete) != 0) {
        if (readOnly_) return;
        const Result result = roundTrip(request(Op::Delete, h.path));
        invalidateAll();
        noteNamesChanged(h.path);
        // Windows already counts the file as gone; what the client refused is told the
        // administrator, and the dropped caches let the file show up again.
        if (!result.error.empty()) services_.deleteRefused(h.path, result.error);
        return;
    }
    bool dirty = false;
    // The flag and the generation are read together before the flush, without keeping the lock
    // across the request. If the generation was 4 when the flush was sent and a write has made it
    // 5 since, the flag stays set, because that write may not be covered by the flush.
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(h.mutex);
        dirty = h.dirty;
        generation = h.writeGeneration;
    }
    if (!dirty || h.isDirectory) return;
    const Result result = roundTrip(request(Op::Flush, h.path));
    if (!result.error.empty()) return;
    std::lock_guard lock(h.mutex);
    if (h.writeGeneration == generation) h.dirty = false;
}

// Ends the handle's life: the pointer is invalid afterwards. Removal and deletion happen under
// contextsMutex_, so loops over the open handles, such as the one in propagateFileInfo, never meet
// a freed context. It works while closing_ is set too, or handles would stay counted.
void ShareFs::close(void* handle) {
    if (handle == nullptr) return;
    FileContext* h = handleOf(handle);
    std::lock_guard lock(contextsMutex_);
    contexts_.erase(h);
    delete h;
}

std::uint32_t ShareFs::getFileInfo(void* handle, winfsp::FileInfo* info) {
    FileContext& h = *handleOf(handle);
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    const std::uint32_t result = refreshFileInfo(h, false);
    if (failed(result)) return result;
    copyOut(h, info);
    return status::kSuccess;
}

std::uint32_t ShareFs::setBasicInfo(void* handle, std::uint64_t lastWriteTime, winfsp::FileInfo* info) {
    FileContext& h = *handleOf(handle);
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    // Times of 0 and UINT64_MAX, and times for folders, are not sent to the client: the call then
    // succeeds with the info unchanged, even on a read-only share.
    if (lastWriteTime != 0 && lastWriteTime != UINT64_MAX && !h.isDirectory) {
        if (readOnly_) return status::kMediaWriteProtected;
        Request r = request(Op::Touch, h.path);
        r.modified = millisecondsFromFileTime(lastWriteTime);
        const Result result = roundTrip(std::move(r));
        if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
        invalidateMetadata();
        std::lock_guard lock(h.mutex);
        h.fileInfo.LastWriteTime = h.fileInfo.ChangeTime = lastWriteTime;
    }
    copyOut(h, info);
    return status::kSuccess;
}

// Shared by canDelete and, through it, setDelete; the caller must hold namespaceLock_. It only
// decides whether a delete may go ahead: the file is removed later, in cleanup. The share's root,
// whose path is empty, is refused.
std::uint32_t ShareFs::deleteChecks(FileContext& h) {
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    if (h.path.empty()) return status::kAccessDenied;
    if (!h.isDirectory) return status::kSuccess;
    // Emptiness is asked of the client directly and not through listPage, since a cached page
    // could miss a file added since. An empty page that names a next one counts as not empty too.
    Request r = request(Op::List, h.path);
    r.cursor = 0;
    const Result result = roundTrip(std::move(r));
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
    if (!result.entries.empty() || result.next) return status::kDirectoryNotEmpty;
    return status::kSuccess;
}

std::uint32_t ShareFs::canDelete(void* handle) {
    std::shared_lock ns(namespaceLock_);
    return deleteChecks(*handleOf(handle));
}

std::uint32_t ShareFs::setDelete(void* handle, bool deleteFile) {
    if (!deleteFile) return status::kSuccess;
    // The lock is left to canDelete: taking it here as well would lock it twice on one thread,
    // which a reader/writer lock does not allow.
    return canDelete(handle);
}

std::uint32_t ShareFs::rename(void* handle, const char16_t* fileName, const char16_t* newFileName,
                              bool replaceIfExists) {
    FileContext& h = *handleOf(handle);
    // Exclusive, so no other callback is in the middle of a request with an old path while the
    // open handles are moved to their new ones. This also means that a rename waits for running
    // reads and writes to end, and holds up new ones until the client has answered.
    std::unique_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    const auto from = drivePathFromFileName(fileName);
    const auto to = drivePathFromFileName(newFileName);
    if (!from || !to || from->empty() || to->empty()) return status::kObjectNameInvalid;
    Request r = request(Op::Rename, *from);
    r.to = *to;
    r.replace = replaceIfExists;
    // Windows takes a case-only rename for one of the file's own name, whatever it asks to
    // replace; on a client that tells case apart the other file of that name is refused as an
    // existing target, never replaced, and nothing else is replaced either.
    const bool caseOnly = isCaseOnlyRename(*from, *to, webdav::sharedDavPlatformAccess().equalIgnoringCase);
    const Result result =
        caseOnly ? renameChangingCase([this](Request q) { return roundTrip(std::move(q)); }, r, true)
                 : roundTrip(std::move(r));
    invalidateAll();
    noteNamesChanged(*from);
    noteNamesChanged(*to);
    if (result.error == "drive_not_found") return status::kObjectNameNotFound;
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, false);
    std::lock_guard lock(contextsMutex_);
    for (FileContext* open : contexts_) {
        std::lock_guard handleLock(open->mutex);
        // Handles on the renamed path follow it, and a refreshedAt of 0 makes their next read ask
        // for the file's state again. With replacement on, rebasing the target onto itself serves
        // as a test for handles on what was replaced. Renaming a to b, a handle on a now has path
        // b, while one that was on b is marked deleted.
        if (auto rebased = rebasePath(open->path, *from, *to)) {
            open->path = *rebased;
            open->refreshedAt = 0;
        } else if (replaceIfExists && !caseOnly && rebasePath(open->path, *to, *to)) {
            open->deleted = true;
        }
    }
    return status::kSuccess;
}

// ---- metadata caches and listings ----

Result ShareFs::statCached(const std::string& path) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(metadataMutex_);
        auto found = statCache_.find(path);
        if (found != statCache_.end() && steadyNow() - found->second.storedAt < options_.cacheTtlMs)
            return found->second.result;
        // The generation is noted in the same locked section as the miss. If it is 7 when the stat
        // is sent and a create makes it 8 meanwhile, the answer still goes to this caller but is
        // not stored, since it may describe the state before the create.
        generation = cacheGeneration_;
    }
    Result result = roundTrip(request(Op::Stat, path));
    // A missing file is remembered like a present one, which spares repeated lookups of names that
    // do not exist. Timeouts and other failures are not kept, so the next call tries again.
    if (result.error.empty() || result.error == "drive_not_found") {
        std::lock_guard lock(metadataMutex_);
        if (cacheGeneration_ == generation) {
            if (statCache_.size() > kStatCacheLimit) statCache_.clear();
            statCache_[path] = CachedStat{result, steadyNow()};
        }
    }
    return result;
}

// Brings the handle's view up to date with the client. With force the stat cache is bypassed,
// which write needs when the position or length depends on the real size. The caller must not hold
// h.mutex: it is taken here and again in propagateFileInfo.
std::uint32_t ShareFs::refreshFileInfo(FileContext& h, bool force) {
    const Result result = force ? roundTrip(request(Op::Stat, h.path)) : statCached(h.path);
    if (result.error == "drive_not_found") return status::kFileDeleted;
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
    bool changed = false;
    {
        std::lock_guard lock(h.mutex);
        changed = result.entry.size != h.knownSize || result.entry.modified != h.knownModified;
        // The index number identifies the file to Windows and was formed from the path at open. It
        // is carried over, so a rename does not make an open file look like another one.
        const std::uint64_t index = h.fileInfo.IndexNumber;
        h.fileInfo = fileInfoFromEntry(result.entry, h.path, readOnly_);
        h.fileInfo.IndexNumber = index;
        h.knownSize = result.entry.size;
        h.knownModified = result.entry.modified;
        h.refreshedAt = steadyNow();
    }
    // A size or time other than the last one known means the cached blocks may be old. After a
    // write knownSize is UINT64_MAX, so the refresh that follows it counts as a change.
    if (changed) invalidateFile(h.path);
    propagateFileInfo(h);
    return status::kSuccess;
}

// Gives the other open handles on the same file the new size and times, so an append through one
// is seen by a read through another. The values are copied out first and h.mutex released, because
// contextsMutex_ is taken before a handle's mutex throughout; nesting them the other way could
// deadlock with rename or flush. Dirty flags and write generations are not copied: a handle
// accounts for its own writes.
void ShareFs::propagateFileInfo(FileContext& h) {
    winfsp::FileInfo info{};
    std::uint64_t knownSize = 0;
    std::int64_t knownModified = 0;
    std::int64_t refreshedAt = 0;
    {
        std::lock_guard lock(h.mutex);
        info = h.fileInfo;
        knownSize = h.knownSize;
        knownModified = h.knownModified;
        refreshedAt = h.refreshedAt;
    }
    std::lock_guard lock(contextsMutex_);
    for (FileContext* other : contexts_) {
        if (other == &h || other->deleted || !samePathIgnoringCase(other->path, h.path)) continue;
        std::lock_guard otherLock(other->mutex);
        const std::uint64_t index = other->fileInfo.IndexNumber;
        other->fileInfo = info;
        other->fileInfo.IndexNumber = index;
        other->knownSize = knownSize;
        other->knownModified = knownModified;
        other->refreshedAt = refreshedAt;
    }
}

void ShareFs::invalidateMetadata() {
    std::lock_guard lock(metadataMutex_);
    statCache_.clear();
    listingCache_.clear();
    listingEntryCount_ = 0;
    // Clearing alone is not enough: a stat or listing already on its way would put its old answer
    // back. The new generation makes statCached and cachePage discard it.
    ++cacheGeneration_;
}

void ShareFs::invalidateAll() {
    invalidateMetadata();
    std::lock_guard lock(blockMutex_);
    // Blocks still being fetched may be dropped here. A reader waiting for one holds its own copy
    // of the shared future and finishes normally.
    blockCache_.clear();
    blockLru_.clear();
}

void ShareFs::invalidateFile(const std::string& path) {
    invalidateMetadata();
    std::lock_guard lock(blockMutex_);
    // The keys are ordered by exact path, while names match regardless of case, so the whole map
    // is walked instead of a range. blockLru_ must lose the same keys, or eviction would later
    // work through entries that are no longer there.
    for (auto it = blockCache_.begin(); it != blockCache_.end();) {
        if (samePathIgnoringCase(std::get<0>(it->first), path))
            it = blockCache_.erase(it);
        else
            ++it;
    }
    blockLru_.remove_if([&](const BlockKey& key) { return samePathIgnoringCase(std::get<0>(key), path); });
}

Result ShareFs::listPage(const std::string& path, std::uint32_t cursor) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(metadataMutex_);
        // Pages are kept per path and cursor, so a folder read in several pages has several
        // entries, with expiry times of their own.
        auto found = listingCache_.find({path, cursor});
        if (found != listingCache_.end() && steadyNow() - found->second.storedAt < options_.cacheTtlMs) {
            Result page;
            page.entries = found->second.entries;
            page.next = found->second.next;
            return page;
        }
        generation = cacheGeneration_;
    }
    Request r = request(Op::List, path);
    r.cursor = cursor;
    Result page = roundTrip(std::move(r));
    if (page.error.empty()) cachePage(path, cursor, page, generation);
    return page;
}

void ShareFs::cachePage(const std::string& path, std::uint32_t cursor, const Result& page, std::uint64_t generation) {
    std::lock_guard lock(metadataMutex_);
    if (cacheGeneration_ != generation) return;
    // An empty page still holds its key and its place in the map: it counts as one entry, or
    // pages of distinct empty folders would pile up without a bound.
    const auto weight = [](const CachedPage& kept) { return std::max<std::size_t>(kept.entries.size(), 1); };
    const std::size_t added = std::max<std::size_t>(page.entries.size(), 1);
    const std::pair<std::string, std::uint32_t> key{path, cursor};
    auto found = listingCache_.find(key);
    if (found != listingCache_.end()) {
        // The weight of a replaced page is taken off before the limit is checked, so refreshing a
        // 600-entry page does not count it as 1200.
        listingEntryCount_ -= weight(found->second);
        listingCache_.erase(found);
    }
    // At the limit the whole cache is emptied rather than the oldest pages evicted. A page larger
    // than the limit by itself is not kept, though its entries may still feed the stat cache
    // below.
    if (added + listingEntryCount_ > kListingCacheLimit) {
        listingCache_.clear();
        listingEntryCount_ = 0;
    }
    const std::int64_t now = steadyNow();
    if (added <= kListingCacheLimit) {
        listingCache_[key] = CachedPage{page.entries, page.next, now};
        listingEntryCount_ += added;
    }
    // The listing already holds what a stat would return, so the entries are stored as stat
    // answers under their full path: name a in folder docs becomes docs/a, and in the root, whose
    // path is empty, just a. Opening files after listing their folder then needs no further
    // requests.
    if (page.entries.size() <= kStatCacheLimit) {
        if (statCache_.size() + page.entries.size() > kStatCacheLimit) statCache_.clear();
        for (const Entry& entry : page.entries) {
            Result stat;
            stat.entry = entry;
            statCache_[path.empty() ? entry.name : path + "/" + entry.name] = CachedStat{std::move(stat), now};
        }
    }
}

// Marks open listings of the parent folder, because adding or removing a name can shift the
// positions behind the client's cursors. For many/f1000.txt the folder is many; a path without a
// slash belongs to the root, the empty path. readDirectory and seekListing act on the mark later.
void ShareFs::noteNamesChanged(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::lock_guard lock(contextsMutex_);
    for (FileContext* open : contexts_)
        if (open->isDirectory && samePathIgnoringCase(open->path, folder)) open->listingShifted = true;
}

std::size_t ShareFs::listingHeld(void* handle) {
    FileContext& h = *handleOf(handle);
    std::lock_guard lock(h.listingMutex);
    return h.listing.page.size();
}

bool ShareFs::fillDirEntry(const std::u16string& name, const Entry& entry, void* buffer, std::uint32_t length,
                           std::uint32_t* transferred) {
    const std::size_t bytes = sizeof(winfsp::DirInfo) + name.size() * sizeof(char16_t);
    // Storage in 8-byte words gives the record the alignment its 64-bit fields need, and the count
    // is rounded up: 106 bytes take 14 words. Size states the 106 bytes in use, without the
    // padding.
    std::vector<std::uint64_t> storage((bytes + 7) / 8, 0);
    auto* info = reinterpret_cast<winfsp::DirInfo*>(storage.data());
    info->Size = static_cast<std::uint16_t>(bytes);
    info->Info = fileInfoFromEntry(entry, "", readOnly_);
    info->Info.IndexNumber = hashText64(entry.dir ? entry.name + "/" : entry.name);
    std::memcpy(reinterpret_cast<std::uint8_t*>(storage.data()) + sizeof(winfsp::DirInfo), name.data(),
                name.size() * sizeof(char16_t));
    return api_.addDirInfo(info, buffer, length, transferred);
}

// Makes the page at `cursor` the one the listing holds; a restart forgets the pages before it.
std::uint32_t ShareFs::loadPage(FileContext& h, std::uint32_t cursor, bool restart, std::size_t& budget) {
    OpenListing& l = h.listing;
    // The budget counts page loads within one readDirectory call, whether cached or fetched. It
    // ends the call with an error if a client keeps handing out further cursors, where the loops
    // would otherwise not stop.
    if (budget == 0) return status::kUnexpectedNetworkError;
    --budget;
    // What is fetched now comes after every change noted so far; a change while it is fetched
    // notes itself again.
    const bool shifted = restart && h.listingShifted.exchange(false);
    Result page = listPage(h.path, cursor);
    if (!page.error.empty()) {
        if (shifted) h.listingShifted = true;  // the page held is still the old one
        return ntStatusFromDriveError(page.error, true);
    }
    if (restart) {
        l.recent.clear();
    } else if (l.held && !l.page.empty()) {
        // Before it is replaced, the held page leaves its cursor and its first and last names
        // behind. With these, placeInRecentPages can return to it when Windows asks to continue
        // from a slightly earlier name, and the oldest note is dropped once there are too many.
        l.recent.push_back({l.cursor, l.page.front().name, l.page.back().name});
        if (l.recent.size() > kListingRecentPages) l.recent.pop_front();
    }
    l.held = true;
    l.page = std::move(page.entries);
    l.cursor = cursor;
    l.next = page.next;
    return status::kSuccess;
}

// The result is the index after the marker, where the listing goes on. In a page a, b, c the
// marker b gives 2, and c gives 3, one past the end, which sends readDirectory on to the next
// page.
std::optional<std::size_t> ShareFs::placeInHeldPage(const OpenListing& l, const std::string& marker) {
    if (!l.held) return std::nullopt;
    for (std::size_t i = 0; i < l.page.size(); ++i)
        if (l.page[i].name == marker) return i + 1;
    return std::nullopt;
}

ShareFs::ListingPlace ShareFs::placeInRecentPages(FileContext& h, const std::string& marker, std::size_t& budget) {
    OpenListing& l = h.listing;
    // A recent page whose names span the marker first, then the others, the newest first.
    const auto spans = [&marker](const RecentPage& page) { return !(marker < page.first) && !(page.last < marker); };
    while (!l.recent.empty()) {
        auto pick = std::find_if(l.recent.rbegin(), l.recent.rend(), spans);
        if (pick == l.recent.rend()) pick = l.recent.rbegin();
        const std::uint32_t cursor = pick->cursor;
        // Converts the reverse iterator into a forward one to the same element; base() alone would
        // point one further on. The cursor is copied out beforehand, since the erase invalidates
        // pick. As a page is removed before it is tried, the loop ends after at most one load per
        // remembered page.
        l.recent.erase(std::next(pick).base());
        std::deque<RecentPage> others = std::move(l.recent);
        l.held = false;  // the page held is left behind, not remembered as a recent one
        const std::uint32_t loaded = loadPage(h, cursor, false, budget);
        if (failed(loaded)) return {loaded, std::nullopt};
        l.recent = std::move(others);
        if (const auto found = placeInHeldPage(l, marker)) return {status::kSuccess, found};
    }
    return {status::kSuccess, std::nullopt};
}

// Finds where to go on when the marker may have been deleted meanwhile. In names a, c, d with
// marker b, c is the first one after it, so index 1 is returned and nothing is skipped or
// repeated. This holds only for ascending names: in b, a, d with marker c the order breaks at a, d
// is not trusted, and the walk ends without a place.
ShareFs::ListingPlace ShareFs::walkInOrder(FileContext& h, const std::string& marker, std::size_t& budget) {
    OpenListing& l = h.listing;
    // Once the names came out of order, only the marker itself tells the place.
    bool ascending = true;
    std::optional<std::string> previous;
    for (;;) {
        for (std::size_t i = 0; i < l.page.size(); ++i) {
            const std::string& name = l.page[i].name;
            if (name == marker) return {status::kSuccess, i + 1};
            if (previous && !(*previous < name)) ascending = false;
            previous = name;
            if (ascending && marker < name) return {status::kSuccess, i};
        }
        if (!l.next) break;
        const std::uint32_t loaded = loadPage(h, *l.next, false, budget);
        if (failed(loaded)) return {loaded, std::nullopt};
    }
    // The folder ends before anything after the marker; out of order, the place is not known.
    if (ascending) return {status::kSuccess, l.page.size()};
    return {status::kSuccess, std::nullopt};
}

// Walks from the held page if asked and, if that gives no place, once more from the start of the
// folder. It returns either a place or a failed status, never success without a place, and
// readDirectory dereferences the place on that promise.
ShareFs::ListingPlace ShareFs::placeInOrder(FileContext& h, const std::string& marker, bool fromHeld,
                                            std::size_t& budget) {
    if (fromHeld) {
        const ListingPlace place = walkInOrder(h, marker, budget);
        if (failed(place.status) || place.at) return place;
    }
    const std::uint32_t loaded = loadPage(h, 0, true, budget);
    if (failed(loaded)) return {loaded, std::nullopt};
    const ListingPlace place = walkInOrder(h, marker, budget);
    if (failed(place.status) || place.at) return place;
    return {status::kUnexpectedNetworkError, std::nullopt};  // out of order, and the name is gone
}

// Tries the cheapest way first: the page held, which needs no load, then the recent pages, then a
// walk in name order. The usual continuation, with the last name returned as marker, is settled by
// the first step.
ShareFs::ListingPlace ShareFs::seekListing(FileContext& h, const std::string& marker, std::size_t& budget) {
    if (const auto found = placeInHeldPage(h.listing, marker)) return {status::kSuccess, found};
    const ListingPlace recent = placeInRecentPages(h, marker, budget);
    if (failed(recent.status) || recent.at) return recent;
    // The walk starts at the page held when the marker sorts after its start.
    const OpenListing& l = h.listing;
    // Walking on from the held page is sound only if its cursor still fits the folder and its
    // first name sorts before the marker; otherwise the place could lie in an earlier page and the
    // walk must start at the beginning.
    const bool fromHeld = l.held && !h.listingShifted && !l.page.empty() && l.page.front().name < marker;
    return placeInOrder(h, marker, fromHeld, budget);
}

std::uint32_t ShareFs::readDirectory(void* handle, const char16_t* marker, void* buffer, std::uint32_t length,
                                     std::uint32_t* transferred) {
    FileContext& h = *handleOf(handle);
    *transferred = 0;
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (!h.isDirectory) return status::kNotADirectory;
    // The lock stays held across the client's answers, because page, cursor and position belong
    // together. Two calls on the same handle run one after the other, while other handles on the
    // folder have listings of their own.
    std::lock_guard listingLock(h.listingMutex);
    OpenListing& l = h.listing;
    std::size_t budget = kListingPageLimit;
    std::size_t at = 0;
    const bool dots = !h.path.empty();
    const std::u16string given = marker == nullptr ? std::u16string() : std::u16string(marker);
    // A null marker starts a listing; any other is the last name the caller already has. The dot
    // entries appear only below the root. After the marker "." the listing restarts with "..", and
    // after ".." it restarts with the first real name.
    const bool fromStart = marker == nullptr || (dots && (given == u"." || given == u".."));
    std::string after;  // the last name passed, to go on from once the client's cursors moved
    if (fromStart) {
        const std::uint32_t loaded = loadPage(h, 0, true, budget);
        if (failed(loaded)) return loaded;
        Entry dot;
        dot.dir = true;
        dot.modified = dot.created = wallNow();
        dot.name = ".";
        if (dots && marker == nullptr && !fillDirEntry(u".", dot, buffer, length, transferred)) return status::kSuccess;
        dot.name = "..";
        if (dots && given != u".." && !fillDirEntry(u"..", dot, buffer, length, transferred)) return status::kSuccess;
    } else {
        try {
            after = toUtf8(given);
        } catch (const std::exception&) {
            return status::kInvalidParameter;
        }
        const ListingPlace place = seekListing(h, after, budget);
        if (failed(place.status)) return place.status;
        // A status that did not fail guarantees a place here, which may be one past the end of the
        // held page.
        at = *place.at;
    }
    for (;;) {
        for (; at < l.page.size(); ++at) {
            const Entry& entry = l.page[at];
            std::u16string name;
            try {
                name = toWide(entry.name);
            } catch (const std::exception&) {
                after = entry.name;  // a name Windows cannot take is left out
                continue;
            }
            // A full buffer is an ordinary end of the call: Windows comes back with the last name
            // that fitted as marker, and the entry that did not fit is offered again.
            if (!fillDirEntry(name, entry, buffer, length, transferred)) return status::kSuccess;
            after = entry.name;
        }
        if (!l.next) {
            // A null entry is WinFsp's sign that the listing is complete. Without it the caller
            // would take the data for a full buffer and ask again.
            api_.addDirInfo(nullptr, buffer, length, transferred);
            return status::kSuccess;
        }
        // The next page; after a change of the folder's names the client's cursors may have moved,
        // so the place is found again by the last name passed.
        std::uint32_t moved = status::kSuccess;
        if (h.listingShifted && !after.empty()) {
            const ListingPlace place = placeInOrder(h, after, false, budget);
            moved = place.status;
            if (place.at) at = *place.at;
        } else {
            moved = loadPage(h, *l.next, false, budget);
            at = 0;
        }
        // What was given stands; the next call goes on after it and meets the failure afresh.
        if (failed(moved)) return *transferred > 0 ? status::kSuccess : moved;
    }
}

// ---- reads, writes, sizes, flushing ----

std::shared_future<Result> ShareFs::fetchBlock(const FileContext& h, std::uint64_t index, std::uint64_t fileSize,
                                               std::int64_t modified) {
    // Size and modification time are part of the key, so once a changed file has been noticed its
    // old blocks no longer match, even before they are evicted.
    BlockKey key{h.path, index, fileSize, modified};
    std::lock_guard lock(blockMutex_);
    auto found = blockCache_.find(key);
    if (found != blockCache_.end()) {
        blockLru_.remove(key);
        blockLru_.push_back(key);
        return found->second;
    }
    Request r = request(Op::Read, h.path);
    r.offset = index * options_.blockSize;
    // The last block is shorter: with 4096-byte blocks and a 10000-byte file, block 2 starts at
    // 8192 and asks for 1808 bytes. The caller must ensure that the block starts before the end of
    // the file, or the subtraction would wrap around.
    r.length = static_cast<std::uint32_t>(std::min(fileSize - r.offset, options_.blockSize));
    std::shared_future<Result> pending = startRequest(std::move(r));
    // What is cached is the pending request, not its data, so a second reader of the block waits
    // for the same answer instead of sending another request. It also lets read start read-ahead
    // and leave the result for later.
    blockCache_.emplace(key, pending);
    blockLru_.push_back(key);
    while (blockCache_.size() > options_.blockCacheLimit && !blockLru_.empty()) {
        blockCache_.erase(blockLru_.front());
        blockLru_.pop_front();
    }
    return pending;
}

std::uint32_t ShareFs::read(void* handle, void* buffer, std::uint64_t offset, std::uint32_t length,
                            std::uint32_t* transferred) {
    FileContext& h = *handleOf(handle);
    *transferred = 0;
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (h.isDirectory) return status::kFileIsADirectory;
    if (length == 0) return status::kSuccess;
    if (offset > kMaxFileOffset) return status::kInvalidParameter;
    bool stale = false;
    {
        std::lock_guard lock(h.mutex);
        // Size and time older than cacheTtlMs are refreshed before use, since they decide both
        // where the file ends and which cached blocks match.
        stale = steadyNow() - h.refreshedAt >= static_cast<std::int64_t>(options_.cacheTtlMs);
    }
    if (stale) {
        const std::uint32_t refreshed = refreshFileInfo(h, false);
        if (failed(refreshed)) return refreshed;
    }
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint32_t sequential = 0;
    {
        std::lock_guard lock(h.mutex);
        size = h.fileInfo.FileSize;
        modified = h.knownModified;
        // Counts reads in a row that start exactly where the last one ended; a jump sets the count
        // back to 0 and with it stops the read-ahead.
        h.sequentialReads = offset == h.nextReadOffset ? h.sequentialReads + 1 : 0;
        sequential = h.sequentialReads;
    }
    if (offset >= size) return status::kEndOfFile;
    const std::uint64_t bs = options_.blockSize;
    const std::uint64_t wanted = std::min<std::uint64_t>(length, size - offset);
    // With 4096-byte blocks, reading 4000 bytes at 5000 from a 10000-byte file covers blocks 1 and
    // 2. Block 1 is used from byte 904 and gives 3192 bytes; block 2 is used from its start and
    // gives the remaining 808.
    const std::uint64_t lastBlock = (offset + wanted - 1) / bs;
    std::uint64_t next = offset / bs;
    std::uint64_t copied = 0;
    bool shortEnd = false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (next <= lastBlock && !shortEnd) {
        std::vector<std::pair<std::uint64_t, std::shared_future<Result>>> batch;
        // Up to kMaxInFlight blocks are requested before the first is awaited, so they travel side
        // by side; they are then consumed in order, which keeps copied contiguous.
        for (; next <= lastBlock && batch.size() < kMaxInFlight; ++next)
            batch.emplace_back(next, fetchBlock(h, next, size, modified));
        for (auto& [index, pending] : batch) {
            const Result result = awaitResult(pending);
            if (!result.error.empty()) {
                std::lock_guard lock(blockMutex_);
                const BlockKey key{h.path, index, size, modified};
                // The failed answer sits in the cache like a good one and must go, or later reads
                // of this block would repeat the failure without asking the client. The read as a
                // whole reports the error, and transferred stays 0 even if earlier blocks were
                // copied.
                blockCache_.erase(key);
                blockLru_.remove(key);
                return ntStatusFromDriveError(result.error, true);
            }
            const std::uint64_t blockStart = index * bs;
            const std::uint64_t at = offset + copied > blockStart ? offset + copied - blockStart : 0;
            // The client returned less than the known size promised, so the file has probably
            // shrunk. The read stops with what it has, or with kEndOfFile if that is nothing.
            if (at >= result.data.size()) {
                shortEnd = true;
                break;
            }
            const std::uint64_t n = std::min<std::uint64_t>(wanted - copied, result.data.size() - at);
            std::memcpy(out + copied, result.data.data() + at, static_cast<std::size_t>(n));
            copied += n;
            if (result.data.size() < bs) {
                shortEnd = true;
                break;
            }
        }
    }
    if (!shortEnd && sequential >= 1) {
        // The window doubles as sequential reads continue: 2 blocks at a count of 1, 4 at 2 and 8
        // from 3 on, never more than readAheadLimit. The futures are not awaited; the blocks wait
        // in the cache for the next read.
        const std::uint64_t ahead = std::min<std::uint64_t>(1ull << std::min<std::uint32_t>(sequential, 3),
                                                            options_.readAheadLimit);
        for (std::uint64_t k = 1; k <= ahead; ++k)
            if ((lastBlock + k) * bs < size) fetchBlock(h, lastBlock + k, size, modified);
    }
    {
        std::lock_guard lock(h.mutex);
        h.nextReadOffset = offset + copied;
    }
    *transferred = static_cast<std::uint32_t>(copied);
    return copied != 0 ? status::kSuccess : status::kEndOfFile;
}

std::uint32_t ShareFs::write(void* handle, const void* buffer, std::uint64_t offset, std::uint32_t length,
                             bool toEndOfFile, bool constrainedIo, std::uint32_t* transferred,
                             winfsp::FileInfo* info) {
    FileContext& h = *handleOf(handle);
    *transferred = 0;
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    if (h.isDirectory) return status::kFileIsADirectory;
    if (!acquireGate(h)) return status::kIoTimeout;
    GateHold hold(*h.gate);
    // Checked again because the wait for the gate can last a whole request timeout, in which the
    // share may have closed or become read-only.
    if (closing_) return status::kNetworkNameDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    if (toEndOfFile || constrainedIo) {
        // An append or a constrained write depends on the real end of the file, so the client is
        // asked past the cache. Holding the gate makes this reliable among the handles here: two
        // appends of 10 bytes to a 100-byte file start at 100 and 110, not both at 100.
        const std::uint32_t refreshed = refreshFileInfo(h, true);
        if (failed(refreshed)) return refreshed;
    }
    std::uint64_t size = 0;
    {
        std::lock_guard lock(h.mutex);
        size = h.fileInfo.FileSize;
    }
    const std::uint64_t start = toEndOfFile ? size : offset;
    std::uint64_t count = length;
    // A constrained write must not extend the file. At size 100, 20 bytes at offset 90 are cut to
    // 10, and a write starting at 100 or later succeeds with nothing transferred.
    if (constrainedIo) {
        if (start >= size) {
            copyOut(h, info);
            return status::kSuccess;
        }
        count = std::min<std::uint64_t>(count, size - start);
    }
    // Written as a subtraction because start + count could overflow; the first test ensures that
    // the subtraction itself does not wrap.
    if (start > kMaxFileOffset || count > kMaxFileOffset - start) return status::kInvalidParameter;
    if (count == 0) {
        copyOut(h, info);
        return status::kSuccess;
    }
    const WriteOutcome outcome = writeChunks(backend_, options_.share, h.path, start,
                                             static_cast<const std::uint8_t*>(buffer), count,
                                             options_.requestTimeoutMs, time_.wait);
    // Dropped whatever the outcome, since a write that failed part of the way has still changed
    // some of the file.
    invalidateFile(h.path);
    if (writeLanded(outcome)) {
        *transferred = static_cast<std::uint32_t>(outcome.written);
        {
            std::lock_guard lock(h.mutex);
            // The size only grows here: a write inside the file leaves it alone, and after a
            // partial write only the bytes that were written count.
            if (start + outcome.written > h.fileInfo.FileSize) {
                h.fileInfo.FileSize = start + outcome.written;
                h.fileInfo.AllocationSize = roundUp4096(h.fileInfo.FileSize);
            }
            h.fileInfo.LastWriteTime = h.fileInfo.ChangeTime = fileTimeFromMilliseconds(wallNow());
            h.dirty = true;
            h.knownSize = UINT64_MAX;
            h.refreshedAt = steadyNow();
            // Lets a flush running at the same time see that it may not cover this write and leave
            // the dirty flag set.
            ++h.writeGeneration;
            if (info != nullptr) *info = h.fileInfo;
        }
        propagateFileInfo(h);
    }
    return writeAnswer(outcome);
}

// The caller must hold the file's gate, as overwrite and setFileSize do, and must not hold
// h.mutex. The handle's info changes only after the client has agreed, while the caches are
// dropped in either case.
std::uint32_t ShareFs::setSize(FileContext& h, std::uint64_t size) {
    if (closing_) return status::kNetworkNameDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    Request r = request(Op::SetSize, h.path);
    r.size = size;
    const Result result = roundTrip(std::move(r));
    invalidateFile(h.path);
    if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
    {
        std::lock_guard lock(h.mutex);
        h.fileInfo.FileSize = size;
        h.fileInfo.AllocationSize = roundUp4096(size);
        h.fileInfo.LastWriteTime = h.fileInfo.ChangeTime = fileTimeFromMilliseconds(wallNow());
        h.dirty = true;
        h.knownSize = UINT64_MAX;
        h.refreshedAt = steadyNow();
        ++h.writeGeneration;
    }
    propagateFileInfo(h);
    return status::kSuccess;
}

std::uint32_t ShareFs::setFileSize(void* handle, std::uint64_t newSize, bool setAllocationSize,
                                   winfsp::FileInfo* info) {
    FileContext& h = *handleOf(handle);
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    if (h.deleted) return status::kFileDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    if (h.isDirectory) return status::kFileIsADirectory;
    if (newSize > kMaxFileOffset) return status::kInvalidParameter;
    if (!acquireGate(h)) return status::kIoTimeout;
    GateHold hold(*h.gate);
    if (closing_) return status::kNetworkNameDeleted;
    if (readOnly_) return status::kMediaWriteProtected;
    bool allocationOnly = false;
    {
        std::lock_guard lock(h.mutex);
        // Reserving space beyond the end is only noted locally, because the file's contents do not
        // change: at size 5000, a reservation of 10000 sets an allocation of 12288 and sends
        // nothing. An allocation of 3000 is below the size, so it truncates the file through
        // setSize.
        if (setAllocationSize && newSize >= h.fileInfo.FileSize) {
            h.fileInfo.AllocationSize = std::max(h.fileInfo.AllocationSize, roundUp4096(newSize));
            allocationOnly = true;
        }
    }
    if (!allocationOnly) {
        const std::uint32_t result = setSize(h, newSize);
        if (failed(result)) return result;
    }
    copyOut(h, info);
    return status::kSuccess;
}

std::uint32_t ShareFs::flush(void* handle, winfsp::FileInfo* info) {
    std::shared_lock ns(namespaceLock_);
    if (closing_) return status::kNetworkNameDeleted;
    // Without a handle the whole volume is flushed. The dirty paths are collected first, so
    // contextsMutex_ is not held during the requests, and a file open through several handles is
    // flushed once. The first failure ends the call and leaves the remaining files dirty for a
    // later flush.
    if (handle == nullptr) {
        std::map<std::string, std::uint64_t> dirtyPaths;
        {
            std::lock_guard lock(contextsMutex_);
            for (FileContext* open : contexts_) {
                std::lock_guard handleLock(open->mutex);
                if (open->dirty && !open->isDirectory && !open->deleted)
                    dirtyPaths[open->path] = open->writeGeneration;
            }
        }
        for (const auto& [path, generation] : dirtyPaths) {
            const Result result = roundTrip(request(Op::Flush, path));
            if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
            std::lock_guard lock(contextsMutex_);
            for (FileContext* open : contexts_) {
                std::lock_guard handleLock(open->mutex);
                // Only handles whose generation matches the one collected are marked clean.
                // Another handle on the same file with a different count stays dirty, which costs
                // at most one more flush.
                if (open->path == path && open->writeGeneration == generation) open->dirty = false;
            }
        }
        return status::kSuccess;
    }
    FileContext& h = *handleOf(handle);
    if (h.deleted) return status::kFileDeleted;
    if (!h.isDirectory) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(h.mutex);
            generation = h.writeGeneration;
        }
        const Result result = roundTrip(request(Op::Flush, h.path));
        if (!result.error.empty()) return ntStatusFromDriveError(result.error, true);
        std::lock_guard lock(h.mutex);
        if (h.writeGeneration == generation) h.dirty = false;
    }
    copyOut(h, info);
    return status::kSuccess;
}

MountedFsFactory shareFsFactory(const WinFspApi& api, ShareFsServices services) {
    // The api is captured by reference and must outlive the factory, while the services are copied
    // and handed to each file system it makes.
    return [&api, services](Backend& backend, MountOptions options) -> std::unique_ptr<MountedFs> {
        return std::make_unique<ShareFs>(api, backend, std::move(options), services);
    };
}

}  // namespace host::drive::fs
