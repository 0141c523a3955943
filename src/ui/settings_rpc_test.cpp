/*
 * Sends in-memory requests through serveSettingsRequest and readSettingsRequest and compares exact
 * reply lines, exit codes and the order of subsystem calls. FakeRpc takes the place of the
 * subsystems: a test sets its result and failure fields, passes a JSON text to serve, then looks
 * at the recorded calls and captured arguments. The tables build a fresh FakeRpc for each row, so
 * calls recorded in one row cannot leak into the next. Since whole lines are compared, the member
 * order and spacing of a reply are fixed here too.
 */
#include "ui/settings_rpc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

// Every operation records its call; an operation a test did not expect fails loudly.
struct FakeRpc {
    bool administrator = true;
    // Names in order of arrival. Comparing the whole vector catches a missing call, an extra one
    // and a wrong order.
    std::vector<std::string> calls;
    // The JSON text that installWinfsp, replaceUsbController and startPrintSpooler all return. Its
    // "error" member decides whether a refresh follows, and the empty default counts as success.
    std::string operationResult = "{\"error\":\"\"}";
    bool refreshAnswer = true;
    bool refreshThrows = false;
    bool saveFails = false;
    bool reloadThrows = false;
    // The answer of runDisplayHelper, displayRepairPlan and repairDisplay alike. Left at its
    // default it has no JSON text, exit code 0 and no timeout.
    DisplayHelperRun helper;
    std::uint32_t source = 0, console = 0;
    std::vector<std::u16string> adapterIds;
    // Stays false when neither installWinfsp nor replaceUsbController is called, so a false value
    // has to be read together with calls.
    bool confirmedSeen = false;
    bool stopSeen = false;

    // The callbacks hold a pointer to this object, so the result must not outlive it. They read
    // the fields when they are called, which lets a test change a field even after taking the
    // access.
    SettingsRpcAccess access() {
        SettingsRpcAccess a;
        // Each callback below copies this lambda. Capturing it by reference would leave them
        // pointing at a local that is gone once access() returns.
        auto note = [this](const std::string& name) { calls.push_back(name); };
        a.isAdministrator = [this] { return administrator; };
        a.logs = [note] { note("logs"); return std::string("[]"); };
        a.status = [note] { note("status"); return std::string("{}"); };
        a.autologonStatus = [note](const std::string&) { note("autologonStatus"); return std::string("{\"ok\":true}"); };
        // Records the action it is given instead of a fixed name, which shows that the request's
        // action reaches the callee unchanged.
        a.autologonAction = [note](const std::string& action, const Json&) { note(action); return std::string("{\"ok\":true}"); };
        a.encoderSettings = [note] { note("encoderSettings"); return std::string("{}"); };
        a.applyEncoderSettings = [note](const Json&) { note("applyEncoderSettings"); return std::string("{}"); };
        a.testBroker = [note](const std::string&, const std::string&) { note("testBroker"); return std::string("2.0"); };
        a.elevate = [note] { note("elevate"); };
        a.requestConnection = [note](const std::string&, const std::string&) { note("requestConnection"); return true; };
        a.cancelConnection = [note] { note("cancelConnection"); };
        // The call is noted before the throw, so a refused reload still appears in calls and can
        // be told apart from one that was never asked for.
        a.requestServiceReload = [this, note] {
            note("reload");
            if (reloadThrows) throw std::runtime_error("Reload host service (Windows 5)");
        };
        a.requestCapabilitiesRefresh = [this, note] {
            note("refresh");
            if (refreshThrows) throw std::runtime_error("no service");
            return refreshAnswer;
        };
        // Both values go into the record, in order, so swapped or lost arguments show up: "pw" and
        // "pc" give "save:pw/pc".
        a.saveRdpCredentials = [this, note](const Json&, const std::string& password, const std::string& confirmation) {
            note("save:" + password + "/" + confirmation);
            if (saveFails) throw std::runtime_error("rdp_credentials_invalid");
        };
        a.clearRdpCredentials = [note] { note("clear"); };
        a.accountPasswordState = [note](const Json&) { note("passwordState"); return std::string("{}"); };
        a.setAccountPassword = [note](const Json&) { note("setPassword"); return std::string("{}"); };
        a.consoleTransfer = [this, note](std::uint32_t s, std::uint32_t c) {
            note("consoleTransfer");
            source = s;
            console = c;
            // The two flags differ so that a reply which mixes them up does not match the expected
            // line.
            return ConsoleTransferOutcome{true, false};
        };
        a.resetNativeRecovery = [note](const Json&) { note("reset"); return std::string("{}"); };
        a.installWinfsp = [this, note](bool confirmed) { note("winfsp"); confirmedSeen = confirmed; return operationResult; };
        a.cleanDisplayAdapters = [this, note](const std::vector<std::u16string>& ids) {
            note("adapters");
            adapterIds = ids;
            return std::string("{\"error\":\"\"}");
        };
        a.replaceUsbController = [this, note](bool confirmed) { note("usb"); confirmedSeen = confirmed; return operationResult; };
        a.startPrintSpooler = [this, note] { note("spooler"); return operationResult; };
        a.runDisplayHelper = [this, note](const std::string& operation, std::uint32_t) { note(operation); return helper; };
        a.displayRepairPlan = [this, note] { note("plan"); return helper; };
        a.repairDisplay = [this, note](const std::string&) { note("repair"); return helper; };
        a.startOrStopService = [this, note](bool stop) { note("service"); stopSeen = stop; };
        a.prepareVirtualDisplay = [note] { note("display"); };
        return a;
    }

