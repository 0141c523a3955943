// The final path of an open file or folder, as Windows reports it in normalised form with a DOS
// volume name ("\\?\C:\..." or "\\?\UNC\server\share\..."). The trusted-path checks of several
// subsystems compare it with the path they meant to open.
#pragma once

#include <windows.h>

#include <string>

namespace host {

// Starts with a 512-character buffer and grows it to the reported size, at most four attempts
// in all; an empty text when Windows reports a failure or the path keeps growing.
std::u16string finalPathOfHandle(HANDLE handle);

}  // namespace host
