// The default printer of this process's user in the simulated spooler, the state file under
// users/<name>/AppData/Local, and the helper mode's standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "print/linux/simulated_spooler.h"
#include "print/print_default.h"
#include "print/spooler_access.h"

namespace host {
namespace {

thread_local std::uint32_t lastSetError = 0;

bool printerListed(const Json& spooler, const std::u16string& name) {
    const Json& service = jsonMember(&spooler, "service");
    if (jsonNumber(&jsonMember(&service, "state"), 0) != 4) return false;
    const Json& printers = jsonMember(&spooler, "printers");
    if (!printers.isArray()) return false;
    for (const Json& p : std::get<JsonArray>(printers)) {
        if (equalsIgnoringAsciiCase(toWide(jsonString(&jsonMember(&p, "name"))), name)) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path printDefaultStatePath() {
    return linuxUserDir(simulatedPrinterUser()) / "AppData" / "Local" / "Zorvane" / "Host" / "print-default.state";
}

DefaultPrinterAccess linuxDefaultPrinterAccess() {
    DefaultPrinterAccess a;
    a.lastError = [] { return lastSetError; };
    a.defaultPrinter = []() -> std::u16string {
        try {
            const Json spooler = readSimulatedSpooler();
            const std::string name = jsonString(&jsonMember(&jsonMember(&spooler, "defaults"), simulatedPrinterUser()));
            return name.size() > 4096 ? std::u16string() : toWide(name);
        } catch (...) {
            return {};
        }
    };
    a.setDefaultPrinter = [](const std::u16string& name) {
        std::uint32_t code = 0;
        try {
            updateSimulatedSpooler([&](Json& spooler) {
                JsonObject& root = std::get<JsonObject>(spooler);
                Json& failures = root["failures"];
                if (failures.isObject()) {
                    JsonObject& f = std::get<JsonObject>(failures);
                    if (const auto injected = f.find("setDefaultPrinter"); injected != f.end()) {
                        code = static_cast<std::uint32_t>(jsonNumber(&injected->second, 1));
                        f.erase(injected);
                        return;
                    }
                }
                if (!printerListed(spooler, name)) {
                    code = kPrintInvalidPrinterName;
                    return;
                }
                Json& defaults = root["defaults"];
                if (!defaults.isObject()) defaults = Json(JsonObject{});
                std::get<JsonObject>(defaults)[simulatedPrinterUser()] = Json(toUtf8(name));
            });
        } catch (...) {
            code = 1722;
        }
        lastSetError = code;
        return code == 0;
    };
    a.printerExists = [](const std::u16string& name) {
        try {
            return printerListed(readSimulatedSpooler(), name);
        } catch (...) {
            return false;
        }
    };
    a.loadState = loadPrintDefaultState;
    a.saveState = savePrintDefaultState;
    return a;
}

DefaultPrinterAccess nativeDefaultPrinterAccess() { return linuxDefaultPrinterAccess(); }

int printDefaultMode() {
    PrintDefaultStreams streams;
    streams.valid = ::fcntl(0, F_GETFD) >= 0 && ::fcntl(1, F_GETFD) >= 0;
    streams.readSome = [](char* buffer, std::size_t size) -> std::int64_t {
        for (;;) {
            const ssize_t n = ::read(0, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    streams.writeAll = [](const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(1, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    return printDefaultMode(streams, nativeDefaultPrinterAccess());
}

}  // namespace host
