// The protected files and the operational log against the real Windows binding.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_reader.h"
#include "foundation/text/json.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/protected_file_testing.h"
#include "foundation/platform/win32/named_mutex_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write test file");
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WindowsProtectedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        base = fs::path(temp) / ("zorvane-files-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(base);
        folder = base / "LocalAppData" / "Zorvane" / "Host";
        file = folder / "display-scale.state";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    fs::path base;
    fs::path folder;
    fs::path file;
};

TEST_F(WindowsProtectedFileTest, ReaderTable) {
    const std::string full(8192, 'a');
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> setUp;  // false: the system cannot make the case
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const fs::path&) { return true; }, std::string()},
        {"missing file",
         [](const fs::path& f) { return fs::create_directories(f.parent_path()); }, std::string()},
        {"8192 bytes", [&](const fs::path& f) { writeBytes(f, full); return true; }, full},
        {"8193 bytes", [&](const fs::path& f) { writeBytes(f, full + "b"); return true; },
         std::nullopt},
        {"extra hard link",
         [](const fs::path& f) {
             writeBytes(f, "1\tDISPLAY1\n");
             return ::CreateHardLinkW((f.parent_path() / "second").c_str(), f.c_str(), nullptr) != FALSE;
         },
         std::nullopt},
        {"file is a symbolic link",
         [](const fs::path& f) {
             writeBytes(f.parent_path() / "elsewhere", "secret");
             return ::CreateSymbolicLinkW(f.c_str(), (f.parent_path() / "elsewhere").c_str(),
                                          0x2 /* unprivileged create */) != FALSE;
         },
         std::nullopt},
        {"stale .new beside it",
         [](const fs::path& f) {
             writeBytes(f, "kept");
             writeBytes(fs::path(f.wstring() + L".new"), "half");
             return true;
         },
         std::string("kept")},
        {"a folder in its place", [](const fs::path& f) { return fs::create_directories(f); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        if (!c.setUp(file)) {
            std::cout << "skipped \"" << c.name << "\": this system cannot create it (error "
                      << ::GetLastError() << ")\n";
            continue;
        }
        const std::optional<std::string> got = readProtectedSmallFile(file);
        if (underWine() && c.name == std::string("file is a symbolic link") && got == std::string()) {
            // Wine opens a link's own entry as missing; its target is still never read.
            std::cout << "Wine reads a symbolic link as a missing file\n";
            continue;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(WindowsProtectedFileTest, WriterReplacesThroughTheHandle) {
    EXPECT_TRUE(writeProtectedSmallFile(file, "1\tA\n"));
    EXPECT_EQ(readProtectedSmallFile(file), "1\tA\n");
    writeBytes(fs::path(file.wstring() + L".new"), "left by a killed writer");
    EXPECT_TRUE(writeProtectedSmallFile(file, std::string(8192, 'x')));
    EXPECT_EQ(readBytes(file), std::string(8192, 'x'));
    EXPECT_FALSE(fs::exists(fs::path(file.wstring() + L".new")));
    EXPECT_FALSE(writeProtectedSmallFile(file, std::string(8193, 'y')));
    EXPECT_EQ(readBytes(file), std::string(8192, 'x'));
    EXPECT_TRUE(writeProtectedSmallFile(file, ""));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(writeProtectedSmallFile(file, ""));

    DirectoryChain chain;
    ASSERT_EQ(openDirectoryChain(file, chain, false), 1);
    const fs::path below = file.parent_path().relative_path();
    EXPECT_EQ(chain.handles.size(), static_cast<std::size_t>(std::distance(below.begin(), below.end())));
    // Held without delete sharing: the folder cannot be renamed away meanwhile.
    const bool moved = ::MoveFileW(folder.c_str(), (base / "moved").c_str()) != FALSE;
    if (underWine()) {
        std::cout << "not checked: Wine lets a held folder be renamed (no sharing check on folders)\n";
    } else {
        EXPECT_FALSE(moved);
    }
    for (const fs::path& path : {fs::path(L"relative\\file"), fs::path(L"C:\\file"),
                                 fs::path(L"C:\\a\\..\\file"), fs::path(L"C:\\a\\")}) {
        DirectoryChain refused;
        EXPECT_EQ(openDirectoryChain(path, refused, false), -1);
    }
}

// The log's own file handling (named mutex, appends, rotation with MoveFileEx, shared reads)
// in a temporary folder, with the trust judgement taken as given.
// The rename by handle is flushed after it, as a write-through move is.
TEST_F(WindowsProtectedFileTest, WriterFlushesTheFileBeforeItsMoveAndTheMoveAfter) {
    const auto calls = std::make_shared<std::vector<std::string>>();
    EXPECT_TRUE(writeProtectedSmallFile(recordedProtectedFiles(platformProtectedFileAccess(), calls), file, "1\tA\n"));
    EXPECT_EQ(*calls, (std::vector<std::string>{"write", "flush", "rename", "flush"}));
    EXPECT_EQ(readBytes(file), "1\tA\n");
}

TEST_F(WindowsProtectedFileTest, OperationalLogFiles) {
    fs::create_directories(base);
    OperationalLogAccess access = platformOperationalLogAccess();
    access.directory = [&] { return base; };
    access.trusted = [](const fs::path&) { return true; };
    operationalLogEnabled = true;
    const auto append = [&](std::uint64_t code) {
        const OperationalEventValue values[] = {{"action", code}, {"ok", 1}};
        appendOperationalEvent(access, "hostAction", values, values + 2, false);
    };
    append(1);
    const fs::path current = base / "events.jsonl";
    const std::string first = readBytes(current);
    EXPECT_EQ(first.substr(33), "\",\"event\":\"hostAction\",\"values\":{\"action\":1,\"ok\":true}}\n");

    // A cut line left by a killed writer is closed before the next record.
    writeBytes(current, first + "{\"time\":\"20");
    append(2);
    writeBytes(current, readBytes(current) + std::string(64001 - readBytes(current).size(), '\n'));
    append(3);  // rotates first
    EXPECT_EQ(fs::file_size(base / "events.previous.jsonl"), 64001u);
    const std::string events = readOperationalEvents(access);
    EXPECT_NE(events.find("\"action\":1,"), std::string::npos) << events;
    EXPECT_NE(events.find("\"action\":2,"), std::string::npos) << events;
    EXPECT_NE(events.find("\"action\":3,"), std::string::npos) << events;

    // Held by another thread past the wait (a writer of the service's, with its access list):
    // the record is dropped, not delayed.
    HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        WinHandle held = plantMutex(u"Global\\ZorvaneHost.OperationalLog", u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
        EXPECT_TRUE(held);
        EXPECT_EQ(::WaitForSingleObject(held.get(), 0), WAIT_OBJECT_0);
        ::SetEvent(taken);
        ::WaitForSingleObject(release, 30000);
        ::ReleaseMutex(held.get());
    });
    ::WaitForSingleObject(taken, 30000);
    append(4);
    ::SetEvent(release);
    holder.join();
    ::CloseHandle(taken);
    ::CloseHandle(release);
    EXPECT_EQ(readBytes(current).find("\"action\":4,"), std::string::npos);

    // A second name for the log stops writing and reading until it is gone.
    const fs::path second = base / "second-name";
    ASSERT_TRUE(::CreateHardLinkW(second.c_str(), current.c_str(), nullptr));
    const std::string before = readBytes(current);
    append(5);
    EXPECT_EQ(readBytes(current), before);
    EXPECT_EQ(readOperationalEvents(access).find("\"action\":3,"), std::string::npos);
    fs::remove(second);
    append(6);
    EXPECT_NE(readOperationalEvents(access).find("\"action\":6,"), std::string::npos);
    operationalLogEnabled = false;
}

TEST(WindowsHostData, DirectoriesAndTheOperationalLog) {
    EXPECT_EQ(hostDataDirectory(), programDataDirectory() / "Zorvane" / "Host");
    try {
        ensureHostDataDirectories();
    } catch (const std::exception& error) {
        GTEST_SKIP() << "cannot protect the host data directory here: " << error.what();
    }
    const fs::path host = hostDataDirectory();
    if (!isTrustedSystemPath(host)) {
        ASSERT_TRUE(underWine());
        GTEST_SKIP() << "Wine does not report the owner and protected DACL it was given";
    }
    EXPECT_FALSE(isPrivateSystemPath(host));
    EXPECT_TRUE(isPrivateSystemPath(host / "private"));

    const fs::path current = host / "events.jsonl";
    fs::remove(current);
    fs::remove(host / "events.previous.jsonl");
    operationalLogEnabled = true;
    appendOperationalEvent("hostAction", {{"stage", 3}, {"action", 200}, {"ok", 1}});
    const std::string events = readOperationalEvents();
    EXPECT_NE(events.find("\"values\":{\"action\":200,\"ok\":true,\"stage\":3}"), std::string::npos)
        << events;

    // Held by another thread past the wait (a writer of the service's, with its access list):
    // the record is dropped, not delayed.
    HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        WinHandle held = plantMutex(u"Global\\ZorvaneHost.OperationalLog", u"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
        EXPECT_TRUE(held);
        EXPECT_EQ(::WaitForSingleObject(held.get(), 0), WAIT_OBJECT_0);
        ::SetEvent(taken);
        ::WaitForSingleObject(release, 30000);
        ::ReleaseMutex(held.get());
    });
    ::WaitForSingleObject(taken, 30000);
    appendOperationalEvent("hostAction", {{"action", 201}});
    ::SetEvent(release);
    holder.join();
    ::CloseHandle(taken);
    ::CloseHandle(release);
    EXPECT_EQ(readBytes(current).find("\"action\":201"), std::string::npos);

    // A second name for the log stops all writing until it is gone.
    const fs::path second = host / "second-name";
    if (::CreateHardLinkW(second.c_str(), current.c_str(), nullptr)) {
        const std::string before = readBytes(current);
        appendOperationalEvent("hostAction", {{"action", 202}});
        EXPECT_EQ(readBytes(current), before);
        EXPECT_EQ(readOperationalEvents(), "[]");
        fs::remove(second);
    }
    appendOperationalEvent("hostAction", {{"action", 203}});
    EXPECT_NE(readOperationalEvents().find("\"action\":203"), std::string::npos);
    operationalLogEnabled = false;
    fs::remove(current);
}

}  // namespace
}  // namespace host
