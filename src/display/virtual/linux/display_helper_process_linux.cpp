// The helper runs in a process group of its own, so that a time-out ends whatever it started;
// it inherits /dev/null and the pipe as its descriptors 0, 1 and 2 and nothing else. Its end is
// watched through a pidfd, or by looking every few milliseconds where the kernel has none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "display/virtual/linux/display_helper_process_linux.h"
#include "foundation/platform/linux/group_spawn.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

namespace host {

const char* displayHelperFileName() { return "ZorvaneDisplay"; }

namespace {

constexpr std::chrono::milliseconds kExitPollStep{10};

// Reads the pipe until it breaks, or until `stopFd` turns readable.
void drain(int fd, int stopFd, HelperProcessRun& run) {
    char chunk[4096];
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || entries[1].revents != 0) break;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // From the first chunk past the cap on nothing is kept: a shorter one after it would
        // leave a hole in the bytes kept.
        if (!run.overflow && run.bytes.size() + static_cast<std::size_t>(got) <= kDisplayHelperOutputCap)
            run.bytes.append(chunk, static_cast<std::size_t>(got));
        else
            run.overflow = true;  // read on, so the helper never blocks on a full pipe
    }
}

// Waits for the child's end through its pidfd: true when it ended in time.
bool waitForExit(int pidfd, std::uint32_t timeoutMs) {
    pollfd entry{pidfd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF)));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// Without a pidfd: looks for the child's end every few milliseconds until the time-out. True
// when it ended in time, already collected into `status`.
bool reapWithin(pid_t pid, std::uint32_t timeoutMs, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kExitPollStep));
    }
}

// The argument text splits as a Windows program's command line does: blanks end a word outside
// double quotes; 2n backslashes before a quote give n and the quote opens or closes, 2n + 1 give
// n and a literal quote; other backslashes stand for themselves.
std::vector<std::string> commandWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\') {
            std::size_t count = 0;
            for (; i < text.size() && text[i] == '\\'; ++i) ++count;
            const bool beforeQuote = i < text.size() && text[i] == '"';
            word.append(beforeQuote ? count / 2 : count, '\\');
            if (beforeQuote && count % 2 == 1) {
                word += '"';
                ++i;
            }
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            ++i;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace

LinuxHelperProcessAccess linuxHelperProcessAccess() {
    LinuxHelperProcessAccess access;
    access.openPidfd = [](pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); };
    return access;
}

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs) {
    return runHelperPlatformProcess(path, arguments, timeoutMs, linuxHelperProcessAccess());
}

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs, const LinuxHelperProcessAccess& access) {
    std::vector<std::string> words{toUtf8(path)};
    for (std::string& word : commandWords(toUtf8(arguments))) words.push_back(std::move(word));

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("Display helper pipe");
    // Wakes the reader when the helper's end no longer breaks the pipe.
    int stopFds[2];
    if (::pipe2(stopFds, O_CLOEXEC) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("Display helper pipe");
    }
    const auto closeStop = [&] {
        ::close(stopFds[0]);
        ::close(stopFds[1]);
    };
    // The reader starts first: a helper is started only once its output can be read.
    HelperProcessRun run;
    std::promise<void> drainedPromise;
    std::future<void> drained = drainedPromise.get_future();
    std::thread reader;
    try {
        reader = startThread(ThreadRole::displayHelperOutput, [&] {
            drain(pipeFds[0], stopFds[0], run);
            drainedPromise.set_value();
        });
    } catch (const std::exception&) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        closeStop();
        throw std::runtime_error("Start display helper");
    }
    GroupSpawn spawn;
    spawn.arguments = std::move(words);
    spawn.input = GroupSpawn::kNullDevice;
    spawn.output = pipeFds[1];
    spawn.error = pipeFds[1];
    spawn.closeOthers = true;
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    const pid_t pid = started.pid;
    ::close(pipeFds[1]);  // without a helper the reader sees the end at once
    if (started.error != 0) {
        reader.join();
        ::close(pipeFds[0]);
        closeStop();
        throw std::runtime_error("Start display helper");
    }
    int status = 0;
    bool reaped = false;
    const int pidfd = access.openPidfd(pid);
    const bool ended = pidfd >= 0 ? waitForExit(pidfd, timeoutMs) : (reaped = reapWithin(pid, timeoutMs, status));
    if (!ended) {
        run.timedOut = true;
        ::kill(-pid, SIGKILL);
    }
    if (!reaped) {
        pid_t got = -1;
        while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped = got == pid;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (run.timedOut)
        run.exitCode = 1460;
    else if (reaped && WIFEXITED(status))
        run.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Anything the helper left running in its group goes too, so the pipe breaks; a descendant
    // that left the group may keep it open, and is given the reader's grace only.
    ::kill(-pid, SIGKILL);
    if (drained.wait_for(std::chrono::milliseconds(access.readerGraceMs)) != std::future_status::ready) {
        const char stop = 1;
        while (::write(stopFds[1], &stop, 1) < 0 && errno == EINTR) {
        }
    }
    reader.join();
    ::close(pipeFds[0]);
    closeStop();
    return run;
}

}  // namespace host
