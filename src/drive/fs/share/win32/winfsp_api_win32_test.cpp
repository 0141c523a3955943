// The WinFsp binding's interface table over stand-in entry points of WinFsp's DLL: a folder far
// larger than the listing cache lists whole through the table's ReadDirectory slot, called as
// WinFsp's driver calls it (each call after the last name of the one before), with the records
// appended through the DLL's FspFileSystemAddDirInfo entry point.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drive/fs/share/dir_buffer_model.h"
#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/share_fs_testing.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/text/text.h"

namespace host::drive::fs {
namespace {

// 30000 entries make 117 full drive pages of 256 names and a last page of 48, so both a full and a
// short page are read.
constexpr std::uint32_t kEntries = 30000;

// What the stand-ins saw.
const winfsp::Interface* gTable = nullptr;
std::size_t gAdded = 0;
// Static storage, so the pointer standInCreate hands out as the file system object stays valid
// through the whole test.
alignas(8) unsigned char gFileSystem[1024];

// Keeps the interface table the binding passes in. The test has no other route to the callbacks,
// so create must run before a slot is read.
LONG standInCreate(const wchar_t*, const winfsp::VolumeParams*, const winfsp::Interface* table, void** fileSystem) {
    gTable = table;
    std::memset(gFileSystem, 0, sizeof gFileSystem);
    *fileSystem = gFileSystem;
    return 0;
}
void standInFileSystem(void*) {}
LONG standInSetMountPoint(void*, wchar_t*) { return 0; }
LONG standInStart(void*, ULONG) { return 0; }
// ULONG and std::uint32_t are distinct types on Windows, so the used count passes through a local.
// It is written back whether or not the record fitted.
BOOLEAN standInAddDirInfo(winfsp::DirInfo* info, void* buffer, ULONG length, ULONG* transferred) {
    ++gAdded;
    std::uint32_t used = *transferred;
    const bool added = dirbuffer::add(info, buffer, length, &used);
    *transferred = used;
    return added ? TRUE : FALSE;
}

template <typename Fn>
void* point(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

TEST(DriveShareFsWin32, TheTablesReadDirectoryPagesAFolderOfAnySize) {
    // Position decides which entry point each pointer stands for, so the order must follow
    // winfsp::kEntryPointNames. The one do-nothing function fills three slots, and complete() must
    // hold although the eighth is null.
    void* const entryPoints[] = {point(&standInCreate), point(&standInFileSystem), point(&standInSetMountPoint),
                                 point(&standInFileSystem), point(&standInStart), point(&standInFileSystem),
                                 point(&standInAddDirInfo), nullptr};
    const WinFspApi api = windowsWinFspApi(entryPoints);
    ASSERT_TRUE(api.complete());

    webdav::testing::FakeDrive drive;
    drive.mkdir("big");
    // Each page starts at the request's cursor. Cursor 0 gives f100000 to f100255 and next 256;
    // cursor 29952 gives the last 48 names and leaves next unset, which ends the listing. Starting
    // at 100000 keeps the numbers at six digits, so text order equals number order.
    drive.answer(Op::List, [](const Request& r) {
        Result page;
        for (std::uint32_t i = r.cursor; i < std::min(r.cursor + 256, kEntries); ++i) {
            Entry e;
            e.name = "f" + std::to_string(100000 + i);
            page.entries.push_back(e);
        }
        if (r.cursor + 256 < kEntries) page.next = r.cursor + 256;
        return page;
    });
    MountOptions options;
    options.share = "s1";
    options.token = "tok1";
    options.userSid = u"S-1-5-21-1-2-3-1001";
    ShareFs share(api, drive, options);
    void* fileSystem = nullptr;
    ASSERT_EQ(api.create(winfsp::VolumeParams{}, share, fileSystem), 0u);
    ASSERT_NE(gTable, nullptr);

    using OpenFn = LONG (*)(void*, wchar_t*, UINT32, UINT32, void**, winfsp::FileInfo*);
    using ReadDirectoryFn = LONG (*)(void*, void*, wchar_t*, wchar_t*, void*, ULONG, ULONG*);
    using CloseFn = void (*)(void*, void*);
    // Slots are untyped, so these casts must match the signatures of the functions in the table; a
    // mismatch would be undefined behaviour, not a compile error.
    const auto open = reinterpret_cast<OpenFn>(gTable->slots[winfsp::kOpen]);
    const auto readDirectory = reinterpret_cast<ReadDirectoryFn>(gTable->slots[winfsp::kReadDirectory]);
    const auto close = reinterpret_cast<CloseFn>(gTable->slots[winfsp::kClose]);
    std::wstring name = L"\\big";
    void* handle = nullptr;
    winfsp::FileInfo info{};
    ASSERT_EQ(open(fileSystem, name.data(), kFileDirectoryFile, 0, &handle, &info), 0);

    std::vector<std::u16string> names;
    std::optional<std::u16string> marker;
    std::size_t mostHeld = 0;
    // The bound makes a listing that never ends fail on the name count below instead of hanging
    // the test.
    for (int calls = 0; calls < 10000; ++calls) {
        std::vector<std::uint8_t> out(65536);
        ULONG got = 0;
        // A writable copy that outlives the call, since the slot takes a non-const name. The first
        // call passes null instead, to start from the beginning.
        std::u16string markerText = marker.value_or(u"");
        ASSERT_EQ(readDirectory(fileSystem, handle, nullptr,
                                marker ? reinterpret_cast<wchar_t*>(markerText.data()) : nullptr, out.data(),
                                static_cast<ULONG>(out.size()), &got),
                  0);
        mostHeld = std::max(mostHeld, share.listingHeld(handle));
        // Only the bytes reported as filled are parsed, not the zeroed rest of the buffer.
        out.resize(got);
        bool ended = false;
        const auto shown = testing::parseDirectoryBytes(out, &ended);
        for (const auto& e : shown) names.push_back(e.name);
        if (ended || shown.empty()) break;
        marker = shown.back().name;
    }
    close(fileSystem, handle);
    // The two extra names are "." and "..", giving 30002.
    ASSERT_EQ(names.size(), kEntries + 2u);
    EXPECT_EQ(names[0], u".");
    EXPECT_EQ(names[1], u"..");
    EXPECT_EQ(names[2], u"f100000");
    EXPECT_EQ(names.back(), toWide("f" + std::to_string(100000 + kEntries - 1)));
    // At least one call per shown name means the records went through the DLL entry point.
    EXPECT_GE(gAdded, names.size());
    // The largest listing seen after a call stays within one drive page, however large the folder
    // is.
    EXPECT_LE(mostHeld, 256u);
}

}  // namespace
}  // namespace host::drive::fs
