#include <windows.h>

#include "broker/enrollment/enrollment.h"

namespace host {

MachineIdentityAccess windowsMachineIdentityAccess() {
    MachineIdentityAccess access;
    access.computerName = [](std::u16string& name) -> std::uint32_t {
        wchar_t buffer[16] = {};
        DWORD size = 16;
        if (!GetComputerNameW(buffer, &size)) return GetLastError();
        name.assign(buffer, buffer + size);
        return 0;
    };
    access.rawSmbiosTable = [](void* buffer, std::uint32_t size) -> std::uint32_t {
        return GetSystemFirmwareTable(0x52534D42 /* 'RSMB' */, 0, buffer, size);
    };
    return access;
}

MachineIdentityAccess platformMachineIdentityAccess() { return windowsMachineIdentityAccess(); }

}  // namespace host
