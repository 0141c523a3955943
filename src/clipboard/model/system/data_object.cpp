#include "clipboard/model/system/data_object.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/snapshot.h"

namespace host::clipboard {
namespace {


std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}
std::set<PullDataObject*>& registry() {
    static std::set<PullDataObject*> live;
    return live;
}

void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> u32Block(std::uint32_t value) {
    std::vector<std::uint8_t> out(4, 0);
    putU32(out, 0, value);
    return out;
}

}  // namespace

const ShellFormats& shellFormats() {
    static const ShellFormats formats = [] {
        const ClipboardSystemAccess& system = sharedClipboardSystem();
        ShellFormats f;
        f.fileGroupDescriptor = system.registerFormat(u"FileGroupDescriptorW");
        f.fileContents = system.registerFormat(u"FileContents");
        f.preferredDropEffect = system.registerFormat(u"Preferred DropEffect");
        f.zoneIdentifier = system.registerFormat(u"ZoneIdentifier");
        f.untrustedDragDrop = system.registerFormat(u"UntrustedDragDrop");
        for (const char16_t* name : {u"Performed DropEffect", u"Logical Performed DropEffect", u"Paste Succeeded",
                                     u"InShellDragLoop", u"DropDescription", u"DragContext", u"DragImageBits",
                                     u"IsShowingText", u"IsShowingLayered", u"UsingDefaultDragImage", u"DragWindow"})
            f.discardedSetData.push_back(system.registerFormat(name));
        return f;
    }();
    return formats;
}

std::uint64_t fileTimeOfUnixMs(std::int64_t ms) {
    return (static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) + 11644473600000ULL) * 10000ULL;
}

std::vector<std::uint8_t> buildFileGroupDescriptor(const VirtualTree& tree) {
    const std::size_t n = tree.items.size();
    std::vector<std::uint8_t> out(4 + kFileDescriptorSize * n, 0);
    putU32(out, 0, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Item& item = tree.items[i];
        const std::size_t at = 4 + kFileDescriptorSize * i;
        const bool dir = item.kind == "dir";
        std::uint32_t flags = kFdAttributes | kFdWritesTime;
        if (tree.progressUi) flags |= kFdProgressUi;
        if (!dir) flags |= kFdFileSize;
        putU32(out, at, flags);
        // FILEDESCRIPTORW: flags 0, clsid 4, sizel 20, pointl 28, attributes 36, creation 40,
        // access 48, write 56, size high 64, size low 68, name 72 (260 units).
        std::uint32_t attributes = item.attributes;
        if (dir) {
            attributes |= kAttributeDirectory;
        } else if (attributes == 0) {
            attributes = kAttributeNormal;
        }
        putU32(out, at + 36, attributes);
        const std::uint64_t time = fileTimeOfUnixMs(i < tree.modifiedTimes.size() ? tree.modifiedTimes[i] : 0);
        putU32(out, at + 56, static_cast<std::uint32_t>(time));
        putU32(out, at + 60, static_cast<std::uint32_t>(time >> 32));
        if (!dir) {
            putU32(out, at + 64, static_cast<std::uint32_t>(item.size >> 32));
            putU32(out, at + 68, static_cast<std::uint32_t>(item.size));
        }
        const std::size_t units = std::min<std::size_t>(item.path.size(), 259);
        for (std::size_t k = 0; k < units; ++k) {
            const char16_t c = item.path[k] == u'/' ? u'\\' : item.path[k];
            out[at + 72 + 2 * k] = static_cast<std::uint8_t>(c);
            out[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(c >> 8);
        }
    }
    return out;
}

HResult ClipStream::copyTo(const std::function<HResult(const std::uint8_t*, std::uint32_t, std::uint32_t*)>* write,
                           std::uint64_t count, std::uint64_t* readTotal, std::uint64_t* writtenTotal) {
    if (write == nullptr) return kStgEInvalidPointer;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t total = 0;
    std::uint64_t written = 0;
    HResult result = kSOk;
    while (total < count) {
        std::uint32_t got = 0;
        const HResult r = read(buffer.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(count - total, 65536)), &got);
        if (r < 0) {
            result = r;
            break;
        }
        if (got == 0) break;
        total += got;
        std::uint32_t put = 0;
        const HResult w = (*write)(buffer.data(), got, &put);
        written += put;
        if (w < 0) {
            result = w;
            break;
        }
        if (put < got) {
            result = kStgEMediumFull;
            break;
        }
    }
    if (readTotal != nullptr) *readTotal = total;
    if (writtenTotal != nullptr) *writtenTotal = written;
    return result;
}

