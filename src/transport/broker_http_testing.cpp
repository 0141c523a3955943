#include "transport/broker_http_testing.h"

#include <algorithm>
#include <cstring>

namespace host::testing {

struct FakeBrokerHttp::State {
    FakeBrokerHttp* owner = nullptr;
    std::vector<std::weak_ptr<void>> handles;
};

namespace {

struct FakeRequest {
    std::size_t index = 0;
    FakeHttpResponse response;
    std::size_t offset = 0;
};

}  // namespace

FakeBrokerHttp::FakeBrokerHttp() : state_(std::make_shared<State>()) { state_->owner = this; }

long FakeBrokerHttp::openHandles() const {
    return std::count_if(state_->handles.begin(), state_->handles.end(), [](const auto& h) { return !h.expired(); });
}

BrokerHttpAccess FakeBrokerHttp::access() {
    BrokerHttpAccess access;
    auto state = state_;
    auto track = [state](HttpHandle handle) {
        state->handles.push_back(handle);
        return handle;
    };
    access.openSession = [this, track](const HttpSessionOptions& options, std::uint32_t& error) -> HttpHandle {
        requests.push_back(FakeHttpRequest{});
        requests.back().options = options;
        error = responses.empty() ? 0 : responses.front().sessionError;
        if (error != 0) {
            responses.pop_front();
            return nullptr;
        }
        return track(std::make_shared<int>(1));
    };
    access.connect = [this, track](const HttpHandle&, std::u16string_view server, std::uint16_t port,
                                   std::uint32_t& error) -> HttpHandle {
        requests.back().server = server;
        requests.back().port = port;
        error = responses.empty() ? 0 : responses.front().connectError;
        if (error != 0) {
            responses.pop_front();
            return nullptr;
        }
        return track(std::make_shared<int>(2));
    };
    access.openRequest = [this, track](const HttpHandle&, std::u16string_view verb, std::u16string_view path,
                                       bool secure, std::uint32_t& error) -> HttpHandle {
        requests.back().verb = verb;
        requests.back().path = path;
        requests.back().secure = secure;
        error = 0;
        auto request = std::make_shared<FakeRequest>();
        request->index = requests.size() - 1;
        if (!responses.empty()) {
            request->response = responses.front();
            responses.pop_front();
        } else {
            request->response.status = 599;
        }
        return track(request);
    };
    auto response = [](const HttpHandle& handle) -> FakeRequest& { return *static_cast<FakeRequest*>(handle.get()); };
    access.disableRedirects = [this, response](const HttpHandle& handle) -> std::uint32_t {
        requests[response(handle).index].redirectsDisabled = true;
        return response(handle).response.redirectError;
    };
    access.send = [this, response](const HttpHandle& handle, std::u16string_view headers,
                                   std::string_view body) -> std::uint32_t {
        requests[response(handle).index].headers = headers;
        requests[response(handle).index].body = body;
        return response(handle).response.sendError;
    };
    access.receiveResponse = [response](const HttpHandle& handle) { return response(handle).response.receiveError; };
    access.queryStatus = [response](const HttpHandle& handle, std::uint32_t& status) {
        status = response(handle).response.status;
        return response(handle).response.statusError;
    };
    access.queryDataAvailable = [response](const HttpHandle& handle, std::uint32_t& available) -> std::uint32_t {
        FakeRequest& r = response(handle);
        if (r.response.readError != 0) return r.response.readError;
        available = static_cast<std::uint32_t>(std::min(r.response.piece, r.response.body.size() - r.offset));
        return 0;
    };
    access.readData = [response](const HttpHandle& handle, char* buffer, std::uint32_t size,
                                 std::uint32_t& read) -> std::uint32_t {
        FakeRequest& r = response(handle);
        if (r.response.readError != 0) return r.response.readError;
        std::size_t n = std::min<std::size_t>({size, r.response.piece, r.response.body.size() - r.offset});
        std::memcpy(buffer, r.response.body.data() + r.offset, n);
        r.offset += n;
        read = static_cast<std::uint32_t>(n);
        return 0;
    };
    return access;
}

std::string healthBody(const std::string& extraMembers) {
    return "{\"service\":\"zorvane-broker\",\"status\":\"ok\",\"authentication\":\"id-password\","
           "\"media\":\"relay-v1\",\"version\":\"2.4.0\"" +
           extraMembers + "}";
}

}  // namespace host::testing
