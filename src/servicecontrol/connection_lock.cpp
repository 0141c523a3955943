#include "servicecontrol/connection_lock.h"

#include <stdexcept>

#include "foundation/platform/windows_error.h"

namespace host {
namespace {

class HeldConnectionGuard : public ConnectionGuard {
public:
    explicit HeldConnectionGuard(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}

private:
    std::shared_ptr<void> hold_;
};

}  // namespace

ConnectionGuardPtr connectionGuardOf(NamedMutexTake take) {
    switch (take.outcome) {
        case NamedMutexOutcome::held:
            return std::make_unique<HeldConnectionGuard>(std::move(take.hold));
        case NamedMutexOutcome::busy:
            return nullptr;
        case NamedMutexOutcome::refused:
            throw std::runtime_error("Unsafe connection lock owner or ACL");
        case NamedMutexOutcome::aclFailed:
            throw WindowsOperationError("Create connection lock ACL", take.error);
        case NamedMutexOutcome::createFailed:
            throw WindowsOperationError("Create connection lock", take.error);
        case NamedMutexOutcome::waitFailed:
            break;
    }
    throw WindowsOperationError("Acquire connection lock", take.error);
}

}  // namespace host
