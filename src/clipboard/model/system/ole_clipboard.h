// The OLE clipboard calls the delayed-rendering side uses, as one platform access table:
// OleSetClipboard with one of our data objects (or none), OleIsCurrentClipboard, and whether a
// window is OLE's own clipboard window (class "OleMainThreadWndClass"). Windows: the real calls
// on the data object's COM face (win32/ole_objects_win32.cpp). Linux: the simulated machine's
// clipboard, whose OLE slot holds the data object in this process (linux/simulated_ole.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/data_object.h"

namespace host::clipboard {

// Another program's data object on the clipboard, as the staging thread reads it (OleGetClipboard's
// IDataObject; its streams as ClipStreams). Used on the thread that obtained it.
class VirtualSource {
public:
    virtual ~VirtualSource() = default;
    virtual HResult queryGetData(const FormatEtc& format) = 0;
    // GetData; the medium's stream, when one, belongs to the caller.
    virtual HResult getData(const FormatEtc& format, Medium& medium) = 0;
};

struct OleClipboardAccess {
    // OleInitialize / OleUninitialize on the calling thread.
    std::function<bool()> initialize;
    std::function<void()> uninitialize;
    // OleGetClipboard: the object, or null with the failing HRESULT.
    std::function<std::unique_ptr<VirtualSource>(HResult& error)> getClipboard;
    // OleSetClipboard; null empties the clipboard of this process's object.
    std::function<HResult(PullDataObject* object)> setClipboard;
    // OleIsCurrentClipboard == S_OK.
    std::function<bool(PullDataObject* object)> isCurrent;
    // GetClassNameW(window) is exactly "OleMainThreadWndClass".
    std::function<bool(WindowHandle window)> isOleWindow;
};

OleClipboardAccess windowsOleClipboard();
OleClipboardAccess linuxOleClipboard();
OleClipboardAccess platformOleClipboard();
const OleClipboardAccess& sharedOleClipboard();

// Linux test hook: the data object the simulated OLE clipboard holds (one reference for the
// caller), or null; what a pasting program gets from OleGetClipboard.
PullDataObject* simulatedOleClipboardObject();

}  // namespace host::clipboard
