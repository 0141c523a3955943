// The Spooler service and its process as the simulated spooler records them.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "print/linux/simulated_spooler.h"
#include "print/print_availability.h"
#include "print/spooler_access.h"

namespace host {

PrintAvailabilityProbes nativePrintAvailabilityProbes() {
    PrintAvailabilityProbes p;
    const PrintSpoolerAccess spooler = linuxPrintSpoolerAccess();
    p.spoolerProcessId = [] { return spoolerProcessId(); };
    p.openSpoolerProcess = [](std::uint32_t pid) -> SpoolerProcess {
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd < 0) return nullptr;
        return SpoolerProcess(new int(static_cast<int>(fd)), [](void* p) {
            ::close(*static_cast<int*>(p));
            delete static_cast<int*>(p);
        });
    };
    p.processEnded = [](const SpoolerProcess& process) {
        pollfd f{*static_cast<int*>(process.get()), POLLIN, 0};
        return ::poll(&f, 1, 0) != 0;
    };
    p.pdfDriverInstalled = spooler.pdfDriverInstalled;
    p.tcpPortMonitorInstalled = spooler.tcpPortMonitorInstalled;
    return p;
}

SpoolerServiceAccess nativeSpoolerServiceAccess() {
    SpoolerServiceAccess a;
    a.query = [] {
        SpoolerServiceFacts facts;
        Json spooler;
        try {
            spooler = readSimulatedSpooler();
        } catch (...) {
            return facts;
        }
        facts.managerOpened = true;
        const Json& service = jsonMember(&spooler, "service");
        if (!service.isObject()) {
            facts.openError = 1060;
            return facts;
        }
        facts.serviceOpened = true;
        facts.statusRead = true;
        facts.state = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&service, "state"), 1));
        facts.configRead = true;
        facts.startType = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&service, "startType"), 2));
        return facts;
    };
    // The simulated Spooler starts at once; the process it prints from is the one the machine
    // records.
    a.start = [] {
        std::uint32_t code = 0;
        try {
            updateSimulatedSpooler([&](Json& spooler) {
                Json& service = std::get<JsonObject>(spooler)["service"];
                if (!service.isObject()) {
                    code = 1060;
                    return;
                }
                JsonObject& s = std::get<JsonObject>(service);
                if (jsonNumber(&jsonMember(&service, "startType"), 2) == kServiceDisabledStartType) {
                    code = 1058;
                    return;
                }
                if (jsonNumber(&jsonMember(&service, "state"), 1) == 4) {
                    code = 1056;
                    return;
                }
                s["state"] = 4;
            });
        } catch (...) {
            code = 1063;
        }
        return code;
    };
    return a;
}

}  // namespace host
