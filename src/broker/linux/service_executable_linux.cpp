// The simulated service manager keeps no start account or Windows-form command line, so the
// Linux build cannot establish the service's executable: every query reports the configuration
// as unavailable, and callers refuse the peer as they would on Windows.
#include "broker/service_executable.h"

namespace host {

ServiceExecutableAccess linuxServiceExecutableAccess() {
    ServiceExecutableAccess access;
    access.queryConfig = [](const ScHandle&) -> std::optional<ServiceConfig> { return std::nullopt; };
    access.programFilesDirectory = [] { return std::u16string(u"C:\\Program Files"); };
    access.isTrustedSystemPath = [](const std::u16string&) { return false; };
    return access;
}

ServiceExecutableAccess platformServiceExecutableAccess() { return linuxServiceExecutableAccess(); }

}  // namespace host
