// The default-printer helper against an in-memory user: claim, release and recover, the two
// guards of the saved original default, the helper process's request and reply, and the runner.
#include "print/print_default.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/text/text.h"
#include "print/print_action_testing.h"
#include "print/spooler_access.h"

namespace host {
namespace {

const std::u16string kSession = kSessionPrinterDisplayName;

struct FakeUser {
    std::set<std::u16string> printers = {u"Office", kSessionPrinterDisplayName};
    std::u16string current = u"Office";
    std::optional<std::string> state = std::string();  // none: unreadable
    bool saveFails = false;
    std::uint32_t setError = 0;          // every set fails with this
    std::set<std::u16string> refused;    // setting these fails with 5
    std::uint32_t lastError = 0;

    DefaultPrinterAccess access() {
        DefaultPrinterAccess a;
        a.lastError = [this] { return lastError; };
        a.defaultPrinter = [this] { return current; };
        a.setDefaultPrinter = [this](const std::u16string& name) {
            lastError = setError != 0 ? setError : refused.count(name) ? 5 : printers.count(name) ? 0 : 1801;
            if (lastError == 0) current = name;
            return lastError == 0;
        };
        a.printerExists = [this](const std::u16string& name) { return printers.count(name) != 0; };
        a.loadState = [this] { return state; };
        a.saveState = [this](const std::string& text) {
            if (saveFails) return false;
            state = text;
            return true;
        };
        return a;
    }
};

struct Outcome {
    std::uint32_t code;
    std::uint32_t reason;
    std::uint32_t win32;
};

Outcome run(FakeUser& user, const std::string& op) {
    DefaultPrinterSwitch helper{user.access(), kSession};
    std::uint32_t code = op == "claim" ? claimDefaultPrinter(helper) : releaseDefaultPrinter(helper, op == "recover");
    return {code, helper.reason, helper.win32};
}

std::string saved(const std::u16string& name) { return previousDefaultPrinterRecord(name); }

TEST(DefaultPrinterHelper, ClaimReleaseRecoverTable) {
    struct Case {
        const char* name;
        std::function<void(FakeUser&)> arrange;
        std::vector<std::string> ops;
        Outcome last;
        std::u16string current;
        std::optional<std::string> state;
    };
    const std::vector<Case> cases = {
        {"release without state", [](FakeUser&) {}, {"release"}, {0, 0, 0}, u"Office", ""},
        {"claim then release", [](FakeUser&) {}, {"claim", "release"}, {28, 0, 0}, u"Office", ""},
        {"claim saves the previous default", [](FakeUser&) {}, {"claim"}, {27, 0, 0}, kSession, saved(u"Office")},
        {"claim while already default saves an empty name",
         [](FakeUser& u) { u.current = kSession; }, {"claim", "release"}, {29, 0, 0}, kSession, ""},
        {"release after the user chose another default",
         [](FakeUser& u) { u.printers.insert(u"Home"); }, {"claim", "choose Home", "release"}, {29, 0, 0}, u"Home", ""},
        {"recover after the session printer went and another default came",
         [](FakeUser& u) { u.printers.insert(u"Home"); }, {"claim", "printer gone", "recover"}, {31, 0, 0}, u"Office", ""},
        {"recover while the session printer exists and is not default",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = u"Office"; }, {"recover"}, {29, 0, 0}, u"Office", ""},
        {"state of version 2", [](FakeUser& u) { u.state = R"({"v":2,"previous":"Office"})"; u.current = kSession; },
         {"release"}, {29, 0, 0}, kSession, ""},
        {"state that is not JSON", [](FakeUser& u) { u.state = "garbage"; }, {"release"}, {29, 0, 0}, u"Office", ""},
        {"saved printer removed meanwhile",
         [](FakeUser& u) { u.state = saved(u"Gone"); u.current = kSession; }, {"release"}, {29, 0, 0}, kSession, ""},
        {"unreadable state", [](FakeUser& u) { u.state.reset(); }, {"release"}, {30, 3, 0}, u"Office", std::nullopt},
        {"unreadable state on claim", [](FakeUser& u) { u.state.reset(); }, {"claim"}, {30, 3, 0}, u"Office", std::nullopt},
        {"state cannot be written on claim", [](FakeUser& u) { u.saveFails = true; }, {"claim"}, {30, 4, 0}, u"Office", ""},
        {"set default refused on claim", [](FakeUser& u) { u.setError = 1801; }, {"claim"}, {30, 5, 1801}, u"Office", ""},
        {"restore refused keeps the state",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = kSession; u.setError = 5; }, {"release"}, {30, 6, 5},
         kSession, saved(u"Office")},
        // Mend: a claim after a failed restore keeps the saved original instead of recording
        // whatever is the default now over it, until a restore succeeds.
        {"claim after failed restores keeps the original",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = kSession; u.refused = {u"Office"}; },
         {"release", "printer gone", "recover", "printer back", "allow Office", "claim"}, {27, 0, 0}, kSession,
         saved(u"Office")},
        {"... and the release after it gives the original back",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = kSession; u.refused = {u"Office"}; },
         {"release", "printer gone", "recover", "printer back", "allow Office", "claim", "release"}, {28, 0, 0},
         u"Office", ""},
        {"claim whose own restore fails keeps the original",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = kSession; u.refused = {u"Office"}; }, {"claim"},
         {27, 0, 0}, kSession, saved(u"Office")},
        {"claim over an unreleased claim restores first",
         [](FakeUser& u) { u.state = saved(u"Office"); u.current = kSession; }, {"claim"}, {27, 0, 0}, kSession,
         saved(u"Office")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUser user;
        user.printers.insert(u"Home");
        c.arrange(user);
        Outcome last{};
        for (const std::string& op : c.ops) {
            if (op == "choose Home") {
                user.current = u"Home";
            } else if (op == "printer gone") {
                user.printers.erase(kSession);
                user.current = u"Home";  // Windows picks another default
            } else if (op == "printer back") {
                user.printers.insert(kSession);
            } else if (op == "allow Office") {
                user.refused.clear();
            } else {
                last = run(user, op);
            }
        }
        EXPECT_EQ(last.code, c.last.code);
        EXPECT_EQ(last.reason, c.last.reason);
        EXPECT_EQ(last.win32, c.last.win32);
        EXPECT_EQ(toUtf8(user.current), toUtf8(c.current));
        EXPECT_EQ(user.state, c.state);
    }
}

