// The COM faces of the clipboard's delayed-rendering objects: IDataObject with
// IDataObjectAsyncCapability over a PullDataObject, IStream over a ClipStream, the OLE clipboard
// calls on them, and the pull engine's events (manual-reset Win32 events, waited on with
// CoWaitForMultipleHandles so that COM calls keep being dispatched).
#include <windows.h>

#include <ole2.h>
#include <shldisp.h>
#include <shlobj.h>

#include <atomic>
#include <mutex>
#include <new>

#include "clipboard/model/system/data_object.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/pull_offer.h"

namespace host::clipboard {
namespace {

// The face keeps no count of its own: AddRef and Release go to the core, so face and core share
// one lifetime. Read, Seek, CopyTo, Stat and Clone translate COM types and leave the work to the
// core, while Write and SetSize refuse because the stream is read-only.
class ComStream final : public IStream {
public:
    // Takes over the reference the caller already holds and adds none. GetData passes in the
    // stream it got from the core, and Clone the copy it was given; an extra addRef here would
    // keep the count from reaching 0.
    explicit ComStream(ClipStream* core) : core_(core) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return core_->addRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the face may be deleted on the next line. At 0 the
        // face deletes itself, and core_ is not used again after this call.
        const ULONG left = core_->release();
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
        // COM lets the caller pass a null count, so the core writes to a local. The count is also
        // passed on when the read fails or ends short.
        std::uint32_t n = 0;
        const HRESULT hr = core_->read(pv, cb, &n);
        if (read != nullptr) *read = n;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        std::uint64_t at = 0;
        // A null position is handed on as null, so the core can tell that the caller does not want
        // the new position.
        const HRESULT hr = core_->seek(move.QuadPart, origin, position != nullptr ? &at : nullptr);
        if (position != nullptr) position->QuadPart = at;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        // Wraps the target's Write in a plain function, so the core can copy without knowing COM.
        // The function is a named local because the core gets its address, which must hold for the
        // whole copyTo call.
        const std::function<HResult(const std::uint8_t*, std::uint32_t, std::uint32_t*)> write =
            [target](const std::uint8_t* data, std::uint32_t n, std::uint32_t* put) {
                // Starts at 0, so a target that fails without setting its count is reported as
                // having written nothing.
                ULONG w = 0;
                const HRESULT hr = target->Write(data, n, &w);
                *put = w;
                return hr;
            };
        std::uint64_t r = 0, w = 0;
        const HRESULT hr = core_->copyTo(&write, cb.QuadPart, &r, &w);
        // Both totals are stored before the result is looked at, so a copy that breaks off halfway
        // still reports what the core counted.
        if (read != nullptr) read->QuadPart = r;
        if (written != nullptr) written->QuadPart = w;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* out, DWORD) override {
        if (out == nullptr) return STG_E_INVALIDPOINTER;
        ClipStream::Stat stat;
        const HRESULT hr = core_->stat(&stat);
        if (FAILED(hr)) return hr;
        // Clearing the structure also leaves pwcsName null. The flags argument is ignored, so a
        // caller that asks for the name gets none and has no string to free.
        ZeroMemory(out, sizeof *out);
        out->type = STGTY_STREAM;
        out->cbSize.QuadPart = stat.size;
        // Splits the 64-bit time into FILETIME halves: 0x0000000100000002 gives low 2 and high 1.
        // ForeignStream::stat joins them the other way round. The one time serves as modification,
        // creation and access time.
        const FILETIME t{static_cast<DWORD>(stat.time), static_cast<DWORD>(stat.time >> 32)};
        out->mtime = out->ctime = out->atime = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        if (out == nullptr) return STG_E_INVALIDPOINTER;
        ClipStream* copy = nullptr;
        const HRESULT hr = core_->clone(&copy);
        if (FAILED(hr)) return hr;
        *out = new ComStream(copy);
        return S_OK;
    }

private:
    // Private, so the object can't live on the stack or be deleted from outside; Release is the
    // way it ends.
    ~ComStream() = default;
    ClipStream* core_;
};

// One object with two COM interfaces, both counted by the core. Unlike ComStream it does not
// delete itself in Release: the core holds it in comFace and ends it through the deleter that
// faceOf installs.
class ComDataObject final : public IDataObject, public IDataObjectAsyncCapability {
public:
    explicit ComDataObject(PullDataObject* core) : core_(core) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // IUnknown is answered with the IDataObject pointer each time, since COM compares IUnknown
        // pointers to decide whether two interfaces belong to the same object. The async interface
        // is offered just while the core says it is capable, so other callers fall back to plain
        // synchronous use.
        if (riid == IID_IUnknown || riid == IID_IDataObject) {
            *out = static_cast<IDataObject*>(this);
        } else if (riid == IID_IDataObjectAsyncCapability && core_->asyncCapable()) {
            *out = static_cast<IDataObjectAsyncCapability*>(this);
        } else {
            return E_NOINTERFACE;
        }
        core_->addRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return core_->addRef(); }
    // The core deletes this face when its count reaches 0.
    ULONG STDMETHODCALLTYPE Release() override { return core_->release(); }

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        // With a zeroed medium, a caller that runs ReleaseStgMedium after a failure frees nothing.
        // It also leaves pUnkForRelease null, which tells the receiver that it must free the
        // medium itself.
        ZeroMemory(medium, sizeof *medium);
        const FormatEtc f = mirror(*format);
        Medium m;
        const HRESULT hr = core_->getData(&f, &m);
        if (FAILED(hr)) return hr;
        // The reference that came with m.stream moves into the new face, and the receiver's
        // ReleaseStgMedium gives it up.
        if (m.tymed == kTymedIStream) {
            medium->tymed = TYMED_ISTREAM;
            medium->pstm = new ComStream(m.stream);
            return S_OK;
        }
        // A block to fill is written where it lies: a large text or image is not copied again.
        const bool filled = static_cast<bool>(m.filled.fill);
        // The core answers in one of two ways: a fill function with a known size, or bytes already
        // in m.global.
        const std::size_t size = filled ? m.filled.size : m.global.size();
        // An empty result still gets one byte, because a movable block of size 0 is created
        // discarded and could not be locked. The block starts zeroed, so that byte reads as 0.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size == 0 ? 1 : size);
        if (block == nullptr) return E_OUTOFMEMORY;
        void* p = GlobalLock(block);
        if (p == nullptr) {
            GlobalFree(block);
            return E_OUTOFMEMORY;
        }
        // An exception must not cross the COM boundary into the caller. The block is not yet in
        // the medium at this point, so the handler has to unlock and free it here.
        try {
            if (filled && size != 0) {
                m.filled.fill(static_cast<std::uint8_t*>(p));
            } else if (!m.global.empty()) {
                CopyMemory(p, m.global.data(), m.global.size());
            }
        } catch (...) {
            GlobalUnlock(block);
            GlobalFree(block);
            return E_FAIL;
        }
        // Unlocked before it is handed over, so the receiver starts with a lock count of 0 and can
        // free the block.
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        if (format == nullptr) return E_POINTER;
        const FormatEtc f = mirror(*format);
        return core_->queryGetData(&f);
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        // A null target device together with DATA_S_SAMEFORMATETC says that the data does not vary
        // by device. That fits mirror, which drops ptd.
        if (out != nullptr) out->ptd = nullptr;
        return DATA_S_SAMEFORMATETC;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        const FormatEtc f = mirror(*format);
        // The core sees the format, the ownership flag and a way to free the medium, but not the
        // medium's contents. The callback captures the caller's pointer, which is good for the
        // length of this call.
        return core_->setData(&f, release != FALSE, [medium] { ReleaseStgMedium(medium); });
    }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (out == nullptr) return E_POINTER;
        std::vector<FormatEtc> formats;
        const HRESULT hr = core_->enumFormats(direction, &formats);
        if (FAILED(hr)) return hr;
        std::vector<FORMATETC> native;
        for (const auto& f : formats)
            native.push_back(FORMATETC{static_cast<CLIPFORMAT>(f.format), nullptr, f.aspect, f.lindex, f.tymed});
        // The enumerator makes its own copy of the array, so the local vector may go when this
        // returns.
        return SHCreateStdEnumFmtEtc(static_cast<UINT>(native.size()), native.data(), out);
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

    // The mode is fixed: a change is accepted without effect, and GetAsyncMode reports TRUE.
    // Whether async is on offer at all is decided earlier, in QueryInterface.
    HRESULT STDMETHODCALLTYPE SetAsyncMode(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetAsyncMode(BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartOperation(IBindCtx*) override { return core_->startOperation(); }
    HRESULT STDMETHODCALLTYPE InOperation(BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = core_->inOperation() ? TRUE : FALSE;
        return S_OK;
    }
    // Just the result reaches the core; the bind context and the drop effects are not used.
    HRESULT STDMETHODCALLTYPE EndOperation(HRESULT result, IBindCtx*, DWORD) override {
        return core_->endOperation(result);
    }

private:
    // Copies a FORMATETC into the core's own type, leaving out ptd, so two requests that differ
    // just in target device look the same to the core.
    static FormatEtc mirror(const FORMATETC& f) {
        return FormatEtc{f.cfFormat, static_cast<std::uint32_t>(f.dwAspect), static_cast<std::int32_t>(f.lindex),
                         static_cast<std::uint32_t>(f.tymed)};
    }
    PullDataObject* core_;
};

// One lock serves the faces of all cores. As a function-local static it is built on first use,
// which C++ makes thread-safe.
std::mutex& faceLock() {
    static std::mutex lock;
    return lock;
}

// Returns the one face of a core, made on first request. The same pointer must come back each
// time, because isCurrent asks OLE whether this very object is on the clipboard. The pointer is
// borrowed: no reference is added, so the caller must keep the core alive.
IDataObject* faceOf(PullDataObject* core) {
    // Runs once, before the first face exists, so no core can reach a count of 0 with a face and
    // no deleter.
    static const bool hooked = [] {
        PullDataObject::setFaceDeleter([](void* face) { delete static_cast<ComDataObject*>(face); });
        return true;
    }();
    (void)hooked;
    std::lock_guard lock(faceLock());
    // comFace is an untyped pointer, so it must be stored as ComDataObject* and cast back to
    // exactly that. Storing one of the interface pointers instead could hand the deleter a wrong
    // address, as the two bases lie at different offsets.
    if (core->comFace == nullptr) core->comFace = new ComDataObject(core);
    return static_cast<IDataObject*>(static_cast<ComDataObject*>(core->comFace));
}

// Another program's stream, read as a ClipStream.
class ForeignStream final : public ClipStream {
public:
    // Takes over one reference on the stream, which the destructor releases. The wrapper's own
    // count starts at 1, for whoever receives it.
    explicit ForeignStream(IStream* stream) : stream_(stream) {}
    std::uint32_t addRef() override { return ++count_; }
    std::uint32_t release() override {
        // The atomic decrement yields the new value, so just one thread sees 0 and deletes.
        const std::uint32_t left = --count_;
        if (left == 0) delete this;
        return left;
    }
    HResult read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
        ULONG n = 0;
        const HRESULT hr = stream_->Read(buffer, count, &n);
        if (read != nullptr) *read = n;
        return hr;
    }
    HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) override {
        LARGE_INTEGER m{};
        m.QuadPart = move;
        ULARGE_INTEGER at{};
        const HRESULT hr = stream_->Seek(m, origin, &at);
        if (position != nullptr) *position = at.QuadPart;
        return hr;
    }
    HResult stat(Stat* out) override {
        if (out == nullptr) return STG_E_INVALIDPOINTER;
        STATSTG s{};
        // STATFLAG_NONAME keeps the other program's stream from allocating a name that would have
        // to be freed here.
        const HRESULT hr = stream_->Stat(&s, STATFLAG_NONAME);
        // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32
        // would be undefined. High 1 and low 2 give 0x0000000100000002.
        if (SUCCEEDED(hr)) *out = Stat{s.cbSize.QuadPart, (std::uint64_t{s.mtime.dwHighDateTime} << 32) | s.mtime.dwLowDateTime};
        return hr;
    }
    HResult clone(ClipStream**) override { return E_NOTIMPL; }

