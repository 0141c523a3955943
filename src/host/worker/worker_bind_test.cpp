#include "host/worker/worker_bind.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_values.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/process_facts.h"
#include "pipe/pipe_testing.h"
#include "host/worker/self_query_testing.h"
#include "host/worker/worker_launch.h"

namespace host {
namespace {

constexpr std::uint32_t kWorkerBindServicePid = 4242;
constexpr std::uint64_t kServiceCreated = 0x01da00000000abcdull;
constexpr std::uint32_t kWorkerPid = 777;
constexpr std::uint64_t kHandle = 0x1a4;
const std::string kWorkerBindNonce(64, 'a');

// The worker's view of the handle table: one non-inheritable handle on the running service.
struct FakeHandles {
    bool inheritable = false;
    std::uint32_t pid = kWorkerBindServicePid;
    std::uint64_t created = kServiceCreated;
    bool running = true;

    ServiceBindAccess access() {
        ServiceBindAccess a;
        a.ownProcessId = [] { return kWorkerPid; };
        a.handleInheritable = [this](std::uint64_t handle) -> std::optional<bool> {
            if (handle != kHandle) return std::nullopt;
            return inheritable;
        };
        a.handleIdentity = [this](std::uint64_t) { return NativeStreamProcessIdentity{pid, created}; };
        a.stillRunning = [this](std::uintptr_t) { return running; };
        a.selfIdentity = [] { return NativeStreamProcessIdentity{kWorkerBindServicePid, kServiceCreated}; };
        a.processId = [](std::uintptr_t) { return kWorkerPid; };
        a.makeNonce = [] { return kWorkerBindNonce; };
        a.delegateSelf = [](std::uintptr_t, std::uint32_t&) -> std::optional<std::uint64_t> { return kHandle; };
        a.duplicateLocal = [](std::uint64_t, std::uint32_t& error) -> std::optional<std::uint64_t> {
            error = 5;
            return std::nullopt;
        };
        return a;
    }
};

OwnedServiceBinding sampleBinding() { return {kWorkerBindServicePid, kServiceCreated, kWorkerPid, kHandle, kWorkerBindNonce}; }

TEST(WorkerBind, BindTextIsExact) {
    EXPECT_EQ(serviceBindMessage(sampleBinding()),
              "{\"type\":\"worker.service.bind\",\"servicePid\":4242,\"serviceCreated\":\"01da00000000abcd\","
              "\"workerPid\":777,\"handle\":\"00000000000001a4\",\"nonce\":\"" +
                  kWorkerBindNonce + "\"}");
    EXPECT_EQ(serviceBoundMessage({kWorkerBindServicePid, kServiceCreated}, kWorkerBindNonce, kWorkerPid),
              "{\"type\":\"worker.service.bound\",\"servicePid\":4242,\"serviceCreated\":\"01da00000000abcd\","
              "\"workerPid\":777,\"nonce\":\"" +
                  kWorkerBindNonce + "\"}");
}

TEST(WorkerBind, WorkerRefusesBadBinds) {
    const std::string good = serviceBindMessage(sampleBinding());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::function<void(FakeHandles&)> arrange;
        std::string error;
    };
    const std::string upperNonce(64, 'A');
    const Case cases[] = {
        {"accepted", good, nullptr, ""},
        {"seventh member", replaced("{\"type\"", "{\"extra\":1,\"type\""), nullptr, "native_stream_journal_invalid"},
        {"five members", replaced(",\"handle\":\"00000000000001a4\"", ""), nullptr, "native_stream_journal_invalid"},
        {"servicePid as text", replaced("\"servicePid\":4242", "\"servicePid\":\"4242\""), nullptr,
         "native_stream_journal_invalid"},
        {"creation time in upper case", replaced("01da00000000abcd", "01DA00000000ABCD"), nullptr,
         "native_stream_journal_invalid"},
        {"upper-case nonce", replaced(kWorkerBindNonce, upperNonce), nullptr, "Invalid owned service binding packet"},
        {"short nonce", replaced(kWorkerBindNonce, kWorkerBindNonce.substr(1)), nullptr, "Invalid owned service binding packet"},
        {"other type", replaced("worker.service.bind", "worker.service.bond"), nullptr,
         "Invalid owned service binding packet"},
        {"another worker", replaced("\"workerPid\":777", "\"workerPid\":778"), nullptr,
         "Invalid owned service binding packet"},
        {"another server", replaced("\"servicePid\":4242", "\"servicePid\":4243"), nullptr,
         "Invalid owned service binding packet"},
        {"null handle", replaced("00000000000001a4", "0000000000000000"), nullptr,
         "Invalid owned service binding packet"},
        {"all-ones handle", replaced("00000000000001a4", "ffffffffffffffff"), nullptr,
         "Invalid owned service binding packet"},
        {"handle not ours", replaced("00000000000001a4", "00000000000001a8"), nullptr,
         "Owned service lifetime is not verified"},
        {"inheritable handle", good, [](FakeHandles& h) { h.inheritable = true; }, "Owned service lifetime is not verified"},
        {"wrong creation time (service restarted)", good, [](FakeHandles& h) { h.created = kServiceCreated + 1; },
         "Owned service lifetime is not verified"},
        {"handle on another process", good, [](FakeHandles& h) { h.pid = 1; }, "Owned service lifetime is not verified"},
        {"service already gone", good, [](FakeHandles& h) { h.running = false; },
         "Owned service lifetime is not verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHandles handles;
        if (c.arrange) c.arrange(handles);
        std::string nonce;
        std::uint64_t handle = 0;
        const std::string error = errorOf([&] {
            handle = acceptServiceBind(handles.access(), parseControlJson(c.text), kWorkerBindServicePid, nonce);
        });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(handle, kHandle);
            EXPECT_EQ(nonce, kWorkerBindNonce);
        }
    }
}

TEST(WorkerBind, ServiceAcceptsOnlyTheExactAnswer) {
    const std::string good = serviceBoundMessage({kWorkerBindServicePid, kServiceCreated}, kWorkerBindNonce, kWorkerPid);
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"exact", good, true},
        {"extra member", replaced("{\"type\"", "{\"a\":0,\"type\""), false},
        {"servicePid as text", replaced("\"servicePid\":4242", "\"servicePid\":\"4242\""), false},
        {"other nonce", replaced(kWorkerBindNonce, std::string(64, 'b')), false},
        {"nonce as number", replaced("\"" + kWorkerBindNonce + "\"", "1"), false},
        {"other worker", replaced("\"workerPid\":777", "\"workerPid\":1"), false},
        {"other creation", replaced("01da00000000abcd", "01da00000000abce"), false},
        {"bind echoed back", replaced("worker.service.bound", "worker.service.bind"), false},
        {"not an object", "[1,2,3,4,5]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isServiceBoundReply(parseControlJson(c.text), sampleBinding()), c.accepted);
    }
}

