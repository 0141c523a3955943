// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "print/print_availability.h"
#include "print/print_default.h"
#include "print/print_job_capture.h"
#include "print/spooler_access.h"

using host::testing::expectTableFilled;

TEST(PrintTables, DefaultPrinterAccess) {
    const auto table = host::nativeDefaultPrinterAccess();
    expectTableFilled("nativeDefaultPrinterAccess",
                      {
                          ZORVANE_MEMBER(table, lastError),
                          ZORVANE_MEMBER(table, defaultPrinter),
                          ZORVANE_MEMBER(table, setDefaultPrinter),
                          ZORVANE_MEMBER(table, printerExists),
                          ZORVANE_MEMBER(table, loadState),
                          ZORVANE_MEMBER(table, saveState),
                      },
                      {},
                      sizeof(table));
}

TEST(PrintTables, PrintAvailabilityProbes) {
    const auto table = host::nativePrintAvailabilityProbes();
    expectTableFilled("nativePrintAvailabilityProbes",
                      {
                          ZORVANE_MEMBER(table, spoolerProcessId),
                          ZORVANE_MEMBER(table, openSpoolerProcess),
                          ZORVANE_MEMBER(table, processEnded),
                          ZORVANE_MEMBER(table, pdfDriverInstalled),
                          ZORVANE_MEMBER(table, tcpPortMonitorInstalled),
                      },
                      {},
                      sizeof(table));
}

TEST(PrintTables, PrintFileAccess) {
    const auto table = host::platformPrintFileAccess();
    expectTableFilled("platformPrintFileAccess",
                      {
                          ZORVANE_MEMBER(table, pinDirectory),
                          ZORVANE_MEMBER(table, closeDirectory),
                          ZORVANE_MEMBER(table, finalPath),
                          ZORVANE_MEMBER(table, samePath),
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, createJobFile),
                          ZORVANE_MEMBER(table, write),
                          ZORVANE_MEMBER(table, readAt),
                          ZORVANE_MEMBER(table, closeJobFile),
                          ZORVANE_MEMBER(table, isPlainDirectory),
                          ZORVANE_MEMBER(table, listNames),
                          ZORVANE_MEMBER(table, deletePlainFile),
                          ZORVANE_MEMBER(table, ensureHostDataDirectories),
                          ZORVANE_MEMBER(table, ensureProtectedDirectory),
                          ZORVANE_MEMBER(table, isTrustedSystemPath),
                      },
                      {},
                      sizeof(table));
}

TEST(PrintTables, PrintSpoolerAccess) {
    const auto table = host::nativePrintSpoolerAccess();
    expectTableFilled("nativePrintSpoolerAccess",
                      {
                          ZORVANE_MEMBER(table, spoolerRunning),
                          ZORVANE_MEMBER(table, pdfDriverInstalled),
                          ZORVANE_MEMBER(table, tcpPortMonitorInstalled),
                          ZORVANE_MEMBER(table, printers),
                          ZORVANE_MEMBER(table, ports),
                          ZORVANE_MEMBER(table, addPort),
                          ZORVANE_MEMBER(table, deletePort),
                          ZORVANE_MEMBER(table, addPrinter),
                          ZORVANE_MEMBER(table, deletePrinter),
                          ZORVANE_MEMBER(table, printingDocument),
                      },
                      {},
                      sizeof(table));
}

TEST(PrintTables, SpoolerServiceAccess) {
    const auto table = host::nativeSpoolerServiceAccess();
    expectTableFilled("nativeSpoolerServiceAccess",
                      {
                          ZORVANE_MEMBER(table, query),
                          ZORVANE_MEMBER(table, start),
                      },
                      {},
                      sizeof(table));
}
