// Linux side of the crash marker: the file through open/pread/pwrite (no final symbolic link
// followed; an exclusive lock stands in for the write-sharing refusal), and fatal-signal
// handlers standing in for the unhandled-exception filter.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/text/text.h"
#include "host/service/crash_marker.h"

namespace host {
namespace {

struct FatalSignal {
    int number;
    std::uint32_t exceptionCode;  // what Windows reports for the same fault
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, 0xC0000005u},  // access violation
    {SIGBUS, 0xC0000006u},   // in-page error
    {SIGILL, 0xC000001Du},   // illegal instruction
    {SIGFPE, 0xC0000094u},   // integer divide by zero
    {SIGABRT, 0xC0000409u},  // fail-fast
};

struct sigaction previousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];
bool installed = false;

void onFatalSignal(int number, siginfo_t* info, void* context) {
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        if (kFatalSignals[i].number != number) continue;
        recordServiceRunCrash(kFatalSignals[i].exceptionCode);
        const struct sigaction previous = previousActions[i];
        ::sigaction(number, &previous, nullptr);
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
            previous.sa_sigaction(number, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(number);
        } else {
            // Blocked while this handler runs: delivered with the previous action on return.
            ::raise(number);
        }
        return;
    }
}

}  // namespace

std::uint64_t wallClockFileTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ull;  // 1601 to 1970
    return (static_cast<std::uint64_t>(now.tv_sec) + kEpochDifferenceSeconds) * 10000000ull +
           static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

MarkerFileAccess platformMarkerFileAccess() {
    MarkerFileAccess a;
    a.open = [](const std::u16string& path) -> MarkerFileHandle {
        const std::string file = toUtf8(path);
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return kNoMarkerFile;
        // Only one writer at a time, as the write-sharing refusal gives on Windows.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return kNoMarkerFile;
        }
        return fd;
    };
    a.facts = [](MarkerFileHandle handle, MarkerFileFacts& facts) {
        struct stat info {};
        if (::fstat(static_cast<int>(handle), &info) != 0) return false;
        facts.isDirectory = S_ISDIR(info.st_mode);
        facts.isReparsePoint = S_ISLNK(info.st_mode);
        facts.linkCount = static_cast<std::uint32_t>(info.st_nlink);
        return true;
    };
    a.readAt = [](MarkerFileHandle handle, std::uint64_t offset, void* data,
                  std::size_t size) -> std::int64_t {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(static_cast<int>(handle), static_cast<char*>(data) + done,
                                      size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<std::int64_t>(done);
    };
    a.writeAt = [](MarkerFileHandle handle, std::uint64_t offset, const void* data,
                   std::size_t size) -> std::int64_t {
        // One pwrite: also called from a signal handler, where little else is allowed.
        const ssize_t n = ::pwrite(static_cast<int>(handle), data, size, static_cast<off_t>(offset));
        return n < 0 ? -1 : static_cast<std::int64_t>(n);
    };
    a.close = [](MarkerFileHandle handle) { ::close(static_cast<int>(handle)); };
    return a;
}

void installServiceRunCrashFilter() {
    if (installed) return;
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        struct sigaction action {};
        action.sa_sigaction = &onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kFatalSignals[i].number, &action, &previousActions[i]);
    }
    installed = true;
}

void restoreServiceRunCrashFilter() {
    if (!installed) return;
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        ::sigaction(kFatalSignals[i].number, &previousActions[i], nullptr);
    installed = false;
}

}  // namespace host
