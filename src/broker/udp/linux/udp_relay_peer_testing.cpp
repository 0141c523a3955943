#include "broker/udp/linux/udp_relay_peer_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "transport/linux/loopback_broker_testing.h"

namespace host::testing {

UdpRelayPeer::UdpRelayPeer(const std::string& ticket, const std::string& id, const std::string& sessionId) {
    const SpawnedTool spawned =
        spawnPythonTool("test_udp_relay.py", {"--ticket", ticket, "--id", id, "--session", sessionId});
    pid_ = spawned.pid;
    commands_ = spawned.input;
    const int events = spawned.output;
    reader_ = std::thread([this, events] { readEvents(events); });
    if (auto ready = waitForEvent("ready", std::chrono::seconds(30))) {
        port_ = static_cast<std::uint16_t>(jsonNumber(&jsonMember(&*ready, "port"), 0));
    }
}

UdpRelayPeer::~UdpRelayPeer() {
    ::close(commands_);  // the peer ends at the end of its input
    if (pid_ > 0) {
        int status = 0;
        // A peer that does not end within 5 s is stopped.
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (reader_.joinable()) reader_.join();
}

void UdpRelayPeer::readEvents(int fd) {
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            try {
                Json event = parseControlJson(line);
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            } catch (const std::exception&) {
                // Not an event line.
            }
            line.clear();
        }
    }
    ::close(fd);
}

void UdpRelayPeer::command(const std::string& json) {
    const std::string line = json + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("peer command");
}

std::optional<Json> UdpRelayPeer::waitFor(const std::function<bool(const Json&)>& match,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (match(*it)) {
                found = std::move(*it);
                events_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Json> UdpRelayPeer::waitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
    return waitFor([&](const Json& e) { return jsonString(&jsonMember(&e, "event")) == event; }, timeout);
}

std::vector<Json> UdpRelayPeer::take(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> taken;
    for (auto it = events_.begin(); it != events_.end();) {
        if (jsonString(&jsonMember(&*it, "event")) == event) {
            taken.push_back(std::move(*it));
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace host::testing
