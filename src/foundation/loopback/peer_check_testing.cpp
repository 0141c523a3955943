#include "foundation/loopback/peer_check_testing.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace host::testing {
namespace {

constexpr std::uint16_t kListenerPort = 80;

Ipv4End listenerEnd() { return {kLoopbackAddress, kListenerPort}; }
Ipv4End clientEnd(SocketValue socket) { return {kLoopbackAddress, static_cast<std::uint16_t>(10000 + socket)}; }

}  // namespace

void FakeProcessTable::start(std::uint32_t id) {
    std::lock_guard lock(lock_);
    if (running_.count(id) != 0) throw std::logic_error("the id is taken");
    running_[id] = ++generations_;
    ids_[generations_] = id;
}

void FakeProcessTable::end(std::uint32_t id) {
    std::lock_guard lock(lock_);
    const auto found = running_.find(id);
    if (found == running_.end()) return;
    for (auto& [socket, holder] : holders_) {
        if (holder == found->second) holder = 0;
    }
    ids_.erase(found->second);
    running_.erase(found);
}

SocketValue FakeProcessTable::connect(std::uint32_t id) {
    std::lock_guard lock(lock_);
    const SocketValue socket = nextSocket_++;
    const auto found = running_.find(id);
    holders_[socket] = found == running_.end() ? 0 : found->second;
    return socket;
}

void FakeProcessTable::hand(SocketValue socket, std::uint32_t id) {
    std::lock_guard lock(lock_);
    const auto found = running_.find(id);
    holders_[socket] = found == running_.end() ? 0 : found->second;
}

std::size_t FakeProcessTable::tableReads() {
    std::lock_guard lock(lock_);
    return tableReads_;
}

void FakeProcessTable::onLookup(std::function<void()> hook) {
    std::lock_guard lock(lock_);
    hook_ = std::move(hook);
}

bool FakeProcessTable::runs(std::uint64_t generation) {
    std::lock_guard lock(lock_);
    return ids_.count(generation) != 0;
}

void FakeProcessTable::lookedUp() {
    std::function<void()> hook;
    {
        std::lock_guard lock(lock_);
        hook = hook_;
    }
    if (hook) hook();
}

LoopbackSocketAccess FakeProcessTable::access(bool peerQuestion) {
    LoopbackSocketAccess a;
    a.ends = [this](SocketValue socket, Ipv4End& local, Ipv4End& peer) {
        std::lock_guard lock(lock_);
        if (holders_.count(socket) == 0) return false;
        local = listenerEnd();
        peer = clientEnd(socket);
        return true;
    };
    a.connections = [this](std::vector<TcpOwnerRow>& rows) {
        lookedUp();
        std::lock_guard lock(lock_);
        ++tableReads_;
        rows.clear();
        for (const auto& [socket, holder] : holders_) {
            const auto id = ids_.find(holder);
            rows.push_back(TcpOwnerRow{clientEnd(socket), listenerEnd(), id == ids_.end() ? 0u : id->second});
        }
        return true;
    };
    if (peerQuestion) {
        a.peerHeldBy = [this](SocketValue socket, std::uint32_t processId) {
            lookedUp();
            std::lock_guard lock(lock_);
            const auto holder = holders_.find(socket);
            if (holder == holders_.end()) return false;
            const auto id = ids_.find(holder->second);
            return id != ids_.end() && id->second == processId;
        };
    }
    a.holdProcess = [this](std::uint32_t processId) -> std::shared_ptr<const ProcessHold> {
        // The process that has the id now, by its generation: a later one with the same id is
        // another generation.
        class Hold : public ProcessHold {
        public:
            Hold(FakeProcessTable& table, std::uint64_t generation) : table_(table), generation_(generation) {}
            bool ended() const override { return !table_.runs(generation_); }

        private:
            FakeProcessTable& table_;
            const std::uint64_t generation_;
        };
        std::lock_guard lock(lock_);
        const auto found = running_.find(processId);
        if (found == running_.end()) return nullptr;
        return std::make_shared<Hold>(*this, found->second);
    };
    return a;
}

}  // namespace host::testing
