// The print spooler through winspool and the service control manager.
#include <windows.h>
#include <sddl.h>
#include <winspool.h>
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"
#include "print/print_availability.h"
#include "print/spooler_access.h"

namespace host {
namespace {

constexpr DWORD kEnumerationMaxBytes = 16u * 1024u * 1024u;

// PORT_DATA_1 and DELETE_PORT_DATA_1 of the Standard TCP/IP port monitor (tcpxcv.h, which
// mingw-w64 does not ship), declared from their documented layout.
struct PortData1 {
    WCHAR portName[64];
    DWORD version;
    DWORD protocol;
    DWORD size;
    DWORD reserved;
    WCHAR hostAddress[49];
    WCHAR snmpCommunity[33];
    DWORD doubleSpool;
    WCHAR queue[33];
    WCHAR ipAddress[16];
    BYTE reserved2[540];
    DWORD portNumber;
    DWORD snmpEnabled;
    DWORD snmpDeviceIndex;
};
static_assert(sizeof(PortData1) == 964, "PORT_DATA_1 is 964 bytes");
struct DeletePortData1 {
    WCHAR portName[64];
    WCHAR name[49];
    DWORD version;
    DWORD reserved;
};
static_assert(sizeof(DeletePortData1) == 236, "DELETE_PORT_DATA_1 is 236 bytes");

struct PrinterHandle {
    HANDLE value = nullptr;
    ~PrinterHandle() {
        if (value != nullptr) ::ClosePrinter(value);
    }
};

// The shared enumeration: at most four calls, growing to the size the spooler asks for.
template <typename Call>
std::vector<BYTE> enumerate(Call call, DWORD& count) {
    std::vector<BYTE> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD needed = 0;
        count = 0;
        if (call(buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count)) return buffer;
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0 || needed > kEnumerationMaxBytes) break;
        buffer.assign(needed, 0);
    }
    throw std::runtime_error("print_enumeration_failed");
}

bool equalNames(const wchar_t* a, const wchar_t* b) {
    const int la = static_cast<int>(std::wcslen(a));
    const int lb = static_cast<int>(std::wcslen(b));
    return la == lb && ::CompareStringOrdinal(a, la, b, lb, TRUE) == CSTR_EQUAL;
}

bool driverInstalled() {
    try {
        DWORD count = 0;
        const std::vector<BYTE> b = enumerate(
            [](BYTE* p, DWORD s, DWORD* n, DWORD* c) { return ::EnumPrinterDriversW(nullptr, nullptr, 1, p, s, n, c) != FALSE; },
            count);
        const auto* items = reinterpret_cast<const DRIVER_INFO_1W*>(b.data());
        for (DWORD i = 0; i < count; ++i) {
            if (items[i].pName != nullptr && equalNames(items[i].pName, reinterpret_cast<const wchar_t*>(kPdfDriverName)))
                return true;
        }
    } catch (...) {
    }
    return false;
}

bool monitorInstalled() {
    try {
        DWORD count = 0;
        const std::vector<BYTE> b = enumerate(
            [](BYTE* p, DWORD s, DWORD* n, DWORD* c) { return ::EnumMonitorsW(nullptr, 1, p, s, n, c) != FALSE; }, count);
        const auto* items = reinterpret_cast<const MONITOR_INFO_1W*>(b.data());
        for (DWORD i = 0; i < count; ++i) {
            if (items[i].pName != nullptr &&
                equalNames(items[i].pName, reinterpret_cast<const wchar_t*>(kTcpPortMonitorName)))
                return true;
        }
    } catch (...) {
    }
    return false;
}

std::uint32_t xcvTcpPortMonitor(const wchar_t* command, void* input, DWORD size) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    PrinterHandle monitor;
    if (!::OpenPrinterW(const_cast<LPWSTR>(reinterpret_cast<const wchar_t*>(kTcpMonitorHandleName)), &monitor.value,
                        &defaults)) {
        monitor.value = nullptr;
        return ::GetLastError();
    }
    DWORD needed = 0;
    DWORD status = 0;
    if (!::XcvDataW(monitor.value, command, static_cast<PBYTE>(input), size, nullptr, 0, &needed, &status))
        return ::GetLastError();
    return status;
}

