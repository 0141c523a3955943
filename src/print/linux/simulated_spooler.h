// The simulated print spooler of the Linux build: printers, ports, drivers, port monitors, the
// users' default printers and the Spooler service, in $ROOT/machine/spooler.json, read and
// replaced atomically under the lock file $ROOT/run/spooler.lock so that the service, the
// default-printer helper and the tests see one spooler. This file is its only reader and writer.
//
//   {"service":{"state":4,"startType":2,"processId":1234},
//                                  the Spooler service: SERVICE_STOPPED 1 .. SERVICE_PAUSED 7,
//                                  start type (4 disabled), the process that prints (it is the
//                                  one admitted to the job listener); no "service": not installed
//    "drivers":["Microsoft Print To PDF"],
//    "monitors":["Standard TCP/IP Port"],
//    "ports":[{"name":"LPT1:"},
//             {"name":"Zorvane_Print_41000","host":"127.0.0.1","port":41000,"protocol":1}],
//    "printers":[{"name":"...","port":"...","driver":"...","comment":"...","sddl":"...",
//                 "jobs":[{"document":"Report.pdf","status":16}]}],
//    "defaults":{"<user>":"<printer name>"},       each user's default printer
//    "failures":{"addPort":5,"addPrinter":1797,"deletePort":5,"deletePrinter":5,
//                "setDefaultPrinter":1801,         Win32 codes the next such calls answer with
//                "printerGrant":"S-1-1-0",         an extra SID the printer's DACL lets print
//                "printerGrantSticky":true}}       ... and that survives setting the descriptor again
//
// Missing members are empty. Names compare without regard to ASCII case, as the spooler does.
// A missing file is a machine without the Spooler service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/text/json.h"

namespace host {

std::filesystem::path simulatedSpoolerFile();  // $ROOT/machine/spooler.json

// The spooler's state; an empty object when the file is missing. Throws std::runtime_error
// "Invalid simulated spooler" for a file that is not a JSON object.
Json readSimulatedSpooler();
// Reads, lets `change` modify and writes back, under the lock. Throws on a failed write.
void updateSimulatedSpooler(const std::function<void(Json& spooler)>& change);

// The user whose default printer this process reads and sets: the simulated session's user
// (ZORVANE_SIMULATED_USER) in a helper started in a user's session, else the process's own account.
std::string simulatedPrinterUser();

}  // namespace host