private:
    ~ForeignStream() override { stream_->Release(); }
    IStream* stream_;
    std::atomic<std::uint32_t> count_{1};
};

// The other direction: a data object from the OLE clipboard, read through the portable interface.
// It owns the reference that OleGetClipboard returned.
class ForeignSource final : public VirtualSource {
public:
    explicit ForeignSource(IDataObject* object) : object_(object) {}
    ~ForeignSource() override { object_->Release(); }
    HResult queryGetData(const FormatEtc& f) override {
        FORMATETC native{static_cast<CLIPFORMAT>(f.format), nullptr, f.aspect, f.lindex, f.tymed};
        return object_->QueryGetData(&native);
    }
    HResult getData(const FormatEtc& f, Medium& medium) override {
        FORMATETC native{static_cast<CLIPFORMAT>(f.format), nullptr, f.aspect, f.lindex, f.tymed};
        STGMEDIUM m{};
        const HRESULT hr = object_->GetData(&native, &m);
        if (FAILED(hr)) return hr;
        medium = Medium{};
        // Once GetData has succeeded the medium must be released, so later failures are kept here
        // instead of returning early.
        HResult result = S_OK;
        if (m.tymed == TYMED_HGLOBAL && m.hGlobal != nullptr) {
            // GlobalSize may be larger than what the other program asked for, so the copied bytes
            // can have a tail beyond the real data. A size of 0 skips the lock and gives an empty
            // block with success.
            const SIZE_T size = GlobalSize(m.hGlobal);
            const void* p = size != 0 ? GlobalLock(m.hGlobal) : nullptr;
            if (size != 0 && p == nullptr) {
                result = E_OUTOFMEMORY;
            } else {
                medium.tymed = kTymedHGlobal;
                if (size != 0) medium.global.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + size);
                if (p != nullptr) GlobalUnlock(m.hGlobal);
            }
        } else if (m.tymed == TYMED_ISTREAM && m.pstm != nullptr) {
            // ReleaseStgMedium below drops the medium's own reference, so the wrapper needs a
            // second one to outlive it.
            m.pstm->AddRef();
            medium.tymed = kTymedIStream;
            medium.stream = new ForeignStream(m.pstm);
        } else if (m.tymed != TYMED_NULL) {
            // A block or stream medium whose handle is null ends up here too.
            medium.tymed = 0xFFFF;  // a medium the staging does not read
        }
        ReleaseStgMedium(&m);
        return result;
    }