// ---- PullDataObject ----

PullDataObject::PullDataObject(std::shared_ptr<VirtualTree> tree) : tree_(std::move(tree)) {
    // The snapshot recognises this process's own objects on the clipboard through the registry.
    static const bool hooked = [] {
        setOwnDataObjectCheck([] {
            return anyLive([](PullDataObject* object) { return sharedOleClipboard().isCurrent(object); });
        });
        return true;
    }();
    (void)hooked;
    std::lock_guard lock(registryLock());
    registry().insert(this);
}

namespace {
void (*faceDeleter)(void*) = nullptr;
}

void PullDataObject::setFaceDeleter(void (*deleter)(void*)) { faceDeleter = deleter; }

PullDataObject::~PullDataObject() {
    {
        std::lock_guard lock(registryLock());
        registry().erase(this);
    }
    if (comFace != nullptr && faceDeleter != nullptr) faceDeleter(comFace);
}

bool PullDataObject::anyLive(const std::function<bool(PullDataObject*)>& check) {
    std::lock_guard lock(registryLock());
    for (PullDataObject* object : registry())
        if (check(object)) return true;
    return false;
}

std::uint32_t PullDataObject::addRef() { return ++refCount_; }

std::uint32_t PullDataObject::release() {
    const std::uint32_t left = --refCount_;
    if (left == 0) delete this;
    return left;
}

HResult PullDataObject::checkFormat(const FormatEtc& format) {
    if (tree_->status) {
        const HResult status = tree_->status();
        if (status < 0) return status;
    }
    if (format.aspect != kAspectContent) return kDvEDvAspect;
    for (const auto& renderer : tree_->formats)
        if (renderer.format == format.format) return (format.tymed & kTymedHGlobal) ? kSOk : kDvETymed;
    if (!tree_->virtualFiles) return kDvEFormatEtc;
    const ShellFormats& shell = shellFormats();
    if (format.format == shell.fileContents) return (format.tymed & kTymedIStream) ? kSOk : kDvETymed;
    if (format.format == shell.fileGroupDescriptor || format.format == shell.preferredDropEffect ||
        format.format == shell.zoneIdentifier || format.format == shell.untrustedDragDrop)
        return (format.tymed & kTymedHGlobal) ? kSOk : kDvETymed;
    return kDvEFormatEtc;
}

HResult PullDataObject::queryGetData(const FormatEtc* format) {
    if (format == nullptr) return kEPointer;
    return checkFormat(*format);
}

std::vector<std::uint8_t>& mediumBytes(Medium& medium) {
    if (medium.filled.fill) {
        medium.global.assign(medium.filled.size, 0);
        if (!medium.global.empty()) medium.filled.fill(medium.global.data());
        medium.filled = FilledBlock{};
    }
    return medium.global;
}

