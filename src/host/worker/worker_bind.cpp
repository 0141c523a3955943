#include "host/worker/worker_bind.h"

#include <cmath>
#include <stdexcept>

#include "display/journals/journal_values.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

const ServiceBindAccess& defaultAccess() {
    static const ServiceBindAccess access = platformServiceBindAccess();
    return access;
}

constexpr std::uint32_t kMaxProcessId = 4294967294u;

bool isLowerHexText(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

OwnedServiceBinding makeOwnedServiceBinding(const ServiceBindAccess& access, std::uintptr_t workerProcess) {
    OwnedServiceBinding binding;
    const NativeStreamProcessIdentity self = access.selfIdentity();
    binding.servicePid = self.processId;
    binding.serviceCreated = self.creationTime;
    binding.workerPid = access.processId(workerProcess);
    binding.nonce = access.makeNonce();
    if (binding.servicePid == 0 || binding.serviceCreated == 0 || binding.workerPid == 0 ||
        binding.servicePid == binding.workerPid || !access.stillRunning(workerProcess)) {
        throw std::runtime_error("Invalid owned worker service binding");
    }
    std::uint32_t error = 0;
    const std::optional<std::uint64_t> handle = access.delegateSelf(workerProcess, error);
    if (!handle) throw WindowsOperationError("Delegate owned service query handle", error);
    binding.handle = *handle;
    return binding;
}

OwnedServiceBinding makeOwnedServiceBinding(std::uintptr_t workerProcess) {
    return makeOwnedServiceBinding(defaultAccess(), workerProcess);
}

std::string serviceBindMessage(const OwnedServiceBinding& binding) {
    return "{\"type\":\"worker.service.bind\",\"servicePid\":" + decimal(binding.servicePid) +
           ",\"serviceCreated\":" + jsonQuote(hexUint64(binding.serviceCreated)) +
           ",\"workerPid\":" + decimal(binding.workerPid) + ",\"handle\":" + jsonQuote(hexUint64(binding.handle)) +
           ",\"nonce\":" + jsonQuote(binding.nonce) + "}";
}

bool isServiceBoundReply(const Json& message, const OwnedServiceBinding& binding) {
    try {
        requireMemberCount(message, 5);
        return jsonString(&jsonMember(&message, "type")) == "worker.service.bound" &&
               readJournalInteger(jsonMember(&message, "servicePid"), 1, kMaxProcessId) == binding.servicePid &&
               readJournalHexUint64(jsonMember(&message, "serviceCreated")) == binding.serviceCreated &&
               readJournalInteger(jsonMember(&message, "workerPid"), 1, kMaxProcessId) == binding.workerPid &&
               jsonMember(&message, "nonce").isString() &&
               jsonString(&jsonMember(&message, "nonce")) == binding.nonce;
    } catch (...) {
        return false;
    }
}

std::uint64_t acceptServiceBind(const ServiceBindAccess& access, const Json& message, std::uint32_t servicePid,
                                std::string& nonce) {
    requireMemberCount(message, 6);
    const std::uint32_t sentServicePid = readJournalInteger(jsonMember(&message, "servicePid"), 1, kMaxProcessId);
    const std::uint64_t serviceCreated = readJournalHexUint64(jsonMember(&message, "serviceCreated"));
    const std::uint64_t handle = readJournalHexUint64(jsonMember(&message, "handle"));
    const std::string sentNonce = jsonString(&jsonMember(&message, "nonce"));
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const std::uint32_t workerPid = readJournalInteger(jsonMember(&message, "workerPid"), 1, kMaxProcessId);
    if (type != "worker.service.bind" || sentServicePid != servicePid || serviceCreated == 0 ||
        workerPid != access.ownProcessId() || !isLowerHexText(sentNonce, 64) || handle == 0 ||
        handle == ~std::uint64_t{0}) {
        throw std::runtime_error("Invalid owned service binding packet");
    }
    const std::optional<bool> inheritable = access.handleInheritable(handle);
    const NativeStreamProcessIdentity identity =
        inheritable && !*inheritable ? access.handleIdentity(handle)
                                     : NativeStreamProcessIdentity{};
    if (!inheritable || *inheritable || identity.processId != servicePid || identity.creationTime != serviceCreated ||
        !access.stillRunning(static_cast<std::uintptr_t>(handle))) {
        throw std::runtime_error("Owned service lifetime is not verified");
    }
    nonce = sentNonce;
    return handle;
}

std::uint64_t acceptServiceBind(const Json& message, std::uint32_t servicePid, std::string& nonce) {
    return acceptServiceBind(defaultAccess(), message, servicePid, nonce);
}

std::string serviceBoundMessage(const NativeStreamProcessIdentity& serviceIdentity, const std::string& nonce,
                                std::uint32_t workerPid) {
    return "{\"type\":\"worker.service.bound\",\"servicePid\":" + decimal(serviceIdentity.processId) +
           ",\"serviceCreated\":" + jsonQuote(hexUint64(serviceIdentity.creationTime)) +
           ",\"workerPid\":" + decimal(workerPid) + ",\"nonce\":" + jsonQuote(nonce) + "}";
}

std::string serviceBoundMessage(const NativeStreamProcessIdentity& serviceIdentity, const std::string& nonce) {
    return serviceBoundMessage(serviceIdentity, nonce, defaultAccess().ownProcessId());
}

std::uint64_t retainServiceQueryHandle(const ServiceBindAccess& access, std::uint64_t handle) {
    std::uint32_t error = 0;
    const std::optional<std::uint64_t> copy = access.duplicateLocal(handle, error);
    if (!copy) throw WindowsOperationError("Retain owned service query handle", error);
    return *copy;
}

std::uint64_t retainServiceQueryHandle(std::uint64_t handle) {
    return retainServiceQueryHandle(defaultAccess(), handle);
}

std::int64_t workerResizeDeadline(const Json& message, std::int64_t now) {
    const Json& value = jsonMember(&message, "workerDeadlineMs");
    const auto* number = std::get_if<double>(&value);
    if (number == nullptr || !std::isfinite(*number) || std::floor(*number) != *number ||
        !(static_cast<double>(now) < *number) || *number > static_cast<double>(now + kWorkerDeadlineHorizonMs)) {
        throw std::runtime_error("Invalid worker resize deadline");
    }
    return static_cast<std::int64_t>(*number);
}

}  // namespace host
