#include "display/virtual/exchange/display_operation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace host {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kDisplayOperationNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

Json displayOperationMessage(const std::string& id, const std::string& nonce, const std::string& extra = "") {
    return parseControlJson("{\"type\":\"host.display.configure\",\"operationId\":" + id + ",\"nonce\":" + nonce +
                            extra + "}");
}

TEST(DisplayOperation, CorrelationRules) {
    const std::string id = jsonQuote(kId), nonce = jsonQuote(kDisplayOperationNonce);
    struct Case {
        const char* name;
        Json message;
        bool valid;
    } cases[] = {
        {"valid", displayOperationMessage(id, nonce), true},
        {"upper-case operation id", displayOperationMessage(jsonQuote("0F8FAD5B-D9CB-469F-A165-70867728950E"), nonce), true},
        {"hyphen moved", displayOperationMessage(jsonQuote("0f8fad5bd-9cb-469f-a165-70867728950e"), nonce), false},
        {"letter outside hex", displayOperationMessage(jsonQuote("0f8fad5b-d9cb-469f-a165-70867728950g"), nonce), false},
        {"operation id too long", displayOperationMessage(jsonQuote(std::string(kId) + "0"), nonce), false},
        {"nonce of 42", displayOperationMessage(id, jsonQuote(std::string(kDisplayOperationNonce).substr(1))), false},
        {"nonce of 44", displayOperationMessage(id, jsonQuote(std::string(kDisplayOperationNonce) + "A")), false},
        {"nonce with +", displayOperationMessage(id, jsonQuote("+" + std::string(kDisplayOperationNonce).substr(1))), false},
        {"nonce with /", displayOperationMessage(id, jsonQuote("/" + std::string(kDisplayOperationNonce).substr(1))), false},
        {"nonce with =", displayOperationMessage(id, jsonQuote(std::string(kDisplayOperationNonce).substr(1) + "=")), false},
        {"operation id not a string", displayOperationMessage("42", nonce), false},
        {"missing nonce", parseControlJson("{\"operationId\":" + id + "}"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(c.message);
            EXPECT_TRUE(correlation.matches(c.message));
        } else {
            try {
                readDisplayOperationCorrelation(c.message);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid display operation correlation");
            }
        }
    }
}

TEST(DisplayOperation, MatchingIsByteForByte) {
    const DisplayOperationCorrelation upper =
        readDisplayOperationCorrelation(displayOperationMessage(jsonQuote("0F8FAD5B-D9CB-469F-A165-70867728950E"), jsonQuote(kDisplayOperationNonce)));
    EXPECT_FALSE(upper.matches(displayOperationMessage(jsonQuote(kId), jsonQuote(kDisplayOperationNonce))));
    EXPECT_EQ(displayOperationCorrelationJson(upper),
              "\"operationId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"nonce\":\"" + std::string(kDisplayOperationNonce) + "\"");
}

TEST(DisplayOperation, OwnedMonitorCount) {
    struct Case {
        const char* count;
        int expected;  // 0: refused
    } cases[] = {{"1", 1}, {"2", 2}, {"1.0", 1}, {"3", 0}, {"0", 0}, {"1.5", 0}, {"\"1\"", 0}, {"null", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const Json m = parseControlJson(std::string("{\"count\":") + c.count + "}");
        if (c.expected) {
            EXPECT_EQ(readOwnedMonitorCount(m), c.expected);
        } else {
            EXPECT_THROW(readOwnedMonitorCount(m), std::runtime_error);
        }
    }
    EXPECT_THROW(readOwnedMonitorCount(parseControlJson("{}")), std::runtime_error);
}

TEST(DisplayOperation, CountRequestTextRoundTrips) {
    const NativeCountRequest request{kId, kDisplayOperationNonce, 2};
    EXPECT_EQ(nativeCountRequestText(request),
              "\"operationId\":\"" + std::string(kId) + "\",\"nonce\":\"" + kDisplayOperationNonce + "\",\"count\":2");
    EXPECT_TRUE(nativeCountRequestRoundTrips(request));
    EXPECT_EQ(parseNativeCountRequest(parseControlJson("{" + nativeCountRequestText(request) + "}")), request);
    // A field that breaks its rule does not come back as written.
    EXPECT_FALSE(nativeCountRequestRoundTrips({kId, std::string(kDisplayOperationNonce).substr(1) + "+", 2}));
    EXPECT_FALSE(nativeCountRequestRoundTrips({kId, kDisplayOperationNonce, 3}));
    EXPECT_FALSE(nativeCountRequestRoundTrips({std::string(kId) + "\"", kDisplayOperationNonce, 1}));
}

}  // namespace
}  // namespace host
