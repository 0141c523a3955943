#include "host/service/service_duties_testing.h"

#include <stdexcept>

namespace host::testing {

void RecordingDutyTargets::record(std::string name) {
  calls.push_back(name);
  if (!throwIn.empty() && name.rfind(throwIn, 0) == 0) throw std::runtime_error(throwIn);
}

}  // namespace host::testing
