// Shell links through COM (IShellLinkW loaded from and saved to memory streams through
// IPersistStream, its flags through IShellLinkDataList), the shell's change notice, and the
// start of a program as the desktop user through the desktop's IShellDispatch2.
#include <windows.h>
#include <exdisp.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <vector>

#include "setup/engine/shortcuts.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

// The top-level browser service of a shell window (SID_STopLevelBrowser).
constexpr GUID kTopLevelBrowser = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};

template <typename T>
struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class ComShellLink final : public ShellLink {
public:
    explicit ComShellLink(IShellLinkW* link) { link_.p = link; }

    bool load(std::string_view bytes) override {
        ComRef<IPersistStream> persist;
        if (FAILED(link_->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(persist.put())))) return false;
        ComRef<IStream> stream;
        stream.p = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
        return stream && SUCCEEDED(persist->Load(stream.p));
    }
    std::optional<std::u16string> targetPath() override {
        std::vector<wchar_t> buffer(32768);
        if (link_->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, 0) != S_OK) return std::nullopt;
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()));
    }
    bool setTargetPath(const std::u16string& path) override { return SUCCEEDED(link_->SetPath(wide(path))); }
    bool setArguments(const std::u16string& arguments) override { return SUCCEEDED(link_->SetArguments(wide(arguments))); }
    bool setWorkingDirectory(const std::u16string& folder) override {
        return SUCCEEDED(link_->SetWorkingDirectory(wide(folder)));
    }
    bool setDescription(const std::u16string& text) override { return SUCCEEDED(link_->SetDescription(wide(text))); }
    bool setIconLocation(const std::u16string& path, int index) override {
        return SUCCEEDED(link_->SetIconLocation(wide(path), index));
    }
    std::optional<std::uint32_t> flags() override {
        ComRef<IShellLinkDataList> data;
        if (FAILED(link_->QueryInterface(IID_IShellLinkDataList, reinterpret_cast<void**>(data.put())))) return std::nullopt;
        DWORD value = 0;
        if (FAILED(data->GetFlags(&value))) return std::nullopt;
        return value;
    }
    bool setFlags(std::uint32_t value) override {
        ComRef<IShellLinkDataList> data;
        if (FAILED(link_->QueryInterface(IID_IShellLinkDataList, reinterpret_cast<void**>(data.put())))) return false;
        return SUCCEEDED(data->SetFlags(value));
    }
    std::optional<std::string> save() override {
        ComRef<IPersistStream> persist;
        if (FAILED(link_->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(persist.put())))) return std::nullopt;
        ComRef<IStream> stream;
        if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) || FAILED(persist->Save(stream.p, TRUE)))
            return std::nullopt;
        STATSTG stat{};
        if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 ||
            stat.cbSize.QuadPart > 1048576)
            return std::nullopt;
        LARGE_INTEGER zero{};
        if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
        ULONG got = 0;
        if (FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got)) || got != bytes.size())
            return std::nullopt;
        return bytes;
    }

private:
    ComRef<IShellLinkW> link_;
};

BSTR allocate(const std::wstring& text) { return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

bool shellExecuteAsDesktopUser(const fs::path& program, const std::u16string& arguments, const fs::path& folder) {
    ComRef<IShellWindows> windows;
    if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  reinterpret_cast<void**>(windows.put()))))
        return false;
    VARIANT location{};
    location.vt = VT_I4;
    location.lVal = 0;
    VARIANT empty{};
    LONG hwnd = 0;
    ComRef<IDispatch> desktop;
    if (windows->FindWindowSW(&location, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put()) != S_OK || !desktop)
        return false;
    ComRef<IServiceProvider> provider;
    if (FAILED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(provider.put())))) return false;
    ComRef<IShellBrowser> browser;
    if (FAILED(provider->QueryService(kTopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put()))))
        return false;
    ComRef<IShellView> view;
    if (FAILED(browser->QueryActiveShellView(view.put()))) return false;
    ComRef<IDispatch> background;
    if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put()))))
        return false;
    ComRef<IShellFolderViewDual> folderView;
    if (FAILED(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(folderView.put()))))
        return false;
    ComRef<IDispatch> application;
    if (FAILED(folderView->get_Application(application.put()))) return false;
    ComRef<IShellDispatch2> shell;
    if (FAILED(application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(shell.put())))) return false;
    BSTR file = allocate(program.native());
    VARIANT args{};
    VARIANT directory{};
    args.vt = VT_BSTR;
    args.bstrVal = allocate(std::wstring(reinterpret_cast<const wchar_t*>(arguments.c_str()), arguments.size()));
    directory.vt = VT_BSTR;
    directory.bstrVal = allocate(folder.native());
    bool started = false;
    if (file && args.bstrVal && directory.bstrVal) {
        VARIANT operation{};
        VARIANT show{};
        show.vt = VT_I4;
        show.lVal = SW_SHOWNORMAL;
        started = SUCCEEDED(shell->ShellExecute(file, args, directory, operation, show));
    }
    ::SysFreeString(file);
    ::VariantClear(&args);
    ::VariantClear(&directory);
    return started;
}

}  // namespace

ShortcutAccess platformShortcutAccess() {
    ShortcutAccess access;
    access.createLink = []() -> std::unique_ptr<ShellLink> {
        IShellLinkW* link = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&link))))
            return nullptr;
        return std::make_unique<ComShellLink>(link);
    };
    access.notify = [](const fs::path& link, ShellNotice notice) {
        ::SHChangeNotify(notice == ShellNotice::Created ? SHCNE_CREATE : SHCNE_UPDATEITEM, SHCNF_PATHW, link.c_str(),
                         nullptr);
    };
    access.initializeCom = []() -> std::shared_ptr<void> {
        const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (FAILED(result)) return nullptr;
        return std::shared_ptr<void>(reinterpret_cast<void*>(1), [](void*) { ::CoUninitialize(); });
    };
    access.shellExecuteAsDesktopUser = shellExecuteAsDesktopUser;
    return access;
}

}  // namespace host::setup
