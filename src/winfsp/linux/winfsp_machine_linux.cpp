// The WinFsp machine of the simulated machine. The installation key, InstallDir (a path of this
// machine, "\" read as "/") and the install record live in the simulated registry; what only
// MSI, Authenticode and the loader know lives in $ROOT/machine/winfsp.json, whose one reader
// this is:
//   {"products": ["2.0.23075", null],  VersionString of each product related to WinFsp's
//                                      upgrade code; null for one that cannot be read
//    "dllVersion": "2.1.25156.0",      the DLL's file version; absent: no version resource
//    "runtime": "",                    what loading the DLL shows: "" usable, or the reason
//                                      ("winfsp_load_failed", "winfsp_driver_missing")
//    "signature": "valid"}             Authenticode of every package; anything else is untrusted
// A missing file is a machine that never had WinFsp. msiexec is the program
// $ROOT/Windows/System32/msiexec.exe (tests put a script there), run with the command line's
// words as its arguments in a process group of its own. Its result is the whole number it
// prints on standard output, since a Linux exit status cannot carry msiexec's codes (3010,
// 1618, ...); without one, its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/platform/linux/group_spawn.h"
#include "foundation/crypto/payload_digest.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "winfsp/winfsp_machine.h"
#include "foundation/platform/thread_start.h"