HResult PullDataObject::getData(const FormatEtc* format, Medium* medium) {
    if (format == nullptr || medium == nullptr) return kEPointer;
    *medium = Medium{};
    const HResult check = checkFormat(*format);
    if (check != kSOk) return check;
    for (const auto& renderer : tree_->formats) {
        if (renderer.format != format->format) continue;
        std::string error;
        std::optional<std::vector<std::uint8_t>> block;
        std::optional<FilledBlock> filled;
        try {
            if (renderer.renderFilled) {
                filled = renderer.renderFilled(error);
            } else {
                block = renderer.render(error);
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "clipboard_transfer_failed";
        }
        if (block) {
            medium->tymed = kTymedHGlobal;
            medium->global = std::move(*block);
            return kSOk;
        }
        if (filled) {
            medium->tymed = kTymedHGlobal;
            medium->filled = std::move(*filled);
            return kSOk;
        }
        if (error == "clipboard_cancelled" || error == "clipboard_changed" || error == "clipboard_offer_expired")
            return kEAbort;
        if (error.empty()) error = "clipboard_transfer_failed";
        return reasonToHresult(error);
    }
    const ShellFormats& shell = shellFormats();
    if (format->format == shell.fileContents) {
        if (format->lindex < 0 || static_cast<std::size_t>(format->lindex) >= tree_->items.size() ||
            static_cast<std::size_t>(format->lindex) >= tree_->itemFiles.size() || tree_->itemFiles[format->lindex] < 0)
            return kDvELindex;
        ClipStream* stream =
            tree_->openStream ? tree_->openStream(static_cast<std::uint64_t>(tree_->itemFiles[format->lindex])) : nullptr;
        if (stream == nullptr) return kStgEFileNotFound;
        medium->tymed = kTymedIStream;
        medium->stream = stream;
        return kSOk;
    }
    medium->tymed = kTymedHGlobal;
    try {
        if (format->format == shell.fileGroupDescriptor) {
            medium->global = buildFileGroupDescriptor(*tree_);
        } else if (format->format == shell.preferredDropEffect) {
            medium->global = u32Block(1);
        } else {
            medium->global = u32Block(3);
        }
    } catch (...) {
        *medium = Medium{};
        return kEOutOfMemory;
    }
    return kSOk;
}

HResult PullDataObject::setData(const FormatEtc* format, bool releaseIt, const std::function<void()>& releaseMedium) {
    if (format == nullptr) return kEPointer;
    const auto& discarded = shellFormats().discardedSetData;
    if (format->format == 0 || std::find(discarded.begin(), discarded.end(), format->format) == discarded.end())
        return kENotImpl;
    if (releaseIt && releaseMedium) releaseMedium();
    return kSOk;
}

HResult PullDataObject::enumFormats(std::uint32_t direction, std::vector<FormatEtc>* out) {
    if (out == nullptr) return kEPointer;
    if (direction != 1) return kENotImpl;  // DATADIR_GET
    out->clear();
    if (tree_->virtualFiles) {
        const ShellFormats& shell = shellFormats();
        out->push_back({shell.fileGroupDescriptor, kAspectContent, -1, kTymedHGlobal});
        out->push_back({shell.fileContents, kAspectContent, -1, kTymedIStream});
        out->push_back({shell.preferredDropEffect, kAspectContent, -1, kTymedHGlobal});
        out->push_back({shell.zoneIdentifier, kAspectContent, -1, kTymedHGlobal});
        out->push_back({shell.untrustedDragDrop, kAspectContent, -1, kTymedHGlobal});
    }
    for (const auto& renderer : tree_->formats) out->push_back({renderer.format, kAspectContent, -1, kTymedHGlobal});
    return kSOk;
}

void PullDataObject::notifyOperation(bool started, HResult result) {
    try {
        if (tree_->operationActive) tree_->operationActive(started);
    } catch (...) {
    }
    try {
        if (tree_->operationState) tree_->operationState(started, result);
    } catch (...) {
    }
}

HResult PullDataObject::startOperation() {
    if (!inOperation_.exchange(true)) notifyOperation(true, kSOk);
    return kSOk;
}

HResult PullDataObject::endOperation(HResult result) {
    if (inOperation_.exchange(false)) notifyOperation(false, result);
    return kSOk;
}

// ---- PullStream ----

PullStream::PullStream(std::shared_ptr<PullOffer::Impl> impl, std::uint64_t fileIndex)
    : impl_(std::move(impl)), fileIndex_(fileIndex) {
    std::lock_guard lock(impl_->mutex);
    if (fileIndex < impl_->fileItems.size()) {
        const std::uint64_t item = impl_->fileItems[fileIndex];
        size_ = impl_->items[item].size;
        modifiedTime_ = item < impl_->modifiedTimes.size() ? impl_->modifiedTimes[item] : 0;
    }
}

PullStream::~PullStream() = default;

std::uint32_t PullStream::addRef() { return static_cast<std::uint32_t>(++refCount_); }

std::uint32_t PullStream::release() {
    const std::int32_t left = --refCount_;
    if (left == 0) {
        if (range_) impl_->closeRange(range_, "");
        range_.reset();
        impl_.reset();
        delete this;
        return 0;
    }
    if (left == readerRefs_.load()) {
        // Only running reads hold the stream: nobody will read what they wait for.
        released_ = true;
        std::shared_ptr<PullRange> range;
        {
            std::lock_guard lock(impl_->mutex);
            range = range_;
        }
        if (range) sharedPullWaitAccess().set(range->event);
    }
    return static_cast<std::uint32_t>(left);
}

void PullStream::giveBackReader() {
    --readerRefs_;
    release();
}

HResult PullStream::read(void* buffer, std::uint32_t count, std::uint32_t* readOut) {
    if (readOut != nullptr) *readOut = 0;
    if (buffer == nullptr && count != 0) return kEPointer;
    addRef();
    ++readerRefs_;
    struct GiveBack {
        PullStream* stream;
        ~GiveBack() { stream->giveBackReader(); }
    } giveBack{this};
    if (!error_.empty()) return reasonToHresult(error_);
    std::uint64_t copied = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::function<bool()> cancelled = [this] { return released_.load(); };
    try {
        while (copied < count && position_ < size_) {
            if (!range_ || range_->readPosition != position_ || range_->cancelled) {
                if (range_) impl_->closeRange(range_, "");
                range_.reset();
                auto fresh = impl_->openRange(fileIndex_, position_);
                std::lock_guard lock(impl_->mutex);
                range_ = fresh;
            }
            impl_->setReaderActive(range_, true);
            bool end = false;
            const std::uint64_t n = impl_->read(range_, out + copied, count - copied, end, cancelled);
            if (n == 0) throw std::runtime_error("clipboard_transfer_failed");
            copied += n;
            position_ += n;
        }
        if (count != 0 && position_ >= size_ && range_) {
            impl_->setReaderActive(range_, true);
            bool end = false;
            impl_->read(range_, nullptr, 0, end, cancelled);
            if (!end) throw std::runtime_error("clipboard_transfer_failed");
        }
        if (range_) impl_->setReaderActive(range_, false);
        if (readOut != nullptr) *readOut = static_cast<std::uint32_t>(copied);
        return copied == count ? kSOk : kSFalse;
    } catch (const std::exception& e) {
        error_ = e.what();
    } catch (...) {
        error_ = "clipboard_transfer_failed";
    }
    if (range_) {
        impl_->setReaderActive(range_, false);
        impl_->closeRange(range_, error_ == "clipboard_timeout" ? error_ : std::string());
        std::lock_guard lock(impl_->mutex);
        range_.reset();
    }
    if (readOut != nullptr) *readOut = static_cast<std::uint32_t>(copied);
    return reasonToHresult(error_);
}

HResult PullStream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) {
    std::uint64_t base = 0;
    if (origin == kSeekSet) {
        base = 0;
    } else if (origin == kSeekCur) {
        base = position_;
    } else if (origin == kSeekEnd) {
        base = size_;
    } else {
        return kStgEInvalidFunction;
    }
    if (move > 0 && base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - move))
        return kStgEInvalidFunction;
    const std::int64_t target = static_cast<std::int64_t>(base) + move;
    if (target < 0) return kStgEInvalidFunction;
    if (static_cast<std::uint64_t>(target) > size_) {
        if (newPosition != nullptr) *newPosition = position_;
        return kStgEInvalidFunction;
    }
    if (static_cast<std::uint64_t>(target) != position_) {
        if (range_) impl_->closeRange(range_, "");
        {
            std::lock_guard lock(impl_->mutex);
            range_.reset();
        }
        position_ = static_cast<std::uint64_t>(target);
        error_.clear();
    }
    if (newPosition != nullptr) *newPosition = position_;
    return kSOk;
}

