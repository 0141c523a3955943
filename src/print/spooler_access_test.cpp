// The session printer against an in-memory spooler that records calls and fails on demand; the
// port name rule, the descriptor, the access list check and its retry, and job titles.
#include "print/spooler_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/text/text.h"
#include "print/print_action_testing.h"

namespace host {
namespace {

constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";

struct FakeSpooler {
    bool running = true;
    bool driver = true;
    bool monitor = true;
    std::vector<PrintPrinterEntry> printers;
    std::vector<std::u16string> ports;
    std::map<std::string, std::uint32_t> failures;  // operation -> code
    bool throwOnList = false;
    std::vector<std::string> calls;

    std::uint32_t fail(const std::string& operation) {
        const auto f = failures.find(operation);
        return f == failures.end() ? 0 : f->second;
    }

    PrintSpoolerAccess access() {
        PrintSpoolerAccess a;
        a.spoolerRunning = [this] { return running; };
        a.pdfDriverInstalled = [this] { return driver; };
        a.tcpPortMonitorInstalled = [this] { return monitor; };
        a.printers = [this] {
            if (throwOnList) throw std::runtime_error("print_enumeration_failed");
            return printers;
        };
        a.ports = [this] { return ports; };
        a.addPort = [this](const std::u16string& name, std::uint16_t) {
            calls.push_back("addPort " + toUtf8(name));
            if (const std::uint32_t code = fail("addPort")) return code;
            ports.push_back(name);
            return 0u;
        };
        a.deletePort = [this](const std::u16string& name) {
            calls.push_back("deletePort " + toUtf8(name));
            std::erase(ports, name);
            return fail("deletePort");
        };
        a.addPrinter = [this](const std::u16string& name, const std::u16string& port, const std::u16string& sddl) {
            calls.push_back("addPrinter " + toUtf8(port));
            EXPECT_EQ(sddl, sessionPrinterSddl(kUser));
            if (const std::uint32_t code = fail("addPrinter")) return code;
            printers.push_back({name, port});
            return 0u;
        };
        a.deletePrinter = [this](const std::u16string& name) {
            calls.push_back("deletePrinter " + toUtf8(name));
            std::erase_if(printers, [&](const PrintPrinterEntry& p) { return p.name == name; });
            return fail("deletePrinter");
        };
        a.printingDocument = [](const std::u16string&) { return std::u16string(u"Q3\tReport"); };
        return a;
    }
};

TEST(SessionPrinter, StaleLeftoversGoBeforeTheNewPrinter) {
    PrintActionRecorder actions;
    FakeSpooler spooler;
    spooler.printers = {{u"Old session", u"ZORVANE_PRINT_9100"}, {u"Office", u"IP_10.0.0.9"}};
    spooler.ports = {u"ZORVANE_PRINT_9100", u"Zorvane_Print_41000", u"Zorvane_Print_123456", u"Zorvane_Print_",
                     u"Zorvane_Print_12a", u"IP_10.0.0.9"};
    SessionPrinter printer(spooler.access());
    ASSERT_EQ(printer.create(kUser, 50000), PrintSetup::ready);
    EXPECT_EQ(spooler.calls, (std::vector<std::string>{"deletePrinter Old session", "deletePort ZORVANE_PRINT_9100",
                                                       "deletePort Zorvane_Print_41000", "addPort Zorvane_Print_50000",
                                                       "addPrinter Zorvane_Print_50000"}));
    EXPECT_EQ(printer.portName(), u"Zorvane_Print_50000");
    ASSERT_EQ(actions.records().size(), 2u);
    EXPECT_EQ(actions.records()[0].stage, 9u);
    EXPECT_EQ(actions.records()[0].expected, 3u);
    EXPECT_EQ(actions.records()[1].stage, 1u);

    spooler.calls.clear();
    printer.remove();
    EXPECT_EQ(spooler.calls,
              (std::vector<std::string>{"deletePrinter Zorvane 프린터 (내 PC)", "deletePort Zorvane_Print_50000"}));
    EXPECT_EQ(actions.records().back().stage, 2u);
    EXPECT_TRUE(actions.records().back().ok);
    EXPECT_TRUE(printer.portName().empty());
}

TEST(SessionPrinter, OutcomesAndTheirRecords) {
    struct Case {
        const char* name;
        std::function<void(FakeSpooler&)> arrange;
        std::u16string sid;
        std::uint16_t port;
        PrintSetup expected;
        std::vector<std::uint32_t> stages;
        std::uint32_t error;  // of the last record
        bool portLeft;
    };
    const std::vector<Case> cases = {
        {"spooler stopped", [](FakeSpooler& s) { s.running = false; }, kUser, 1, PrintSetup::spoolerUnavailable, {20}, 0, false},
        {"no driver", [](FakeSpooler& s) { s.driver = false; }, kUser, 1, PrintSetup::driverUnavailable, {11}, 0, false},
        {"no monitor", [](FakeSpooler& s) { s.monitor = false; }, kUser, 1, PrintSetup::driverUnavailable, {11}, 0, false},
        {"bad sid", [](FakeSpooler&) {}, u"S-1-x", 1, PrintSetup::failed, {}, 0, false},
        {"port 0", [](FakeSpooler&) {}, kUser, 0, PrintSetup::failed, {}, 0, false},
        {"name differs only in case",
         [](FakeSpooler& s) { s.printers = {{u"zorvane 프린터 (내 pc)", u"LPT1:"}}; }, kUser, 1,
         PrintSetup::nameConflict, {13}, 0, false},
        {"port refused", [](FakeSpooler& s) { s.failures["addPort"] = 1722; }, kUser, 1, PrintSetup::failed, {15},
         1722, false},
        {"printer refused", [](FakeSpooler& s) { s.failures["addPrinter"] = 1797; }, kUser, 1, PrintSetup::failed,
         {16}, 1797, false},
        {"access list refused", [](FakeSpooler& s) { s.failures["addPrinter"] = 5; }, kUser, 1, PrintSetup::failed,
         {17}, 5, false},
        {"enumeration fails", [](FakeSpooler& s) { s.throwOnList = true; }, kUser, 1, PrintSetup::failed, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrintActionRecorder actions;
        FakeSpooler spooler;
        c.arrange(spooler);
        SessionPrinter printer(spooler.access());
        EXPECT_EQ(printer.create(c.sid, c.port), c.expected);
        EXPECT_EQ(actions.stages(), c.stages);
        if (!c.stages.empty()) {
            EXPECT_EQ(actions.records().back().error, c.error);
        }
        EXPECT_TRUE(printer.portName().empty());
        EXPECT_TRUE(std::find(spooler.ports.begin(), spooler.ports.end(), u"Zorvane_Print_1") == spooler.ports.end());
    }
}

TEST(SessionPrinter, StaleRemovalSparesTheLivePrintersOfThisProcess) {
    PrintActionRecorder actions;
    FakeSpooler spooler;
    SessionPrinter live(spooler.access());
    ASSERT_EQ(live.create(kUser, 41000), PrintSetup::ready);
    spooler.printers.push_back({u"Crashed", u"Zorvane_Print_9100"});
    spooler.ports.push_back(u"Zorvane_Print_9100");

    // The recovery thread's own session printer object, as at service start.
    SessionPrinter recovery(spooler.access());
    EXPECT_EQ(recovery.removeStale(), 2u);
    ASSERT_EQ(spooler.printers.size(), 1u);
    EXPECT_EQ(spooler.printers[0].port, u"Zorvane_Print_41000");
    {
        std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
        EXPECT_TRUE(sessionPrintersLiveLocked());
    }
    live.remove();
    std::lock_guard<std::recursive_mutex> lock(printSpoolerLock());
    EXPECT_FALSE(sessionPrintersLiveLocked());
}

TEST(SessionPrinterNames, PortNamesAndSids) {
    struct Case {
        std::u16string text;
        bool port;
    };
    for (const Case& c : std::vector<Case>{{u"Zorvane_Print_1", true},
                                           {u"zorvane_print_65535", true},
                                           {u"Zorvane_Print_99999", true},
                                           {u"Zorvane_Print_123456", false},
                                           {u"Zorvane_Print_", false},
                                           {u"Zorvane_Print_12a", false},
                                           {u"Zorvane-Print_12", false}}) {
        SCOPED_TRACE(toUtf8(c.text));
        EXPECT_EQ(isSessionPortName(c.text), c.port);
    }
    EXPECT_TRUE(isValidSidText(u"S-1-5-18"));
    EXPECT_FALSE(isValidSidText(u"S-1-5"));
    EXPECT_FALSE(isValidSidText(u"S-1-5-21)(A;;GA;;;WD"));
    EXPECT_THROW(sessionPrinterSddl(u"S-1-5-21)(A;;GA;;;WD"), std::runtime_error);
    const std::u16string sddl = sessionPrinterSddl(kUser);
    EXPECT_EQ(sddl,
              u"O:SYG:SYD:P(A;;LCSWSDRCWDWO;;;SY)(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSDRCWDWO;;;BA)"
              u"(A;OIIO;RPWPSDRCWDWO;;;BA)(A;;SWRC;;;S-1-5-21-1-2-3-1001)(A;CIIO;GX;;;S-1-5-21-1-2-3-1001)"
              u"(A;;SWRC;;;AC)(A;CIIO;GX;;;AC)(A;OIIO;RPWPSDRCWDWO;;;CO)");
    EXPECT_EQ(sddlUserSid(sddl), kUser);
}

TEST(SessionPrinterDacl, CheckRetriesOnceThenPurges) {
    const std::vector<PrinterAce> good = {
        {kAceAccessAllowed, 0, 0x000F000C, u"S-1-5-18"},
        {kAceAccessAllowed, 0, 0x000F0004, u"S-1-5-32-544"},  // administer, not print
        {kAceAccessAllowed, 0, 0x00020008, kUser},
        {kAceAccessAllowed, kAceInheritOnly, kGenericAll, u"S-1-1-0"},  // inherit-only: skipped
        {kAceAccessAllowed, 0, 0x00020008, u"S-1-15-2-1"},
        {kAceAccessDenied, 0, kGenericAll, u"S-1-1-0"},
    };
    EXPECT_TRUE(sessionPrinterDaclPasses(good, kUser));
    std::vector<PrinterAce> everyone = good;
    everyone.push_back({kAceAccessAllowed, 0, kPrinterAccessUse, u"S-1-1-0"});
    EXPECT_FALSE(sessionPrinterDaclPasses(everyone, kUser));
    EXPECT_FALSE(sessionPrinterDaclPasses({{kAceAccessAllowed, 0, kGenericExecute, u"S-1-5-18"}}, kUser));
    EXPECT_FALSE(sessionPrinterDaclPasses({{7, 0, 0, kUser}, good[2]}, kUser));

    struct Case {
        const char* name;
        int goodAfter;  // the read that first passes: 1, 2, or never (0)
        std::uint32_t result;
        std::vector<std::string> calls;
    };
    for (const Case& c : std::vector<Case>{{"passes at once", 1, 0, {"add", "read"}},
                                           {"passes after the descriptor again", 2, 0, {"add", "read", "set", "read"}},
                                           {"never passes", 0, 5, {"add", "read", "set", "read", "purge"}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        int reads = 0;
        SessionPrinterCalls printer;
        printer.add = [&](const std::u16string&, const std::u16string&, const std::u16string&) {
            calls.push_back("add");
            return 0u;
        };
        printer.readDacl = [&]() -> std::optional<std::vector<PrinterAce>> {
            calls.push_back("read");
            ++reads;
            return c.goodAfter != 0 && reads >= c.goodAfter ? good : everyone;
        };
        printer.setSecurity = [&] {
            calls.push_back("set");
            return 0u;
        };
        printer.purgeAndDelete = [&] { calls.push_back("purge"); };
        EXPECT_EQ(addSessionPrinterChecked(printer, kSessionPrinterDisplayName, u"Zorvane_Print_1", sessionPrinterSddl(kUser)),
                  c.result);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(SessionPrinterTitle, CleanDocumentTitle) {
    std::u16string printable(250, u'a');
    std::u16string nearEnd(199, u'b');
    nearEnd += u"\xD83D\xDE00" u"c";
    struct Case {
        const char* name;
        std::u16string title;
        std::string clean;
    };
    for (const Case& c : std::vector<Case>{
             {"first 200 of 250", printable, std::string(200, 'a')},
             {"a pair past 200 is dropped, the next unit still taken", nearEnd, std::string(199, 'b') + "c"},
             {"tabs and line breaks go", u"Q3\tRe\r\nport\x7F", "Q3Report"},
             {"lone high surrogate takes the letter after it", u"a\xD800xb", "ab"},
             {"lone low surrogate", u"a\xDC00" u"b", "ab"},
             {"pair kept", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
             {"korean", u"보고서", "보고서"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanDocumentTitle(c.title), c.clean);
    }
    FakeSpooler spooler;
    EXPECT_EQ(sessionPrinterJobTitle(spooler.access()), "Q3Report");
    EXPECT_EQ(sessionPrinterJobTitle(PrintSpoolerAccess{}), "");
}

}  // namespace
}  // namespace host
