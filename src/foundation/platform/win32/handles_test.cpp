#include "foundation/platform/win32/handles.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <setupapi.h>
#include <winhttp.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

bool isOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

HANDLE newEvent() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

TEST(WinHandle, ClosesExactlyOnceWhenItEnds) {
    HANDLE raw = newEvent();
    {
        WinHandle holder(raw);
        EXPECT_TRUE(holder.valid());
        EXPECT_EQ(holder.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    // Neither empty form counts as a handle.
    EXPECT_FALSE(WinHandle().valid());
    EXPECT_FALSE(WinHandle(INVALID_HANDLE_VALUE).valid());
}

TEST(WinHandle, MovingTransfersOwnership) {
    HANDLE raw = newEvent();
    WinHandle first(raw);
    WinHandle second(std::move(first));
    EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.get(), raw);
    first = WinHandle();  // an emptied holder ends without touching the handle
    EXPECT_TRUE(isOpen(raw));
    second = WinHandle();
    EXPECT_FALSE(isOpen(raw));
}

TEST(WinHandle, AMovedFromHolderNeverClosesAgain) {
    // Windows hands out a freed handle value again soon, so a second close would hit the
    // next object opened.
    HANDLE first = newEvent();
    std::optional<WinHandle> source(std::in_place, first);
    WinHandle target(std::move(*source));
    target.reset();
    EXPECT_FALSE(isOpen(first));
    HANDLE second = newEvent();
    source.reset();
    EXPECT_TRUE(isOpen(second));
    WinHandle cleanup(second);
}

TEST(WinHandle, SelfMoveKeepsTheHandleOpen) {
    HANDLE raw = newEvent();
    WinHandle holder(raw);
    WinHandle& alias = holder;
    holder = std::move(alias);
    EXPECT_EQ(holder.get(), raw);
    EXPECT_TRUE(isOpen(raw));
}

TEST(WinHandle, MovingAnotherHolderInClosesTheOldHandleFirst) {
    HANDLE oldRaw = newEvent();
    HANDLE newRaw = newEvent();
    WinHandle target(oldRaw);
    WinHandle source(newRaw);
    target = std::move(source);
    EXPECT_FALSE(isOpen(oldRaw));
    EXPECT_TRUE(isOpen(newRaw));
    EXPECT_EQ(target.get(), newRaw);
    EXPECT_EQ(source.get(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(WinHandle, ResetReleaseAndPut) {
    HANDLE a = newEvent();
    HANDLE b = newEvent();
    WinHandle holder(a);
    holder.reset(a);  // the same handle again is not closed
    EXPECT_TRUE(isOpen(a));
    holder.reset(b);
    EXPECT_FALSE(isOpen(a));
    HANDLE taken = holder.release();
    EXPECT_EQ(taken, b);
    EXPECT_FALSE(holder.valid());
    EXPECT_TRUE(isOpen(b));
    holder.reset(taken);

    HANDLE* slot = holder.put();
    EXPECT_FALSE(isOpen(b));
    *slot = newEvent();
    HANDLE c = holder.get();
    EXPECT_TRUE(isOpen(c));
}

TEST(WinHandle, SharedOwnersCloseWithTheLastOne) {
    HANDLE raw = newEvent();
    auto first = std::make_shared<WinHandle>(raw);
    auto second = first;
    first.reset();
    EXPECT_TRUE(isOpen(raw));
    second.reset();
    EXPECT_FALSE(isOpen(raw));
}

class FileHolders : public ::testing::Test {
protected:
    HANDLE openFile(const wchar_t* name) {
        const std::filesystem::path path = root.path() / name;
        HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        return file;
    }

    ScopedLinuxRoot root;
};

TEST_F(FileHolders, ReleaseFunctionsLeaveTheirEmptyState) {
    HANDLE file = openFile(L"a.bin");
    resetHandleToInvalid(file);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    resetHandleToInvalid(file);  // a second call does nothing
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    HANDLE none = nullptr;
    resetHandleToInvalid(none);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);

    HANDLE event = newEvent();
    HANDLE copy = event;
    closeHandleIfSet(event);
    EXPECT_EQ(event, nullptr);
    EXPECT_FALSE(isOpen(copy));
    closeHandleIfSet(event);

    event = newEvent();
    copy = event;
    closeHandleUnchecked(event);
    EXPECT_EQ(event, nullptr);
    EXPECT_FALSE(isOpen(copy));
}

TEST_F(FileHolders, FileHandleClosesAndFreesTheFile) {
    HANDLE raw = openFile(L"b.bin");
    {
        FileHandle holder(raw);
        EXPECT_TRUE(holder.valid());
        // Share mode 0: a second open fails while the holder lives.
        const auto path = (root.path() / L"b.bin").wstring();
        HANDLE again = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        EXPECT_EQ(again, INVALID_HANDLE_VALUE);
    }
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(FileHandle().valid());
    EXPECT_EQ(FileHandle().get(), INVALID_HANDLE_VALUE);

    HANDLE oldRaw = openFile(L"c.bin");
    HANDLE newRaw = openFile(L"d.bin");
    FileHandle target(oldRaw);
    FileHandle source(newRaw);
    target = std::move(source);
    EXPECT_FALSE(isOpen(oldRaw));
    EXPECT_TRUE(isOpen(newRaw));
    EXPECT_EQ(source.get(), INVALID_HANDLE_VALUE);  // NOLINT(bugprone-use-after-move)
    FileHandle& alias = target;
    target = std::move(alias);
    EXPECT_TRUE(isOpen(newRaw));
}

struct Marker {
    HANDLE file = INVALID_HANDLE_VALUE;
    int heartbeat = 0;
};

TEST_F(FileHolders, MarkerFileHolderOnlyActsOnAPresentRecord) {
    std::optional<Marker> absent;
    releaseMarkerFile(absent);
    EXPECT_FALSE(absent.has_value());

    std::optional<Marker> marker = Marker{openFile(L"marker.bin"), 7};
    HANDLE raw = marker->file;
    releaseMarkerFile(marker);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(marker->heartbeat, 7);
    EXPECT_FALSE(isOpen(raw));
    releaseMarkerFile(marker);  // already released: nothing to close
    EXPECT_EQ(marker->file, INVALID_HANDLE_VALUE);
}

TEST(LocalMemory, FreesConvertedSecurityData) {
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-544", &sid));
    {
        LocalMemory<void> holder(sid);
        EXPECT_TRUE(::IsValidSid(holder.get()));
    }
    wchar_t* text = static_cast<wchar_t*>(::LocalAlloc(LMEM_FIXED, 16));
    ASSERT_NE(text, nullptr);
    releaseLocalMemory(text);
    EXPECT_EQ(text, nullptr);
    releaseLocalMemory(text);
    releaseLocalMemoryUnchecked(text);  // freeing null is harmless
    void* block = ::LocalAlloc(LMEM_FIXED, 16);
    releaseLocalMemoryUnchecked(block);
    EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(LocalMemory<ACL>().valid());
}

TEST(AttributeList, DeletesTheList) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    ASSERT_TRUE(::InitializeProcThreadAttributeList(list, 1, 0, &size));
    AttributeList holder(list);
    EXPECT_TRUE(holder.valid());
    holder.reset();
    EXPECT_FALSE(holder.valid());
}

TEST(RegistryKey, ClosesTheKey) {
    HKEY raw = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &raw), ERROR_SUCCESS);
    {
        RegistryKey key(raw);
        EXPECT_EQ(::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    EXPECT_NE(::RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    HKEY none = nullptr;
    releaseRegistryKey(none);
}

TEST(ServiceHandle, ClosesTheManagerHandle) {
    SC_HANDLE raw = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (raw == nullptr) GTEST_SKIP() << "no service control manager here";
    {
        ServiceHandle manager(raw);
        EXPECT_TRUE(manager.valid());
    }
    // A closed manager handle is refused by the next call on it.
    EXPECT_EQ(::OpenServiceW(raw, L"ZorvaneHostNoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SC_HANDLE none = nullptr;
    releaseServiceHandle(none);
    EXPECT_EQ(none, nullptr);
}

TEST(WinHttpHandle, ClosesTheSession) {
    HINTERNET raw = ::WinHttpOpen(L"ZorvaneHost-test", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(raw, nullptr);
    {
        WinHttpHandle session(raw);
        DWORD timeout = 0;
        DWORD size = sizeof timeout;
        EXPECT_TRUE(::WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout,
                                         &size));
    }
    DWORD timeout = 0;
    DWORD size = sizeof timeout;
    EXPECT_FALSE(::WinHttpQueryOption(raw, WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, &size));
}

TEST(DeviceInfoList, DestroysTheSet) {
    HDEVINFO raw = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    {
        DeviceInfoList list(raw);
        EXPECT_TRUE(list.valid());
        EXPECT_FALSE(::SetupDiEnumDeviceInfo(list.get(), 0, &data));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    EXPECT_FALSE(::SetupDiEnumDeviceInfo(raw, 0, &data));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DeviceInfoListValue none = INVALID_HANDLE_VALUE;
    releaseDeviceInfoList(none);
    EXPECT_EQ(DeviceInfoList().get(), INVALID_HANDLE_VALUE);
}

LONG WINAPI firstFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI markerFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(ExceptionFilterScope, PutsThePreviousFilterBackOnce) {
    static std::atomic<Marker*> slot{nullptr};
    Marker marker;
    const auto original = ::SetUnhandledExceptionFilter(firstFilter);
    {
        ExceptionFilterScope<Marker> scope(slot, &marker, markerFilter);
        EXPECT_EQ(slot.load(), &marker);
        // Peek: swap in a probe and put the current one straight back.
        const auto current = ::SetUnhandledExceptionFilter(markerFilter);
        EXPECT_EQ(current, &markerFilter);
    }
    EXPECT_EQ(slot.load(), nullptr);
    EXPECT_EQ(::SetUnhandledExceptionFilter(firstFilter), &firstFilter);

    // When the marker was already taken (the filter ran), the scope leaves the filter alone.
    {
        ExceptionFilterScope<Marker> scope(slot, &marker, markerFilter);
        slot.exchange(nullptr);
    }
    EXPECT_EQ(::SetUnhandledExceptionFilter(original), &markerFilter);
}

}  // namespace
}  // namespace host
