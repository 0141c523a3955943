// The simulated service control manager: client calls, the service-side dispatcher and the
// helpers tests and setup use. See simulated_scm.h for the files and their shapes.
#include "servicecontrol/linux/simulated_scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/text/json.h"
#include "foundation/platform/linux/child_start.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/process_start.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

// Service state lives in one JSON file, which clients and the service processes rewrite under a
// shared lock file; no daemon stands behind it. A client's start runs the service's command with
// the service name in its environment, and the new process calls runDispatcher, which claims the
// record, listens on a Unix socket and runs the service main on a second thread. Controls travel
// through that socket to the registered handler and return as one result number, while statuses
// travel back through the JSON file. The lock must be free while a control is delivered, because
// the handler may need it to report a status. A process that died without a report is noticed when
// its entry is next read.
extern char** environ;

namespace host {
namespace {

constexpr std::uint32_t kServiceInterrogate = 0x0080;
// The rights a caller without administrator rights may ask for; openService refuses a request with
// one bit outside this mask.
constexpr std::uint32_t kClientReadRights =
    kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate | kServiceUserDefinedControl |
    0x0008 /* enumerate dependents */ | 0x20000 /* read control */;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr auto kLockWait = std::chrono::seconds(10);
// Must cover the handler's own run time plus the controls ahead in the queue, since the dispatcher
// serves one client at a time.
constexpr int kControlReplyWaitMs = 30000;

// Owns one descriptor and closes it on destruction. The declared moves leave it without copies, so
// two objects cannot close the same number.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    // The descriptor held so far is closed first; the self-check keeps an object from closing the
    // descriptor it is about to take from itself.
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the object is left at -1, which
    // reset() skips.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The lock is a file of its own because services.json is replaced by rename on each write: a lock
// on the old file would not exclude a process that opens the new one.
std::filesystem::path lockFile() { return linuxRunDir() / "services.lock"; }
std::filesystem::path socketDir() { return linuxRunDir() / "services"; }

// Holds the manager's lock file for one read-modify-write of services.json.
class ManagerLock {
public:
    // The lock belongs to this open descriptor and goes when fd_ closes, also when the process
    // dies. It does not nest: a second ManagerLock on the same thread would wait on the first
    // until the time-out and then throw.
    ManagerLock() {
        std::filesystem::create_directories(linuxRunDir());
        fd_ = FileDescriptor(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd_.get() < 0) throw std::runtime_error("Service manager lock unavailable");
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        // Polls without blocking, because a blocking flock has no time limit; a process stuck with
        // the lock then costs a caller about ten seconds and an exception, not a hang.
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("Service manager lock timed out");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    FileDescriptor fd_;
};

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through as they are and the
// locale has no say.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The caller holds ManagerLock when it means to write the state back, or another process's change
// in between would be lost.
Json readServicesFile() {
    std::ifstream in(simulatedServicesFile(), std::ios::binary);
    // A file that cannot be opened counts as a manager with no services, so the first install can
    // create it.
    if (!in) return Json(JsonObject{{"services", Json(JsonObject{})}});
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value = parseControlJson(text);
    // Checked here once so that servicesOf can take both levels for objects.
    if (!value.isObject() || !jsonMember(&value, "services").isObject())
        throw std::runtime_error("Simulated service manager state is damaged");
    return value;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader or a
// crash meets either the whole old text or the whole new one. The temporary name is fixed, so two
// writers at once would mix their output: callers hold ManagerLock.
void writeServicesFile(const Json& value) {
    const std::filesystem::path target = simulatedServicesFile();
    std::filesystem::create_directories(target.parent_path());
    const std::filesystem::path temporary = target.string() + ".new";
    const std::string text = serializeJsonExact(&value);
    {
        // This block closes the descriptor before the rename below.
        FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw std::runtime_error("Simulated service manager state not written");
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take only part of the text, so the loop goes on from the bytes already
            // done.
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero is treated as a failure too, since a write that makes no progress would repeat
            // for ever.
            if (n <= 0) {
                ::unlink(temporary.c_str());
                throw std::runtime_error("Simulated service manager state not written");
            }
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd.get());
    }
    // The data is synced before this step, so the new name does not come to stand for a file whose
    // contents never reached the disk.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Simulated service manager state not written");
    }
    // Syncing the directory makes the rename itself last through a power loss. It is best effort:
    // the new state is already in place, so a failure here is not reported.
    FileDescriptor dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// Works only on a state that passed readServicesFile; std::get throws when either level is not an
// object. The reference points into state.
JsonObject& servicesOf(Json& state) { return std::get<JsonObject>(std::get<JsonObject>(state)["services"]); }

// The entry of a service, found without regard to ASCII case; null when not installed.
Json* findService(Json& state, const std::string& name, std::string* key = nullptr) {
    // The name is copied before key is written, so a caller may pass the same string as both, as
    // installSimulatedService does.
    const std::string wanted = lowerAscii(name);
    for (auto& [entryName, entry] : servicesOf(state)) {
        // An entry that is not an object is passed over and so counts as not installed.
        if (lowerAscii(entryName) == wanted && entry.isObject()) {
            if (key) *key = entryName;
            // Points into state, so it is good only while state lives and the entry is not erased.
            return &entry;
        }
    }
    return nullptr;
}

std::uint32_t numberOf(const Json& entry, std::string_view key) {
    std::uint32_t value = 0;
    readJsonUint32(entry, key, value);
    return value;
}

// For process start times, which can outgrow 32 bits. JSON keeps them as doubles, which hold whole
// numbers exactly up to 2^53.
std::uint64_t wideNumberOf(const Json& entry, std::string_view key) {
    return positiveSafeInteger(jsonNumber(&jsonMember(&entry, key), 0));
}

// The process's start time; 0 when it is gone or a zombie.
std::uint64_t processStartTime(pid_t pid) {
    return pid > 0 ? linuxRunningProcessStartTicks(static_cast<std::uint32_t>(pid)) : 0;
}

// A process id alone proves nothing, because the system reuses ids. With id 412 and start 9000
// recorded, a later process 412 that started at 12000 does not match, and the service counts as
// gone. A zero in either field means no process is recorded.
bool processAlive(const Json& entry) {
    const std::uint32_t pid = numberOf(entry, "processId");
    const std::uint64_t start = wideNumberOf(entry, "processStart");
    return pid != 0 && start != 0 && processStartTime(static_cast<pid_t>(pid)) == start;
}

// The status as the manager reports it: a recorded process that is gone means stopped.
ServiceStatusProcess effectiveStatus(const Json& entry) {
    ServiceStatusProcess status;
    status.currentState = numberOf(entry, "state");
    status.controlsAccepted = numberOf(entry, "controlsAccepted");
    status.win32ExitCode = numberOf(entry, "win32ExitCode");
    status.serviceSpecificExitCode = numberOf(entry, "serviceExitCode");
    status.checkPoint = numberOf(entry, "checkPoint");
    status.waitHint = numberOf(entry, "waitHint");
    status.processId = numberOf(entry, "processId");
    // An entry without a state reads as 0, which is taken as stopped.
    if (status.currentState == 0) status.currentState = kServiceStopped;
    // Example: the entry says running with process 412, and 412 has exited. The caller gets
    // stopped, no accepted controls, kErrorProcessAborted and process id 0. An entry already
    // recorded as stopped skips this and keeps the exit codes the service reported.
    if (status.currentState != kServiceStopped && !processAlive(entry)) {
        status.currentState = kServiceStopped;
        status.controlsAccepted = 0;
        status.win32ExitCode = kErrorProcessAborted;
        status.checkPoint = 0;
        status.waitHint = 0;
    }
    if (status.currentState == kServiceStopped) status.processId = 0;
    return status;
}

// Joins the command's parts with spaces for display and comparison; starting a service uses the
// separate parts instead. An entry without a command array gives an empty text.
std::u16string commandLineText(const Json& entry) {
    std::string line;
    const Json& command = jsonMember(&entry, "command");
    if (command.isArray()) {
        for (const Json& part : std::get<JsonArray>(command)) {
            const std::string text = jsonString(&part);
            if (!line.empty()) line += ' ';
            // The parts "/opt/my app/svc" and "--run" become "/opt/my app/svc" --run, with quotes
            // around the first alone because it holds a space.
            if (text.find_first_of(" \t") != std::string::npos)
                line += '"' + text + '"';
            else
                line += text;
        }
    }
    return toWide(line);
}

// Records whether the caller was an administrator when the manager was opened; openService decides
// by this and does not ask again.
struct ManagerHandle {
    bool administrator = false;
};

// Holds a name and rights, not the entry itself, so each call looks the service up again and may
// find that it has been removed since.
struct ServiceHandle {
    // The spelling stored in services.json, not the one the caller used.
    std::string name;
    // The rights granted at open; each operation tests its own bit here.
    std::uint32_t access = 0;
};

// These casts are unchecked: a handle must come from the matching open call, as passing one kind
// for the other would read the wrong type.
ManagerHandle* managerOf(const ScHandle& handle) { return static_cast<ManagerHandle*>(handle.get()); }
ServiceHandle* serviceOf(const ScHandle& handle) { return static_cast<ServiceHandle*>(handle.get()); }

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would
        // by default kill the process.
        const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("control channel closed");
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly size bytes within timeoutMs; false on time-out or a closed channel.
bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    // One deadline covers the whole message, so a peer that sends single bytes cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // poll also reports a hang-up as ready; recv then returns 0, which ends the read as a
        // closed channel.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Lowest byte first, whatever the machine: 0x01020304 is stored as 04 03 02 01. getU32 reverses
// it, and the session record below uses the same order.
void putU32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getU32(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Sends one control to the dispatcher of a running service and waits for the handler's answer.
bool deliverControl(const std::string& name, const ServiceControlEvent& event,
                    std::uint32_t& error) {
    const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(simulatedServiceSocket(toWide(name)));
    if (!address) {
        error = kErrorServiceCannotAcceptControl;
        return false;
    }
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), address->get(), address->size()) != 0) {
        // Running, but its dispatcher is not listening (yet or any more).
        error = kErrorServiceCannotAcceptControl;
        return false;
    }
    unsigned char message[12];
    putU32(message, event.control);
    putU32(message + 4, event.eventType);
    putU32(message + 8, event.sessionId);
    unsigned char reply[4];
    try {
        writeAll(fd.get(), message, sizeof message);
    } catch (const std::exception&) {
        // A dispatcher that goes away in the middle of the exchange is reported like one that does
        // not answer in time.
        error = kErrorServiceRequestTimeout;
        return false;
    }
    if (!readAll(fd.get(), reply, sizeof reply, kControlReplyWaitMs)) {
        error = kErrorServiceRequestTimeout;
        return false;
    }
    const std::uint32_t result = getU32(reply);
    // Not zero is either the dispatcher's own refusal or the handler's result; both reach the
    // caller unchanged.
    if (result != 0) {
        error = result;
        return false;
    }
    return true;
}

// Checks the service's state before a control, as the manager does.
bool controlAllowed(const Json& entry, std::uint32_t control, std::uint32_t& error) {
    const ServiceStatusProcess status = effectiveStatus(entry);
    if (status.currentState == kServiceStopped) {
        error = kErrorServiceNotActive;
        return false;
    }
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending) {
        error = kErrorServiceCannotAcceptControl;
        return false;
    }
    // Only STOP is matched against the accepted controls here: a running service that has not
    // reported kServiceAcceptStop gives kErrorInvalidServiceControl. The other controls are left
    // to the dispatcher.
    if (control == kServiceControlStop && !(status.controlsAccepted & kServiceAcceptStop)) {
        error = kErrorInvalidServiceControl;
        return false;
    }
    return true;
}

