#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "display/virtual/driver/control_transport.h"
#include "display/virtual/driver/win32/control_transport_win32.h"

namespace virtual_display::driver {
namespace {

// The named pipe controls behind ConnectNamedPipe and TransactNamedPipe (ntifs.h's names).
constexpr DWORD kPipeListen = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPipeTransceive = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 5, METHOD_NEITHER, FILE_READ_DATA | FILE_WRITE_DATA);

// No virtual display driver is installed here: the class lists no interface and nothing opens.
TEST(ControlInterfaceWin32, NoDriverGivesNoTransport) {
    const InterfaceProbe probe = platformControlInterfaceAccess().probe();
    EXPECT_TRUE(probe.interfaces.empty());
    EXPECT_EQ(probe.status, 2u);
    EXPECT_EQ(openNativeControlTransport(u"ROOT\\DISPLAY\\0001"), nullptr);
}

// The transport over real overlapped handles in place of the driver's: named pipes, whose controls
// stay pending until the other end acts and give way to a cancel.
class ControlTransportWin32 : public ::testing::Test {
protected:
    std::wstring pipeName(const wchar_t* which) const {
        return L"\\\\.\\pipe\\ZorvaneHost.ControlTransportTest." + std::to_wstring(GetCurrentProcessId()) + L"." + which;
    }
    static bool unsupported(bool ok, std::uint32_t error) { return !ok && error == ERROR_INVALID_FUNCTION; }
    // A message from the client end, so that a server thread blocked in its read goes on.
    static void nudge(HANDLE clientEnd) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        if (!WriteFile(clientEnd, "x", 1, nullptr, &overlapped) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(clientEnd, &overlapped, &written, TRUE);
        CloseHandle(overlapped.hEvent);
    }
};

// A listen nobody answers runs out its answer time; the cancel is honoured within the grace.
TEST_F(ControlTransportWin32, APendingControlIsCancelledAfterTheAnswerTime) {
    HANDLE server = CreateNamedPipeW(pipeName(L"listen").c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    const std::unique_ptr<ControlTransport> transport = windowsControlTransport(server, {100, 1000});
    std::size_t bytes = 5;
    std::uint32_t error = 0;
    const bool ok = transport->call(kPipeListen, nullptr, 0, nullptr, 0, bytes, error);
    if (unsupported(ok, error)) GTEST_SKIP() << "pipe controls go only by the file-system path here";
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, 1460u);
    EXPECT_EQ(bytes, 0u);
}

// A transaction on a message pipe: the request goes out of the call's input, the other end's
// answer comes back into the caller's output once the control completes; unanswered, it fails
// with 1460.
TEST_F(ControlTransportWin32, ATransactionCarriesTheRequestAndTheReplyOrTimesOut) {
    const std::wstring name = pipeName(L"transact");
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE clientEnd = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(clientEnd, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(clientEnd, &mode, nullptr, nullptr)) << GetLastError();
    const std::unique_ptr<ControlTransport> transport = windowsControlTransport(clientEnd, {20000, 1000});

    std::string received;
    std::thread answering([&] {
        char request[64];
        DWORD got = 0;
        if (!ReadFile(server, request, sizeof request, &got, nullptr)) return;
        received.assign(request, got);
        DWORD written = 0;
        WriteFile(server, "reply-bytes", 11, &written, nullptr);
    });
    const char request[] = "request";
    char reply[32] = {};
    std::size_t bytes = 0;
    std::uint32_t error = 0;
    const bool ok = transport->call(kPipeTransceive, request, 7, reply, sizeof reply, bytes, error);
    if (!ok) nudge(clientEnd);
    answering.join();
    if (unsupported(ok, error)) GTEST_SKIP() << "pipe controls go only by the file-system path here";
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(received, "request");
    EXPECT_EQ(std::string(reply, bytes), "reply-bytes");

    // The other end reads the next request and leaves it unanswered.
    const std::unique_ptr<ControlTransport> impatient = [&] {
        HANDLE again = INVALID_HANDLE_VALUE;
        DuplicateHandle(GetCurrentProcess(), clientEnd, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS);
        return windowsControlTransport(again, {100, 1000});
    }();
    std::thread silent([&] {
        char buffer[64];
        DWORD got = 0;
        ReadFile(server, buffer, sizeof buffer, &got, nullptr);
    });
    const bool answered = impatient->call(kPipeTransceive, request, 7, reply, sizeof reply, bytes, error);
    if (answered || error != 1460) nudge(clientEnd);
    silent.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(error, 1460u);
    EXPECT_EQ(bytes, 0u);
    CloseHandle(server);
}

}  // namespace
}  // namespace virtual_display::driver
