// Everything print redirection asks of the Windows print spooler: the record of spooler
// operations the print logic calls (`PrintSpoolerAccess`), the session printer that prints to
// the loopback job listener through a RAW "Standard TCP/IP Port", the removal of leftovers of
// earlier runs, the printer's security descriptor, the spooler process check that admits
// listener connections, and the title of the job being printed.
//
// Windows: winspool and the service control manager. Linux: the simulated spooler of
// print/linux/simulated_spooler.h.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The outcome of setting the session printer up.
enum class PrintSetup : std::uint32_t {
    ready = 0,
    driverUnavailable = 1,
    spoolerUnavailable = 2,
    nameConflict = 3,
    failed = 4,
};

inline constexpr char16_t kSessionPrinterDisplayName[] = u"Zorvane 프린터 (내 PC)";
inline constexpr char16_t kSessionPortPrefix[] = u"Zorvane_Print_";
inline constexpr char16_t kSessionPrinterComment[] =
    u"Zorvane 스트리밍 연결 중에만 있는 프린터입니다. 인쇄하면 내 PC의 프린터로 보냅니다.";
inline constexpr char16_t kPdfDriverName[] = u"Microsoft Print To PDF";
inline constexpr char16_t kTcpPortMonitorName[] = u"Standard TCP/IP Port";
inline constexpr char16_t kTcpMonitorHandleName[] = u",XcvMonitor Standard TCP/IP Port";
inline constexpr char16_t kPrintProcessor[] = u"winprint";
inline constexpr char16_t kPrintDataType[] = u"RAW";
inline constexpr char16_t kAllApplicationPackagesSid[] = u"S-1-15-2-1";
inline constexpr char16_t kLocalSystemSid[] = u"S-1-5-18";

// Win32 codes the spooler operations answer with.
inline constexpr std::uint32_t kPrintAccessDenied = 5;
inline constexpr std::uint32_t kPrintInvalidParameter = 87;
inline constexpr std::uint32_t kPrintUnknownPort = 1796;
inline constexpr std::uint32_t kPrintInvalidPrinterName = 1801;

// Job status bit of the job the spooler is sending.
inline constexpr std::uint32_t kJobStatusPrinting = 0x10;

struct PrintPrinterEntry {
    std::u16string name;
    std::u16string port;  // empty when the spooler reports none
};

// Every "code" is a Win32 error, 0 meaning success. The lists throw
// std::runtime_error("print_enumeration_failed") when the spooler cannot enumerate.
struct PrintSpoolerAccess {
    std::function<bool()> spoolerRunning;
    std::function<bool()> pdfDriverInstalled;
    std::function<bool()> tcpPortMonitorInstalled;
    std::function<std::vector<PrintPrinterEntry>()> printers;
    std::function<std::vector<std::u16string>()> ports;
    // A RAW TCP/IP port to 127.0.0.1 at `port`; 87 for a name of 0 or 64 and more units.
    std::function<std::uint32_t(const std::u16string& name, std::uint16_t port)> addPort;
    // 87 for a bad name length; an unknown port (1796) counts as deleted.
    std::function<std::uint32_t(const std::u16string& name)> deletePort;
    // The session printer on `port` with that security descriptor; 5 when its access list
    // cannot be made to pass the check (the printer is then purged and deleted again).
    std::function<std::uint32_t(const std::u16string& name, const std::u16string& port, const std::u16string& sddl)>
        addPrinter;
    // Purges the printer's jobs and deletes it; an unknown printer (1801) counts as deleted.
    std::function<std::uint32_t(const std::u16string& name)> deletePrinter;
    // The document name of the printer's first job being printed, or empty.
    std::function<std::u16string(const std::u16string& printer)> printingDocument;
};

PrintSpoolerAccess windowsPrintSpoolerAccess();
PrintSpoolerAccess linuxPrintSpoolerAccess();
// The binding of this build.
PrintSpoolerAccess nativePrintSpoolerAccess();

// One process-wide lock over the spooler changes of print redirection: stale removal, session
// printer creation and removal, and the default-printer claim and recover around them. Held
// across a whole set-up (recover, create, claim) so that the spooler recovery thread can neither
// delete a printer a session has just made nor undo its fresh claim.
std::recursive_mutex& printSpoolerLock();
// Whether any session printer of this process is live; the caller holds printSpoolerLock().
bool sessionPrintersLiveLocked();