std::uint32_t windowsErrorOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        default: return kErrorGenFailure;
    }
}

// Starts the command detached from the caller (double fork, own session) and answers the
// service process's id, or 0 with the Windows error.
pid_t spawnService(const std::string& name, const std::vector<std::string>& command,
                   std::uint32_t& error) {
    if (command.empty()) {
        error = kErrorFileNotFound;
        return 0;
    }
    // Everything the children need is prepared before fork: after it only plain system calls.
    std::vector<std::string> environment;
    // Copies the caller's environment without the two variables set below, so that each of them
    // appears once and the new value counts.
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // The "=" is part of the prefix, so a variable whose name merely begins with the same
        // letters is kept.
        if (entry.starts_with(std::string(kSimulatedServiceVariable) + "=") ||
            entry.starts_with(std::string(kLinuxRootVariable) + "="))
            continue;
        environment.emplace_back(entry);
    }
    // runDispatcher learns from this variable which service the process is.
    environment.push_back(std::string(kSimulatedServiceVariable) + "=" + name);
    environment.push_back(std::string(kLinuxRootVariable) + "=" + linuxRoot().string());
    std::vector<char*> argv;
    // The pointers lead into command, which outlives the fork; execve does not write through them,
    // which is why the const can be cast away.
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    // Built once environment is complete: a later push_back could move the strings and leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pidPipe[2];
    // Both ends close on exec, and that is the success signal: a successful exec closes the last
    // write end and the parent reads end of file, while a failed one sends four bytes of errno
    // first.
    int execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        error = kErrorGenFailure;
        return 0;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        error = kErrorGenFailure;
        return 0;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        // The middle process exits at once, so the service is adopted by another process and the
        // caller never has to reap it. Not being the session leader, the service also does not
        // pick up a controlling terminal by opening one.
        const pid_t service = ::fork();
        if (service == 0) {
            // Detaches the standard streams, so the service neither reads the client's input nor
            // keeps its output pipes open.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // A service starts as the manager starts it, not with what its client holds or blocks.
            resetChildForExec(execPipe[1]);
            // Keeps the service from pinning the client's working directory. A failure is let
            // pass, as the start can go on without it.
            if (::chdir("/") != 0) {
            }
            ::execve(argv[0], argv.data(), envp.data());
            // Saved at once, since a later call may change errno.
            const int failure = errno;
            if (::write(execPipe[1], &failure, sizeof failure) < 0) {
            }
            ::_exit(127);
        }
        // Sent also when the fork failed; the parent then reads -1 and reports a general failure.
        if (::write(pidPipe[1], &service, sizeof service) < 0) {
        }
        ::_exit(service > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    // The parent has closed its own write ends, as its reads could otherwise never come to end of
    // file while it held them.
    pid_t service = 0;
    if (middle > 0) {
        int status = 0;
        // Reaps the middle process, so no zombie is left and its copy of the exec pipe is closed
        // before the read below.
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (::read(pidPipe[0], &service, sizeof service) != sizeof service) service = 0;
    }
    int execFailure = 0;
    ssize_t got = 0;
    do {
        // Blocks until the exec is decided: 0 bytes mean it succeeded, a full int means it failed.
        // Without a service id there is nothing to wait for.
        got = service > 0 ? ::read(execPipe[0], &execFailure, sizeof execFailure) : 0;
    } while (got < 0 && errno == EINTR);
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    if (service <= 0) {
        error = kErrorGenFailure;
        return 0;
    }
    // Example: a program path that does not exist sends ENOENT, which windowsErrorOf turns into
    // kErrorFileNotFound.
    if (got == sizeof execFailure) {
        error = windowsErrorOf(execFailure);
        return 0;
    }
    return service;
}

