// Linux side of the command-line entry. There is no message box, DPI awareness or Media
// Foundation here; the settings program is started directly, without an elevation prompt.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/platform/linux/child_start.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "host/entry/entry.h"

extern char** environ;

namespace host {
namespace {

void writeStream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string narrow(const std::u16string& text) { return toUtf8(text); }

}  // namespace

EntryAccess platformEntryAccess() {
    EntryAccess a;
    a.writeOut = [](std::string_view text) { writeStream(stdout, text); };
    a.writeErr = [](std::string_view text) { writeStream(stderr, text); };
    a.readIn = [](std::size_t limit) {
        std::string buffer(limit, '\0');
        std::size_t used = 0;
        while (used < limit) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data() + used, limit - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        buffer.resize(used);
        return buffer;
    };
    a.showError = [](std::string_view) {};
    a.showUsage = [](std::string_view text) { writeStream(stdout, text); };
    a.usePerMonitorDpiAwareness = [] {};
    a.openMediaFoundation = [] { return std::shared_ptr<void>(); };
    a.executablePath = [] { return hostExecutablePath(); };
    a.fileExists = [](const std::u16string& path) {
        struct stat info {};
        return ::stat(narrow(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    };
    a.launchElevated = [](const ElevatedLaunch& launch) -> std::uint32_t {
        const std::string program = narrow(launch.program);
        const std::string parameters = narrow(launch.parameters);
        const std::string directory = narrow(launch.directory);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        // As every child of the host: none of its descriptors, blocked or ignored signals.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, resetSpawnSignals(attributes));
        char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parameters.c_str()),
                        nullptr};
        pid_t child = 0;
        const int error = ::posix_spawn(&child, program.c_str(), &actions, &attributes, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return static_cast<std::uint32_t>(error);
    };
    return a;
}

int hostGuiEntry(int argc, const char16_t* const* argv) {
    return dispatchHostCommandLine(argc, argv, HostBuild::gui);
}

}  // namespace host
