// The setup engine's tables: the progress grammar and summary, the result and diagnostic files
// (each result checked by the host updater's own reader), the command line and the script's
// switches, the installed-version discovery and the parent proof over a fake system.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "setup/engine/service_update.h"
#include "setup/engine/setup_arguments.h"
#include "setup/engine/setup_progress.h"
#include "setup/engine/setup_results.h"
#include "setup/engine/update_handoff.h"
#include "update/update_state.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

// Runs whole scripts of progress lines through summarizeProgress and checks the combined effect. A
// line is a number, a bar and a text: 0 to 6 report a step, and negative numbers carry signals
// such as failure (-1), attention (-2), restart (-3) and a blocker code (-4). A line that doesn't
// fit the grammar is skipped without failing the run, so stray script output can't change the
// summary.
TEST(SetupProgress, LinesAndTheirEffect) {
    struct Case {
        std::vector<std::string> lines;
        std::int32_t step;
        bool failed, attention, reboot;
        std::u16string blocker;
    };
    // The step is the highest one seen, not the last: 6 followed by 3 stays 6. A blocker must look
    // like a code, so a path after -4 leaves it empty. The restart marker must match in full,
    // though a trailing carriage return is tolerated. In the ninth case 7 and -6 are out of range,
    // "3x" is no number and "6|" has no text, which leaves only " 2|spaced" and gives step 2. In
    // the last, 99999999999 overflows 32 bits and the byte ff is not UTF-8, so the step stays 0.
    const Case cases[] = {
        {{"0|a", "3|b", "5|c", "6|d"}, 6, false, false, false, u""},
        {{"6|d", "3|b"}, 6, false, false, false, u""},
        {{"6|\xec\x99\x84\xeb\xa3\x8c"}, 6, false, false, false, u""},
        {{"-4|driver_install_required", "-1|Host installation failed: x"}, 0, true, false, false,
         u"driver_install_required"},
        {{"-4|C:\\Users\\someone"}, 0, false, false, false, u""},
        {{"-3|reboot-required-v1\r"}, 0, false, false, true, u""},
        {{"-3|reboot-required-v1 extra", "-3|Windows restart"}, 0, false, false, false, u""},
        {{"-2|look at the display"}, 0, false, true, false, u""},
        {{"7|x", "-6|x", "3x|x", "nothing", "", "6|", " 2|spaced"}, 2, false, false, false, u""},
        {{"-5|preflight-complete-v1", "99999999999|x", "6|\xff"}, 0, false, false, false, u""},
    };
    for (const Case& c : cases) {
        // The trace takes the first line, so every case needs at least one.
        SCOPED_TRACE(c.lines.front());
        const ProgressSummary summary = summarizeProgress(c.lines);
        EXPECT_EQ(summary.step, c.step);
        EXPECT_EQ(summary.failed, c.failed);
        EXPECT_EQ(summary.attention, c.attention);
        EXPECT_EQ(summary.rebootRequired, c.reboot);
        EXPECT_EQ(summary.blockerCode, c.blocker);
    }
    // The text arrives as UTF-8 and is kept as UTF-16: the six bytes here become two units, ec 99
    // 84 giving C644 and eb a3 8c giving B8CC.
    const std::optional<ProgressRecord> record = parseProgressLine("6|\xec\x99\x84\xeb\xa3\x8c");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, u"\uC644\uB8CC");
}