HResult PullStream::stat(Stat* out) {
    if (out == nullptr) return kStgEInvalidPointer;
    *out = Stat{size_, fileTimeOfUnixMs(modifiedTime_)};
    return kSOk;
}

HResult PullStream::clone(ClipStream** out) {
    if (out == nullptr) return kStgEInvalidPointer;
    auto* copy = new PullStream(impl_, fileIndex_);
    copy->position_ = position_;
    *out = copy;
    return kSOk;
}

// ---- LocalFileStream ----

LocalFileStream::LocalFileStream(TransferHandle file, std::u16string path, std::uint64_t size, std::int64_t modifiedTime)
    : file_(std::move(file)), path_(std::move(path)), size_(size), modifiedTime_(modifiedTime) {}

std::uint32_t LocalFileStream::addRef() { return static_cast<std::uint32_t>(++refCount_); }

std::uint32_t LocalFileStream::release() {
    const std::int32_t left = --refCount_;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
}

HResult LocalFileStream::read(void* buffer, std::uint32_t count, std::uint32_t* readOut) {
    if (readOut != nullptr) *readOut = 0;
    if (buffer == nullptr && count != 0) return kEPointer;
    if (count == 0) return kSOk;
    std::uint32_t got = 0;
    const std::uint32_t error = sharedTransferFileAccess().read(file_, static_cast<std::uint8_t*>(buffer), count, got);
    if (error != 0) return static_cast<HResult>(0x80070000u | (error & 0xFFFF));
    position_ += got;
    if (readOut != nullptr) *readOut = got;
    return got < count ? kSFalse : kSOk;
}

