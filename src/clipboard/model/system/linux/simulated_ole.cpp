// OLE's clipboard on the simulated machine. OleSetClipboard empties the simulated clipboard under
// a hidden window of the calling thread (OLE's own clipboard window, which then owns the
// clipboard) and keeps the data object in this process; the object is the clipboard's content
// while that window still owns it at the sequence number it produced. Programs of this process
// (tests that paste) take the object with simulatedOleClipboardObject, as OleGetClipboard would
// give it; other processes see the object's formats announced, without their bytes.
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/window_system.h"

namespace host::clipboard {
namespace {

struct Slot {
    std::mutex mutex;
    PullDataObject* object = nullptr;
    WindowHandle window = 0;
    std::uint32_t sequence = 0;
    std::set<WindowHandle> oleWindows;
};
Slot& slot() {
    static Slot s;
    return s;
}

WindowHandle oleWindowOfThread() {
    thread_local WindowHandle window = 0;
    if (window == 0) {
        window = sharedWindowSystem().createStaticMessageWindow(u"OleMainThreadWndName");
        std::lock_guard lock(slot().mutex);
        slot().oleWindows.insert(window);
    }
    return window;
}

bool currentLocked(Slot& s) {
    const ClipboardSystemAccess& clipboard = sharedClipboardSystem();
    return s.object != nullptr && clipboard.owner() == s.window && clipboard.sequenceNumber() == s.sequence;
}

// Empties the clipboard under the window; with an object, its formats are then announced as
// OleSetClipboard announces them for delayed rendering (present without bytes here: their
// content is the object's, reached through OLE).
HResult emptyUnder(WindowHandle window, PullDataObject* object = nullptr) {
    const ClipboardSystemAccess& clipboard = sharedClipboardSystem();
    if (window == 0 || clipboard.open(window) != 0) return kClipbrdECantOpen;
    std::uint32_t error = clipboard.empty();
    std::vector<FormatEtc> formats;
    if (error == 0 && object != nullptr && object->enumFormats(1, &formats) >= 0) {
        std::set<std::uint32_t> announced;
        for (const FormatEtc& format : formats)
            if (error == 0 && format.format != 0 && announced.insert(format.format).second)
                error = clipboard.setData(format.format, {});
    }
    clipboard.close();
    return error == 0 ? kSOk : kEFail;
}

}  // namespace

// This process's own data object read as another program would read it.
class OwnObjectSource final : public VirtualSource {
public:
    explicit OwnObjectSource(PullDataObject* object) : object_(object) {}
    ~OwnObjectSource() override { object_->release(); }
    HResult queryGetData(const FormatEtc& format) override { return object_->queryGetData(&format); }
    HResult getData(const FormatEtc& format, Medium& medium) override { return object_->getData(&format, &medium); }

private:
    PullDataObject* object_;
};

OleClipboardAccess linuxOleClipboard() {
    OleClipboardAccess a;
    a.initialize = [] { return true; };
    a.uninitialize = [] {};
    a.getClipboard = [](HResult& error) -> std::unique_ptr<VirtualSource> {
        PullDataObject* object = simulatedOleClipboardObject();
        if (object == nullptr) {
            // The simulated clipboard holds no object: an empty data object, as OLE gives one.
            error = kSOk;
            return nullptr;
        }
        error = kSOk;
        return std::make_unique<OwnObjectSource>(object);
    };
    a.setClipboard = [](PullDataObject* object) -> HResult {
        const WindowHandle window = oleWindowOfThread();
        Slot& s = slot();
        PullDataObject* previous = nullptr;
        HResult result = kSOk;
        {
            std::lock_guard lock(s.mutex);
            if (object == nullptr) {
                if (currentLocked(s)) result = emptyUnder(s.window);
                previous = s.object;
                s.object = nullptr;
            } else {
                result = emptyUnder(window, object);
                if (result >= 0) {
                    object->addRef();
                    previous = s.object;
                    s.object = object;
                    s.window = window;
                    s.sequence = sharedClipboardSystem().sequenceNumber();
                }
            }
        }
        if (previous != nullptr) previous->release();
        return result;
    };
    a.isCurrent = [](PullDataObject* object) {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        return object != nullptr && s.object == object && currentLocked(s);
    };
    a.isOleWindow = [](WindowHandle window) {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        return s.oleWindows.count(window) != 0;
    };
    return a;
}

PullDataObject* simulatedOleClipboardObject() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!currentLocked(s)) return nullptr;
    s.object->addRef();
    return s.object;
}

}  // namespace host::clipboard
