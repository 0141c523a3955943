#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "foundation/platform/linux/unix_socket_address.h"
#include "pipe/linux/linux_pipe.h"
#include "host/worker/linux/worker_process_linux.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_control.h"
#include "host/worker/worker_main_loop.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPipeBusy = 231;

std::optional<std::filesystem::path> socketPath(const std::u16string& name, std::uint32_t& error) {
    try {
        return linuxPipePath(name);
    } catch (const std::exception&) {
        error = 123;
        return std::nullopt;
    }
}

}  // namespace

WorkerConnectAccess linuxWorkerConnectAccess() {
    WorkerConnectAccess a;
    a.awaitStartGate = serveWorkerStartGate;
    // A pipe that does not exist fails at once, as WaitNamedPipeW does; one that exists has its
    // listening socket ready, which is all a connect needs.
    a.waitPipe = [](const std::u16string& name, std::int64_t, std::uint32_t& error) {
        const std::optional<std::filesystem::path> path = socketPath(name, error);
        if (!path) return false;
        struct stat info{};
        if (::stat(path->c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            error = kErrorFileNotFound;
            return false;
        }
        return true;
    };
    a.openPipe = [](const std::u16string& name, std::uint32_t& error) -> PipeHandle {
        const std::optional<std::filesystem::path> path = socketPath(name, error);
        if (!path) return nullptr;
        const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(*path);
        if (!address) {
            const int failure = errno;
            error = failure == ENAMETOOLONG ? 206 : failure == ENOENT ? kErrorFileNotFound : static_cast<std::uint32_t>(failure);
            return nullptr;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = static_cast<std::uint32_t>(errno);
            return nullptr;
        }
        if (::connect(fd, address->get(), address->size()) != 0) {
            const int failure = errno;
            ::close(fd);
            error = failure == ENOENT ? kErrorFileNotFound
                                      : (failure == ECONNREFUSED || failure == EAGAIN ? kErrorPipeBusy
                                                                                      : static_cast<std::uint32_t>(failure));
            return nullptr;
        }
        return makeLinuxPipeEndpoint(fd);
    };
    a.serverProcessId = [](const PipeHandle& pipe, std::uint32_t& error) -> std::optional<std::uint32_t> {
        LinuxPipeEndpoint* end = linuxPipeEndpoint(pipe);
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (end == nullptr || ::getsockopt(end->fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            error = end == nullptr ? 6 : static_cast<std::uint32_t>(errno);
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(credentials.pid);
    };
    a.serviceOfProcess = [](std::uint32_t pid) -> std::optional<RegisteredServiceProcess> {
        const std::optional<InstalledService> service = host::serviceOfProcess(pid);
        if (!service) return std::nullopt;
        return RegisteredServiceProcess{service->name, service->processId, service->currentState, service->binaryPath};
    };
    a.executablePath = [] { return hostExecutablePath(); };
    a.bind = platformServiceBindAccess();
    a.io = platformPipeIoAccess();
    return a;
}

WorkerConnectAccess platformWorkerConnectAccess() { return linuxWorkerConnectAccess(); }

}  // namespace host
