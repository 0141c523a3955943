// The broker HTTP client of the Windows build: WinHTTP with the automatic proxy, its own
// certificate checks left as they are, synchronous calls.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "transport/broker_http.h"

namespace host {
namespace {

HttpHandle holdInternet(HINTERNET handle) {
    return HttpHandle(handle, [](void* h) {
        if (h != nullptr) WinHttpCloseHandle(static_cast<HINTERNET>(h));
    });
}

HINTERNET raw(const HttpHandle& handle) { return static_cast<HINTERNET>(handle.get()); }

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::uint32_t lastErrorOr(BOOL ok) { return ok ? 0u : static_cast<std::uint32_t>(GetLastError()); }

}  // namespace

BrokerHttpAccess windowsBrokerHttpAccess() {
    BrokerHttpAccess access;
    access.openSession = [](const HttpSessionOptions& options, std::uint32_t& error) -> HttpHandle {
        std::wstring agent = wide(options.userAgent);
        HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        if (session == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        HttpHandle held = holdInternet(session);
        if (!WinHttpSetTimeouts(session, options.resolveTimeoutMs, options.connectTimeoutMs, options.sendTimeoutMs,
                                options.receiveTimeoutMs)) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return held;
    };
    access.connect = [](const HttpHandle& session, std::u16string_view server, std::uint16_t port,
                        std::uint32_t& error) -> HttpHandle {
        std::wstring name = wide(server);
        HINTERNET connection = WinHttpConnect(raw(session), name.c_str(), port, 0);
        error = connection == nullptr ? GetLastError() : 0;
        return connection == nullptr ? nullptr : holdInternet(connection);
    };
    access.openRequest = [](const HttpHandle& connection, std::u16string_view verb, std::u16string_view path,
                            bool secure, std::uint32_t& error) -> HttpHandle {
        std::wstring method = wide(verb);
        std::wstring target = wide(path);
        HINTERNET request = WinHttpOpenRequest(raw(connection), method.c_str(), target.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               secure ? WINHTTP_FLAG_SECURE : 0);
        error = request == nullptr ? GetLastError() : 0;
        return request == nullptr ? nullptr : holdInternet(request);
    };
    access.disableRedirects = [](const HttpHandle& request) -> std::uint32_t {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        return lastErrorOr(WinHttpSetOption(raw(request), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy));
    };
    access.send = [](const HttpHandle& request, std::u16string_view headers, std::string_view body) -> std::uint32_t {
        std::wstring headerText = wide(headers);
        LPVOID data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
        return lastErrorOr(WinHttpSendRequest(raw(request),
                                              headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                                              headerText.empty() ? 0 : static_cast<DWORD>(-1L), data,
                                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0));
    };
    access.receiveResponse = [](const HttpHandle& request) -> std::uint32_t {
        return lastErrorOr(WinHttpReceiveResponse(raw(request), nullptr));
    };
    access.queryStatus = [](const HttpHandle& request, std::uint32_t& status) -> std::uint32_t {
        DWORD value = 0;
        DWORD size = sizeof value;
        BOOL ok = WinHttpQueryHeaders(raw(request), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                      WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX);
        status = value;
        return lastErrorOr(ok);
    };
    access.queryContentLength = [](const HttpHandle& request, std::int64_t& length) -> std::uint32_t {
        DWORD value = 0;
        DWORD size = sizeof value;
        length = -1;
        if (WinHttpQueryHeaders(raw(request), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX)) {
            length = value;
            return 0;
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_WINHTTP_HEADER_NOT_FOUND ? 0 : error;
    };
    access.queryDataAvailable = [](const HttpHandle& request, std::uint32_t& available) -> std::uint32_t {
        DWORD value = 0;
        BOOL ok = WinHttpQueryDataAvailable(raw(request), &value);
        available = value;
        return lastErrorOr(ok);
    };
    access.readData = [](const HttpHandle& request, char* buffer, std::uint32_t size, std::uint32_t& read) -> std::uint32_t {
        DWORD value = 0;
        BOOL ok = WinHttpReadData(raw(request), buffer, size, &value);
        read = value;
        return lastErrorOr(ok);
    };
    return access;
}

BrokerHttpAccess platformBrokerHttpAccess() { return windowsBrokerHttpAccess(); }

}  // namespace host
