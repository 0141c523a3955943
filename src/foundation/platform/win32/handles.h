// Scoped owners of Windows handles and memory: each holder releases its resource exactly once
// when it ends, on every path, and never throws. The release functions below are the rules the
// holders apply; each leaves the variable it released in its empty state, so a second call does
// nothing. Where several owners need one kernel handle, share the holder (std::shared_ptr).
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <utility>

namespace host {

// Same types as HINTERNET (winhttp.h) and HDEVINFO (setupapi.h), spelled here so that every
// user of the holders need not pull in those headers.
using WinHttpHandleValue = void*;
using DeviceInfoListValue = void*;

// CloseHandle unless null or INVALID_HANDLE_VALUE; then stores INVALID_HANDLE_VALUE (file
// handles, whose empty state that is).
void resetHandleToInvalid(HANDLE& handle) noexcept;
// CloseHandle when not null; then stores null.
void closeHandleIfSet(HANDLE& handle) noexcept;
// CloseHandle without a test, for a handle known to be valid; then stores null.
void closeHandleUnchecked(HANDLE& handle) noexcept;
// DeleteProcThreadAttributeList when not null; then stores null. The list's buffer stays with
// whoever allocated it.
void releaseAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST& list) noexcept;
// LocalFree when not null (security descriptors, SIDs, ACLs from the conversion calls).
template <typename T>
void releaseLocalMemory(T*& memory) noexcept {
    if (memory != nullptr) {
        ::LocalFree(const_cast<void*>(static_cast<const void*>(memory)));
        memory = nullptr;
    }
}
// LocalFree without a test (freeing null is harmless).
template <typename T>
void releaseLocalMemoryUnchecked(T*& memory) noexcept {
    ::LocalFree(const_cast<void*>(static_cast<const void*>(memory)));
    memory = nullptr;
}
// SetupDiDestroyDeviceInfoList unless INVALID_HANDLE_VALUE (or null); then stores INVALID_HANDLE_VALUE.
void releaseDeviceInfoList(DeviceInfoListValue& list) noexcept;
// WinHttpCloseHandle when not null; then stores null.
void releaseWinHttpHandle(WinHttpHandleValue& handle) noexcept;
// RegCloseKey when not null; then stores null.
void releaseRegistryKey(HKEY& key) noexcept;
// CloseServiceHandle when not null; then stores null.
void releaseServiceHandle(SC_HANDLE& handle) noexcept;

// One kernel handle (process, thread, event, file, pipe, job, token, ...). Null and
// INVALID_HANDLE_VALUE both mean "no handle" and are never closed.
class WinHandle {
public:
    WinHandle() noexcept = default;
    explicit WinHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~WinHandle() { close(); }

    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    // Closes this holder's handle first, then takes the other's; moving into itself keeps it.
    WinHandle& operator=(WinHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const noexcept { return valid(); }

    // Closes the held handle and owns `handle` instead.
    void reset(HANDLE handle = nullptr) noexcept {
        if (handle != handle_) close();
        handle_ = handle;
    }
    // Gives up ownership without closing.
    [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    // Closes the held handle and answers the slot, for calls that return a handle through a
    // pointer.
    HANDLE* put() noexcept {
        close();
        return &handle_;
    }

private:
    void close() noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

    HANDLE handle_ = nullptr;
};

// A move-only holder of one value released by Traits::release(value&), which leaves
// Traits::empty() behind.
template <typename Traits>
class ScopedWinResource {
public:
    using Value = typename Traits::Value;

    ScopedWinResource() noexcept : value_(Traits::empty()) {}
    explicit ScopedWinResource(Value value) noexcept : value_(value) {}
    ~ScopedWinResource() { Traits::release(value_); }

    ScopedWinResource(const ScopedWinResource&) = delete;
    ScopedWinResource& operator=(const ScopedWinResource&) = delete;
    ScopedWinResource(ScopedWinResource&& other) noexcept
        : value_(std::exchange(other.value_, Traits::empty())) {}
    ScopedWinResource& operator=(ScopedWinResource&& other) noexcept {
        if (this != &other) {
            Traits::release(value_);
            value_ = std::exchange(other.value_, Traits::empty());
        }
        return *this;
    }

    Value get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::empty(); }
    explicit operator bool() const noexcept { return valid(); }
    void reset(Value value = Traits::empty()) noexcept {
        if (value != value_) Traits::release(value_);
        value_ = value;
    }
    [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::empty()); }
    // Releases the held value and answers its address, for calls that return through a pointer.
    Value* put() noexcept {
        Traits::release(value_);
        return &value_;
    }

private:
    Value value_;
};

