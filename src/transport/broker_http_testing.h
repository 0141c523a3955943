// A scripted broker HTTP client for tests: records what the code under test asked for and
// answers each request from a queue of canned responses, failing any step on demand.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "transport/broker_http.h"

namespace host::testing {

struct FakeHttpResponse {
    std::uint32_t status = 200;
    std::string body;
    // A WinHTTP error for one step, 0 for none.
    std::uint32_t sessionError = 0;
    std::uint32_t connectError = 0;
    std::uint32_t redirectError = 0;
    std::uint32_t sendError = 0;
    std::uint32_t receiveError = 0;
    std::uint32_t statusError = 0;
    std::uint32_t readError = 0;
    std::size_t piece = 1000;  // bytes handed out per read
};

struct FakeHttpRequest {
    std::u16string server;
    std::uint16_t port = 0;
    std::u16string verb;
    std::u16string path;
    bool secure = false;
    bool redirectsDisabled = false;
    std::u16string headers;
    std::string body;
    HttpSessionOptions options;
};

class FakeBrokerHttp {
public:
    FakeBrokerHttp();
    BrokerHttpAccess access();

    std::deque<FakeHttpResponse> responses;
    std::vector<FakeHttpRequest> requests;
    // Handles handed out and still open.
    long openHandles() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

std::string healthBody(const std::string& extraMembers = "");

}  // namespace host::testing
