#include "print/linux/simulated_spooler.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/text/text.h"
#include "print/spooler_access.h"

namespace host {
namespace {

class SpoolerFileLock {
public:
    SpoolerFileLock() {
        std::filesystem::create_directories(linuxRunDir());
        fd_ = ::open(linuxRunFile("spooler.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error(linuxPathError("Simulated spooler lock", linuxRunFile("spooler.lock"), errno));
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~SpoolerFileLock() { ::close(fd_); }
    SpoolerFileLock(const SpoolerFileLock&) = delete;
    SpoolerFileLock& operator=(const SpoolerFileLock&) = delete;

private:
    int fd_ = -1;
};

Json readUnlocked() {
    std::ifstream in(simulatedSpoolerFile(), std::ios::binary);
    if (!in) return Json(JsonObject{});
    std::stringstream text;
    text << in.rdbuf();
    Json value = parseControlJson(text.str());
    if (!value.isObject()) throw std::runtime_error("Invalid simulated spooler");
    return value;
}

void writeUnlocked(const Json& value) {
    const std::filesystem::path target = simulatedSpoolerFile();
    std::filesystem::create_directories(target.parent_path());
    const std::filesystem::path temporary = target.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << serializeJson(&value);
        if (!out.flush()) throw std::runtime_error(linuxPathError("Simulated spooler", temporary, errno));
    }
    std::filesystem::rename(temporary, target);
}

JsonObject& objectMember(Json& parent, const std::string& key) {
    JsonObject& o = std::get<JsonObject>(parent);
    Json& member = o[key];
    if (!member.isObject()) member = Json(JsonObject{});
    return std::get<JsonObject>(member);
}

JsonArray& arrayMember(Json& parent, const std::string& key) {
    JsonObject& o = std::get<JsonObject>(parent);
    Json& member = o[key];
    if (!member.isArray()) member = Json(JsonArray{});
    return std::get<JsonArray>(member);
}

std::u16string wideMember(const Json& object, std::string_view key) {
    return toWide(jsonString(&jsonMember(&object, key)));
}

bool namesEqual(const std::u16string& a, const std::u16string& b) { return equalsIgnoringAsciiCase(a, b); }

bool listed(const Json& spooler, std::string_view key, const std::u16string& name) {
    const Json& list = jsonMember(&spooler, key);
    if (!list.isArray()) return false;
    for (const Json& item : std::get<JsonArray>(list)) {
        if (item.isString() && namesEqual(toWide(std::get<std::string>(item)), name)) return true;
    }
    return false;
}

// The injected failure for an operation, consumed when found; 0 when none.
std::uint32_t takeFailure(Json& spooler, const std::string& operation) {
    JsonObject& failures = objectMember(spooler, "failures");
    const auto found = failures.find(operation);
    if (found == failures.end()) return 0;
    const double code = jsonNumber(&found->second, 0);
    failures.erase(found);
    return code > 0 && code <= 4294967295.0 ? static_cast<std::uint32_t>(code) : 0;
}

bool serviceRunning(const Json& spooler, std::uint32_t* processId = nullptr) {
    const Json& service = jsonMember(&spooler, "service");
    if (!service.isObject()) return false;
    const bool running = jsonNumber(&jsonMember(&service, "state"), 0) == 4;
    const double pid = jsonNumber(&jsonMember(&service, "processId"), 0);
    if (processId != nullptr) *processId = running && pid > 0 && pid <= 4294967295.0 ? static_cast<std::uint32_t>(pid) : 0;
    return running;
}

// SDDL ACEs "(A;flags;rights;;;sid)" as the spooler would store them.
std::vector<PrinterAce> acesOfSddl(std::u16string_view sddl) {
    std::vector<PrinterAce> aces;
    const std::size_t d = sddl.find(u"D:");
    if (d == std::u16string_view::npos) return aces;
    std::size_t at = sddl.find(u'(', d);
    while (at != std::u16string_view::npos) {
        const std::size_t end = sddl.find(u')', at);
        if (end == std::u16string_view::npos) break;
        std::vector<std::u16string> parts(1);
        for (char16_t c : sddl.substr(at + 1, end - at - 1)) {
            if (c == u';') parts.emplace_back();
            else parts.back() += c;
        }
        if (parts.size() == 6) {
            PrinterAce ace;
            ace.type = parts[0] == u"A" ? kAceAccessAllowed : parts[0] == u"D" ? kAceAccessDenied : 9;
            for (std::size_t i = 0; i + 1 < parts[1].size(); i += 2) {
                const std::u16string f = parts[1].substr(i, 2);
                if (f == u"IO") ace.flags |= kAceInheritOnly;
            }
            for (std::size_t i = 0; i + 1 < parts[2].size(); i += 2) {
                const std::u16string r = parts[2].substr(i, 2);
                if (r == u"SW") ace.mask |= kPrinterAccessUse;
                else if (r == u"GX") ace.mask |= kGenericExecute;
                else if (r == u"GA") ace.mask |= kGenericAll;
                else if (r == u"LC") ace.mask |= 0x4;
                else if (r == u"RC") ace.mask |= 0x20000;
            }
            const std::u16string& s = parts[5];
            ace.sid = s == u"SY" ? std::u16string(kLocalSystemSid)
                      : s == u"BA" ? std::u16string(u"S-1-5-32-544")
                      : s == u"AC" ? std::u16string(kAllApplicationPackagesSid)
                      : s == u"CO" ? std::u16string(u"S-1-3-0")
                                   : s;
            aces.push_back(ace);
        }
        at = sddl.find(u'(', end);
    }
    return aces;
}

std::uint32_t deletePrinterLocked(Json& spooler, const std::u16string& name) {
    JsonArray& printers = arrayMember(spooler, "printers");
    for (auto it = printers.begin(); it != printers.end(); ++it) {
        if (namesEqual(wideMember(*it, "name"), name)) {
            if (const std::uint32_t failure = takeFailure(spooler, "deletePrinter"); failure != 0) return failure;
            arrayMember(spooler, "printers").erase(it);
            // As Windows does, a user whose default was this printer gets another one (or none).
            const JsonArray& rest = arrayMember(spooler, "printers");
            JsonObject& defaults = objectMember(spooler, "defaults");
            for (auto d = defaults.begin(); d != defaults.end();) {
                if (d->second.isString() && namesEqual(toWide(std::get<std::string>(d->second)), name)) {
                    if (rest.empty()) {
                        d = defaults.erase(d);
                        continue;
                    }
                    d->second = Json(jsonString(&jsonMember(&rest.front(), "name")));
                }
                ++d;
            }
            return 0;
        }
    }
    return 0;  // 1801: already gone
}

std::uint32_t addPrinterLocked(Json& spooler, const std::u16string& name, const std::u16string& port,
                               const std::u16string& sddl) {
    if (const std::uint32_t failure = takeFailure(spooler, "addPrinter"); failure != 0) return failure;
    for (const Json& printer : arrayMember(spooler, "printers")) {
        if (namesEqual(wideMember(printer, "name"), name)) return 1802;  // ERROR_PRINTER_ALREADY_EXISTS
    }
    bool portKnown = false;
    for (const Json& p : arrayMember(spooler, "ports")) portKnown = portKnown || namesEqual(wideMember(p, "name"), port);
    if (!portKnown) return kPrintUnknownPort;
    JsonObject printer;
    printer["name"] = toUtf8(name);
    printer["port"] = toUtf8(port);
    printer["driver"] = toUtf8(kPdfDriverName);
    printer["comment"] = toUtf8(kSessionPrinterComment);
    printer["sddl"] = toUtf8(sddl);
    printer["jobs"] = Json(JsonArray{});
    arrayMember(spooler, "printers").emplace_back(std::move(printer));
    return 0;
}

// The named entries of a list of the running spooler; the values live in a per-thread copy of
// the spooler until the next call. Throws "print_enumeration_failed" when the spooler cannot
// be read or does not run.
std::vector<const Json*> runningSpoolerList(std::string_view key) {
    thread_local Json spooler;
    try {
        spooler = readSimulatedSpooler();
    } catch (...) {
        throw std::runtime_error("print_enumeration_failed");
    }
    if (!serviceRunning(spooler)) throw std::runtime_error("print_enumeration_failed");
    std::vector<const Json*> out;
    const Json& list = jsonMember(&spooler, key);
    if (list.isArray()) {
        for (const Json& item : std::get<JsonArray>(list)) {
            if (!jsonString(&jsonMember(&item, "name")).empty()) out.push_back(&item);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path simulatedSpoolerFile() { return linuxMachineFile("spooler.json"); }

Json readSimulatedSpooler() {
    SpoolerFileLock lock;
    return readUnlocked();
}

void updateSimulatedSpooler(const std::function<void(Json& spooler)>& change) {
    SpoolerFileLock lock;
    Json value = readUnlocked();
    change(value);
    writeUnlocked(value);
}

std::string simulatedPrinterUser() {
    // A helper the service started in a simulated user's session acts as that user.
    if (const char* sessionUser = std::getenv("ZORVANE_SIMULATED_USER"); sessionUser != nullptr && sessionUser[0] != '\0') {
        return sessionUser;
    }
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0') return entry->pw_name;
    return "uid" + std::to_string(::geteuid());
}

PrintSpoolerAccess linuxPrintSpoolerAccess() {
    PrintSpoolerAccess a;
    a.spoolerRunning = [] { return spoolerProcessId() != 0; };
    a.pdfDriverInstalled = [] {
        try {
            return listed(readSimulatedSpooler(), "drivers", kPdfDriverName);
        } catch (...) {
            return false;
        }
    };
    a.tcpPortMonitorInstalled = [] {
        try {
            return listed(readSimulatedSpooler(), "monitors", kTcpPortMonitorName);
        } catch (...) {
            return false;
        }
    };
    a.printers = [] {
        std::vector<PrintPrinterEntry> out;
        for (const Json* p : runningSpoolerList("printers")) out.push_back({wideMember(*p, "name"), wideMember(*p, "port")});
        return out;
    };
    a.ports = [] {
        std::vector<std::u16string> out;
        for (const Json* p : runningSpoolerList("ports")) out.push_back(wideMember(*p, "name"));
        return out;
    };
    a.addPort = [](const std::u16string& name, std::uint16_t port) -> std::uint32_t {
        if (name.empty() || name.size() >= 64) return kPrintInvalidParameter;
        std::uint32_t code = 0;
        updateSimulatedSpooler([&](Json& spooler) {
            if (!serviceRunning(spooler) || !listed(spooler, "monitors", kTcpPortMonitorName)) {
                code = 1722;  // RPC_S_SERVER_UNAVAILABLE
                return;
            }
            if ((code = takeFailure(spooler, "addPort")) != 0) return;
            for (const Json& p : arrayMember(spooler, "ports")) {
                if (namesEqual(wideMember(p, "name"), name)) {
                    code = 183;  // ERROR_ALREADY_EXISTS
                    return;
                }
            }
            JsonObject record;
            record["name"] = toUtf8(name);
            record["host"] = "127.0.0.1";
            record["port"] = port;
            record["protocol"] = 1;
            arrayMember(spooler, "ports").emplace_back(std::move(record));
        });
        return code;
    };
    a.deletePort = [](const std::u16string& name) -> std::uint32_t {
        if (name.empty() || name.size() >= 64) return kPrintInvalidParameter;
        std::uint32_t code = 0;
        updateSimulatedSpooler([&](Json& spooler) {
            JsonArray& ports = arrayMember(spooler, "ports");
            for (auto it = ports.begin(); it != ports.end(); ++it) {
                if (namesEqual(wideMember(*it, "name"), name)) {
                    if ((code = takeFailure(spooler, "deletePort")) != 0) return;
                    arrayMember(spooler, "ports").erase(it);
                    return;
                }
            }
        });
        return code;
    };
    a.addPrinter = [](const std::u16string& name, const std::u16string& port, const std::u16string& sddl) {
        std::uint32_t result = 0;
        updateSimulatedSpooler([&](Json& spooler) {
            SessionPrinterCalls calls;
            calls.add = [&](const std::u16string& n, const std::u16string& p, const std::u16string& s) {
                return addPrinterLocked(spooler, n, p, s);
            };
            calls.readDacl = [&]() -> std::optional<std::vector<PrinterAce>> {
                for (const Json& printer : arrayMember(spooler, "printers")) {
                    if (!namesEqual(wideMember(printer, "name"), name)) continue;
                    std::vector<PrinterAce> aces = acesOfSddl(wideMember(printer, "sddl"));
                    const std::string grant = jsonString(&jsonMember(&jsonMember(&spooler, "failures"), "printerGrant"));
                    if (!grant.empty()) aces.push_back({kAceAccessAllowed, 0, kPrinterAccessUse, toWide(grant)});
                    return aces;
                }
                return std::nullopt;
            };
            calls.setSecurity = [&]() -> std::uint32_t {
                const bool sticky = jsonBool(&jsonMember(&jsonMember(&spooler, "failures"), "printerGrantSticky"), false);
                if (!sticky) objectMember(spooler, "failures").erase("printerGrant");
                return 0;
            };
            calls.purgeAndDelete = [&] { deletePrinterLocked(spooler, name); };
            result = addSessionPrinterChecked(calls, name, port, sddl);
        });
        return result;
    };
    a.deletePrinter = [](const std::u16string& name) {
        std::uint32_t code = 0;
        updateSimulatedSpooler([&](Json& spooler) { code = deletePrinterLocked(spooler, name); });
        return code;
    };
    a.printingDocument = [](const std::u16string& printer) -> std::u16string {
        const Json spooler = readSimulatedSpooler();
        const Json& printers = jsonMember(&spooler, "printers");
        if (!printers.isArray()) return {};
        for (const Json& p : std::get<JsonArray>(printers)) {
            if (!namesEqual(wideMember(p, "name"), printer)) continue;
            const Json& jobs = jsonMember(&p, "jobs");
            if (!jobs.isArray()) return {};
            std::size_t seen = 0;
            for (const Json& job : std::get<JsonArray>(jobs)) {
                if (++seen > 64) break;
                const auto status = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&job, "status"), 0));
                const std::string document = jsonString(&jsonMember(&job, "document"));
                if ((status & kJobStatusPrinting) != 0 && !document.empty()) return toWide(document);
            }
        }
        return {};
    };
    return a;
}

PrintSpoolerAccess nativePrintSpoolerAccess() { return linuxPrintSpoolerAccess(); }

std::uint32_t spoolerProcessId() {
    try {
        std::uint32_t pid = 0;
        serviceRunning(readSimulatedSpooler(), &pid);
        return pid;
    } catch (...) {
        return 0;
    }
}

// The simulated machine has no print isolation hosts: only the Spooler's own process prints.
bool isSpoolerProcess(std::uint32_t processId) { return processId != 0 && processId == spoolerProcessId(); }

std::optional<std::u16string> lookUpSessionUserSid(std::uint32_t sessionId) {
    if (sessionId == 0 || sessionId == 0xFFFFFFFFu) return std::nullopt;
    try {
        for (const SimulatedSession& session : readSimulatedSessions()) {
            if (session.id != sessionId || session.userName.empty()) continue;
            const std::string sid = simulatedUserSid(session.userName);
            if (sid == "S-1-5-18") return std::nullopt;
            std::u16string text = toWide(sid);
            if (!isValidSidText(text)) return std::nullopt;
            return text;
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace host