TEST(WorkerBind, ServiceBindingNeedsBothProcesses) {
    struct Case {
        const char* name;
        std::function<void(ServiceBindAccess&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"built", nullptr, ""},
        {"service times unreadable", [](ServiceBindAccess& a) { a.selfIdentity = [] { return NativeStreamProcessIdentity{}; }; },
         "Invalid owned worker service binding"},
        {"worker is the service", [](ServiceBindAccess& a) { a.processId = [](std::uintptr_t) { return kWorkerBindServicePid; }; },
         "Invalid owned worker service binding"},
        {"worker already ended", [](ServiceBindAccess& a) { a.stillRunning = [](std::uintptr_t) { return false; }; },
         "Invalid owned worker service binding"},
        {"delegation refused",
         [](ServiceBindAccess& a) {
             a.delegateSelf = [](std::uintptr_t, std::uint32_t& error) -> std::optional<std::uint64_t> {
                 error = 5;
                 return std::nullopt;
             };
         },
         "Delegate owned service query handle (Windows 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHandles handles;
        ServiceBindAccess access = handles.access();
        if (c.arrange) c.arrange(access);
        OwnedServiceBinding binding;
        EXPECT_EQ(errorOf([&] { binding = makeOwnedServiceBinding(access, 99); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(binding.handle, kHandle);
            EXPECT_EQ(binding.nonce, kWorkerBindNonce);
        }
    }
    FakeHandles handles;
    EXPECT_EQ(errorOf([&] { retainServiceQueryHandle(handles.access(), kHandle); }),
              "Retain owned service query handle (Windows 5)");
}

TEST(WorkerBind, ResizeDeadlineWindow) {
    const std::int64_t now = 5'000'000;
    struct Case {
        const char* name;
        std::string member;
        bool ok;
    };
    const Case cases[] = {
        {"one ms ahead", std::to_string(now + 1), true},
        {"exactly the horizon", std::to_string(now + 90000), true},
        {"equal to now", std::to_string(now), false},
        {"past the horizon", std::to_string(now + 90001), false},
        {"fractional", std::to_string(now + 10) + ".5", false},
        {"text", "\"5000010\"", false},
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.member.empty() ? "{}" : "{\"workerDeadlineMs\":" + c.member + "}";
        if (c.ok) {
            EXPECT_EQ(workerResizeDeadline(parseControlJson(text), now), std::stoll(c.member));
        } else {
            EXPECT_EQ(errorOf([&] { workerResizeDeadline(parseControlJson(text), now); }), "Invalid worker resize deadline");
        }
    }
}

// The platform's own handle checks, on a query handle of this process standing in for the
// service's delegated one.
TEST(WorkerBind, PlatformChecksTheDelegatedHandle) {
    const ServiceBindAccess access = platformServiceBindAccess();
    const NativeStreamProcessIdentity self = access.selfIdentity();
    ASSERT_NE(self.processId, 0u);
    ASSERT_NE(self.creationTime, 0u);
    struct Case {
        const char* name;
        bool inheritable;
        std::uint64_t created;
        std::string error;
    };
    const Case cases[] = {
        {"private handle on the running service", false, self.creationTime, ""},
        {"inheritable handle", true, self.creationTime, "Owned service lifetime is not verified"},
        {"service restarted since", false, self.creationTime + 1, "Owned service lifetime is not verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t handle = testing::makeSelfQueryHandle(c.inheritable);
        const OwnedServiceBinding binding{self.processId, c.created, self.processId, handle, kWorkerBindNonce};
        std::string nonce;
        const std::string error = errorOf([&] {
            EXPECT_EQ(acceptServiceBind(access, parseControlJson(serviceBindMessage(binding)), self.processId, nonce), handle);
        });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(access.handleIdentity(handle).processId, self.processId);
            const std::uint64_t copy = retainServiceQueryHandle(access, handle);
            EXPECT_NE(copy, handle);
            EXPECT_EQ(access.handleInheritable(copy), std::optional<bool>(false));
            access.closeHandle(copy);
        }
        testing::closeSelfQueryHandle(handle);
    }
}

TEST(WorkerBind, ProcessImageOfAHandle) {
    const std::uint64_t self = testing::makeSelfQueryHandle(false);
    const std::u16string path = hostExecutablePath();
    std::u16string otherCase = path;
    for (char16_t& c : otherCase) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    EXPECT_TRUE(processImageMatches(static_cast<KernelValue>(self), path));
    EXPECT_TRUE(processImageMatches(static_cast<KernelValue>(self), otherCase));
    EXPECT_FALSE(processImageMatches(static_cast<KernelValue>(self), path + u"x"));
    testing::closeSelfQueryHandle(self);
    EXPECT_FALSE(processImageMatches(static_cast<KernelValue>(self), path));
}

TEST(JournalValues, StrictReaders) {
    EXPECT_EQ(hexUint64(0x1a4), "00000000000001a4");
    EXPECT_EQ(readJournalHexUint64(Json("ffffffffffffffff")), ~std::uint64_t{0});
    for (const char* bad : {"fffffffffffffff", "FFFFFFFFFFFFFFFF", "fffffffffffffffff", "0x00000000000001"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { readJournalHexUint64(Json(bad)); }), "native_stream_journal_invalid");
    }
    EXPECT_EQ(readJournalInteger(Json(4294967294.0), 1, 4294967294u), 4294967294u);
    for (const Json& bad : {Json(0.0), Json(4294967295.0), Json(1.5), Json("7"), Json()}) {
        EXPECT_EQ(errorOf([&] { readJournalInteger(bad, 1, 4294967294u); }), "native_stream_journal_invalid");
    }
}

}  // namespace
}  // namespace host