void copyName(WCHAR* out, std::size_t capacity, const std::u16string& text) {
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
}

std::uint32_t addSessionPrinter(const std::u16string& name, const std::u16string& port, const std::u16string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(asWide(sddl), SDDL_REVISION_1, &descriptor, nullptr))
        return ::GetLastError();
    std::unique_ptr<void, decltype(&::LocalFree)> freeDescriptor(descriptor, &::LocalFree);
    PrinterHandle printer;
    SessionPrinterCalls calls;
    calls.add = [&](const std::u16string& n, const std::u16string& p, const std::u16string&) -> std::uint32_t {
        std::u16string nameCopy = n, portCopy = p, driver = kPdfDriverName, comment = kSessionPrinterComment,
                       processor = kPrintProcessor, dataType = kPrintDataType;
        PRINTER_INFO_2W info{};
        info.pPrinterName = reinterpret_cast<LPWSTR>(nameCopy.data());
        info.pPortName = reinterpret_cast<LPWSTR>(portCopy.data());
        info.pDriverName = reinterpret_cast<LPWSTR>(driver.data());
        info.pComment = reinterpret_cast<LPWSTR>(comment.data());
        info.pPrintProcessor = reinterpret_cast<LPWSTR>(processor.data());
        info.pDatatype = reinterpret_cast<LPWSTR>(dataType.data());
        info.pSecurityDescriptor = descriptor;
        info.Attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL;
        info.Priority = 1;
        info.DefaultPriority = 1;
        printer.value = ::AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        return printer.value == nullptr ? ::GetLastError() : 0;
    };
    calls.readDacl = [&]() -> std::optional<std::vector<PrinterAce>> {
        DWORD needed = 0;
        ::GetPrinterW(printer.value, 3, nullptr, 0, &needed);
        if (needed == 0 || needed > 1048576) return std::nullopt;
        std::vector<BYTE> buffer(needed);
        if (!::GetPrinterW(printer.value, 3, buffer.data(), needed, &needed)) return std::nullopt;
        const auto* info = reinterpret_cast<const PRINTER_INFO_3*>(buffer.data());
        if (info->pSecurityDescriptor == nullptr) return std::nullopt;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!::GetSecurityDescriptorDacl(info->pSecurityDescriptor, &present, &dacl, &defaulted) || !present ||
            dacl == nullptr)
            return std::nullopt;
        std::vector<PrinterAce> aces;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!::GetAce(dacl, i, &raw)) return std::nullopt;
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            PrinterAce ace;
            ace.type = header->AceType;
            ace.flags = header->AceFlags;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
                ace.mask = allowed->Mask;
                LPWSTR text = nullptr;
                if (!::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) return std::nullopt;
                ace.sid = fromWide(text);
                ::LocalFree(text);
            }
            aces.push_back(std::move(ace));
        }
        return aces;
    };
    calls.setSecurity = [&]() -> std::uint32_t {
        PRINTER_INFO_3 info{descriptor};
        return ::SetPrinterW(printer.value, 3, reinterpret_cast<LPBYTE>(&info), 0) ? 0 : ::GetLastError();
    };
    calls.purgeAndDelete = [&] {
        ::SetPrinterW(printer.value, 0, nullptr, PRINTER_CONTROL_PURGE);
        ::DeletePrinter(printer.value);
    };
    return addSessionPrinterChecked(calls, name, port, sddl);
}

SC_HANDLE openSpooler(DWORD access, DWORD* openError, SC_HANDLE* manager) {
    *manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (*manager == nullptr) return nullptr;
    SC_HANDLE service = ::OpenServiceW(*manager, L"Spooler", access);
    if (service == nullptr && openError != nullptr) *openError = ::GetLastError();
    return service;
}

}  // namespace