// --- The service side -------------------------------------------------------------------------

struct DispatcherState {
    std::mutex mutex;
    ServiceControlHandler handler;
    // Empty until runDispatcher has its socket listening; registerHandler takes an empty name as
    // no dispatcher.
    std::string name;
    // What the service last reported, which decides the controls it is given.
    std::uint32_t state = kServiceStartPending;
    std::uint32_t controlsAccepted = 0;
    // The dispatcher's socket, removed only while it is still this dispatcher's: a service
    // started after this one's STOPPED may have made its own under the same name.
    std::filesystem::path socketPath;
    // Device and inode together identify the socket file this process made, which the path alone
    // cannot do.
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
};

// Allocated once and never freed, so a thread still running while the process exits does not meet
// a destroyed mutex.
DispatcherState& dispatcher() {
    static DispatcherState* state = new DispatcherState;
    return *state;
}

// Writes this process's own id into the entry, so it must run in the service process.
void recordStatus(const std::string& name, const ServiceStatusProcess& status) {
    ManagerLock lock;
    Json state = readServicesFile();
    Json* entry = findService(state, name);
    // The service was removed while it ran; there is nothing left to update, and that is not an
    // error.
    if (!entry) return;
    const bool stopped = status.currentState == kServiceStopped;
    const pid_t self = ::getpid();
    setJsonNumber(*entry, "state", status.currentState);
    setJsonNumber(*entry, "controlsAccepted", status.controlsAccepted);
    setJsonNumber(*entry, "win32ExitCode", status.win32ExitCode);
    setJsonNumber(*entry, "serviceExitCode", status.serviceSpecificExitCode);
    setJsonNumber(*entry, "checkPoint", status.checkPoint);
    setJsonNumber(*entry, "waitHint", status.waitHint);
    // A stopped service records neither process id nor start time, so a later process with the
    // same id cannot be taken for it.
    setJsonNumber(*entry, "processId", stopped ? 0 : self);
    setJsonNumber(*entry, "processStart",
                  stopped ? 0 : static_cast<double>(processStartTime(self)));
    writeServicesFile(state);
}

