// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "drive/drive_link.h"
#include "drive/drive_redirection.h"
#include "drive/drive_request_table.h"
#include "drive/fs/fs_platform.h"
#include "drive/helpers/drive_availability.h"
#include "drive/helpers/drive_mount.h"
#include "drive/helpers/webclient_service.h"
#include "drive/webdav/dav_platform.h"
#include "foundation/platform/filled_table_testing.h"
#include "transport/channel_table_testing.h"

using host::testing::expectTableFilled;

TEST(DriveTables, DavPlatformAccess) {
#ifdef _WIN32
    const auto table = host::drive::webdav::windowsDavPlatformAccess();
#else
    const auto table = host::drive::webdav::linuxDavPlatformAccess();
#endif
    expectTableFilled("the build's DavPlatformAccess",
                      {
                          ZORVANE_MEMBER(table, parseHttpDate),
                          ZORVANE_MEMBER(table, equalIgnoringCase),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, DriveAvailabilityAccess) {
    const auto table = host::drive::platformDriveAvailabilityAccess();
    expectTableFilled("platformDriveAvailabilityAccess",
                      {
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, winFspInstalled),
                          ZORVANE_MEMBER(table, webClientState),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, DriveMountAccess) {
    const auto table = host::drive::platformDriveMountAccess();
    expectTableFilled("platformDriveMountAccess",
                      {
                          ZORVANE_MEMBER(table, logicalDrives),
                          ZORVANE_MEMBER(table, addConnection),
                          ZORVANE_MEMBER(table, webClientProviderName),
                          ZORVANE_MEMBER(table, enumerateConnections),
                          ZORVANE_MEMBER(table, cancelConnection),
                          ZORVANE_MEMBER(table, notifyDrive),
                          ZORVANE_MEMBER(table, openShareInShell),
                          ZORVANE_MEMBER(table, writeLabel),
                          ZORVANE_MEMBER(table, deleteLabelKey),
                          ZORVANE_MEMBER(table, labelKeys),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, DriveRelayPlatform) {
    const auto table = host::drive::nativeDriveRelayPlatform();
    expectTableFilled("nativeDriveRelayPlatform",
                      {
                          ZORVANE_CHANNEL_PARTS(table, channel),
                          ZORVANE_MEMBER(table, healthCheck),
                      },
                      {
#ifdef _WIN32
                          {"channel.sendFragments", host::testing::kChannelSendFragmentsEmpty},
#endif
                      },
                      sizeof(table));
}

TEST(DriveTables, FsHelperPlatform) {
    const auto table = host::drive::fs::platformFsHelperPlatform();
    expectTableFilled("platformFsHelperPlatform",
                      {
                          ZORVANE_MEMBER(table, haveStdio),
                          ZORVANE_MEMBER(table, stdio),
                          ZORVANE_MEMBER(table, loadFileSystem),
                          ZORVANE_MEMBER(table, makeFs),
                          ZORVANE_MEMBER(table, currentUserSid),
                          ZORVANE_MEMBER(table, rootMapsToVolume),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, RedirectionEnvironment) {
    const auto table = host::drive::nativeRedirectionEnvironment();
    expectTableFilled("nativeRedirectionEnvironment",
                      {
                          ZORVANE_MEMBER(table, server),
                          ZORVANE_FIELD(table, clock),
                          ZORVANE_PART(table, clock.nowMs),
                          ZORVANE_PART(table, clock.waitUntil),
                          ZORVANE_MEMBER(table, events),
                          ZORVANE_MEMBER(table, newToken),
                          ZORVANE_FIELD(table, leftovers),
                          ZORVANE_PART(table, leftovers.load),
                          ZORVANE_PART(table, leftovers.save),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, WaitClock) {
    const auto table = host::drive::steadyWaitClock();
    expectTableFilled("steadyWaitClock",
                      {
                          ZORVANE_MEMBER(table, nowMs),
                          ZORVANE_MEMBER(table, waitUntil),
                      },
                      {},
                      sizeof(table));
}

TEST(DriveTables, WebClientAccess) {
    const auto table = host::drive::platformWebClientAccess();
    expectTableFilled("platformWebClientAccess",
                      {
                          ZORVANE_MEMBER(table, serviceState),
                          ZORVANE_MEMBER(table, readLimit),
                          ZORVANE_MEMBER(table, writeLimit),
                          ZORVANE_MEMBER(table, parametersWritten),
                          ZORVANE_MEMBER(table, processId),
                          ZORVANE_MEMBER(table, processCreated),
                          ZORVANE_MEMBER(table, startRecord),
                          ZORVANE_MEMBER(table, writeStartRecord),
                          ZORVANE_MEMBER(table, now),
                          ZORVANE_MEMBER(table, control),
                          ZORVANE_MEMBER(table, sleep),
                          ZORVANE_MEMBER(table, tcpRows),
                          ZORVANE_MEMBER(table, sessions),
                          ZORVANE_MEMBER(table, connections),
                      },
                      {},
                      sizeof(table));
}
