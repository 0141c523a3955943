// A test program that the real service control manager runs as a service of the test's making:
// the service body of such a child test, shared by the suites that install one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host::testing {

// Runs this program as the service `name` until the manager stops it (at most 60 s): `control`
// answers each user control (128 and up), `running` runs just before the service reports running.
// False with `error` where the dispatcher refused: 1063 when the program was not started by the
// manager.
bool runStandInService(const std::u16string& name, const std::function<void(std::uint32_t)>& control,
                       const std::function<void()>& running, std::uint32_t& error);

}  // namespace host::testing