void releaseDispatcherSocket() {
    DispatcherState& d = dispatcher();
    std::lock_guard lock(d.mutex);
    // lstat looks at the path itself, so a symbolic link put there is not followed to some other
    // file.
    struct stat info {};
    if (!d.socketPath.empty() && ::lstat(d.socketPath.c_str(), &info) == 0 && info.st_dev == d.socketDevice &&
        info.st_ino == d.socketInode) {
        ::unlink(d.socketPath.c_str());
    }
    // Cleared whether or not the file was removed, so a second call does nothing. That happens
    // when a STOPPED report could not be recorded and runDispatcher later ends normally.
    d.socketPath.clear();
}

// The manager lets the process end once its service reports STOPPED, as Windows may: nothing a
// service does after that report can be relied on. A sanitizer build still checks for leaks.
[[noreturn]] void endProcessAtStopped() {
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so pending output
    // has to be written out here.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) ::_exit(23);
#endif
    ::_exit(0);
}

// The manager's own refusal of a control the service does not take in its reported state:
// nothing while it starts or stops, and STOP, SHUTDOWN and SESSIONCHANGE only when accepted.
std::uint32_t controlRefusal(std::uint32_t control) {
    DispatcherState& d = dispatcher();
    std::lock_guard lock(d.mutex);
    // Passed before the state is looked at, so the dispatcher lets INTERROGATE through even while
    // the service starts or stops.
    if (control == kServiceControlInterrogate) return 0;
    if (d.state != kServiceRunning) return kErrorServiceCannotAcceptControl;
    // Picks the accept bit a control depends on. A control outside these three gets 0 and passes
    // whenever the service is running; SESSIONCHANGE without its bit gives
    // kErrorInvalidServiceControl.
    const std::uint32_t needed = control == kServiceControlStop            ? kServiceAcceptStop
                                 : control == kServiceControlShutdown      ? kServiceAcceptShutdown
                                 : control == kServiceControlSessionChange ? kServiceAcceptSessionChange
                                                                           : 0;
    return needed != 0 && !(d.controlsAccepted & needed) ? kErrorInvalidServiceControl : 0;
}