    // Takes the text by value because serving overwrites it with zeros; the caller's string, such
    // as a table row's request, stays intact.
    SettingsRpcReply serve(std::string text) { return serveSettingsRequest(access(), text); }
};

std::string failure(const std::string& message) { return "{\"ok\":false,\"error\":\"" + message + "\"}\n"; }

// The two answers to a request that cannot be read, as the settings program knows them.
const std::string kNotJson = "Invalid control JSON";
// Both texts are spelled out instead of taken from the header's constants, so changing a constant
// there makes these tests fail.
const std::string kBeyondBounds = "Control JSON exceeds bounds";

// A count of 3 gives [0,0,0] and a count of 0 gives [].
std::string elementsOf(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// The numbered names keep the members distinct: a count of 2 gives {"k0":0,"k1":0}. Repeated names
// would be refused as not JSON, and the member bound would never be reached.
std::string membersOf(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}

// The gate is applied before an unknown action is reported: {} from a user gets the administrator
// message, while the same {} from an administrator gets the unsupported one. An array is treated
// like an object without an action.
TEST(SettingsRpc, FramingAndTheAdministratorGate) {
    struct Case {
        const char* name;
        std::string request;
        bool administrator;
        std::string line;
        int exitCode;
        std::vector<std::string> calls;
    };
    // The last rows sit on both sides of the member bound: 513 members are refused by the parser,
    // while 512 parse and fail only because no action is among them. Autologon apply is served for
    // a user because its gate is not applied here but left to the callee.
    const std::vector<Case> cases = {
        {"empty input", "", true, failure(kNotJson), 1, {}},
        {"array, administrator", "[]", true, failure(kSettingsUnsupportedRequest), 1, {}},
        {"object, administrator", "{}", true, failure(kSettingsUnsupportedRequest), 1, {}},
        {"array, user", "[]", false, failure(kSettingsAdministratorRequired), 1, {}},
        {"object, user", "{}", false, failure(kSettingsAdministratorRequired), 1, {}},
        {"member names are exact", R"({"Action":"status"})", true, failure(kSettingsUnsupportedRequest), 1, {}},
        {"action names are exact", R"({"action":"STATUS"})", true, failure(kSettingsUnsupportedRequest), 1, {}},
        {"status for a user", R"({"action":"status"})", false, "{\"ok\":true,\"status\":{}}\n", 0, {"status"}},
        {"logs", R"({"action":"logs"})", false, "{\"ok\":true,\"events\":[]}\n", 0, {"logs"}},
        {"test broker for a user", R"({"action":"testBroker","origin":"https://b"})", false,
         "{\"ok\":true,\"version\":\"2.0\"}\n", 0, {"testBroker"}},
        {"elevate for a user", R"({"action":"elevate"})", false, "{\"ok\":true}\n", 0, {"elevate"}},
        {"autologon apply reaches its callee", R"({"action":"windowsAutologonApply"})", false, "{\"ok\":true}\n", 0,
         {"windowsAutologonApply"}},
        {"changes need an administrator", R"({"action":"clearRdpCredentials"})", false,
         failure(kSettingsAdministratorRequired), 1, {}},
        {"connection then reload", R"({"action":"requestConnection","origin":"https://b"})", true, "{\"ok\":true}\n", 0,
         {"requestConnection", "reload"}},
        {"service start", R"({"action":"service","command":"start"})", true, "{\"ok\":true}\n", 0, {"service"}},
        {"service other command", R"({"action":"service","command":"restart"})", true,
         failure(kSettingsUnsupportedServiceCommand), 1, {}},
        {"trailing whitespace", "{\"action\":\"status\"} \n", true, "{\"ok\":true,\"status\":{}}\n", 0, {"status"}},
        {"blank input", " \r\n\t", true, failure(kNotJson), 1, {}},
        {"cut short", "{\"action\":", true, failure(kNotJson), 1, {}},
        {"object not ended", "{\"action\":\"status\"", true, failure(kNotJson), 1, {}},
        {"not JSON", "{\"action\":\"status\"} x", true, failure(kNotJson), 1, {}},
        {"bad escape", "{\"action\":\"st\\xatus\"}", true, failure(kNotJson), 1, {}},
        {"duplicate member", "{\"action\":\"status\",\"action\":\"logs\"}", true, failure(kNotJson), 1, {}},
        {"too deep", std::string(18, '[') + std::string(18, ']'), true, failure(kBeyondBounds), 1, {}},
        {"513 elements", elementsOf(513), true, failure(kBeyondBounds), 1, {}},
        {"513 members", membersOf(513), true, failure(kBeyondBounds), 1, {}},
        {"512 members", membersOf(512), true, failure(kSettingsUnsupportedRequest), 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRpc rpc;
        rpc.administrator = c.administrator;
        const SettingsRpcReply reply = rpc.serve(c.request);
        EXPECT_EQ(reply.line, c.line);
        EXPECT_EQ(reply.exitCode, c.exitCode);
        // For the refused rows the list is empty, which proves that the refusal comes before any
        // subsystem is touched.
        EXPECT_EQ(rpc.calls, c.calls);
    }
}

// A committed approval is the registration whether or not the service could be asked to reload:
// its pending-connection watcher takes the commit up. A display recovery that a running service
// was not told of stays a failure.
TEST(SettingsRpc, ARefusedReloadFailsOnlyWhatItLeavesUndone) {
    FakeRpc connection;
    connection.reloadThrows = true;
    SettingsRpcReply reply = connection.serve(R"({"action":"requestConnection","origin":"https://b"})");
    EXPECT_EQ(reply.line, "{\"ok\":true}\n");
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(connection.calls, (std::vector<std::string>{"requestConnection", "reload"}));

    FakeRpc recovery;
    recovery.reloadThrows = true;
    // This run has to count as a completed recovery. Otherwise the reply would be the
    // recovery-incomplete message and the reload, whose failure is tested here, would not be
    // reached.
    recovery.helper = {R"({"recovered":true,"rollbackSucceeded":true,"configurationPending":false})", 0, false};
    reply = recovery.serve(R"({"action":"recoverDisplay"})");
    // The text of the callee's exception becomes the reply's error word for word.
    EXPECT_EQ(reply.line, failure("Reload host service (Windows 5)"));
    EXPECT_EQ(reply.exitCode, 1);
}

TEST(SettingsRpc, RequestTextIsZeroedWhetherOrNotItParses) {
    // The loop variable is a copy because serving changes it. The first text parses; the second
    // ends after the colon and fails in the parser, which covers both paths to the wiping.
    for (std::string text : {std::string(R"({"action":"saveRdpCredentials","password":"p"})"), std::string("{\"x\":")}) {
        SCOPED_TRACE(text);
        FakeRpc rpc;
        const std::size_t size = text.size();
        // Called directly, because serve() would hand over a copy of its own and this string would
        // stay unchanged.
        serveSettingsRequest(rpc.access(), text);
        // The expected string has the original length, so merely clearing the text would not pass:
        // the bytes must be overwritten in place.
        EXPECT_EQ(text, std::string(size, '\0'));
    }
}

TEST(SettingsRpc, RequestSizeBound) {
    struct Case {
        std::size_t bytes;
        std::size_t chunk;
        bool tooLarge;
    };
    // The pairs of size and chunk cover byte-by-byte delivery, chunks larger than the remaining
    // room, and empty input, which the reader accepts as an empty text and leaves to the parser to
    // refuse.
    for (const Case& c : {Case{8192, 1, false}, Case{8192, 5000, false}, Case{8193, 1, true}, Case{8193, 9000, true},
                          Case{0, 1, false}, Case{20000, 4096, true}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes in chunks of " + std::to_string(c.chunk));
        const std::string input(c.bytes, ' ');
        std::size_t offset = 0;
        const SettingsRequestRead read = readSettingsRequest([&](char* buffer, std::size_t capacity) {
            // The smallest of the three limits wins. Once the input is used up the last one is 0,
            // and that answer is what tells the reader that the input has ended.
            const std::size_t n = std::min({capacity, c.chunk, input.size() - offset});
            std::copy_n(input.data() + offset, n, buffer);
            offset += n;
            return n;
        });
        EXPECT_EQ(read.tooLarge, c.tooLarge);
        // A refused read hands back no text at all, not the first 8192 bytes.
        EXPECT_EQ(read.text.size(), c.tooLarge ? 0 : c.bytes);
        // Nothing past the 8193rd byte is asked for.
        EXPECT_LE(offset, kSettingsRequestMaxBytes + 1);
    }
    // 8192 bytes of a valid request are served.
    std::string request = R"({"action":"status"})";
    // Spaces after the closing brace are valid JSON whitespace, so padding brings the request to
    // exactly 8192 bytes without changing its meaning.
    request.resize(kSettingsRequestMaxBytes, ' ');
    FakeRpc rpc;
    EXPECT_EQ(rpc.serve(request).exitCode, 0);
}

TEST(SettingsRpc, ConsoleTransferSessionIds) {
    struct Case {
        const char* members;
        bool served;
    };
    // Accepted ids are whole numbers from 1 to 4294967294. The neighbours 0 and 4294967295 are
    // refused, as are fractions, negative numbers, numbers written as strings and a missing
    // member, all with the same error.
    const std::vector<Case> cases = {
        {R"("sourceSessionId":1,"consoleSessionId":4294967294)", true},
        {R"("sourceSessionId":0,"consoleSessionId":1)", false},
        {R"("sourceSessionId":1,"consoleSessionId":4294967295)", false},
        {R"("sourceSessionId":1.5,"consoleSessionId":1)", false},
        {R"("sourceSessionId":"2","consoleSessionId":1)", false},
        {R"("consoleSessionId":1)", false},
        {R"("sourceSessionId":-1,"consoleSessionId":1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        FakeRpc rpc;
        const SettingsRpcReply reply = rpc.serve(std::string(R"({"action":"consoleTransfer",)") + c.members + "}");
        if (c.served) {
            EXPECT_EQ(reply.line, "{\"ok\":true,\"transfer\":{\"requested\":true,\"completed\":false}}\n");
            EXPECT_EQ(rpc.source, 1u);
            // This id is above 2147483647, the largest signed 32-bit value, so it also checks that
            // large ids arrive without loss.
            EXPECT_EQ(rpc.console, 4294967294u);
        } else {
            EXPECT_EQ(reply.line, failure("console_transfer_session_changed"));
            EXPECT_TRUE(rpc.calls.empty());
        }
    }
}

TEST(SettingsRpc, DisplayAdapterIdsAreBoundedBeforeAnyAdapterIsTouched) {
    // The confirmed argument is pasted in as raw JSON, so a row can send true, false or the number
    // 1.
    const auto request = [](std::size_t count, const char* confirmed) {
        std::string ids;
        // Four backslashes in the source are two in the JSON text and one after parsing, so the
        // first id arrives as PCI\VEN_0.
        for (std::size_t i = 0; i < count; ++i) ids += (i ? ",\"" : "\"") + std::string("PCI\\\\VEN_") + std::to_string(i) + "\"";
        return std::string(R"({"action":"cleanDisplayAdapters","confirmed":)") + confirmed + ",\"ids\":[" + ids + "]}";
    };
    struct Case {
        std::string request;
        bool served;
    };
    // From 1 to 64 ids are accepted, and only with a literal true as the confirmation. The number
    // 1, an empty list, 65 ids and a missing list all get the same refusal.
    const std::vector<Case> cases = {
        {request(64, "true"), true},      {request(1, "true"), true},
        {request(65, "true"), false},     {request(0, "true"), false},
        {request(3, "false"), false},     {request(3, "1"), false},
        {R"({"action":"cleanDisplayAdapters","confirmed":true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        FakeRpc rpc;
        const SettingsRpcReply reply = rpc.serve(c.request);
        if (c.served) {
            EXPECT_EQ(reply.line, "{\"ok\":true,\"adapters\":{\"error\":\"\"}}\n");
            EXPECT_EQ(rpc.adapterIds.front(), u"PCI\\VEN_0");
        } else {
            EXPECT_EQ(reply.line, failure("display_adapters_confirmation_required"));
            EXPECT_TRUE(rpc.calls.empty());
        }
    }
    // An entry that is not a string keeps its place as an empty id instead of being dropped or
    // failing the request, so [7,"b"] arrives as two ids.
    FakeRpc rpc;
    rpc.serve(R"({"action":"cleanDisplayAdapters","confirmed":true,"ids":[7,"b"]})");
    EXPECT_EQ(rpc.adapterIds, (std::vector<std::u16string>{u"", u"b"}));
}

TEST(SettingsRpc, CapabilityRefreshFollowsOnlyASuccessfulChange) {
    struct Case {
        const char* request;
        std::string result;
        bool refreshThrows;
        std::string line;
        bool refreshAsked;
        bool confirmed;
    };
    // The error is not empty, so no refresh may follow. The reply still says ok, because the
    // operation's own failure is reported inside its result.
    const std::string unconfirmed = R"({"action":"skipped","restart":false,"error":"confirmation_required"})";
    // The string "true" does not count as confirmation; the callee receives false. In the spooler
    // row the refresh is asked for but throws, which only turns the flag false and leaves the
    // reply a success.
    const std::vector<Case> cases = {
        {R"({"action":"installWinfsp","confirmed":false})", unconfirmed, false,
         "{\"ok\":true,\"winfsp\":" + unconfirmed + ",\"capabilitiesRefreshRequested\":false}\n", false, false},
        {R"({"action":"installWinfsp","confirmed":"true"})", unconfirmed, false,
         "{\"ok\":true,\"winfsp\":" + unconfirmed + ",\"capabilitiesRefreshRequested\":false}\n", false, false},
        {R"({"action":"replaceUsbController","confirmed":true})", R"({"error":"","restart":true,"removed":1})", false,
         "{\"ok\":true,\"usb\":{\"error\":\"\",\"restart\":true,\"removed\":1},\"capabilitiesRefreshRequested\":true}\n", true,
         true},
        {R"({"action":"startPrintSpooler"})", R"({"state":"running","error":""})", true,
         "{\"ok\":true,\"spooler\":{\"state\":\"running\",\"error\":\"\"},\"capabilitiesRefreshRequested\":false}\n", true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        FakeRpc rpc;
        rpc.operationResult = c.result;
        rpc.refreshThrows = c.refreshThrows;
        const SettingsRpcReply reply = rpc.serve(c.request);
        EXPECT_EQ(reply.line, c.line);
        EXPECT_EQ(reply.exitCode, 0);
        // The operation itself is the first call, so a refresh must be the second and last one.
        EXPECT_EQ(rpc.calls.size() == 2 && rpc.calls[1] == "refresh", c.refreshAsked);
        EXPECT_EQ(rpc.confirmedSeen, c.confirmed);
    }
}

TEST(SettingsRpc, RdpCredentialsAskForTheRefreshOnlyAfterSuccess) {
    FakeRpc rpc;
    // The two passwords differ on purpose: they are passed on as they are, and comparing them is
    // left to the callee.
    SettingsRpcReply reply =
        rpc.serve(R"({"action":"saveRdpCredentials","username":"u","password":"pw","passwordConfirmation":"pc"})");
    EXPECT_EQ(reply.line, "{\"ok\":true,\"capabilitiesRefreshRequested\":true}\n");
    EXPECT_EQ(rpc.calls, (std::vector<std::string>{"save:pw/pc", "refresh"}));

    FakeRpc failing;
    failing.saveFails = true;
    reply = failing.serve(R"({"action":"saveRdpCredentials","username":"u","password":"pw","passwordConfirmation":"pw"})");
    EXPECT_EQ(reply.line, failure("rdp_credentials_invalid"));
    // The one call is the failed save, noted before it threw; a refresh would have made it two.
    EXPECT_EQ(failing.calls.size(), 1u);

    FakeRpc unreachable;
    unreachable.refreshThrows = true;
    // The clearing is done before the refresh is asked for, so a refresh that throws lowers the
    // flag and does not turn the reply into a failure.
    reply = unreachable.serve(R"({"action":"clearRdpCredentials"})");
    EXPECT_EQ(reply.line, "{\"ok\":true,\"capabilitiesRefreshRequested\":false}\n");
}

TEST(SettingsRpc, DisplayHelperReplies) {
    struct Case {
        const char* name;
        const char* request;
        DisplayHelperRun run;
        std::string line;
    };
    const std::string ok = "{\"ok\":true}\n";
    // For the plan and the repair, the helper's exit code and timeout are only reported, and the
    // reply is ok even with exit code 1 or a timeout. Recovery judges them instead: a late run, a
    // nonzero exit code, a missing "configurationPending" or output that is not JSON each give the
    // same incomplete message.
    const std::vector<Case> cases = {
        {"plan", R"({"action":"displayRepairPlan"})", {"{\"id\":\"a\"}", 1, false},
         "{\"ok\":true,\"plan\":{\"id\":\"a\"},\"helperExitCode\":1,\"timedOut\":false}\n"},
        {"repair", R"({"action":"repairDisplay","planId":"x"})", {"{}", 0, true},
         "{\"ok\":true,\"result\":{},\"helperExitCode\":0,\"timedOut\":true}\n"},
        {"recovered", R"({"action":"recoverDisplay"})",
         {R"({"recovered":true,"rollbackSucceeded":true,"configurationPending":false})", 0, false}, ok},
        {"pending missing", R"({"action":"recoverDisplay"})", {R"({"recovered":true,"rollbackSucceeded":true})", 0, false},
         failure(kSettingsDisplayRecoveryIncomplete)},
        {"exit code", R"({"action":"recoverDisplay"})",
         {R"({"recovered":true,"rollbackSucceeded":true,"configurationPending":false})", 1, false},
         failure(kSettingsDisplayRecoveryIncomplete)},
        {"timed out", R"({"action":"recoverDisplay"})",
         {R"({"recovered":true,"rollbackSucceeded":true,"configurationPending":false})", 0, true},
         failure(kSettingsDisplayRecoveryIncomplete)},
        {"not JSON", R"({"action":"recoverDisplay"})", {"usage", 0, false}, failure(kSettingsDisplayRecoveryIncomplete)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRpc rpc;
        rpc.helper = c.run;
        EXPECT_EQ(rpc.serve(c.request).line, c.line);
        // The emptiness check must come first, since back() on an empty vector is undefined.
        const bool reloaded = !rpc.calls.empty() && rpc.calls.back() == "reload";
        // Only the completed recovery has the plain ok line, so this also checks that neither a
        // plan, a repair nor an incomplete recovery asks for a reload.
        EXPECT_EQ(reloaded, c.line == ok);
    }
}

}  // namespace
}  // namespace host
