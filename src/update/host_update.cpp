#include "update/host_update.h"

namespace host {

std::unique_ptr<HostUpdateRunner> makeHostUpdateRunner(HostUpdateEnvironment, std::function<void(std::string)>) {
    return nullptr;
}

}  // namespace host
