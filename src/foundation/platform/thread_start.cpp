#include "foundation/platform/thread_start.h"

#include <array>
#include <atomic>
#include <cerrno>

#include "foundation/events/event_log.h"

namespace host {
namespace {

constexpr std::size_t kRoles = 256;

// Starts a test asked to refuse, by role; nothing else writes them.
std::array<std::atomic<std::uint32_t>, kRoles>& refusals() {
    static std::array<std::atomic<std::uint32_t>, kRoles> counts{};
    return counts;
}

std::atomic<std::uint32_t>* refusalsOf(ThreadRole role) {
    const auto index = static_cast<std::size_t>(role);
    return index < kRoles ? &refusals()[index] : nullptr;
}

}  // namespace

void checkThreadStart(ThreadRole role) {
    std::atomic<std::uint32_t>* left = refusalsOf(role);
    if (left == nullptr || left->load(std::memory_order_relaxed) == 0) return;
    std::uint32_t held = left->load();
    while (held != 0 && !left->compare_exchange_weak(held, held - 1)) {
    }
    if (held != 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void noteThreadStartRefused(ThreadRole role, int error) noexcept {
    appendOperationalEvent("hostAction", {{"action", kThreadStartRefusedAction},
                                          {"stage", static_cast<std::uint64_t>(role)},
                                          {"error", static_cast<std::uint64_t>(static_cast<std::uint32_t>(error))},
                                          {"ok", 0}});
}

void refuseThreadStarts(ThreadRole role, std::uint32_t count) {
    if (std::atomic<std::uint32_t>* left = refusalsOf(role)) left->store(count);
}

std::uint32_t threadStartRefusalsLeft(ThreadRole role) {
    const std::atomic<std::uint32_t>* left = refusalsOf(role);
    return left ? left->load() : 0;
}

}  // namespace host
