// The driver's control interface on Windows: SetupAPI lists the interfaces of its class, the
// configuration manager names each one's device instance, and requests are overlapped
// DeviceIoControl calls on the opened interface.
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <mutex>
#include <vector>

#include "display/virtual/driver/win32/control_transport_win32.h"

// cfgmgr32 exports it; mingw-w64's header does not declare it.
extern "C" CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface,
                                                                  const DEVPROPKEY* PropertyKey,
                                                                  DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                                  PULONG PropertyBufferSize, ULONG ulFlags);

namespace virtual_display::driver {

namespace {

// DEVPKEY_Device_InstanceId, spelled out: devpkey.h defines it only in a file that includes
// initguid.h first, which a unity build cannot promise.
const DEVPROPKEY kDeviceInstanceIdKey = {{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

// {5F894D6C-3A69-48A2-86EF-E4C671932D63}
const GUID kControlInterfaceClass = {0x5F894D6C, 0x3A69, 0x48A2, {0x86, 0xEF, 0xE4, 0xC6, 0x71, 0x93, 0x2D, 0x63}};

class WindowsOverlappedRequest final : public OverlappedRequest {
public:
    WindowsOverlappedRequest(HANDLE device, HANDLE event) : device_(device) { overlapped_.hEvent = event; }
    ~WindowsOverlappedRequest() override { CloseHandle(overlapped_.hEvent); }

    std::uint32_t start(std::uint32_t ioctl, const void* input, std::uint32_t inputSize, void* output,
                        std::uint32_t outputSize) override {
        if (DeviceIoControl(device_, ioctl, const_cast<void*>(input), inputSize, output, outputSize, nullptr,
                            &overlapped_))
            return 0;
        return GetLastError();
    }
    std::uint32_t wait(std::uint32_t milliseconds) override {
        const DWORD waited = WaitForSingleObject(overlapped_.hEvent, milliseconds);
        if (waited == WAIT_OBJECT_0) return 0;
        if (waited == WAIT_TIMEOUT) return WAIT_TIMEOUT;
        const DWORD error = GetLastError();
        return error == 0 ? ERROR_GEN_FAILURE : error;
    }
    void cancel() override { CancelIoEx(device_, &overlapped_); }
    bool result(std::size_t& bytes, std::uint32_t& error) override {
        DWORD transferred = 0;
        if (GetOverlappedResult(device_, &overlapped_, &transferred, FALSE)) {
            bytes = transferred;
            return true;
        }
        error = GetLastError();
        return false;
    }

private:
    HANDLE device_;
    OVERLAPPED overlapped_{};
};

class WindowsControlTransport final : public ControlTransport, private OverlappedDevice {
public:
    WindowsControlTransport(HANDLE handle, ControlCallTimings timings) : handle_(handle), timings_(timings) {}
    ~WindowsControlTransport() override {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        std::lock_guard<std::mutex> guard(keptMutex_);
        dropCompletedLocked();
        // Requests the driver never gave back stay allocated, with their event: it may still write
        // into them.
        for (auto& pending : kept_) (void)pending.release();
    }
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        return callOverlapped(*this, ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError,
                              timings_);
    }

private:
    bool valid() const override { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t& error) override {
        {
            std::lock_guard<std::mutex> guard(keptMutex_);
            dropCompletedLocked();
        }
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        return std::make_unique<WindowsOverlappedRequest>(handle_, event);
    }
    void keepUntilCompleted(std::unique_ptr<PendingControlRequest> pending) override {
        std::lock_guard<std::mutex> guard(keptMutex_);
        kept_.push_back(std::move(pending));
    }
    // The I/O manager signals the event after its last write into the request.
    void dropCompletedLocked() {
        std::erase_if(kept_, [](const std::unique_ptr<PendingControlRequest>& pending) {
            return pending->request->wait(0) == 0;
        });
    }

    HANDLE handle_;
    ControlCallTimings timings_;
    std::mutex keptMutex_;
    std::vector<std::unique_ptr<PendingControlRequest>> kept_;
};

}  // namespace

std::unique_ptr<ControlTransport> windowsControlTransport(HANDLE device, ControlCallTimings timings) {
    return std::make_unique<WindowsControlTransport>(device, timings);
}

namespace {

std::optional<std::u16string> interfaceInstanceId(const std::u16string& path) {
    std::vector<BYTE> buffer(1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    DEVPROPTYPE type = 0;
    const CONFIGRET result = CM_Get_Device_Interface_PropertyW(reinterpret_cast<LPCWSTR>(path.c_str()),
                                                               &kDeviceInstanceIdKey, &type, buffer.data(),
                                                               &size, 0);
    if (result != CR_SUCCESS || type != DEVPROP_TYPE_STRING || size < 2 || size > 1024) return std::nullopt;
    std::u16string id(reinterpret_cast<const char16_t*>(buffer.data()), size / 2);
    while (!id.empty() && id.back() == u'\0') id.pop_back();
    return id;
}

InterfaceProbe probeInterfaces() {
    InterfaceProbe out;
    HDEVINFO set = SetupDiGetClassDevsW(&kControlInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        out.status = GetLastError();
        return out;
    }
    DWORD ended = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kControlInterfaceClass, index, &data)) {
            ended = GetLastError();
            break;
        }
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < 8) continue;
        std::vector<std::uint8_t> detailBytes(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBytes.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) continue;
        ProbedInterface probed;
        probed.path = reinterpret_cast<const char16_t*>(detail->DevicePath);
        HANDLE handle = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            probed.openError = GetLastError();
        } else {
            probed.opened = true;
            CloseHandle(handle);
        }
        probed.instanceId = interfaceInstanceId(probed.path);
        out.interfaces.push_back(std::move(probed));
    }
    SetupDiDestroyDeviceInfoList(set);
    if (ended == ERROR_NO_MORE_ITEMS)
        out.status = out.interfaces.empty() ? ERROR_FILE_NOT_FOUND : 0;
    else
        out.status = ended;
    return out;
}

}  // namespace

ControlInterfaceAccess platformControlInterfaceAccess(ControlCallTimings timings) {
    ControlInterfaceAccess access;
    access.probe = probeInterfaces;
    access.open = [timings](const std::u16string& path) -> std::unique_ptr<ControlTransport> {
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return windowsControlTransport(handle, timings);
    };
    return access;
}

}  // namespace virtual_display::driver
