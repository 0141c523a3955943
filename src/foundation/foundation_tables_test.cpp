// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/crypto/crypto.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/diagnostics/sampling.h"
#include "foundation/events/event_log.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/loopback/loopback_socket.h"
#include "foundation/platform/filled_table_testing.h"
#include "foundation/platform/process_facts.h"
#include "foundation/time/clocks.h"

using host::testing::expectTableFilled;

TEST(FoundationTables, ClockAccess) {
    const auto table = host::platformClockAccess();
    expectTableFilled("platformClockAccess",
                      {
                          ZORVANE_MEMBER(table, systemTimeAsFileTime),
                          ZORVANE_MEMBER(table, performanceFrequency),
                          ZORVANE_MEMBER(table, performanceCounter),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, CryptoAccess) {
    const auto table = host::platformCryptoAccess();
    expectTableFilled("platformCryptoAccess",
                      {
                          ZORVANE_MEMBER(table, openAlgorithmProvider),
                          ZORVANE_MEMBER(table, objectLength),
                          ZORVANE_MEMBER(table, createHash),
                          ZORVANE_MEMBER(table, hashData),
                          ZORVANE_MEMBER(table, finishHash),
                          ZORVANE_MEMBER(table, destroyHash),
                          ZORVANE_MEMBER(table, closeAlgorithmProvider),
                          ZORVANE_MEMBER(table, genRandom),
                          ZORVANE_MEMBER(table, createGuid),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, DataDirectoryAccess) {
    const auto table = host::platformDataDirectoryAccess();
    expectTableFilled("platformDataDirectoryAccess",
                      {
                          ZORVANE_MEMBER(table, knownFolder),
                          ZORVANE_MEMBER(table, pathState),
                          ZORVANE_MEMBER(table, createProtectedDirectory),
                          ZORVANE_MEMBER(table, restrictDirectory),
                          ZORVANE_MEMBER(table, readSecurity),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, DpapiAccess) {
    const auto table = host::platformDpapiAccess();
    expectTableFilled("platformDpapiAccess",
                      {
                          ZORVANE_MEMBER(table, protect),
                          ZORVANE_MEMBER(table, unprotect),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, GpuCounterAccess) {
    const auto table = host::platformGpuCounterAccess();
    expectTableFilled("platformGpuCounterAccess",
                      {
                          ZORVANE_MEMBER(table, readRunningTime),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, GpuPriorityAccess) {
    const auto table = host::platformGpuPriorityAccess();
    expectTableFilled("platformGpuPriorityAccess",
                      {
                          ZORVANE_MEMBER(table, hardwareScheduling),
                          ZORVANE_MEMBER(table, enablePrivilege),
                          ZORVANE_MEMBER(table, getPriorityClass),
                          ZORVANE_MEMBER(table, setPriorityClass),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, LoopbackSocketAccess) {
    const auto table = host::platformLoopbackSocketAccess();
    expectTableFilled("platformLoopbackSocketAccess",
                      {
                          ZORVANE_MEMBER(table, listen),
                          ZORVANE_MEMBER(table, localPort),
                          ZORVANE_MEMBER(table, waitReadable),
                          ZORVANE_MEMBER(table, accept),
                          ZORVANE_MEMBER(table, setReceiveTimeout),
                          ZORVANE_MEMBER(table, receive),
                          ZORVANE_MEMBER(table, send),
                          ZORVANE_MEMBER(table, shutdownBoth),
                          ZORVANE_MEMBER(table, close),
                          ZORVANE_MEMBER(table, lastError),
                          ZORVANE_MEMBER(table, ends),
                          ZORVANE_MEMBER(table, connections),
                          ZORVANE_MEMBER(table, ends6),
                          ZORVANE_MEMBER(table, connections6),
                          ZORVANE_MEMBER(table, peerHeldBy),
                          ZORVANE_MEMBER(table, holdProcess),
                          ZORVANE_MEMBER(table, listen6),
                          ZORVANE_FIELD(table, addressInUseError),
                          ZORVANE_MEMBER(table, waitAnyReadable),
                          ZORVANE_MEMBER(table, setSendTimeout),
                          ZORVANE_MEMBER(table, setNoDelay),
                          ZORVANE_MEMBER(table, shutdownSend),
                      },
                      {
#ifdef _WIN32
                          {"peerHeldBy", "Windows has no question of one connection's holder: the owner comes from the TCP tables"},
#endif
                      },
                      sizeof(table));
}

TEST(FoundationTables, OperationalLogAccess) {
    const auto table = host::platformOperationalLogAccess();
    expectTableFilled("platformOperationalLogAccess",
                      {
                          ZORVANE_MEMBER(table, directory),
                          ZORVANE_MEMBER(table, trusted),
                          ZORVANE_MEMBER(table, lockNamedMutex),
                          ZORVANE_MEMBER(table, now),
                          ZORVANE_FIELD(table, files),
                          ZORVANE_PART(table, files.openDirectory),
                          ZORVANE_PART(table, files.openFile),
                          ZORVANE_PART(table, files.fileFacts),
                          ZORVANE_PART(table, files.pathFacts),
                          ZORVANE_PART(table, files.finalPath),
                          ZORVANE_PART(table, files.samePath),
                          ZORVANE_PART(table, files.read),
                          ZORVANE_PART(table, files.readByteAt),
                          ZORVANE_PART(table, files.write),
                          ZORVANE_PART(table, files.flush),
                          ZORVANE_PART(table, files.renameOpenFile),
                          ZORVANE_PART(table, files.deleteOpenFile),
                          ZORVANE_PART(table, files.moveReplace),
                          ZORVANE_PART(table, files.removeFile),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, PreciseWaitAccess) {
    const auto table = host::platformPreciseWait();
    expectTableFilled("platformPreciseWait",
                      {
                          ZORVANE_MEMBER(table, steadyNanoseconds),
                          ZORVANE_MEMBER(table, armTimer),
                          ZORVANE_MEMBER(table, waitTimer),
                          ZORVANE_MEMBER(table, sleepUntil),
                          ZORVANE_MEMBER(table, yield),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, ProcessCpuAccess) {
    const auto table = host::platformProcessCpuAccess();
    expectTableFilled("platformProcessCpuAccess",
                      {
                          ZORVANE_MEMBER(table, processCpuTime),
                          ZORVANE_MEMBER(table, now100ns),
                          ZORVANE_MEMBER(table, activeProcessors),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, ProcessFactsAccess) {
    const auto table = host::platformProcessFactsAccess();
    expectTableFilled("platformProcessFactsAccess",
                      {
                          ZORVANE_MEMBER(table, moduleFileName),
                          ZORVANE_MEMBER(table, administratorsMembership),
                          ZORVANE_MEMBER(table, activeConsoleSessionId),
                          ZORVANE_MEMBER(table, enumerateSessions),
                      },
                      {},
                      sizeof(table));
}

TEST(FoundationTables, ProtectedFileAccess) {
    const auto table = host::platformProtectedFileAccess();
    expectTableFilled("platformProtectedFileAccess",
                      {
                          ZORVANE_MEMBER(table, openDirectory),
                          ZORVANE_MEMBER(table, openFile),
                          ZORVANE_MEMBER(table, fileFacts),
                          ZORVANE_MEMBER(table, pathFacts),
                          ZORVANE_MEMBER(table, finalPath),
                          ZORVANE_MEMBER(table, samePath),
                          ZORVANE_MEMBER(table, read),
                          ZORVANE_MEMBER(table, readByteAt),
                          ZORVANE_MEMBER(table, write),
                          ZORVANE_MEMBER(table, flush),
                          ZORVANE_MEMBER(table, renameOpenFile),
                          ZORVANE_MEMBER(table, deleteOpenFile),
                          ZORVANE_MEMBER(table, moveReplace),
                          ZORVANE_MEMBER(table, removeFile),
                      },
                      {},
                      sizeof(table));
}
