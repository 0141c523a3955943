// The COM objects through which other programs read content this system places on the clipboard
// by delayed rendering, as portable mirrors of their interfaces: PullDataObject (IDataObject
// with IDataObjectAsyncCapability) serving a VirtualTree, PullStream (IStream on a remote file,
// whose reads become pulls) and LocalFileStream (IStream on a file on disk). Every method answers
// an HRESULT and never throws. Reference counts are atomic; an object deletes itself when its
// count reaches 0. The Windows binding (win32/ole_objects_win32.cpp) wraps each in a real COM
// object that forwards to it; on Linux the simulated OLE clipboard holds them directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clipboard/model/system/pull_offer.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kENotImpl = static_cast<HResult>(0x80004001);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kEPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kEAbort = static_cast<HResult>(0x80004004);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kDvEFormatEtc = static_cast<HResult>(0x80040064);
inline constexpr HResult kDvELindex = static_cast<HResult>(0x80040068);
inline constexpr HResult kDvETymed = static_cast<HResult>(0x80040069);
inline constexpr HResult kDvEDvAspect = static_cast<HResult>(0x8004006B);
inline constexpr HResult kDataSSameFormatEtc = 0x00040130;
inline constexpr HResult kOleEAdviseNotSupported = static_cast<HResult>(0x80040003);
inline constexpr HResult kStgEInvalidFunction = static_cast<HResult>(0x80030001);
inline constexpr HResult kStgEFileNotFound = static_cast<HResult>(0x80030002);
inline constexpr HResult kStgEAccessDenied = static_cast<HResult>(0x80030005);
inline constexpr HResult kStgEInvalidPointer = static_cast<HResult>(0x80030009);
inline constexpr HResult kStgEMediumFull = static_cast<HResult>(0x80030070);
inline constexpr HResult kClipbrdECantOpen = static_cast<HResult>(0x800401D0);

inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kTymedIStream = 4;
inline constexpr std::uint32_t kAspectContent = 1;
inline constexpr std::uint32_t kSeekSet = 0;
inline constexpr std::uint32_t kSeekCur = 1;
inline constexpr std::uint32_t kSeekEnd = 2;

// FILEDESCRIPTORW: its size and the flags the clipboard writes and reads.
inline constexpr std::size_t kFileDescriptorSize = 592;
inline constexpr std::uint32_t kFdAttributes = 0x4;
inline constexpr std::uint32_t kFdWritesTime = 0x20;
inline constexpr std::uint32_t kFdFileSize = 0x40;
inline constexpr std::uint32_t kFdProgressUi = 0x4000;

struct FormatEtc {
    std::uint32_t format = 0;
    std::uint32_t aspect = kAspectContent;
    std::int32_t lindex = -1;
    std::uint32_t tymed = 0;
};

// IStream as the clipboard uses it.
class ClipStream {
public:
    struct Stat {
        std::uint64_t size = 0;
        std::uint64_t time = 0;  // FILETIME for mtime, ctime and atime
    };
    virtual std::uint32_t addRef() = 0;
    virtual std::uint32_t release() = 0;
    virtual HResult read(void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
    virtual HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) = 0;
    virtual HResult stat(Stat* out) = 0;
    virtual HResult clone(ClipStream** out) = 0;
    // CopyTo through one 64 KiB buffer; `write` is the destination stream's Write.
    HResult copyTo(const std::function<HResult(const std::uint8_t*, std::uint32_t, std::uint32_t*)>* write,
                   std::uint64_t count, std::uint64_t* read, std::uint64_t* written);

protected:
    virtual ~ClipStream() = default;
};

// A medium handed out by GetData: a global block's bytes, or the block to fill in place (when
// `filled.fill` is set), or a stream (one reference, the caller's).
struct Medium {
    std::uint32_t tymed = 0;
    std::vector<std::uint8_t> global;
    FilledBlock filled;
    ClipStream* stream = nullptr;
};

// A global medium's bytes for a reader in this process (a block to fill is written out first).
std::vector<std::uint8_t>& mediumBytes(Medium& medium);