TEST(DefaultPrinterHelper, ReleaseWithoutAStateReaderIsAnUnexpectedFailure) {
    DefaultPrinterSwitch helper{DefaultPrinterAccess{}, kSession};
    EXPECT_EQ(releaseDefaultPrinter(helper, false), 30u);
    EXPECT_EQ(helper.reason, 7u);
}

TEST(DefaultPrinterHelper, ProcessRequestAndReply) {
    struct Case {
        const char* name;
        std::string input;
        bool valid;
        int exitCode;
        std::string reply;
    };
    std::string exact = R"({"op":"release")";
    exact += std::string(1024 - exact.size() - 1, ' ') + "}";
    std::string over = exact + " ";
    const std::vector<Case> cases = {
        {"release", R"({"op":"release"})", true, 0, "{\"code\":0,\"reason\":0,\"win32\":0}\n"},
        {"exactly 1024 bytes", exact, true, 0, "{\"code\":0,\"reason\":0,\"win32\":0}\n"},
        {"1025 bytes", over, true, 2, ""},
        {"no standard handles", R"({"op":"release"})", false, 2, ""},
        {"not JSON", "op=release", true, 1, ""},
        {"operation in another case", R"({"op":"Claim"})", true, 0, "{\"code\":30,\"reason\":0,\"win32\":0}\n"},
        {"claim", R"({"op":"claim"})", true, 0, "{\"code\":27,\"reason\":0,\"win32\":0}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUser user;
        std::size_t at = 0;
        std::string out;
        PrintDefaultStreams streams;
        streams.valid = c.valid;
        streams.readSome = [&](char* buffer, std::size_t size) -> std::int64_t {
            const std::size_t n = std::min<std::size_t>(size, std::min<std::size_t>(c.input.size() - at, 300));
            std::copy(c.input.begin() + static_cast<std::ptrdiff_t>(at), c.input.begin() + static_cast<std::ptrdiff_t>(at + n),
                      buffer);
            at += n;
            return static_cast<std::int64_t>(n);
        };
        streams.writeAll = [&](const std::string& text) {
            out += text;
            return true;
        };
        EXPECT_EQ(printDefaultMode(streams, user.access()), c.exitCode);
        EXPECT_EQ(out, c.reply);
    }
}

TEST(DefaultPrinterHelper, RunnerKeepsReasonAndErrorPerThread) {
    PrintActionRecorder actions;
    struct Case {
        const char* name;
        UserHelperLauncher launch;
        std::uint32_t code, reason, win32;
    };
    auto throwing = [](const char* text) {
        return [text](std::uint32_t, const std::string&, std::uint32_t, const char*) -> Json {
            throw std::runtime_error(text);
        };
    };
    const std::vector<Case> cases = {
        {"reply", [](std::uint32_t session, const std::string& request, std::uint32_t timeout, const char* mode) {
             EXPECT_EQ(session, 3u);
             EXPECT_EQ(request, R"({"op":"claim"})");
             EXPECT_EQ(timeout, 15000u);
             EXPECT_STREQ(mode, "--print-default");
             return parseControlJson(R"({"code":30,"reason":6,"win32":1801})");
         }, 30, 6, 1801},
        {"no code", [](std::uint32_t, const std::string&, std::uint32_t, const char*) { return parseControlJson("{}"); },
         30, 0, 0},
        {"no user", throwing("no_interactive_session"), 30, 1, 0},
        {"helper failed", throwing("drive_helper_failed"), 30, 2, 0},
        {"other failure", throwing("Invalid control JSON"), 30, 8, 0},
        {"no launcher", nullptr, 30, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        actions.clear();
        EXPECT_EQ(runDefaultPrinterHelper(3, "claim", c.launch), c.code);
        EXPECT_EQ(threadDefaultPrinterResult().reason, c.reason);
        EXPECT_EQ(threadDefaultPrinterResult().win32, c.win32);
        logDefaultPrinterResult(c.code);
        ASSERT_EQ(actions.records().size(), 1u);
        EXPECT_EQ(actions.records()[0].stage, 30u);
        EXPECT_FALSE(actions.records()[0].ok);
        EXPECT_EQ(actions.records()[0].error, c.reason);
        EXPECT_EQ(actions.records()[0].cause, c.win32);
    }
    actions.clear();
    logDefaultPrinterResult(0);
    logDefaultPrinterResult(27);
    ASSERT_EQ(actions.records().size(), 1u);
    EXPECT_TRUE(actions.records()[0].ok);
}

}  // namespace
}  // namespace host