private:
    IDataObject* object_;
};

}  // namespace

OleClipboardAccess windowsOleClipboard() {
    OleClipboardAccess a;
    // SUCCEEDED also accepts S_FALSE, which means OLE was already initialized on this thread. That
    // call counts as well and needs its own uninitialize.
    a.initialize = [] { return SUCCEEDED(OleInitialize(nullptr)); };
    a.uninitialize = [] { OleUninitialize(); };
    a.getClipboard = [](HResult& error) -> std::unique_ptr<VirtualSource> {
        IDataObject* object = nullptr;
        error = OleGetClipboard(&object);
        // A null source can come with a success code too, so the caller has to test the pointer
        // and not just the error.
        if (FAILED(error) || object == nullptr) return nullptr;
        return std::make_unique<ForeignSource>(object);
    };
    a.setClipboard = [](PullDataObject* object) -> HResult {
        // A null object empties the clipboard.
        return OleSetClipboard(object != nullptr ? faceOf(object) : nullptr);
    };
    a.isCurrent = [](PullDataObject* object) {
        if (object == nullptr) return false;
        // "Not current" comes back as S_FALSE, which is a success code, so the test must be for
        // S_OK itself.
        return OleIsCurrentClipboard(faceOf(object)) == S_OK;
    };
    a.isOleWindow = [](WindowHandle window) {
        wchar_t name[64] = {};
        const int n = GetClassNameW(reinterpret_cast<HWND>(window), name, 64);
        // The name must match in full. It has 21 characters, so a longer class name cut to fit the
        // buffer can't be mistaken for it.
        return n > 0 && std::wstring_view(name, static_cast<std::size_t>(n)) == L"OleMainThreadWndClass";
    };
    return a;
}

