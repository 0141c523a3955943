// The extended session record of WTSQuerySessionInformationW(WTSSessionInfoEx), which
// mingw-w64 10 does not declare, in its documented shape. The portable reader of the record
// works on bytes; the assertions below tie its offsets to what the compiler lays out here.
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <cstddef>

#include "servicecontrol/service_control.h"

namespace host {

struct WtsInfoExLevel1 {
    ULONG SessionId;
    WTS_CONNECTSTATE_CLASS SessionState;
    LONG SessionFlags;
    WCHAR WinStationName[WINSTATIONNAME_LENGTH + 1];
    WCHAR UserName[USERNAME_LENGTH + 1];
    WCHAR DomainName[DOMAIN_LENGTH + 1];
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER ConnectTime;
    LARGE_INTEGER DisconnectTime;
    LARGE_INTEGER LastInputTime;
    LARGE_INTEGER CurrentTime;
    DWORD IncomingBytes;
    DWORD OutgoingBytes;
    DWORD IncomingFrames;
    DWORD OutgoingFrames;
    DWORD IncomingCompressedBytes;
    DWORD OutgoingCompressedBytes;
};

union WtsInfoExLevel {
    WtsInfoExLevel1 WTSInfoExLevel1;
};

struct WtsInfoEx {
    DWORD Level;
    WtsInfoExLevel Data;
};

static_assert(sizeof(WtsInfoEx) == kSessionInfoExBytes);
static_assert(offsetof(WtsInfoEx, Level) == kSessionInfoExLevelOffset);
static_assert(offsetof(WtsInfoEx, Data) + offsetof(WtsInfoExLevel1, SessionId) == kSessionInfoExSessionIdOffset);
static_assert(offsetof(WtsInfoEx, Data) + offsetof(WtsInfoExLevel1, SessionState) == kSessionInfoExStateOffset);
static_assert(offsetof(WtsInfoEx, Data) + offsetof(WtsInfoExLevel1, SessionFlags) == kSessionInfoExFlagsOffset);

}  // namespace host
