// The watcher's stop event (manual reset) and the folder's change notification for file name
// changes.
#include <windows.h>

#include "broker/requests/pending_connection_watcher.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/win32_error.h"

namespace host {
namespace {

class WindowsPendingWatchEvents : public PendingWatchEvents {
public:
    WindowsPendingWatchEvents() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (stop_ == nullptr) throw lastWindowsError("Pending connection stop event");
    }
    ~WindowsPendingWatchEvents() override {
        closeChange();
        closeHandleIfSet(stop_);
    }

    void signalStop() override { ::SetEvent(stop_); }
    bool openChange(const std::filesystem::path& folder) override {
        closeChange();
        change_ = ::FindFirstChangeNotificationW(folder.wstring().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        return change_ != INVALID_HANDLE_VALUE;
    }
    bool hasChange() const override { return change_ != INVALID_HANDLE_VALUE; }
    void closeChange() override {
        if (change_ != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change_);
        change_ = INVALID_HANDLE_VALUE;
    }
    Wake wait(std::optional<std::uint32_t> timeoutMs) override {
        HANDLE handles[2] = {stop_, change_};
        const DWORD count = hasChange() ? 2 : 1;
        const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs ? *timeoutMs : INFINITE);
        if (result == WAIT_OBJECT_0) return Wake::stop;
        if (result == WAIT_OBJECT_0 + 1) return Wake::change;
        if (result == WAIT_TIMEOUT) return Wake::timeout;
        return Wake::failed;
    }
    bool nextChange() override { return ::FindNextChangeNotification(change_) != FALSE; }
    bool waitStop(std::uint32_t timeoutMs) override {
        return ::WaitForSingleObject(stop_, timeoutMs) == WAIT_OBJECT_0;
    }

private:
    HANDLE stop_;
    HANDLE change_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<PendingWatchEvents> platformPendingWatchEvents() {
    return std::make_unique<WindowsPendingWatchEvents>();
}

}  // namespace host
