// The helper runs in a process group of its own, so that a time-out ends whatever it started;
// it inherits /dev/null and the pipe as its descriptors 0, 1 and 2 and nothing else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "display/virtual/display_helper_runner.h"
#include "foundation/platform/linux/group_spawn.h"
#include "foundation/text/text.h"

namespace host {

const char* displayHelperFileName() { return "ZorvaneDisplay"; }

namespace {

void drain(int fd, HelperProcessRun& run) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (run.bytes.size() + static_cast<std::size_t>(got) <= kDisplayHelperOutputCap)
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

HelperProcessRun runHelperPlatformProcess(const std::u16string& path, const std::u16string& arguments,
                                          std::uint32_t timeoutMs) {
    std::vector<std::string> words{toUtf8(path)};
    for (std::string& word : commandWords(toUtf8(arguments))) words.push_back(std::move(word));

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("Display helper pipe");
    GroupSpawn spawn;
    spawn.arguments = std::move(words);
    spawn.input = GroupSpawn::kNullDevice;
    spawn.output = pipeFds[1];
    spawn.error = pipeFds[1];
    spawn.closeOthers = true;
    const GroupSpawnResult started = spawnInOwnGroup(spawn);
    const pid_t pid = started.pid;
    ::close(pipeFds[1]);
    if (started.error != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("Start display helper");
    }
    HelperProcessRun run;
    std::thread reader([&] { drain(pipeFds[0], run); });
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = pidfd >= 0 && waitForExit(pidfd, timeoutMs);
    if (!ended) {
        run.timedOut = true;
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    if (run.timedOut)
        run.exitCode = 1460;
    else if (WIFEXITED(status))
        run.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Anything the helper left running in its group goes too, so the pipe breaks.
    ::kill(-pid, SIGKILL);
    reader.join();
    ::close(pipeFds[0]);
    return run;
}

}  // namespace host