void serveControl(int client) {
    unsigned char message[12];
    // A short limit, because a client that connects and sends nothing would hold up the controls
    // behind it.
    if (!readAll(client, message, sizeof message, 5000)) return;
    ServiceControlEvent event{getU32(message), getU32(message + 4), getU32(message + 8)};
    // The handler is copied and called without the mutex: it may report a status, and setStatus
    // takes the same mutex.
    ServiceControlHandler handler;
    {
        std::lock_guard lock(dispatcher().mutex);
        handler = dispatcher().handler;
    }
    // The answer when the service main has not registered a handler yet.
    std::uint32_t result = kErrorServiceCannotAcceptControl;
    if (const std::uint32_t refusal = controlRefusal(event.control); refusal != 0) {
        result = refusal;
    } else if (handler) {
        // An exception from the handler becomes an error number for this one client, so the
        // dispatcher loop goes on serving.
        try {
            result = handler(event);
        } catch (...) {
            result = kErrorGenFailure;
        }
    }
    unsigned char reply[4];
    putU32(reply, result);
    // A client that no longer waits loses only its answer; the handler has already run.
    try {
        writeAll(client, reply, sizeof reply);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::filesystem::path simulatedServicesFile() { return linuxMachineFile("services.json"); }

// Client and dispatcher each work out the path from the name. Lower case makes "MyService" and
// "myservice" meet at one socket, in line with the lookup in findService.
std::filesystem::path simulatedServiceSocket(const std::u16string& name) {
    std::string file = lowerAscii(toUtf8(name));
    // A name is one path component here whatever it holds.
    for (char& c : file)
        if (c == '/' || c == '\0') c = '_';
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    return socketDir() / (file + ".sock");
}

// Installing over an existing name replaces the whole entry, including its last status, and leaves
// the service stopped.
void installSimulatedService(const std::u16string& name, const std::vector<std::string>& command,
                             std::uint32_t startType) {
    ManagerLock lock;
    Json state = readServicesFile();
    std::string key = toUtf8(name);
    // Erases the entry under its stored spelling. Otherwise installing "HOST" over "Host" would
    // leave two entries that a lookup cannot tell apart.
    if (findService(state, key, &key)) servicesOf(state).erase(key);
    JsonArray commandJson;
    for (const auto& part : command) commandJson.emplace_back(part);
    servicesOf(state)[toUtf8(name)] = Json(JsonObject{
        {"command", Json(std::move(commandJson))},
        {"startType", Json(startType)},
        {"state", Json(kServiceStopped)},
        {"controlsAccepted", Json(0)},
        {"win32ExitCode", Json(0)},
        {"serviceExitCode", Json(0)},
        {"checkPoint", Json(0)},
        {"waitHint", Json(0)},
        {"processId", Json(0)},
        {"processStart", Json(0)},
    });
    writeServicesFile(state);
}

// Removes the record only; a process of the service that still runs is not stopped here. False
// means there was no such service.
bool removeSimulatedService(const std::u16string& name) {
    ManagerLock lock;
    Json state = readServicesFile();
    std::string key;
    if (!findService(state, toUtf8(name), &key)) return false;
    servicesOf(state).erase(key);
    writeServicesFile(state);
    return true;
}

// Answers nothing for a null handle, a handle without the query right, a removed service or a
// state that cannot be read; the caller cannot tell these apart.
std::optional<std::vector<std::string>> simulatedServiceCommand(const ScHandle& service) {
    const ServiceHandle* handle = serviceOf(service);
    if (!handle || !(handle->access & kServiceQueryConfig)) return std::nullopt;
    try {
        ManagerLock lock;
        Json state = readServicesFile();
        const Json* entry = findService(state, handle->name);
        if (!entry) return std::nullopt;
        const Json& command = jsonMember(entry, "command");
        if (!command.isArray()) return std::nullopt;
        std::vector<std::string> parts;
        // The parts stay separate, as the start passes them to execve, without the quoting of
        // commandLineText.
        for (const Json& part : std::get<JsonArray>(command)) parts.push_back(jsonString(&part));
        return parts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> simulatedServiceStartType(const ScHandle& service) {
    const ServiceHandle* handle = serviceOf(service);
    if (!handle || !(handle->access & kServiceQueryConfig)) return std::nullopt;
    try {
        ManagerLock lock;
        Json state = readServicesFile();
        const Json* entry = findService(state, handle->name);
        if (!entry) return std::nullopt;
        // 3 is the fallback handed to jsonNumber for an entry without a usable start type.
        return static_cast<std::uint32_t>(jsonNumber(&jsonMember(entry, "startType"), 3));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Besides returning false with an error, this can throw when the lock or the state file fails;
// controlService catches that.
bool sendSimulatedServiceControl(const std::u16string& name, const ServiceControlEvent& event,
                                 std::uint32_t& error) {
    std::string key;
    {
        // The block releases the lock before delivery, and entry points into state, so only key is
        // carried out of it.
        ManagerLock lock;
        Json state = readServicesFile();
        const Json* entry = findService(state, toUtf8(name), &key);
        if (!entry) {
            error = kErrorServiceDoesNotExist;
            return false;
        }
        if (!controlAllowed(*entry, event.control, error)) return false;
    }
    // Delivered without the lock: the handler may report a status, which takes it.
    return deliverControl(key, event, error);
}

// The lambdas capture nothing: what lasts between calls is in the handles and in services.json, so
// separate copies of this table work on the same manager.
ServiceControlAccess platformServiceControlAccess() {
    ServiceControlAccess a;
    a.isAdministrator = [] { return isProcessAdministrator(); };
    // Opening the manager does not fail for lack of rights; the administrator flag taken here is
    // applied when a service is opened.
    a.openManager = [](std::uint32_t, std::uint32_t&) -> ScHandle {
        auto handle = std::make_shared<ManagerHandle>();
        handle->administrator = isProcessAdministrator();
        return handle;
    };
    a.openService = [](const ScHandle& manager, const std::u16string& name, std::uint32_t access,
                       std::uint32_t& error) -> ScHandle {
        try {
            ManagerLock lock;
            Json state = readServicesFile();
            std::string key;
            // Looked up before the rights are checked, so an unknown name gives
            // kErrorServiceDoesNotExist to every caller.
            if (!findService(state, toUtf8(name), &key)) {
                error = kErrorServiceDoesNotExist;
                return {};
            }
            // Users may query and send user controls; everything else takes an administrator.
            if (!managerOf(manager)->administrator && (access & ~kClientReadRights) != 0) {
                error = kErrorAccessDenied;
                return {};
            }
            auto handle = std::make_shared<ServiceHandle>();
            handle->name = key;
            handle->access = access;
            return handle;
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return {};
        }
    };
    a.controlService = [](const ScHandle& service, std::uint32_t control, std::uint32_t& error) {
        const ServiceHandle& handle = *serviceOf(service);
        // STOP and INTERROGATE each need their own right, and the remaining controls need the
        // right to send user-defined ones.
        const std::uint32_t needed = control == kServiceControlStop ? kServiceStop
                                     : control == kServiceControlInterrogate
                                         ? kServiceInterrogate
                                         : kServiceUserDefinedControl;
        // Checked before the rights, so a number nobody may send gives the same error whatever the
        // handle allows: 200 passes on to the rights check, 100 is refused as invalid.
        if (control != kServiceControlStop && control != kServiceControlInterrogate &&
            (control < 128 || control > 255)) {
            error = kErrorInvalidServiceControl;
            return false;
        }
        if (!(handle.access & needed)) {
            error = kErrorAccessDenied;
            return false;
        }
        try {
            return sendSimulatedServiceControl(toWide(handle.name),
                                               ServiceControlEvent{control, 0, 0}, error);
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return false;
        }
    };
    a.startService = [](const ScHandle& service, std::uint32_t& error) {
        const ServiceHandle& handle = *serviceOf(service);
        if (!(handle.access & kServiceStart)) {
            error = kErrorAccessDenied;
            return false;
        }
        try {
            // Held through the spawn until the new process id is written. The child asks for the
            // same lock in runDispatcher, so it waits there and then finds itself already
            // recorded, and a second client cannot start the service in between.
            ManagerLock lock;
            Json state = readServicesFile();
            Json* entry = findService(state, handle.name);
            if (!entry) {
                error = kErrorServiceDoesNotExist;
                return false;
            }
            if (numberOf(*entry, "startType") == 4) {
                error = kErrorServiceDisabled;
                return false;
            }
            // Uses the derived status, so a service that crashed without reporting STOPPED can be
            // started again.
            if (effectiveStatus(*entry).currentState != kServiceStopped) {
                error = kErrorServiceAlreadyRunning;
                return false;
            }
            std::vector<std::string> command;
            const Json& commandJson = jsonMember(entry, "command");
            if (commandJson.isArray())
                for (const Json& part : std::get<JsonArray>(commandJson))
                    command.push_back(jsonString(&part));
            // On failure spawnService has set the error, and the entry keeps its previous status.
            const pid_t pid = spawnService(handle.name, command, error);
            if (pid <= 0) return false;
            setJsonNumber(*entry, "state", kServiceStartPending);
            setJsonNumber(*entry, "controlsAccepted", 0);
            setJsonNumber(*entry, "win32ExitCode", 0);
            setJsonNumber(*entry, "serviceExitCode", 0);
            setJsonNumber(*entry, "checkPoint", 0);
            setJsonNumber(*entry, "waitHint", 2000);
            // The pending state needs the process id and start time with it, or the next query
            // would derive stopped. If the child has already exited, its start time is 0 and the
            // service rightly reads as aborted.
            setJsonNumber(*entry, "processId", pid);
            setJsonNumber(*entry, "processStart", static_cast<double>(processStartTime(pid)));
            writeServicesFile(state);
            return true;
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return false;
        }
    };
    a.queryStatus = [](const ScHandle& service, ServiceStatusProcess& status,
                       std::uint32_t& error) {
        const ServiceHandle& handle = *serviceOf(service);
        if (!(handle.access & kServiceQueryStatus)) {
            error = kErrorAccessDenied;
            return false;
        }
        try {
            ManagerLock lock;
            Json state = readServicesFile();
            const Json* entry = findService(state, handle.name);
            if (!entry) {
                // Deleted since it was opened: the manager then answers this.
                error = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
                return false;
            }
            // Derived afresh on each query, so a caller that polls sees a crash without any report
            // from the service.
            status = effectiveStatus(*entry);
            return true;
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return false;
        }
    };
    // Takes no account of the handle's rights. On failure the list may be empty or hold only some
    // of the services.
    a.enumerateServices = [](const ScHandle&, bool withCommandLines,
                             std::vector<InstalledService>& services, std::uint32_t& error) {
        try {
            ManagerLock lock;
            Json state = readServicesFile();
            services.clear();
            for (auto& [name, entry] : servicesOf(state)) {
                if (!entry.isObject()) continue;
                const ServiceStatusProcess status = effectiveStatus(entry);
                InstalledService service;
                service.name = toWide(name);
                service.currentState = status.currentState;
                service.processId = status.processId;
                // Filled only on request; otherwise binaryPath keeps its default.
                if (withCommandLines) service.binaryPath = commandLineText(entry);
                services.push_back(std::move(service));
            }
            return true;
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return false;
        }
    };
    a.commandLineOf = [](const ScHandle&, const std::u16string& name) {
        try {
            ManagerLock lock;
            Json state = readServicesFile();
            const Json* entry = findService(state, toUtf8(name));
            // An empty text stands for a service that is not installed, one without a command and
            // a state that cannot be read.
            return entry ? commandLineText(*entry) : std::u16string();
        } catch (const std::exception&) {
            return std::u16string();
        }
    };
    a.executablePath = [] { return hostExecutablePath(); };
    a.querySessionInfoEx = [](std::uint32_t sessionId) -> std::optional<std::vector<unsigned char>> {
        // The extended session record as Windows lays it out: level 1, padding, session id,
        // connection state, then the lock flags (0 locked, 1 unlocked, 0xFFFFFFFF unknown).
        for (const SimulatedSession& session : readSimulatedSessions()) {
            if (session.id != sessionId) continue;
            // The record starts as zeros, so the padding and the fields not set below read as 0.
            std::vector<unsigned char> record(kSessionInfoExBytes, 0);
            // The lock flag counts only for an active session: one in another state is reported as
            // unknown even when its locked field is set.
            const std::uint32_t flags = session.state != SessionState::Active ? kSessionStateUnknown
                                        : session.locked                     ? kSessionStateLock
                                                                             : kSessionStateUnlock;
            putU32(record.data() + kSessionInfoExLevelOffset, 1);
            putU32(record.data() + kSessionInfoExSessionIdOffset, session.id);
            putU32(record.data() + kSessionInfoExStateOffset, static_cast<std::uint32_t>(session.state));
            putU32(record.data() + kSessionInfoExFlagsOffset, flags);
            return record;
        }
        // No simulated session has this id.
        return std::nullopt;
    };
    return a;
}

// The three calls share one process-wide dispatcher and have an order: runDispatcher first, then
// registerHandler and setStatus from the service main it starts.
ServiceHostAccess platformServiceHostAccess() {
    ServiceHostAccess a;
    // Blocks the calling thread for the life of the service. It returns true only when the service
    // main ends without a STOPPED report having ended the process.
    a.runDispatcher = [](const std::u16string&,
                         std::function<void(const std::u16string&)> serviceMain,
                         std::uint32_t& error) {
        const char* started = std::getenv(kSimulatedServiceVariable);
        // Without the variable the process was not started as a service; the error lets the caller
        // tell this from a failed service.
        if (!started || !*started) {
            error = kErrorFailedServiceControllerConnect;
            return false;
        }
        const std::string name = started;
        // Without a simulated machine the service would run against an empty root and lay out a
        // skeleton of one: say what is missing instead.
        if (!std::filesystem::is_directory(simulatedServicesFile().parent_path()))
            throw std::runtime_error("No simulated machine under " + linuxRoot().string() +
                                     " (tools/simulated_machine.py lays one out)");
        // Nor without the service registered: a machine of displays alone has no service manager
        // that could have started it. Read before anything is created under the root.
        {
            const std::string registers = " (tools/simulated_machine.py registers the host service)";
            if (!std::filesystem::exists(simulatedServicesFile()))
                throw std::runtime_error("No simulated service manager under " + linuxRoot().string() +
                                         ": machine/services.json is missing" + registers);
            Json state;
            try {
                // Read without ManagerLock, whose constructor would create the run directory. The
                // rename in writeServicesFile means the text is still a whole one.
                state = readServicesFile();
            } catch (const std::exception&) {
                throw std::runtime_error("Simulated service manager state is damaged: " +
                                         simulatedServicesFile().string());
            }
            if (findService(state, name) == nullptr)
                throw std::runtime_error("No service " + name + " in " + simulatedServicesFile().string() + registers);
        }
        // One process per service: the manager starts none while one runs, and a second one
        // would take the control socket and, when it ended, record the service as stopped under
        // the first. A process started by hand for a stopped service claims it as the manager
        // would have.
        try {
            ManagerLock lock;
            Json state = readServicesFile();
            if (Json* entry = findService(state, name)) {
                const pid_t self = ::getpid();
                // A live process other than this one owns the service. After a normal start the
                // recorded id is this process's own, so neither this branch nor the claim below
                // applies.
                if (processAlive(*entry) && numberOf(*entry, "processId") != static_cast<std::uint32_t>(self)) {
                    error = kErrorFailedServiceControllerConnect;
                    return false;
                }
                // Reached when the process was started by hand. Recording its id and start time
                // makes startService refuse a second instance from now on.
                if (!processAlive(*entry)) {
                    setJsonNumber(*entry, "state", kServiceStartPending);
                    setJsonNumber(*entry, "controlsAccepted", 0);
                    setJsonNumber(*entry, "win32ExitCode", 0);
                    setJsonNumber(*entry, "serviceExitCode", 0);
                    setJsonNumber(*entry, "processId", self);
                    setJsonNumber(*entry, "processStart", static_cast<double>(processStartTime(self)));
                    writeServicesFile(state);
                }
            }
        } catch (const std::exception&) {
            error = kErrorFailedServiceControllerConnect;
            return false;
        }
        std::error_code ignored;
        // An error is not looked at here, since bind then fails and reports it.
        std::filesystem::create_directories(socketDir(), ignored);
        ::chmod(socketDir().c_str(), 0700);
        const std::filesystem::path path = simulatedServiceSocket(toWide(name));
        FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(path);
        if (listener.get() < 0 || !address) {
            error = kErrorFailedServiceControllerConnect;
            return false;
        }
        ::unlink(path.c_str());
        // bind fails on a path that exists, so the file left by an earlier instance is unlinked
        // first. That takes no socket from a live service, because the check above found no other
        // process running it.
        if (::bind(listener.get(), address->get(), address->size()) != 0 ||
            ::listen(listener.get(), 8) != 0) {
            error = kErrorFailedServiceControllerConnect;
            return false;
        }
        {
            struct stat info {};
            ::lstat(path.c_str(), &info);
            // Filled in before the service main starts, because registerHandler refuses while the
            // name is empty.
            std::lock_guard lock(dispatcher().mutex);
            dispatcher().name = name;
            dispatcher().state = kServiceStartPending;
            dispatcher().controlsAccepted = 0;
            dispatcher().socketPath = path;
            dispatcher().socketDevice = info.st_dev;
            // Lets releaseDispatcherSocket recognise its own file after another instance has bound
            // the same path.
            dispatcher().socketInode = info.st_ino;
        }
        std::atomic<bool> mainEnded{false};
        // The lambda refers to local variables of this call, so the join below must come before
        // they go out of scope.
        std::thread mainThread = startThread(ThreadRole::simulatedServiceMain, [&] {
            try {
                serviceMain(toWide(name));
            } catch (...) {
            }
            mainEnded = true;
        });
        // Controls are handled here, one at a time, like the dispatcher thread of the manager.
        while (!mainEnded) {
            pollfd p{listener.get(), POLLIN, 0};
            // Wakes every 100 ms even without a client, so the loop notices that the service main
            // has ended.
            const int ready = ::poll(&p, 1, 100);
            if (ready <= 0) continue;
            FileDescriptor client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) {
                serveControl(client.get());
            } else if (errno != EINTR && errno != ECONNABORTED) {
                // Refused for want of a descriptor or memory: the control waits in the backlog, and
                // the listener stays ready, so the next try comes after a pause.
                ::poll(nullptr, 0, 100);
            }
        }
        // The path goes first and the listener next, so new clients fail to connect at once
        // instead of waiting for an answer nobody will send.
        releaseDispatcherSocket();
        listener.reset();
        mainThread.join();
        {
            // A STOPPED report ends the process, so the service main returned without one: the
            // manager records the stop.
            ServiceStatusProcess stopped;
            stopped.currentState = kServiceStopped;
            stopped.win32ExitCode = kErrorProcessAborted;
            try {
                // The service main is over and its thread joined, so it cannot write a later
                // status over this one.
                recordStatus(name, stopped);
            } catch (const std::exception&) {
            }
        }
        return true;
    };
    a.registerHandler = [](const std::u16string&, ServiceControlHandler handler,
                           std::uint32_t& error) -> ServiceStatusHandle {
        std::lock_guard lock(dispatcher().mutex);
        if (dispatcher().name.empty()) {
            // No dispatcher connected this process to the manager.
            error = 1083;  // ERROR_SERVICE_NOT_IN_EXE
            return {};
        }
        // A later registration replaces the earlier handler; a control being served keeps the copy
        // it took.
        dispatcher().handler = std::move(handler);
        // The handle carries the service name, which setStatus uses to find the entry.
        return std::make_shared<std::string>(dispatcher().name);
    };
    a.setStatus = [](const ServiceStatusHandle& handle, const ServiceStatusProcess& status,
                     std::uint32_t& error) {
        if (!handle) {
            error = 6;  // ERROR_INVALID_HANDLE
            return false;
        }
        const bool stopped = status.currentState == kServiceStopped;
        {
            // The dispatcher's view is updated before the file, so a client that reads the new
            // state there and sends a control is not refused on the old one.
            std::lock_guard lock(dispatcher().mutex);
            dispatcher().state = status.currentState;
            dispatcher().controlsAccepted = status.controlsAccepted;
        }
        // No control can reach a stopped service, and the next instance may take the name.
        if (stopped) releaseDispatcherSocket();
        try {
            // For STOPPED the socket is already gone by now; once this record is written, a client
            // may start the next instance.
            recordStatus(*static_cast<const std::string*>(handle.get()), status);
        } catch (const std::exception&) {
            error = kErrorGenFailure;
            return false;
        }
        // Only after the stop is on record: ending earlier would leave the old state with a dead
        // process, which reads as aborted. A failed write has returned above, so the process then
        // lives on.
        if (stopped) endProcessAtStopped();
        return true;
    };
    return a;
}

}  // namespace host