// The session printer of one print redirection run; owned by its run thread.
class SessionPrinter {
public:
    explicit SessionPrinter(PrintSpoolerAccess spooler) : spooler_(std::move(spooler)) {}
    ~SessionPrinter();
    SessionPrinter(const SessionPrinter&) = delete;
    SessionPrinter& operator=(const SessionPrinter&) = delete;

    // Creates the port "Zorvane_Print_<port>" and the printer for the user's SID. Never throws;
    // records stages 20, 11, 9, 13, 15, 16, 17 and 1 as it goes.
    PrintSetup create(const std::u16string& userSid, std::uint16_t listenerPort);
    // Deletes this object's printers and port (stage 2). Never throws.
    void remove();
    // Deletes printers on session ports and session ports without a printer, except those of
    // live session printers of this process; the count deleted. Never throws.
    std::uint32_t removeStale();

    const std::u16string& portName() const { return portName_; }

private:
    PrintSpoolerAccess spooler_;
    std::u16string portName_;
};

// "Zorvane_Print_" (case ignored) and 1 to 5 decimal digits.
bool isSessionPortName(std::u16string_view text);
// 7 to 184 units, "S-1-" first, only 'S', digits and '-'.
bool isValidSidText(std::u16string_view text);
// The printer's descriptor for the session user; throws "Invalid print user".
std::u16string sessionPrinterSddl(std::u16string_view userSid);
// The user SID inside a session printer descriptor: after the first "(A;;SWRC;;;" up to ")".
std::u16string sddlUserSid(std::u16string_view sddl);
// At most 200 units without control characters and broken surrogate pairs, as UTF-8; empty
// when the conversion fails.
std::string cleanDocumentTitle(std::u16string_view title);
// The cleaned title of the job the session printer is printing; empty on any failure.
std::string sessionPrinterJobTitle(const PrintSpoolerAccess& spooler);

// ---- The printer's access list check, portable so that both bindings share it. ----

inline constexpr std::uint8_t kAceAccessAllowed = 0;
inline constexpr std::uint8_t kAceAccessDenied = 1;
inline constexpr std::uint8_t kAceInheritOnly = 0x08;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kPrinterAccessUse = 0x00000008;

struct PrinterAce {
    std::uint8_t type = kAceAccessAllowed;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::u16string sid;  // string form
};

// True only when the user may print and nobody but the user, LocalSystem and ALL APPLICATION
// PACKAGES may.
bool sessionPrinterDaclPasses(const std::vector<PrinterAce>& aces, std::u16string_view userSid);

// The spooler calls behind adding the session printer; each answers a Win32 code.
struct SessionPrinterCalls {
    // AddPrinterW level 2 with the descriptor; the open printer is kept by the binding.
    std::function<std::uint32_t(const std::u16string& name, const std::u16string& port, const std::u16string& sddl)> add;
    // The new printer's access list (GetPrinterW level 3); no value when it cannot be read or
    // there is no (or a null) DACL.
    std::function<std::optional<std::vector<PrinterAce>>()> readDacl;
    // SetPrinterW level 3 with the descriptor again.
    std::function<std::uint32_t()> setSecurity;
    // PRINTER_CONTROL_PURGE then DeletePrinter.
    std::function<void()> purgeAndDelete;
};
// Adds the printer, checks its access list, applies the descriptor once more when the check
// fails, and purges and deletes the printer when it fails again (5).
std::uint32_t addSessionPrinterChecked(const SessionPrinterCalls& calls, const std::u16string& name,
                                       const std::u16string& port, const std::u16string& sddl);

// ---- The spooler service and its processes, and the session user. ----

// The process id of the running Spooler service, or 0.
std::uint32_t spoolerProcessId();
// The Spooler service's process, or PrintIsolationHost.exe of the system directory in session 0.
bool isSpoolerProcess(std::uint32_t processId);
// The string SID of the user signed in to the session; none for session 0, the invalid
// session, LocalSystem or any failure.
std::optional<std::u16string> lookUpSessionUserSid(std::uint32_t sessionId);

}  // namespace host