namespace zorvane::winfsp {
namespace {

constexpr char kWinFspFile[] = "winfsp.json";

std::string linuxPathOf(const std::u16string& path) {
    std::string text = host::toUtf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

host::Json machineFacts() { return host::readMachineJson(kWinFspFile); }

// A member of winfsp.json, nothing when the file or the member is missing.
const host::Json* fact(const host::Json& facts, std::string_view name) {
    if (!host::jsonHasMember(facts, name)) return nullptr;
    return &host::jsonMember(&facts, name);
}

std::string registryKey(const char16_t* key) { return "HKLM\\" + host::toUtf8(key); }

std::vector<std::string> commandWords(const std::u16string& commandLine) {
    std::vector<std::string> words;
    const std::string text = host::toUtf8(commandLine);
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    for (std::string& w : words) std::replace(w.begin(), w.end(), '\\', '/');
    return words;
}

std::optional<std::uint32_t> runLinuxProcess(const std::u16string& application, const std::u16string& commandLine,
                                             const std::u16string& directory, std::uint32_t limitMs) {
    const std::string program = linuxPathOf(application);
    std::vector<std::string> words = commandWords(commandLine);
    if (words.empty()) return std::nullopt;
    words[0] = program;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    host::GroupSpawn spawn;
    spawn.arguments = std::move(words);
    spawn.workingFolder = linuxPathOf(directory);
    spawn.input = host::GroupSpawn::kNullDevice;
    spawn.output = output[1];
    spawn.closeOthers = true;
    const host::GroupSpawnResult started = host::spawnInOwnGroup(spawn);
    const pid_t pid = started.pid;
    ::close(output[1]);
    if (started.error != 0) {
        ::close(output[0]);
        return std::nullopt;
    }
    std::string printed;
    std::thread reader;
    try {
        reader = host::startThread(host::ThreadRole::winfspInstallerOutput, [&] {
            char piece[256];
            for (ssize_t n; (n = ::read(output[0], piece, sizeof piece)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                if (printed.size() < 64) printed.append(piece, static_cast<std::size_t>(n));
            }
        });
    } catch (const std::exception&) {
        // Unheard, the installer's run is a start that failed.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(output[0]);
        return std::nullopt;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, static_cast<int>(std::min<std::uint32_t>(limitMs, 0x7FFFFFFF)));
        } while (ready < 0 && errno == EINTR);
        ended = ready > 0;
        ::close(pidfd);
    }
    if (!ended) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever it left running in its group goes too, so its output ends.
    ::kill(-pid, SIGKILL);
    reader.join();
    ::close(output[0]);
    if (!ended) return kInstallerTimedOut;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    if (!printed.empty() && printed.size() <= 10 &&
        printed.find_first_not_of("0123456789") == std::string::npos && std::stoull(printed) <= 0xFFFFFFFFull) {
        return static_cast<std::uint32_t>(std::stoull(printed));
    }
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return 1u;
}

}  // namespace

MachineAccess platformMachineAccess() {
    MachineAccess a;
    a.relatedProductVersions = [] {
        std::vector<std::optional<std::string>> versions;
        const host::Json facts = machineFacts();
        if (const host::Json* products = fact(facts, "products"); products != nullptr && products->isArray()) {
            for (const host::Json& p : std::get<host::JsonArray>(*products)) {
                versions.push_back(p.isString() ? std::optional<std::string>(std::get<std::string>(p)) : std::nullopt);
            }
        }
        return versions;
    };
    a.installDir = []() -> std::optional<std::u16string> {
        const auto value = host::readSimulatedRegistryValue(registryKey(kWinFspInstallKey), "InstallDir");
        if (!value || value->type != "REG_SZ" || !value->data.isString()) return std::nullopt;
        const std::u16string text = host::toWide(std::get<std::string>(value->data));
        if (text.size() >= 260) return std::nullopt;
        return text;
    };
    a.pathKind = [](const std::u16string& path) {
        struct stat facts{};
        if (::lstat(linuxPathOf(path).c_str(), &facts) != 0) return PathKind::Missing;
        if (S_ISLNK(facts.st_mode)) {
            struct stat target{};
            return ::stat(linuxPathOf(path).c_str(), &target) == 0 && S_ISDIR(target.st_mode) ? PathKind::Directory
                                                                                                : PathKind::ReparsePoint;
        }
        return S_ISDIR(facts.st_mode) ? PathKind::Directory : PathKind::File;
    };
    a.fileVersion = [](const std::u16string&) -> std::optional<WinFspVersion> {
        const host::Json facts = machineFacts();
        const host::Json* version = fact(facts, "dllVersion");
        if (version == nullptr || !version->isString()) return std::nullopt;
        const WinFspVersion parsed = parseWinFspVersion(std::get<std::string>(*version));
        if (!parsed.valid) return std::nullopt;
        return parsed;
    };
    a.openHeld = [](const std::u16string& path) -> std::optional<HeldFile> {
        // O_PATH|O_NOFOLLOW opens a link itself, as FILE_FLAG_OPEN_REPARSE_POINT does.
        const std::string name = linuxPathOf(path);
        const int probe = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (probe < 0) return std::nullopt;
        struct stat facts{};
        const bool statted = ::fstat(probe, &facts) == 0;
        ::close(probe);
        if (!statted) return std::nullopt;
        HeldFile held;
        held.directory = S_ISDIR(facts.st_mode);
        held.reparsePoint = S_ISLNK(facts.st_mode);
        held.size = static_cast<std::uint64_t>(facts.st_size);
        if (held.directory || held.reparsePoint) return held;
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat opened{};
        if (::fstat(fd, &opened) != 0 || opened.st_ino != facts.st_ino || opened.st_dev != facts.st_dev) {
            ::close(fd);
            return std::nullopt;
        }
        held.owner = std::shared_ptr<void>(new int(fd), [](void* p) {
            auto* descriptor = static_cast<int*>(p);
            ::close(*descriptor);
            delete descriptor;
        });
        held.blocks = host::payload::nativeFileBlocks(static_cast<host::payload::NativeFile>(fd));
        return held;
    };
    a.signatureTrusted = [](const HeldFile&, const std::u16string&) {
        const host::Json facts = machineFacts();
        return host::jsonString(fact(facts, "signature")) == "valid";
    };
    a.systemDirectory = []() -> std::optional<std::u16string> {
        return (host::linuxRoot() / "Windows" / "System32").u16string();
    };
    a.privateLogFolder = &privateInstallerLogFolder;
    a.randomName = [] { return host::randomHexToken(); };
    a.runProcess = &runLinuxProcess;
    a.sleep = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    a.deleteFile = [](const std::u16string& path) { ::unlink(linuxPathOf(path).c_str()); };
    a.checkDll = [](const std::u16string&) -> std::string {
        const host::Json facts = machineFacts();
        const host::Json* runtime = fact(facts, "runtime");
        if (runtime == nullptr) return "";
        if (!runtime->isString()) return "winfsp_load_failed";
        return std::get<std::string>(*runtime);
    };
    a.writeInstallRecord = [](const std::u16string& version) {
        const std::string key = registryKey(kInstallRecordKey);
        host::writeSimulatedRegistryValue(key, "InstalledByHost", "REG_DWORD", host::Json(std::int64_t{1}));
        host::writeSimulatedRegistryValue(key, "Version", "REG_SZ", host::Json(host::toUtf8(version)));
    };
    return a;
}

}  // namespace zorvane::winfsp
