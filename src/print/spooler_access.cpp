#include "print/spooler_access.h"

#include <set>
#include <stdexcept>

#include "foundation/text/text.h"
#include "print/print_action.h"

namespace host {
namespace {

// Ports of this process's live session printers, under printSpoolerLock().
std::set<std::u16string>& livePorts() {
    static std::set<std::u16string> ports;
    return ports;
}

bool isLivePort(std::u16string_view port) {
    for (const std::u16string& live : livePorts()) {
        if (equalsIgnoringAsciiCase(live, port)) return true;
    }
    return false;
}

std::u16string decimal16(std::uint32_t value) {
    std::u16string out;
    for (char c : std::to_string(value)) out += static_cast<char16_t>(c);
    return out;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::recursive_mutex& printSpoolerLock() {
    static std::recursive_mutex lock;
    return lock;
}

bool sessionPrintersLiveLocked() { return !livePorts().empty(); }

bool isSessionPortName(std::u16string_view text) {
    constexpr std::size_t prefix = std::char_traits<char16_t>::length(kSessionPortPrefix);
    if (text.size() < prefix + 1 || text.size() > prefix + 5) return false;
    if (!equalsIgnoringAsciiCase(text.substr(0, prefix), kSessionPortPrefix)) return false;
    for (char16_t c : text.substr(prefix)) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

bool isValidSidText(std::u16string_view text) {
    if (text.size() < 7 || text.size() > 184 || text.substr(0, 4) != u"S-1-") return false;
    for (char16_t c : text) {
        if (c != u'S' && c != u'-' && (c < u'0' || c > u'9')) return false;
    }
    return true;
}

std::u16string sessionPrinterSddl(std::u16string_view s) {
    if (!isValidSidText(s)) throw std::runtime_error("Invalid print user");
    const std::u16string sid(s);
    return u"O:SYG:SYD:P(A;;LCSWSDRCWDWO;;;SY)(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSDRCWDWO;;;BA)"
           u"(A;OIIO;RPWPSDRCWDWO;;;BA)(A;;SWRC;;;" +
           sid + u")(A;CIIO;GX;;;" + sid + u")(A;;SWRC;;;AC)(A;CIIO;GX;;;AC)(A;OIIO;RPWPSDRCWDWO;;;CO)";
}

std::u16string sddlUserSid(std::u16string_view sddl) {
    constexpr std::u16string_view marker = u"(A;;SWRC;;;";
    const std::size_t start = sddl.find(marker);
    if (start == std::u16string_view::npos) return {};
    const std::size_t from = start + marker.size();
    const std::size_t end = sddl.find(u')', from);
    if (end == std::u16string_view::npos) return {};
    return std::u16string(sddl.substr(from, end - from));
}

std::string cleanDocumentTitle(std::u16string_view title) {
    constexpr std::size_t kMax = 200;
    std::u16string out;
    std::size_t i = 0;
    while (i < title.size() && out.size() < kMax) {
        const char16_t c = title[i];
        if (c < 0x20 || c == 0x7F || isLowSurrogate(c)) {
            ++i;
        } else if (isHighSurrogate(c)) {
            if (i + 1 < title.size() && isLowSurrogate(title[i + 1]) && out.size() + 2 <= kMax) {
                out += c;
                out += title[i + 1];
            }
            i += 2;  // a broken pair loses the unit after the high surrogate too
        } else {
            out += c;
            ++i;
        }
    }
    try {
        return toUtf8(out);
    } catch (...) {
        return {};
    }
}

std::string sessionPrinterJobTitle(const PrintSpoolerAccess& spooler) {
    try {
        if (!spooler.printingDocument) return {};
        return cleanDocumentTitle(spooler.printingDocument(kSessionPrinterDisplayName));
    } catch (...) {
        return {};
    }
}

bool sessionPrinterDaclPasses(const std::vector<PrinterAce>& aces, std::u16string_view userSid) {
    bool result = false;
    for (const PrinterAce& ace : aces) {
        if (ace.type == kAceAccessDenied) continue;
        if (ace.type != kAceAccessAllowed) return false;
        if ((ace.flags & kAceInheritOnly) != 0) continue;
        if ((ace.mask & (kGenericAll | kGenericExecute | kPrinterAccessUse)) == 0) continue;
        if (ace.sid == userSid) {
            result = true;
        } else if (ace.sid != kLocalSystemSid && ace.sid != kAllApplicationPackagesSid) {
            return false;
        }
    }
    return result;
}

std::uint32_t addSessionPrinterChecked(const SessionPrinterCalls& calls, const std::u16string& name,
                                       const std::u16string& port, const std::u16string& sddl) {
    const std::uint32_t added = calls.add(name, port, sddl);
    if (added != 0) return added;
    const std::u16string user = sddlUserSid(sddl);
    auto passes = [&] {
        const std::optional<std::vector<PrinterAce>> aces = calls.readDacl();
        return aces && sessionPrinterDaclPasses(*aces, user);
    };
    if (passes()) return 0;
    calls.setSecurity();
    if (passes()) return 0;
    calls.purgeAndDelete();
    return kPrintAccessDenied;
}

SessionPrinter::~SessionPrinter() {
    // A run removes its printer in its teardown; this only guards the bookkeeping.
    if (!portName_.empty()) {
        std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
        livePorts().erase(portName_);
    }
}

PrintSetup SessionPrinter::create(const std::u16string& userSid, std::uint16_t listenerPort) {
    std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
    try {
        if (!spooler_.spoolerRunning()) {
            logPrintAction(20, false, 0, 0);
            return PrintSetup::spoolerUnavailable;
        }
        if (!spooler_.pdfDriverInstalled() || !spooler_.tcpPortMonitorInstalled()) {
            logPrintAction(11, false, 0, 0);
            return PrintSetup::driverUnavailable;
        }
        if (!isValidSidText(userSid) || listenerPort == 0) return PrintSetup::failed;
        if (const std::uint32_t n = removeStale(); n > 0) logPrintAction(9, true, 0, n);
        for (const PrintPrinterEntry& entry : spooler_.printers()) {
            if (equalsIgnoringAsciiCase(entry.name, kSessionPrinterDisplayName)) {
                logPrintAction(13, false, 0, 0);
                return PrintSetup::nameConflict;
            }
        }
        const std::u16string port = kSessionPortPrefix + decimal16(listenerPort);
        if (const std::uint32_t code = spooler_.addPort(port, listenerPort); code != 0) {
            logPrintAction(15, false, code, 0);
            return PrintSetup::failed;
        }
        portName_ = port;
        livePorts().insert(portName_);
        const std::uint32_t code = spooler_.addPrinter(kSessionPrinterDisplayName, port, sessionPrinterSddl(userSid));
        if (code != 0) {
            logPrintAction(code == kPrintAccessDenied ? 17 : 16, false, code, 0);
            try {
                spooler_.deletePort(port);
            } catch (...) {
            }
            livePorts().erase(portName_);
            portName_.clear();
            return PrintSetup::failed;
        }
        logPrintAction(1, true, 0, 0);
        return PrintSetup::ready;
    } catch (...) {
        remove();
        return PrintSetup::failed;
    }
}

void SessionPrinter::remove() {
    std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
    if (portName_.empty()) return;
    bool all = true;
    try {
        for (const PrintPrinterEntry& entry : spooler_.printers()) {
            if (equalsIgnoringAsciiCase(entry.port, portName_) && spooler_.deletePrinter(entry.name) != 0) all = false;
        }
    } catch (...) {
        all = false;
    }
    std::uint32_t code = 1;
    try {
        code = spooler_.deletePort(portName_);
    } catch (...) {
        code = 1;
    }
    logPrintAction(2, all && code == 0, 0, 0);
    livePorts().erase(portName_);
    portName_.clear();
}

std::uint32_t SessionPrinter::removeStale() {
    std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
    std::uint32_t count = 0;
    try {
        for (const PrintPrinterEntry& entry : spooler_.printers()) {
            if (isSessionPortName(entry.port) && !isLivePort(entry.port) && spooler_.deletePrinter(entry.name) == 0)
                ++count;
        }
        const std::vector<PrintPrinterEntry> printers = spooler_.printers();
        for (const std::u16string& port : spooler_.ports()) {
            if (!isSessionPortName(port) || isLivePort(port)) continue;
            bool used = false;
            for (const PrintPrinterEntry& entry : printers) used = used || equalsIgnoringAsciiCase(entry.port, port);
            if (!used && spooler_.deletePort(port) == 0) ++count;
        }
    } catch (...) {
    }
    return count;
}

}  // namespace host