// The first error freezes the diagnostic. Later phase and error lines, which may come from cleanup
// after the failure, must not replace the phase and codes that explain it.
TEST(SetupProgress, DiagnosticKeepsThePhaseOfTheFirstError) {
    const ProgressSummary summary = summarizeProgress(
        {"-5|diagnostic-v1|phase|payload_copy", "-5|diagnostic-v1|error|-2147024891|5",
         "-5|diagnostic-v1|phase|finalize", "-5|diagnostic-v1|error|-1|1"});
    EXPECT_EQ(summary.diagnostic.phase, "payload_copy");
    // -2147024891 is 0x80070005 read as a signed 32-bit number. Its low 16 bits are 5, the same
    // Win32 code the line carries separately in its last field.
    EXPECT_EQ(summary.diagnostic.hresult, -2147024891);
    EXPECT_EQ(summary.diagnostic.win32, 5u);
    EXPECT_TRUE(summary.diagnostic.errorObserved);

    struct Case {
        std::string text;
        bool wellFormed;
    };
    // The first number must fit a signed 32-bit value and the second an unsigned one. 2147483648
    // is one past the signed maximum and 4294967296 one past the unsigned maximum, while
    // -2147483648 with 4294967295 sits exactly on the limits and passes. A plus sign, an empty
    // field or an extra field spoils the line, and a phase must be one of the known names.
    const Case cases[] = {
        {"diagnostic-v1|error|+5|5", false},
        {"diagnostic-v1|error|5|-5", false},
        {"diagnostic-v1|error|5|4294967296", false},
        {"diagnostic-v1|error|2147483648|1", false},
        {"diagnostic-v1|error|-2147483648|4294967295", true},
        {"diagnostic-v1|error|5|", false},
        {"diagnostic-v1|error|5|1|2", false},
        {"diagnostic-v1|phase|nowhere", false},
        {"diagnostic-v1|phase|", false},
        {"diagnostic-v1|phase|finalize", true},
        {"diagnostic-v1|phase|" + std::string(120, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FailureDiagnostic diagnostic;
        EXPECT_EQ(readDiagnosticLine(diagnostic, c.text), c.wellFormed);
        // A refused line must leave no trace: the phase keeps its default "unknown" and no error
        // counts as observed, so a later well-formed line can still fill the diagnostic.
        if (!c.wellFormed) {
            EXPECT_EQ(diagnostic.phase, "unknown");
            EXPECT_FALSE(diagnostic.errorObserved);
        }
    }
}

// Pipe reads can split a line anywhere. The buffer hands out only lines ended by a newline and
// keeps the rest, so "4|" waits until "b" and a newline complete it as "4|b".
TEST(SetupProgress, LineBufferEndsPastItsCap) {
    LineBuffer buffer;
    EXPECT_TRUE(buffer.append("3|a\n4|"));
    EXPECT_EQ(buffer.nextLine(), "3|a");
    EXPECT_FALSE(buffer.nextLine());
    EXPECT_TRUE(buffer.append("b\n"));
    EXPECT_EQ(buffer.nextLine(), "4|b");
    // Both lines have been taken by now, so exactly kMaxPendingBytes still fit. One more byte
    // without a newline makes append return false, which keeps a writer that never ends its line
    // from growing the buffer without bound.
    EXPECT_TRUE(buffer.append(std::string(kMaxPendingBytes, 'x')));
    EXPECT_FALSE(buffer.append("x"));
}

// The fake GUID source returns 0 for success and counts data1 up on every call, so two names made
// in a row must differ.
TEST(SetupProgress, PipeNamesAreFreshAndInForm) {
    CryptoAccess crypto;
    std::uint32_t counter = 0x01020304;
    crypto.createGuid = [&](SystemGuid& guid) {
        guid = {};
        guid.data1 = counter++;
        guid.data2 = 0x0506;
        guid.data3 = 0x0708;
        guid.data4[7] = 0xff;
        return 0;
    };
    const std::u16string first = makeSetupPipeName(crypto);
    // The digits are the GUID's sixteen bytes in little-endian memory order: data1 0x01020304
    // appears as 04030201, data2 0x0506 as 0605 and data3 0x0708 as 0807. The last eight bytes
    // keep their order and end in ff. The two adjacent literals form one string.
    EXPECT_EQ(first, u"ZorvaneHostSetup-04030201060508070000000000000" u"0ff");
    EXPECT_NE(makeSetupPipeName(crypto), first);
    // A failed GUID call yields an empty name and not a predictable one, so callers have to treat
    // empty as failure.
    crypto.createGuid = [](SystemGuid&) { return -1; };
    EXPECT_TRUE(makeSetupPipeName(crypto).empty());
}

// Compares the complete JSON text, so field order and spacing are fixed along with the values.
TEST(SetupResults, ResultFileGoldens) {
    struct Case {
        const char* name;
        std::int32_t step;
        bool attention, reboot;
        std::u16string code;
        bool succeeded, protocol2;
        std::string json;
    };
    const std::string head = "{\"schema\":1,\"product\":\"host\",\"version\":\"1.0.0\",";
    // A completed run with attention reports display_attention whatever blocker was recorded. A
    // refused older version is reported as not_newer only under protocol 2; without it the code
    // falls back to install_failed. Steps are clamped into 0 to 6, so 9 is written as 6 and -1 as
    // 0. A blocker that is no known code, such as a path, is replaced by install_failed and so
    // never reaches the file.
    const Case cases[] = {
        {"attention", 6, true, false, u"installer_missing", true, true,
         head + "\"outcome\":\"completed\",\"completed\":6,\"rebootRequired\":false,\"attention\":true,"
                "\"code\":\"display_attention\"}"},
        {"not newer 2", 0, false, false, u"update_not_newer", false, true,
         head + "\"outcome\":\"failed\",\"completed\":0,\"rebootRequired\":false,\"attention\":false,"
                "\"code\":\"not_newer\"}"},
        {"not newer 1", 0, false, false, u"update_not_newer", false, false,
         head + "\"outcome\":\"failed\",\"completed\":0,\"rebootRequired\":false,\"attention\":false,"
                "\"code\":\"install_failed\"}"},
        {"path", 9, false, true, u"C:\\Users\\someone", false, true,
         head + "\"outcome\":\"failed\",\"completed\":6,\"rebootRequired\":true,\"attention\":false,"
                "\"code\":\"install_failed\"}"},
        {"negative step", -1, false, false, u"driver_install_required", false, false,
         head + "\"outcome\":\"failed\",\"completed\":0,\"rebootRequired\":false,\"attention\":false,"
                "\"code\":\"driver_install_required\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressSummary summary;
        summary.step = c.step;
        summary.attention = c.attention;
        summary.rebootRequired = c.reboot;
        summary.blockerCode = c.code;
        EXPECT_EQ(buildResultJson(summary, c.succeeded, c.protocol2), c.json);
    }
}

// Every text the engine can write is one the host's updater reads back as written.
TEST(SetupResults, EveryResultParsesInTheHostReader) {
    // Besides real codes the list holds an empty one, a path and a quoted text. The last two would
    // break the JSON or leak into it if they were copied in unescaped or unchecked.
    const std::u16string codes[] = {u"",
                                    u"installer_missing",
                                    u"update_not_newer",
                                    u"not_newer",
                                    u"stage_failed",
                                    u"progress_channel_failed",
                                    u"installer_start_failed",
                                    u"launch_failed",
                                    u"existing_install_required",
                                    u"certificate_trust_required",
                                    u"driver_install_required",
                                    u"rollback_failed",
                                    u"C:\\Users\\someone",
                                    u"\"quoted\""};
    int checked = 0;
    for (const std::u16string& code : codes) {
        for (const std::int32_t step : {-7, -1, 0, 3, 6, 9, 2147483647}) {
            // The four low bits of flags stand for the four booleans, so 0 to 15 covers every
            // combination; 5, for example, is attention together with success. With 14 codes and 7
            // steps this makes 1568 texts, including odd ones such as a success at step -7.
            for (int flags = 0; flags < 16; ++flags) {
                ProgressSummary summary;
                summary.step = step;
                summary.blockerCode = code;
                summary.attention = (flags & 1) != 0;
                summary.rebootRequired = (flags & 2) != 0;
                const bool succeeded = (flags & 4) != 0;
                const bool protocol2 = (flags & 8) != 0;
                const std::string text = buildResultJson(summary, succeeded, protocol2);
                SCOPED_TRACE(text);
                const std::optional<InstallResult> read = parseInstallResult(text);
                // This has to stop the test, because the lines below dereference the parsed
                // result.
                ASSERT_TRUE(read);
                EXPECT_EQ(read->outcomeCompleted, succeeded);
                EXPECT_EQ(read->rebootRequired, summary.rebootRequired);
                EXPECT_EQ(read->attention, summary.attention);
                EXPECT_EQ(read->version, "1.0.0");
                ++checked;
            }
        }
    }
    // Fails if the loops ever run over nothing, which would otherwise pass without a single check.
    EXPECT_GT(checked, 0);
}

TEST(SetupResults, FailureDiagnosticAndCodes) {
    // A default diagnostic is still writable: its phase is "unknown", and a missing child exit
    // code becomes JSON null, which keeps it distinct from an exit code of 0.
    EXPECT_EQ(buildFailureDiagnosticJson({}, "1.0.0", 0, std::nullopt),
              "{\"schema\":1,\"kind\":\"host-install-failure\",\"version\":\"1.0.0\",\"phase\":\"unknown\","
              "\"completed\":0,\"childExitCode\":null,\"errorObserved\":false,\"hresult\":0,\"win32\":0}");
    FailureDiagnostic copy{"payload_copy", -2147024891, 5, true};
    EXPECT_EQ(buildFailureDiagnosticJson(copy, "1.0.0", 2, 1u),
              "{\"schema\":1,\"kind\":\"host-install-failure\",\"version\":\"1.0.0\",\"phase\":\"payload_copy\","
              "\"completed\":2,\"childExitCode\":1,\"errorObserved\":true,\"hresult\":-2147024891,\"win32\":5}");
    // Input outside the format gives an empty text and no file content at all. This differs from
    // buildResultJson, which clamps a step out of range: here 7 and -1 are refused, as are an
    // unlisted phase and a version with a suffix.
    EXPECT_EQ(buildFailureDiagnosticJson({"somewhere", 0, 0, false}, "1.0.0", 0, std::nullopt), "");
    EXPECT_EQ(buildFailureDiagnosticJson({}, "1.0.0-beta", 0, std::nullopt), "");
    EXPECT_EQ(buildFailureDiagnosticJson({}, "1.0.0", 7, std::nullopt), "");
    EXPECT_EQ(buildFailureDiagnosticJson({}, "1.0.0", -1, std::nullopt), "");

    struct Case {
        std::u16string blocker, failure, text;
        std::string code;
    };
    // The code is chosen from three sources. A failure that is a known code wins over the blocker,
    // as update_not_newer does in the last case; a failure that is a path is ignored and the
    // blocker is used. With neither, the message decides: a restoration reported as False gives
    // rollback_failed, anything else here gives install_failed.
    const Case cases[] = {
        {u"", u"", u"Host installation failed: x Existing-service restoration: False.", "rollback_failed"},
        {u"", u"", u"Host installation failed: x Existing-service restoration: True.", "install_failed"},
        {u"driver_install_required", u"C:\\Users\\someone", u"", "driver_install_required"},
        {u"", u"C:\\Users\\someone", u"", "install_failed"},
        {u"driver_install_required", u"update_not_newer", u"", "update_not_newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(failureResultCode(c.blocker, c.failure, c.text), c.code);
    }
}

// selfTestId uses 0 for none, but previewId needs -1, because 0 is the id of plain --preview.
TEST(SetupArguments, ModesFromTheCommandLine) {
    struct Case {
        std::vector<std::u16string> arguments;
        bool service, downgrade, update;
        int selfTest, preview;
    };
    // The service update is chosen only by its exact argument list: swapping the two switches,
    // adding a third argument or combining it with --update turns every mode off and not just the
    // extra one. Case matters too, so --Update is not an update request. A self-test and a preview
    // switch given together select neither.
    const Case cases[] = {
        {{}, false, false, false, 0, -1},
        {{u"--service-update"}, true, false, false, 0, -1},
        {{u"--service-update", u"--allow-downgrade"}, true, true, false, 0, -1},
        {{u"--allow-downgrade", u"--service-update"}, false, false, false, 0, -1},
        {{u"--service-update", u"--update"}, false, false, false, 0, -1},
        {{u"--service-update", u"--allow-downgrade", u"x"}, false, false, false, 0, -1},
        {{u"--update"}, false, false, true, 0, -1},
        {{u"--Update"}, false, false, false, 0, -1},
        {{u"--selftest-interrupted"}, false, false, false, 11, -1},
        {{u"--selftest", u"--preview"}, false, false, false, 0, -1},
        {{u"--preview"}, false, false, false, 0, 0},
        {{u"--preview-update-splash-light"}, false, false, false, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        const SetupCommand command = parseSetupCommand(c.arguments);
        EXPECT_EQ(command.serviceUpdate, c.service);
        EXPECT_EQ(command.allowDowngrade, c.downgrade);
        EXPECT_EQ(command.updateRequested, c.update);
        EXPECT_EQ(command.selfTestId, c.selfTest);
        EXPECT_EQ(command.previewId, c.preview);
    }
    // Only the exact text "2" selects protocol 2. "02" and "2 " are refused although they read as
    // the same number, and a missing value counts as the older protocol.
    EXPECT_TRUE(resultProtocol2(u"2"));
    for (const std::u16string value : {u"02", u"2 ", u"3", u""}) EXPECT_FALSE(resultProtocol2(value));
    EXPECT_FALSE(resultProtocol2(std::nullopt));
}

// The expected text is the common head plus each tail, so the order of the switches is checked as
// well as their presence.
TEST(SetupArguments, ScriptSwitches) {
    const std::u16string head = u"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"C:\\S\\Install.ps1\" ";
    struct Case {
        const char* name;
        std::u16string arguments;
        std::u16string tail;
    };
    // The second flag adds the two native display switches, the third -Unattended and the fourth
    // -Launch. The first flag marks a self-test and overrides most of the others: with all four
    // set, only -Launch and the pipe remain, and even -Elevated is dropped. Recovery has its own
    // builder and passes -RecoverOnly with neither -Unattended nor -Launch.
    const Case cases[] = {
        {"service update with driver", buildScriptArguments(false, true, true, false, u"C:\\S\\Install.ps1", u"P"),
         u"-Elevated -InstallVirtualDisplay -NativeDisplay -TrustNativeDisplayCertificate -Unattended -ProgressPipe P"},
        {"service update", buildScriptArguments(false, false, true, false, u"C:\\S\\Install.ps1", u"P"),
         u"-Elevated -InstallVirtualDisplay -Unattended -ProgressPipe P"},
        {"window update, not seamless", buildScriptArguments(false, true, true, true, u"C:\\S\\Install.ps1", u"P"),
         u"-Elevated -InstallVirtualDisplay -NativeDisplay -TrustNativeDisplayCertificate -Unattended -Launch "
         u"-ProgressPipe P"},
        {"interactive", buildScriptArguments(false, true, false, true, u"C:\\S\\Install.ps1", u"P"),
         u"-Elevated -InstallVirtualDisplay -NativeDisplay -TrustNativeDisplayCertificate -Launch -ProgressPipe P"},
        {"self-test", buildScriptArguments(true, true, true, true, u"C:\\S\\Install.ps1", u"P"), u"-Launch -ProgressPipe P"},
        {"recovery", buildRecoveryArguments(u"C:\\S\\Install.ps1", u"P"),
         u"-Elevated -InstallVirtualDisplay -RecoverOnly -ProgressPipe P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.arguments, head + c.tail);
    }
}

// Components compare as numbers, so 1.9.9 is below 1.10.0 although its text sorts after it. With a
// malformed version on either side the answer in these cases is true, so the function gives no
// usable order for such text and versions must be checked for form before they are ranked.
TEST(SetupArguments, VersionOrder) {
    EXPECT_FALSE(versionLess("1.0.0", "1.0.0"));
    EXPECT_TRUE(versionLess("1.9.9", "1.10.0"));
    EXPECT_FALSE(versionLess("2.0.0", "1.99.99"));
    EXPECT_TRUE(versionLess("1.0", "0.0.1"));
    EXPECT_TRUE(versionLess("0.0.1", "x.y.z"));
}

// A file system of plain names for the discovery and the parent proof.
struct FakeSystem {
    // A path without an entry here counts as missing. Contents are held separately in files, so a
    // readable file needs an entry in both maps.
    std::map<fs::path, SetupPathKind> kinds;
    std::map<fs::path, std::string> files;
    std::set<fs::path> protectedFolders;
    std::optional<fs::path> parent;

    // The returned operations capture this object, so it must outlive them. Only the five
    // operations used by discovery and the parent proof are set. Changes made to the maps after
    // this call are still seen through it.
    SetupSystemAccess access() {
        SetupSystemAccess a;
        a.kindOf = [this](const fs::path& p) {
            const auto it = kinds.find(p);
            return it == kinds.end() ? SetupPathKind::Missing : it->second;
        };
        a.readSmallFile = [this](const fs::path& p, std::size_t max) -> std::optional<std::string> {
            const auto it = files.find(p);
            // A file over the limit reads as absent and is not cut short, so a caller can't
            // mistake the start of an oversized manifest for the whole.
            if (it == files.end() || it->second.size() > max) return std::nullopt;
            return it->second;
        };
        a.listFolder = [this](const fs::path& folder) {
            std::vector<fs::path> names;
            // Only direct children are listed, by name alone. They come in the map's text order,
            // which puts 1.10.0 before 1.9.9, so code that simply took the last name would be
            // caught.
            for (const auto& [path, kind] : kinds) {
                if (path.parent_path() == folder) names.push_back(path.filename());
            }
            return std::optional(names);
        };
        a.parentImagePath = [this] { return parent; };
        a.isProtectedDirectory = [this](const fs::path& p) { return protectedFolders.count(p) != 0; };
        return a;
    }
    // Plants one version folder together with its two parents. The parents are reset to plain
    // directories on every call, so a test that wants a link there has to set it afterwards. The
    // root itself gets no entry and reports as missing, which discovery must accept. An empty
    // manifest text means no manifest file.
    void version(const fs::path& root, const std::string& name, SetupPathKind kind, const std::string& manifest) {
        kinds[root / "Zorvane"] = SetupPathKind::Directory;
        kinds[root / "Zorvane" / "Host"] = SetupPathKind::Directory;
        kinds[root / "Zorvane" / "Host" / name] = kind;
        if (!manifest.empty()) {
            kinds[root / "Zorvane" / "Host" / name / "zorvane-host.json"] = SetupPathKind::File;
            files[root / "Zorvane" / "Host" / name / "zorvane-host.json"] = manifest;
        }
    }
};

// The spacing around the colons is uneven on purpose of the check: a reader that expects one fixed
// layout would fail on it.
std::string manifestFor(const std::string& version) {
    return "{\"product\": \"ZorvaneHost\", \"version\" : \"" + version + "\", \"service\":\"ZorvaneHost\"}";
}

TEST(SetupDiscovery, HighestInstalledVersion) {
    const fs::path root = "PF";
    FakeSystem system;
    system.version(root, "1.0.0", SetupPathKind::Directory, manifestFor("1.0.0"));
    system.version(root, "1.10.0", SetupPathKind::Directory, manifestFor("1.10.0"));
    system.version(root, "1.9.9", SetupPathKind::Directory, manifestFor("1.9.9"));
    // From here on come folders that must not count, and all but "1.0" would beat 1.10.0 if they
    // did. This one has no manifest, the next is a link, and "1.0" has only two components.
    system.version(root, "9.0.0", SetupPathKind::Directory, "");
    system.version(root, "8.0.0", SetupPathKind::Link, manifestFor("8.0.0"));
    system.version(root, "1.0", SetupPathKind::Directory, manifestFor("1.0"));
    // The manifest says 7x0.0, which must not match 7.0.0, so the dots have to be compared as
    // literal characters.
    system.version(root, "7.0.0", SetupPathKind::Directory, manifestFor("7x0.0"));
    // The manifest is right but padded with 4097 spaces, which takes it past the size discovery
    // will read, so the folder is passed over.
    system.version(root, "6.0.0", SetupPathKind::Directory, manifestFor("6.0.0") + std::string(4097, ' '));
    EXPECT_EQ(findInstalledVersion(system.access(), root), "1.10.0");
    EXPECT_TRUE(installedHostIsNewer(system.access(), root));

    FakeSystem same;
    same.version(root, "1.0.0", SetupPathKind::Directory, manifestFor("1.0.0"));
    // Newer is strict: an equal version doesn't count, and neither does an empty system. The
    // temporary in the next check lives until the end of its full expression, long enough for the
    // captured pointer.
    EXPECT_FALSE(installedHostIsNewer(same.access(), root));
    EXPECT_FALSE(installedHostIsNewer(FakeSystem().access(), root));
}

TEST(SetupDiscovery, InstalledSettingsProgram) {
    const fs::path root = "PF";
    const fs::path version = root / "Zorvane" / "Host" / "1.2.3";
    const fs::path bin = version / "bin";
    const fs::path program = bin / "ZorvaneHostSettings.exe";
    struct Case {
        const char* name;
        std::string version;
        std::function<void(FakeSystem&)> change;
        bool found;
    };
    // Every folder from Zorvane down to bin, and the program itself, must be of the right kind and
    // not a link, since a link could lead to a program elsewhere. The requested version must also
    // match both the folder name and the manifest inside it. Most changes capture the paths above
    // by reference, which is fine while they run inside this test.
    const Case cases[] = {
        {"installed", "1.2.3", [](FakeSystem&) {}, true},
        {"another version", "1.2.4", [](FakeSystem&) {}, false},
        {"not a version", "1.2", [](FakeSystem&) {}, false},
        {"Zorvane a link", "1.2.3", [&](FakeSystem& s) { s.kinds[root / "Zorvane"] = SetupPathKind::Link; }, false},
        {"Host a link", "1.2.3", [&](FakeSystem& s) { s.kinds[root / "Zorvane" / "Host"] = SetupPathKind::Link; },
         false},
        {"version a link", "1.2.3", [&](FakeSystem& s) { s.kinds[version] = SetupPathKind::Link; }, false},
        {"bin a link", "1.2.3", [&](FakeSystem& s) { s.kinds[bin] = SetupPathKind::Link; }, false},
        {"bin missing", "1.2.3", [&](FakeSystem& s) { s.kinds.erase(bin); }, false},
        {"program a folder", "1.2.3", [&](FakeSystem& s) { s.kinds[program] = SetupPathKind::Directory; }, false},
        {"program a link", "1.2.3", [&](FakeSystem& s) { s.kinds[program] = SetupPathKind::Link; }, false},
        {"manifest of another version", "1.2.3",
         [&](FakeSystem& s) { s.files[version / "zorvane-host.json"] = manifestFor("1.2.4"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.version(root, "1.2.3", SetupPathKind::Directory, manifestFor("1.2.3"));
        system.kinds[bin] = SetupPathKind::Directory;
        system.kinds[program] = SetupPathKind::File;
        // The change is applied last, over a complete installation of 1.2.3, so each failing case
        // differs from the passing one in a single respect.
        c.change(system);
        const std::optional<InstalledProgram> found = findInstalledProgram(system.access(), root, c.version);
        ASSERT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(found->program, program);
            EXPECT_EQ(found->folder, bin);
            EXPECT_EQ(found->arguments, u"--host-settings");
        }
    }
}

// The proof gives back the parent's folder only if the parent image has the expected name, is a
// plain file, and sits in a GUID-named folder directly under the staging root, with both that
// folder and the root protected. The GUID here mixes upper and lower case, so either must be
// accepted.
TEST(SetupDiscovery, ParentProof) {
    const fs::path stagingRoot = fs::path("PD") / "Zorvane-Updates";
    const fs::path guid = stagingRoot / "{0f8fad5b-D9CB-469f-a165-70867728950e}";
    const fs::path installer = guid / "Zorvane-Host-1.0.0-windows-x64.exe";
    struct Case {
        const char* name;
        fs::path image;
        bool rootProtected, folderProtected;
        SetupPathKind imageKind;
        bool passes;
    };
    // The file name is compared without regard to case, but 1.0.1 in place of 1.0.0 fails. The
    // last case has a protected, GUID-named folder and the right file name, and fails only because
    // that folder's parent is not the staging root.
    const Case cases[] = {
        {"staged", installer, true, true, SetupPathKind::File, true},
        {"other case", guid / "ZORVANE-HOST-1.0.0-WINDOWS-X64.EXE", true, true, SetupPathKind::File, true},
        {"other name", guid / "Zorvane-Host-1.0.1-windows-x64.exe", true, true, SetupPathKind::File, false},
        {"folder not protected", installer, true, false, SetupPathKind::File, false},
        {"root not protected", installer, false, true, SetupPathKind::File, false},
        {"image a link", installer, true, true, SetupPathKind::Link, false},
        {"not a guid", stagingRoot / "{0f8fad5b}" / "Zorvane-Host-1.0.0-windows-x64.exe", true, true,
         SetupPathKind::File, false},
        {"one level deeper", guid / "{0f8fad5b-d9cb-469f-a165-70867728950e}" / "Zorvane-Host-1.0.0-windows-x64.exe",
         true, true, SetupPathKind::File, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.parent = c.image;
        system.kinds[c.image] = c.imageKind;
        if (c.rootProtected) system.protectedFolders.insert(stagingRoot);
        // The protected folder is taken from the image path and not fixed to guid, so the
        // wrong-name and wrong-depth cases can't fail merely for lack of protection.
        if (c.folderProtected) system.protectedFolders.insert(c.image.parent_path());
        const std::optional<fs::path> folder =
            parentIsStagedInstaller(system.access(), u"Zorvane-Host-1.0.0-windows-x64.exe", stagingRoot);
        EXPECT_EQ(folder.has_value(), c.passes);
        if (folder) {
            EXPECT_EQ(*folder, c.image.parent_path());
        }
    }
}

}  // namespace
}  // namespace host::setup
