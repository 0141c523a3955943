#include "print/spooler_recovery.h"

namespace host {

std::atomic<bool> printReadinessRefresh{false};

void spoolerRecoveryThread(ServiceEventPtr) {}

}  // namespace host