PullWaitAccess windowsPullWaitAccess() {
    PullWaitAccess a;
    a.createEvent = [](std::uint32_t& error) -> PullEvent {
        // Created unset, and once set it stays set until reset is called, so a signal that comes
        // before the wait is not lost.
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (h == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        // The deleter closes the handle, so holders of the event don't call CloseHandle
        // themselves.
        return PullEvent(h, [](void* e) { CloseHandle(static_cast<HANDLE>(e)); });
    };
    a.set = [](const PullEvent& e) { SetEvent(static_cast<HANDLE>(e.get())); };
    a.reset = [](const PullEvent& e) { ResetEvent(static_cast<HANDLE>(e.get())); };
    a.wait = [](const PullEvent& e, std::uint32_t milliseconds) {
        HANDLE h = static_cast<HANDLE>(e.get());
        DWORD index = 0;
        const HRESULT hr = CoWaitForMultipleHandles(COWAIT_DISPATCH_CALLS, milliseconds, 1, &h, &index);
        if (hr == S_OK) return true;
        // The timeout. It is told apart from other failures, which go on to the plain wait below.
        if (hr == RPC_S_CALLPENDING) return false;
        // Reached when the COM wait gave neither a signal nor a timeout. This wait dispatches no
        // COM calls and starts the full time again.
        return WaitForSingleObject(h, milliseconds) == WAIT_OBJECT_0;
    };
    // A steady clock, so a change of the system time can't stretch or cut short a timeout.
    a.now = [] { return std::chrono::steady_clock::now(); };
    return a;
}

}  // namespace host::clipboard
