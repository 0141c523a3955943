// The Windows bindings of print redirection where Wine has them: spooler enumeration, the
// loopback listener with the peer lookup, and the job store's delete-on-close files with their
// final-path check. Adding ports and printers needs the real spooler and the Standard TCP/IP
// port monitor, which Wine does not have.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <cstring>
#include <thread>

#include "foundation/platform/program_runner_testing.h"
#include "print/print_job_capture.h"
#include "print/spooler_access.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(PrintWin32, SpoolerEnumerationAnswersOrSaysItCannot) {
    const PrintSpoolerAccess spooler = nativePrintSpoolerAccess();
    try {
        for (const PrintPrinterEntry& p : spooler.printers()) EXPECT_FALSE(p.name.empty());
        (void)spooler.ports();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "print_enumeration_failed");
    }
    EXPECT_EQ(spooler.addPort(std::u16string(64, u'x'), 1), kPrintInvalidParameter);
    EXPECT_EQ(spooler.deletePort(u""), kPrintInvalidParameter);
    EXPECT_EQ(spooler.deletePrinter(u"Zorvane no such printer"), 0u);
    if (!spooler.tcpPortMonitorInstalled()) GTEST_SKIP() << "no Standard TCP/IP Port monitor (Wine): ports and printers are not added";
}

TEST(PrintWin32, JobFilesAreDeletedOnCloseAndChecked) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    const fs::path folder = fs::path(temp) / ("zorvane-print-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        auto budget = std::make_shared<PrintBudget>();
        PrintJobStore store(folder / "spool", budget, false);
        std::shared_ptr<PrintJobFile> file = store.createJobFile();
        ASSERT_TRUE(file);
        const std::uint8_t bytes[] = {'%', 'P', 'D', 'F'};
        ASSERT_TRUE(file->append(bytes, sizeof bytes));
        std::uint8_t back[4] = {};
        ASSERT_TRUE(file->read(0, back, 4));
        EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "spool"), fs::directory_iterator()), 1);
        file.reset();
        EXPECT_TRUE(fs::is_empty(folder / "spool"));
        EXPECT_EQ(budget->openFiles.load(), 0);
    }
    try {
        PrintJobStore relative("spool", std::make_shared<PrintBudget>(), false);
        ADD_FAILURE() << "a relative folder was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "print_storage_untrusted");
    }
    fs::remove_all(folder);
}

TEST(PrintWin32, ListenerCapturesAJobOverWinsock) {
    PrintListener listener;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PrintJob> jobs;
    std::uint32_t peer = 0;
    const fs::path folder = fs::temp_directory_path() / ("zorvane-listen-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(folder);
    auto budget = std::make_shared<PrintBudget>();
    PrintJobStore store(folder, budget, false);
    PrintListener::Access access;
    access.peerAllowed = [&](SocketValue s, LoopbackOwnerBatch*) {
        peer = loopbackPeerProcessId(s);
        return true;
    };
    access.createJobFile = [&] { return store.createJobFile(); };
    const std::uint16_t port = listener.start(
        access,
        [&](PrintJob job) {
            std::lock_guard<std::mutex> l(lock);
            jobs.push_back(std::move(job));
            changed.notify_all();
        },
        [](const char*) {}, budget);
    ASSERT_NE(port, 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string data(100000, 'p');
    ASSERT_EQ(::send(s, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    ::shutdown(s, SD_SEND);
    char c;
    ::recv(s, &c, 1, 0);
    ::closesocket(s);
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(20), [&] { return !jobs.empty(); }));
    EXPECT_EQ(jobs[0].size, data.size());
    // sha256 of 100000 'p' bytes, computed outside the host (Python's hashlib).
    EXPECT_EQ(jobs[0].sha256, "dab89a469d38623fa6e3b930147518f73e74f677563d269ce4683e042962709d");
    jobs.clear();
    l.unlock();
    listener.stop();
    fs::remove_all(folder);
    if (peer != ::GetCurrentProcessId())
        GTEST_SKIP() << "the TCP owner table names no owning process here (Wine): peer " << peer;
}

}  // namespace
}  // namespace host