HResult LocalFileStream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) {
    std::uint64_t at = 0;
    if (origin > kSeekEnd || !sharedTransferFileAccess().seek(file_, move, origin, at)) return kStgEInvalidFunction;
    position_ = at;
    if (newPosition != nullptr) *newPosition = at;
    return kSOk;
}

HResult LocalFileStream::stat(Stat* out) {
    if (out == nullptr) return kStgEInvalidPointer;
    *out = Stat{size_, fileTimeOfUnixMs(modifiedTime_)};
    return kSOk;
}

HResult LocalFileStream::clone(ClipStream** out) {
    if (out == nullptr) return kStgEInvalidPointer;
    ClipStream* copy = openLocalFileStream(path_, modifiedTime_);
    if (copy == nullptr) return kStgEFileNotFound;
    std::uint64_t ignored = 0;
    copy->seek(static_cast<std::int64_t>(position_), kSeekSet, &ignored);
    *out = copy;
    return kSOk;
}

ClipStream* openLocalFileStream(const std::u16string& path, std::int64_t modifiedMs) {
    const TransferFileAccess& files = sharedTransferFileAccess();
    std::uint32_t error = 0;
    TransferHandle handle = files.open(path, TransferOpen::readData, error);
    if (!handle) return nullptr;
    std::int64_t size = 0;
    if (!files.fileSize(handle, size) || size < 0) return nullptr;
    return new LocalFileStream(std::move(handle), path, static_cast<std::uint64_t>(size), modifiedMs);
}

}  // namespace host::clipboard