struct FileHandleTraits {
    using Value = HANDLE;
    static Value empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void release(Value& v) noexcept { resetHandleToInvalid(v); }
};
template <typename T>
struct LocalMemoryTraits {
    using Value = T*;
    static Value empty() noexcept { return nullptr; }
    static void release(Value& v) noexcept { releaseLocalMemory(v); }
};
struct AttributeListTraits {
    using Value = LPPROC_THREAD_ATTRIBUTE_LIST;
    static Value empty() noexcept { return nullptr; }
    static void release(Value& v) noexcept { releaseAttributeList(v); }
};
struct DeviceInfoListTraits {
    using Value = DeviceInfoListValue;
    static Value empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void release(Value& v) noexcept { releaseDeviceInfoList(v); }
};
struct WinHttpHandleTraits {
    using Value = WinHttpHandleValue;
    static Value empty() noexcept { return nullptr; }
    static void release(Value& v) noexcept { releaseWinHttpHandle(v); }
};
struct RegistryKeyTraits {
    using Value = HKEY;
    static Value empty() noexcept { return nullptr; }
    static void release(Value& v) noexcept { releaseRegistryKey(v); }
};
struct ServiceHandleTraits {
    using Value = SC_HANDLE;
    static Value empty() noexcept { return nullptr; }
    static void release(Value& v) noexcept { releaseServiceHandle(v); }
};

// A file handle whose empty state is INVALID_HANDLE_VALUE.
using FileHandle = ScopedWinResource<FileHandleTraits>;
// Memory from LocalAlloc, typed as the call that returned it (PSECURITY_DESCRIPTOR is void*,
// PSID is void*, PACL is ACL*, wchar_t* for texts).
template <typename T>
using LocalMemory = ScopedWinResource<LocalMemoryTraits<T>>;
using AttributeList = ScopedWinResource<AttributeListTraits>;
using DeviceInfoList = ScopedWinResource<DeviceInfoListTraits>;
using WinHttpHandle = ScopedWinResource<WinHttpHandleTraits>;
using RegistryKey = ScopedWinResource<RegistryKeyTraits>;
using ServiceHandle = ScopedWinResource<ServiceHandleTraits>;

// Releases an optional record that starts with a file handle (the service's crash marker):
// only when the record is present, closes its `file` unless INVALID_HANDLE_VALUE (or null) and
// stores INVALID_HANDLE_VALUE. The record itself stays.
template <typename Optional>
void releaseMarkerFile(Optional& record) noexcept {
    if (record) resetHandleToInvalid(record->file);
}

// The registration of a marker with the process's unhandled-exception filter. The constructor
// publishes the marker in the process-wide slot and installs the filter; the destructor
// exchanges the slot with null and, only when it still held a marker, puts the previous filter
// back. The one atomic exchange makes sure only one owner restores the filter, even when the
// filter itself has already taken the marker.
template <typename Marker>
class ExceptionFilterScope {
public:
    ExceptionFilterScope(std::atomic<Marker*>& slot, Marker* marker,
                         LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept
        : slot_(slot) {
        slot_.store(marker);
        previous_ = ::SetUnhandledExceptionFilter(filter);
    }
    ~ExceptionFilterScope() {
        if (slot_.exchange(nullptr) != nullptr) ::SetUnhandledExceptionFilter(previous_);
    }
    ExceptionFilterScope(const ExceptionFilterScope&) = delete;
    ExceptionFilterScope& operator=(const ExceptionFilterScope&) = delete;

private:
    std::atomic<Marker*>& slot_;
    LPTOP_LEVEL_EXCEPTION_FILTER previous_ = nullptr;
};

}  // namespace host