PrintSpoolerAccess windowsPrintSpoolerAccess() {
    PrintSpoolerAccess a;
    a.spoolerRunning = [] { return spoolerProcessId() != 0; };
    a.pdfDriverInstalled = driverInstalled;
    a.tcpPortMonitorInstalled = monitorInstalled;
    a.printers = [] {
        DWORD count = 0;
        const std::vector<BYTE> b = enumerate(
            [](BYTE* p, DWORD s, DWORD* n, DWORD* c) {
                return ::EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 5, p, s, n, c) != FALSE;
            },
            count);
        std::vector<PrintPrinterEntry> out;
        const auto* items = reinterpret_cast<const PRINTER_INFO_5W*>(b.data());
        for (DWORD i = 0; i < count; ++i) {
            if (items[i].pPrinterName == nullptr) continue;
            out.push_back({fromWide(items[i].pPrinterName), items[i].pPortName ? fromWide(items[i].pPortName) : u""});
        }
        return out;
    };
    a.ports = [] {
        DWORD count = 0;
        const std::vector<BYTE> b = enumerate(
            [](BYTE* p, DWORD s, DWORD* n, DWORD* c) { return ::EnumPortsW(nullptr, 1, p, s, n, c) != FALSE; }, count);
        std::vector<std::u16string> out;
        const auto* items = reinterpret_cast<const PORT_INFO_1W*>(b.data());
        for (DWORD i = 0; i < count; ++i) {
            if (items[i].pName != nullptr) out.push_back(fromWide(items[i].pName));
        }
        return out;
    };
    a.addPort = [](const std::u16string& name, std::uint16_t port) -> std::uint32_t {
        if (name.empty() || name.size() >= 64) return kPrintInvalidParameter;
        PortData1 data{};
        copyName(data.portName, 64, name);
        data.version = 1;
        data.protocol = 1;  // RAW
        data.size = sizeof data;
        copyName(data.hostAddress, 49, u"127.0.0.1");
        copyName(data.ipAddress, 16, u"127.0.0.1");
        data.portNumber = port;
        return xcvTcpPortMonitor(L"AddPort", &data, sizeof data);
    };
    a.deletePort = [](const std::u16string& name) -> std::uint32_t {
        if (name.empty() || name.size() >= 64) return kPrintInvalidParameter;
        DeletePortData1 data{};
        copyName(data.portName, 64, name);
        data.version = 1;
        const std::uint32_t code = xcvTcpPortMonitor(L"DeletePort", &data, sizeof data);
        return code == kPrintUnknownPort ? 0 : code;
    };
    a.addPrinter = addSessionPrinter;
    a.deletePrinter = [](const std::u16string& name) -> std::uint32_t {
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
        PrinterHandle printer;
        std::u16string copy = name;
        if (!::OpenPrinterW(reinterpret_cast<LPWSTR>(copy.data()), &printer.value, &defaults)) {
            printer.value = nullptr;
            const DWORD error = ::GetLastError();
            return error == kPrintInvalidPrinterName ? 0 : error;
        }
        ::SetPrinterW(printer.value, 0, nullptr, PRINTER_CONTROL_PURGE);
        return ::DeletePrinter(printer.value) ? 0 : ::GetLastError();
    };
    a.printingDocument = [](const std::u16string& name) -> std::u16string {
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        PrinterHandle printer;
        std::u16string copy = name;
        if (!::OpenPrinterW(reinterpret_cast<LPWSTR>(copy.data()), &printer.value, &defaults)) {
            printer.value = nullptr;
            return {};
        }
        try {
            DWORD count = 0;
            HANDLE h = printer.value;
            const std::vector<BYTE> b = enumerate(
                [h](BYTE* p, DWORD s, DWORD* n, DWORD* c) { return ::EnumJobsW(h, 0, 64, 1, p, s, n, c) != FALSE; },
                count);
            const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(b.data());
            for (DWORD i = 0; i < count; ++i) {
                if ((jobs[i].Status & JOB_STATUS_PRINTING) != 0 && jobs[i].pDocument != nullptr)
                    return fromWide(jobs[i].pDocument);
            }
        } catch (...) {
        }
        return {};
    };
    return a;
}

PrintSpoolerAccess nativePrintSpoolerAccess() { return windowsPrintSpoolerAccess(); }