// The registered clipboard formats the data objects use, registered once per process.
struct ShellFormats {
    std::uint32_t fileGroupDescriptor = 0;
    std::uint32_t fileContents = 0;
    std::uint32_t preferredDropEffect = 0;
    std::uint32_t zoneIdentifier = 0;
    std::uint32_t untrustedDragDrop = 0;
    std::vector<std::uint32_t> discardedSetData;  // the shell's drag-and-drop bookkeeping formats
};
const ShellFormats& shellFormats();

// FILETIME of milliseconds since 1970 (negative: 1970).
std::uint64_t fileTimeOfUnixMs(std::int64_t ms);
// The FILEGROUPDESCRIPTORW block for the tree's items.
std::vector<std::uint8_t> buildFileGroupDescriptor(const VirtualTree& tree);

class PullDataObject {
public:
    explicit PullDataObject(std::shared_ptr<VirtualTree> tree);
    std::uint32_t addRef();
    std::uint32_t release();
    bool asyncCapable() const { return tree_->virtualFiles; }

    HResult getData(const FormatEtc* format, Medium* medium);
    HResult queryGetData(const FormatEtc* format);
    HResult setData(const FormatEtc* format, bool release, const std::function<void()>& releaseMedium);
    HResult enumFormats(std::uint32_t direction, std::vector<FormatEtc>* out);
    HResult startOperation();
    HResult endOperation(HResult result);
    bool inOperation() const { return inOperation_.load(); }
    const VirtualTree& tree() const { return *tree_; }

    // The live data objects; the check runs under the registry's mutex for each one.
    static bool anyLive(const std::function<bool(PullDataObject*)>& check);
    // The Windows wrapper of this object, made on first use; it goes with the object.
    void* comFace = nullptr;
    static void setFaceDeleter(void (*deleter)(void*));

private:
    ~PullDataObject();
    HResult checkFormat(const FormatEtc& format);
    void notifyOperation(bool started, HResult result);
    std::shared_ptr<VirtualTree> tree_;
    std::atomic<std::uint32_t> refCount_{1};
    std::atomic<bool> inOperation_{false};
};

class PullStream final : public ClipStream {
public:
    PullStream(std::shared_ptr<PullOffer::Impl> impl, std::uint64_t fileIndex);
    std::uint32_t addRef() override;
    std::uint32_t release() override;
    HResult read(void* buffer, std::uint32_t count, std::uint32_t* read) override;
    HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) override;
    HResult stat(Stat* out) override;
    HResult clone(ClipStream** out) override;

private:
    ~PullStream() override;
    void giveBackReader();
    std::shared_ptr<PullOffer::Impl> impl_;
    std::uint64_t fileIndex_ = 0;
    std::uint64_t size_ = 0;
    std::int64_t modifiedTime_ = 0;
    std::uint64_t position_ = 0;
    std::shared_ptr<PullRange> range_;
    std::string error_;
    std::atomic<std::int32_t> refCount_{1};
    std::atomic<std::int32_t> readerRefs_{0};
    std::atomic<bool> released_{false};
};

class LocalFileStream final : public ClipStream {
public:
    LocalFileStream(TransferHandle file, std::u16string path, std::uint64_t size, std::int64_t modifiedTime);
    std::uint32_t addRef() override;
    std::uint32_t release() override;
    HResult read(void* buffer, std::uint32_t count, std::uint32_t* read) override;
    HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) override;
    HResult stat(Stat* out) override;
    HResult clone(ClipStream** out) override;

private:
    ~LocalFileStream() override = default;
    TransferHandle file_;
    std::u16string path_;
    std::uint64_t size_ = 0;
    std::int64_t modifiedTime_ = 0;
    std::uint64_t position_ = 0;
    std::atomic<std::int32_t> refCount_{1};
};

// A LocalFileStream on the file, or null.
ClipStream* openLocalFileStream(const std::u16string& path, std::int64_t modifiedMs);

}  // namespace host::clipboard