std::uint32_t spoolerProcessId() {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = openSpooler(SERVICE_QUERY_STATUS, nullptr, &manager);
    std::uint32_t pid = 0;
    if (service != nullptr) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                   &needed) &&
            status.dwCurrentState == SERVICE_RUNNING)
            pid = status.dwProcessId;
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr) ::CloseServiceHandle(manager);
    return pid;
}

bool isSpoolerProcess(std::uint32_t processId) {
    if (processId == 0) return false;
    if (processId == spoolerProcessId()) return true;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(processId, &session) || session != 0) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    wchar_t image[1024];
    DWORD size = 1024;
    const bool read = ::QueryFullProcessImageNameW(process, 0, image, &size) != FALSE;
    ::CloseHandle(process);
    if (!read) return false;
    wchar_t system[260];
    const UINT length = ::GetSystemDirectoryW(system, 260);
    if (length == 0 || length > 259) return false;
    const std::wstring expected = std::wstring(system, length) + L"\\PrintIsolationHost.exe";
    return ::CompareStringOrdinal(image, static_cast<int>(size), expected.c_str(), static_cast<int>(expected.size()),
                                  TRUE) == CSTR_EQUAL;
}

std::optional<std::u16string> lookUpSessionUserSid(std::uint32_t sessionId) {
    if (sessionId == 0 || sessionId == 0xFFFFFFFFu) return std::nullopt;
    HANDLE token = nullptr;
    if (!::WTSQueryUserToken(sessionId, &token)) return std::nullopt;
    std::optional<std::u16string> result;
    DWORD needed = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed >= 1 && needed <= 65536) {
        std::vector<BYTE> buffer(needed);
        if (::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
            PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
            if (::IsValidSid(sid) && !::IsWellKnownSid(sid, WinLocalSystemSid)) {
                LPWSTR text = nullptr;
                if (::ConvertSidToStringSidW(sid, &text)) {
                    std::u16string value = fromWide(text);
                    ::LocalFree(text);
                    if (isValidSidText(value)) result = std::move(value);
                }
            }
        }
    }
    ::CloseHandle(token);
    return result;
}

PrintAvailabilityProbes nativePrintAvailabilityProbes() {
    PrintAvailabilityProbes p;
    p.spoolerProcessId = [] { return spoolerProcessId(); };
    p.openSpoolerProcess = [](std::uint32_t pid) -> SpoolerProcess {
        HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (h == nullptr) return nullptr;
        return SpoolerProcess(h, [](void* v) { ::CloseHandle(v); });
    };
    p.processEnded = [](const SpoolerProcess& process) {
        return ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT;
    };
    p.pdfDriverInstalled = driverInstalled;
    p.tcpPortMonitorInstalled = monitorInstalled;
    return p;
}

SpoolerServiceAccess nativeSpoolerServiceAccess() {
    SpoolerServiceAccess a;
    a.query = [] {
        SpoolerServiceFacts facts;
        SC_HANDLE manager = nullptr;
        DWORD openError = 0;
        SC_HANDLE service = openSpooler(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &openError, &manager);
        facts.openError = openError;
        facts.managerOpened = manager != nullptr;
        facts.serviceOpened = service != nullptr;
        if (service != nullptr) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            facts.statusRead = ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                                      sizeof status, &needed) != FALSE;
            facts.state = status.dwCurrentState;
            std::vector<BYTE> buffer(8192);
            facts.configRead = ::QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                                     8192, &needed) != FALSE;
            if (facts.configRead) facts.startType = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data())->dwStartType;
            ::CloseServiceHandle(service);
        }
        if (manager != nullptr) ::CloseServiceHandle(manager);
        return facts;
    };
    a.start = []() -> std::uint32_t {
        SC_HANDLE manager = nullptr;
        DWORD error = 0;
        SC_HANDLE service = openSpooler(SERVICE_START, &error, &manager);
        if (service == nullptr) {
            if (manager == nullptr) error = ::GetLastError();
            if (manager != nullptr) ::CloseServiceHandle(manager);
            return error;
        }
        const std::uint32_t code = ::StartServiceW(service, 0, nullptr) ? 0 : ::GetLastError();
        ::CloseServiceHandle(service);
        ::CloseServiceHandle(manager);
        return code;
    };
    return a;
}

}  // namespace host
