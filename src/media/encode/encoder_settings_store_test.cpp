/*
 * Exercises the settings store at three depths: pure functions on hand-made state, the real file
 * calls under a temporary root, and separate processes started from the test program. The fixture
 * replaces the data directory, GPU inventory, administrator check and event log, and leaves the
 * file calls real unless a case swaps one out. Most steps compare the thrown reason code, then the
 * bytes of encoder.json and any leftover new-content files. For the process tests a disabled test
 * acts as the child: it takes its orders from standard input and prints its answer among the
 * framework's own output.
 */
#include "media/encode/encoder_settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "media/encode/encoder_settings.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace host {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of "Zorvane.encoder-settings.absent.v1", computed outside the product.
constexpr const char* kAbsentRevision = "66aeb798362cd1598477313126cb26f44b71641cbf99d6e2aaaff05bf94246ac";
// Two identifiers, because a change that repeats the stored one counts as a retry while a
// different one counts as a new change.
constexpr const char* kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherOperation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// As text this is "00000001:000000a0": the high 32 bits, a colon, the low 32 bits. The letter in
// the low half lets the cases tell upper-case from lower-case spelling.
constexpr std::uint64_t kNvidiaLuid = 0x00000001000000A0ull;

// Builds a confirmed request. Calls that leave out the operation share kOperation, so a second
// such call against the same file is judged as a reuse of that identifier; pass kOtherOperation
// for an independent change.
EncoderSettingsRequest request(std::string backend, std::string revision, std::optional<std::uint64_t> adapter = {},
                               std::string operation = kOperation) {
    EncoderSettingsRequest r;
    r.backend = std::move(backend);
    r.operationId = std::move(operation);
    r.expectedRevision = std::move(revision);
    r.adapter = adapter;
    r.confirmed = true;
    return r;
}

TEST(EncoderSettingsStore, RevisionOfTheAbsentFileAndOfBytes) {
    // Both expected digests are fixed literals, so a changed marker text fails here. Such a change
    // would give every missing file a new revision.
    EXPECT_EQ(encoderSettingsRevision(kEncoderSettingsAbsentMarker), kAbsentRevision);
    // echo -n '{}' | sha256sum
    EXPECT_EQ(encoderSettingsRevision("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

    // A copy, so the replaced call stays within this test.
    CryptoAccess failing = sharedCryptoAccess();
    failing.objectLength = [](CryptoHandle, std::uint32_t& length) {
        length = 65537;  // beyond what a hash object may need
        return 0;
    };
    try {
        // A normal return has to fail explicitly on the next line, or the test would pass without
        // any exception.
        encoderSettingsRevision("{}", failing);
        FAIL() << "an oversized hash object was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "encoder_settings_unavailable");
    }
}

TEST(EncoderSettingsStore, RequestChecksAndChangeDecision) {
    // Only the shape matters here: 64 hexadecimal digits. The decision compares this text with the
    // request's and reads no file.
    const std::string revision(64, 'a');
    // The stored change is "gpu" on the NVIDIA adapter under kOtherOperation, so requests with the
    // default identifier are new changes and only the last two cases meet the stored one.
    EncoderSettingsState state;
    state.revision = revision;
    state.backend = "gpu";
    state.adapter = kNvidiaLuid;
    state.operationId = kOtherOperation;
    const std::vector<std::uint64_t> candidates = {kNvidiaLuid};

    struct Case {
        const char* name;
        EncoderSettingsRequest request;
        std::string decision;
    };
    // Carries two faults, a missing confirmation and a malformed identifier, so the answer shows
    // which check runs first.
    EncoderSettingsRequest unconfirmed = request("x264", revision);
    unconfirmed.confirmed = false;
    unconfirmed.operationId = "not an id";
    // Some cases pin the order of the checks. The retry carries the stale revision of 'b' digits
    // and is still "duplicate", so the stored identifier is judged before the revision. The last
    // case has the current revision but asks for "mft" under the stored identifier and is refused:
    // an identifier belongs to one content. Adapter 0x99 is well-formed and fails only because the
    // candidates lack it.
    const Case cases[] = {
        {"unconfirmed comes first", unconfirmed, "confirmation_required"},
        {"upper-case operation id", request("x264", revision, {}, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
         "encoder_settings_invalid_request"},
        {"revision of 63 digits", request("x264", std::string(63, 'a')), "encoder_settings_invalid_request"},
        {"unknown backend", request("nvenc", revision), "encoder_settings_invalid_request"},
        {"adapter without gpu", request("x264", revision, kNvidiaLuid), "encoder_settings_invalid_request"},
        {"gpu without adapter", request("gpu", revision), "encoder_settings_invalid_request"},
        {"gpu with adapter 0", request("gpu", revision, 0), "encoder_settings_invalid_request"},
        {"gpu on a removed adapter", request("gpu", revision, 0x99), "encoder_adapter_changed"},
        {"apply", request("auto", revision), "apply"},
        {"stale revision", request("auto", std::string(64, 'b')), "encoder_settings_changed"},
        {"retry of the stored change", request("gpu", std::string(64, 'b'), kNvidiaLuid, kOtherOperation),
         "duplicate"},
        {"stored operation with other content", request("mft", revision, {}, kOtherOperation),
         "encoder_settings_invalid_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideEncoderSettingsChange(state, c.request, candidates), c.decision);
    }
}

TEST(EncoderSettingsStore, RequestObjectOfTheSettingsRpc) {
    // Ends after the backend member's comma, so each case supplies the remaining members and the
    // closing brace. The revision of zeros only needs the right shape, since parsing looks at no
    // file.
    const std::string base = R"({"action":"applyEncoderSettings","operationId":")" + std::string(kOperation) +
                             R"(","expectedRevision":")" + std::string(64, '0') + R"(","backend":"gpu",)";
    struct Case {
        const char* name;
        std::string text;
        // 0 means accepted without an adapter. The "null adapter" case parses although its backend
        // is "gpu"; that combination is refused later, by the change decision.
        std::optional<std::uint64_t> adapter;  // nothing: refused
    };
    const Case cases[] = {
        {"lower-case LUID", base + R"("adapterId":"00000001:000000a0","confirmed":true})", kNvidiaLuid},
        {"upper-case LUID", base + R"("adapterId":"00000001:000000A0","confirmed":true})", std::nullopt},
        {"null adapter", base + R"("adapterId":null,"confirmed":true})", 0},
        {"number adapter", base + R"("adapterId":1,"confirmed":true})", std::nullopt},
        {"no adapterId", base + R"("confirmed":true})", std::nullopt},
        {"a seventh member", base + R"("adapterId":null,"confirmed":true,"extra":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const EncoderSettingsRequest r = parseEncoderSettingsRequest(parseControlJson(c.text));
            // Reached only when parsing succeeded. For a case that should be refused this ends the
            // whole test, so the cases after it do not run.
            ASSERT_TRUE(c.adapter.has_value()) << "accepted";
            EXPECT_EQ(r.adapter.value_or(0), *c.adapter);
            EXPECT_TRUE(r.confirmed);
        } catch (const std::runtime_error& e) {
            // A refusal of a case that names an adapter value lands here and fails.
            EXPECT_FALSE(c.adapter.has_value());
            EXPECT_STREQ(e.what(), "encoder_settings_invalid_request");
        }
    }
}

// A host data directory of its own under a temporary root, with the real file binding.
class EncoderSettingsFiles : public ::testing::Test {
protected:
    // Runs before each test on a fresh root. It needs neither administrator rights nor a GPU,
    // because those answers are replaced; the directories and files are handled by the platform's
    // binding.
    void SetUp() override {
        access = platformEncoderSettingsStoreAccess();
        const fs::path data = root.path() / "ProgramData" / "Zorvane" / "Host";
        access.dataDirectory = [data] { return data; };
        access.listAdapters = [] {
            return std::vector<gpu::Adapter>{{kNvidiaLuid, gpu::kVendorNvidia, 0x2204, "GPU"}};
        };
        access.isAdministrator = [] { return true; };
        access.readOperationalEvents = [] { return std::string("[]"); };
        // Creates only the "ProgramData" level. The two folders below it are left to
        // ensureEncoderSettingsDirectories, so they are made with the store's own directory
        // descriptor.
        fs::create_directories(data.parent_path().parent_path());
        try {
            // Doubles as a probe: if the folders just made are not accepted, the tests cannot say
            // anything about trust and are skipped, except under Wine.
            ensureEncoderSettingsDirectories(access, true);
        } catch (const std::exception& e) {
            if (!runningUnderWine()) {
                GTEST_SKIP() << "the folders this platform created are not trusted here (" << e.what() << ")";
            }
            // Wine does not report the owner and protected list it was given; the file calls of
            // the Windows binding still run, with the trust judgement taken as passed.
            trustFaked = true;
            // The first call threw, so the directories must be ensured again under the replaced
            // judgement. An exception from this second call is not caught and fails the test.
            access.trusted = [](const fs::path&) { return true; };
            ensureEncoderSettingsDirectories(access, true);
        }
    }

    fs::path file() const { return encoderSettingsPath(access); }

    // Overwrites the file in place, past the lock and the revision check, which is how the tests
    // play a foreign writer. Binary mode keeps the bytes exact, so a revision computed from the
    // text matches the file.
    void write(const std::string& text) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A missing file reads as the empty text, the same as an empty one.
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Looks beside encoder.json for names ending in ".new", the files that hold new content before
    // the move. The lock file has another ending and is not counted.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".new") names.push_back(name);
        }
        return names;
    }

    // Empty when the step threw nothing, so comparing with a reason code also fails for a step
    // that wrongly succeeded.
    std::string reasonOf(const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    ScopedLinuxRoot root;
    EncoderSettingsStoreAccess access;
    // Has to be handed on to child processes, because the replaced trust function exists only in
    // this one.
    bool trustFaked = false;
};

// The worker's lenient readers and the settings view's strict reader on the same crafted files.
TEST_F(EncoderSettingsFiles, LenientAndStrictReadersOnCraftedFiles) {
    if (trustFaked) GTEST_SKIP() << "the worker's readers judge trust themselves, which Wine cannot answer";
    struct Case {
        const char* name;
        // Distinct from an empty text: with nothing, the file is absent and its revision is that
        // of the marker.
        std::optional<std::string> text;  // nothing: no file
        std::uint8_t gpuMode;
        bool gpuValid;
        std::uint8_t software;
        std::uint32_t threads;
        // "JSON_SYNTAX" is a mark of this table and not a reason code: the parser's own text is
        // thrown there, so any non-empty text is accepted.
        std::string strictReason;  // empty: read
        std::string backend;
    };
    // These 4940 blanks follow a 40-byte object, 4980 bytes in all and below the strict limit of
    // 8192. The 9000-blank case comes to 9024 and exceeds it. Blanks after the object are valid
    // JSON, so size is the only objection.
    const std::string padding5000(5000 - 60, ' ');
    // The readers differ on purpose-built inputs: for the 5000-byte case the GPU selection still
    // sees "nvenc" while the thread count reads as 0 despite the stored 4. "auto" with an adapter
    // is an invalid selection to the lenient reader and plain "auto" to the strict one, which also
    // reports "nvenc" as "gpu".
    const Case cases[] = {
        {"missing", std::nullopt, 0, true, 1, 0, "", "x264"},
        {"damaged", R"({"videoEncoder":"mft")", 0, true, 1, 0, "JSON_SYNTAX", ""},
        {"not an object", "[1]", 0, true, 1, 0, "encoder_settings_invalid", ""},
        {"9000 bytes", R"({"videoEncoder":"nvenc"})" + std::string(9000, ' '), 0, true, 1, 0,
         "encoder_settings_invalid", ""},
        {"5000 bytes", R"({"videoEncoder":"nvenc","x264Threads":4})" + padding5000, 2, true, 1, 0, "", "gpu"},
        {"mft with threads", R"({"videoEncoder":"mft","x264Threads":4})", 0, true, 2, 4, "", "mft"},
        {"auto with an adapter", R"({"videoEncoder":"auto","gpuAdapter":"00000001:000000a0"})", 1, false, 1, 0, "",
         "auto"},
        {"upper-case adapter", R"({"videoEncoder":"gpu","gpuAdapter":"00000001:000000A0"})", 1, true, 1, 0, "", "gpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file; removing one that is already missing is no error.
        fs::remove(file());
        if (c.text) write(*c.text);
        const EncoderSettingsAccess lenient = encoderSettingsFileAccess(file());
        const gpu::Selection selection = readGpuSelection(lenient);
        EXPECT_EQ(selection.mode, c.gpuMode);
        EXPECT_EQ(selection.valid, c.gpuValid);
        EXPECT_EQ(softwareBackendChoice(lenient), c.software);
        EXPECT_EQ(readX264Threads(lenient), c.threads);
        if (c.strictReason.empty()) {
            const EncoderSettingsState state = readEncoderSettingsState(access);
            EXPECT_EQ(state.backend, c.backend);
            EXPECT_EQ(state.revision, c.text ? encoderSettingsRevision(*c.text) : kAbsentRevision);
            // An upper-case LUID is accepted from the file, unlike from a request, and the view
            // answers it in lower case. The check hangs on the case's name, so renaming the case
            // drops it silently.
            if (std::string(c.name) == "upper-case adapter") {
                EXPECT_EQ(state.adapter, kNvidiaLuid);
                EXPECT_NE(encoderSettingsView(access).find(R"("adapterId":"00000001:000000a0")"), std::string::npos);
            }
        } else if (c.strictReason == "JSON_SYNTAX") {
            EXPECT_NE(reasonOf([&] { readEncoderSettingsState(access); }), "");
        } else {
            EXPECT_EQ(reasonOf([&] { readEncoderSettingsState(access); }), c.strictReason);
        }
    }
}

#ifndef _WIN32
TEST_F(EncoderSettingsFiles, ALinkOrAFileOthersMayWriteIsNotTrusted) {
    const fs::path elsewhere = root.path() / "elsewhere.json";
    // The target holds a valid "nvenc" setting, so mode 0 below can only come from refusing the
    // link.
    std::ofstream(elsewhere) << R"({"videoEncoder":"nvenc","x264Threads":4})";
    fs::create_symlink(elsewhere, file());
    EXPECT_EQ(readGpuSelection(encoderSettingsFileAccess(file())).mode, 0);
    EXPECT_EQ(reasonOf([&] { readEncoderSettingsState(access); }), "encoder_settings_untrusted");

    // Removes the link itself. Without this, the write below would go through it into the target.
    fs::remove(file());
    write(R"({"videoEncoder":"nvenc","x264Threads":4})");
    ::chmod(file().c_str(), 0666);
    EXPECT_EQ(readGpuSelection(encoderSettingsFileAccess(file())).mode, 0);
    EXPECT_EQ(readX264Threads(encoderSettingsFileAccess(file())), 0u);
    EXPECT_EQ(reasonOf([&] { readEncoderSettingsState(access); }), "encoder_settings_untrusted");
}
#endif

TEST_F(EncoderSettingsFiles, ChangesKeepOtherMembersRetryAndRefuse) {
    // From no file: exactly the three members.
    std::string view = applyEncoderSettings(access, request("gpu", kAbsentRevision, kNvidiaLuid));
    // Members come out sorted by name and without blanks, whatever order they were set in. The
    // exact comparisons in this test rely on that.
    EXPECT_EQ(read(), R"({"gpuAdapter":"00000001:000000a0","videoEncoder":"gpu","zorvaneEncoderOperation":")" +
                          std::string(kOperation) + "\"}");
    EXPECT_NE(view.find(R"("backend":"gpu","adapterId":"00000001:000000a0","operationId":")"), std::string::npos);
    const std::string revision = encoderSettingsRevision(read());
    EXPECT_NE(view.find(revision), std::string::npos);

    // The same change again: nothing written, the same answer.
    const fs::file_time_type before = fs::last_write_time(file());
    // kAbsentRevision is stale by now, yet the request succeeds because its identifier and content
    // match what the file records. The unchanged write time shows that the file was not rewritten.
    EXPECT_EQ(applyEncoderSettings(access, request("gpu", kAbsentRevision, kNvidiaLuid)), view);
    EXPECT_EQ(fs::last_write_time(file()), before);
    // The revision is current; the refusal comes from reusing the stored identifier for a
    // different backend.
    EXPECT_EQ(reasonOf([&] { applyEncoderSettings(access, request("x264", revision)); }),
              "encoder_settings_invalid_request");

    // Members of others survive; the adapter goes with "auto".
    write(R"({"videoEncoder":"gpu","gpuAdapter":"00000001:000000a0","x264Threads":6,"note":"kept"})");
    // The foreign write replaced the bytes, so the revision taken earlier no longer fits. It also
    // dropped the stored identifier.
    EXPECT_EQ(reasonOf([&] { applyEncoderSettings(access, request("auto", revision, {}, kOtherOperation)); }),
              "encoder_settings_changed");
    applyEncoderSettings(access, request("auto", encoderSettingsRevision(read()), {}, kOtherOperation));
    // "note" moves to the front through sorting, and "gpuAdapter" is gone: other members keep
    // their values, but the file's layout is not preserved.
    EXPECT_EQ(read(), R"({"note":"kept","videoEncoder":"auto","x264Threads":6,"zorvaneEncoderOperation":")" +
                          std::string(kOtherOperation) + "\"}");

    // A change while another holds the lock is refused, not queued.
    {
        // The lock lasts until the end of this block. Held any longer, it would turn the next
        // step's reason into "encoder_settings_busy".
        NativeFile held = access.openLock(file().parent_path() / std::string(kEncoderSettingsLockName));
        ASSERT_TRUE(held);
        EXPECT_EQ(reasonOf([&] { applyEncoderSettings(access, request("mft", encoderSettingsRevision(read()))); }),
                  "encoder_settings_busy");
    }
    EXPECT_EQ(reasonOf([&] { applyEncoderSettings(access, request("gpu", encoderSettingsRevision(read()), 0x99)); }),
              "encoder_adapter_changed");
    EXPECT_TRUE(strays().empty());
}

TEST_F(EncoderSettingsFiles, AFailedWriteOrMoveLeavesTheOldFileAndNoNewContent) {
    write(R"({"videoEncoder":"x264"})");
    const std::string old = read();
    struct Case {
        const char* name;
        std::function<void(EncoderSettingsStoreAccess&)> breakIt;
        const char* reason;
    };
    const Case cases[] = {
        {"write", [](EncoderSettingsStoreAccess& a) { a.write = [](const NativeFile&, std::string_view) { return false; }; },
         "encoder_settings_save_failed"},
        {"flush", [](EncoderSettingsStoreAccess& a) { a.flush = [](const NativeFile&) { return false; }; },
         "encoder_settings_save_failed"},
        {"move", [](EncoderSettingsStoreAccess& a) { a.moveReplace = [](const fs::path&, const fs::path&) { return 5u; }; },
         "encoder_settings_save_failed"},
        {"changed before the move",
         [this](EncoderSettingsStoreAccess& a) {
             // The real flush is captured before the member is replaced; calling a.flush from
             // inside would call this lambda again. At this point the new content is already
             // written, so the expected reason holds only if encoder.json is examined once more
             // between the flush and the move.
             a.flush = [this, real = a.flush](const NativeFile& f) {
                 write(R"({"videoEncoder":"mft"})");  // another writer slipped in
                 return real(f);
             };
         },
         "encoder_settings_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the starting bytes, since a case may have changed the file, and with them the
        // revision the request expects.
        write(old);
        // A copy per case, so one broken call does not carry over into the next.
        EncoderSettingsStoreAccess broken = access;
        c.breakIt(broken);
        EXPECT_EQ(reasonOf([&] { applyEncoderSettings(broken, request("auto", encoderSettingsRevision(old))); }),
                  c.reason);
        // In the excluded case the file holds the other writer's text, not the old one.
        if (std::string(c.name) != "changed before the move") {
            EXPECT_EQ(read(), old);
        }
        EXPECT_TRUE(strays().empty());
    }
}

// Runs in a child process started by the tests below: reads the data directory, a mode and the
// request from standard input, applies, and prints "ok" or the reason.
TEST(EncoderSettingsStoreChild, DISABLED_Apply) {
    // Four lines in the order runChild sends them; the last one says whether trust is faked. The
    // request must therefore fit on one line. Being disabled keeps this test out of ordinary runs,
    // where no one supplies that input.
    std::string data, mode, requestText, trust;
    std::getline(std::cin, data);
    std::getline(std::cin, mode);
    std::getline(std::cin, requestText);
    std::getline(std::cin, trust);
    EncoderSettingsStoreAccess access = platformEncoderSettingsStoreAccess();
    if (trust == "faked") access.trusted = [](const fs::path&) { return true; };
    access.dataDirectory = [data] { return fs::path(data); };
    // With no adapters a "gpu" change could not be applied here, so the parents ask only for "mft"
    // and "auto".
    access.listAdapters = [] { return std::vector<gpu::Adapter>{}; };
    access.isAdministrator = [] { return true; };
    access.readOperationalEvents = [] { return std::string("[]"); };
    // Any other mode, such as "apply", leaves the real move in place.
    if (mode == "die-before-move") {
        // Ends the process the way a kill does: no unwinding, no clean-up.
        access.moveReplace = [](const fs::path&, const fs::path&) -> std::uint32_t { std::_Exit(3); };
    }
    try {
        // Takes the JSON form, so the child also passes through the administrator check and the
        // request parser, which the in-process tests of the fixture bypass.
        applyEncoderSettings(access, parseControlJson(requestText));
        std::cout << "ok" << std::endl;
    } catch (const std::exception& e) {
        // A refusal is reported as text and does not fail the child, so the parent has to judge by
        // the output.
        std::cout << e.what() << std::endl;
    }
}

// The arguments are inserted without escaping and must hold no quotes or line breaks. The adapter
// is null throughout, which suits only backends other than "gpu".
std::string requestJson(const std::string& backend, const std::string& revision, const char* operation) {
    return R"({"action":"applyEncoderSettings","operationId":")" + std::string(operation) +
           R"(","expectedRevision":")" + revision + R"(","backend":")" + backend +
           R"(","adapterId":null,"confirmed":true})";
}

ProgramRun runChild(const fs::path& data, const std::string& mode, const std::string& requestText, bool trustFaked) {
    // Both flags are needed: the filter picks the child test alone, and without the first one it
    // would stay disabled.
    return runProgram(builtProgram("media_tests"),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=EncoderSettingsStoreChild.DISABLED_Apply"},
                      data.string() + "\n" + mode + "\n" + requestText + "\n" + (trustFaked ? "faked" : "real") + "\n",
                      std::chrono::seconds(60));
}

// The child's answer: its line "ok", or the reason it printed.
std::string answerOf(const std::string& out) {
    // Skips the test framework's lines. For "[ RUN      ] ...\r\nok\r\n" the first line matches
    // nothing, the second loses its '\r' and is returned as "ok".
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "ok" || line.rfind("encoder_settings_", 0) == 0) return line;
        start = end + 1;
    }
    // No known answer was found, for instance after a parser error or a crash; the whole output
    // then shows up in the failed expectation.
    return out;
}

TEST_F(EncoderSettingsFiles, TwoProcessesApplyingAtOnceOneWins) {
    write(R"({"videoEncoder":"x264"})");
    const std::string revision = encoderSettingsRevision(read());
    const fs::path data = file().parent_path();
    ProgramRun first, second;
    // Both children expect the same revision but carry different identifiers, so neither can pass
    // as a retry of the other. Each thread fills its own result, which is read only after the
    // joins.
    std::thread a([&] { first = runChild(data, "apply", requestJson("mft", revision, kOperation), trustFaked); });
    std::thread b([&] { second = runChild(data, "apply", requestJson("auto", revision, kOtherOperation), trustFaked); });
    a.join();
    b.join();
    ASSERT_TRUE(first.started && second.started);
    const std::string one = answerOf(first.out), two = answerOf(second.out);
    // Two "ok" answers would mean a lost update, none would mean that the changes blocked each
    // other.
    EXPECT_EQ((one == "ok") + (two == "ok"), 1) << one << " / " << two;
    const std::string loser = one == "ok" ? two : one;
    // Which reason appears depends on timing: "busy" while the winner holds the lock, "changed"
    // when the loser gets the lock after the winner's move.
    EXPECT_TRUE(loser == "encoder_settings_changed" || loser == "encoder_settings_busy") << loser;
    const std::string winner = one == "ok" ? "mft" : "auto";
    EXPECT_NE(read().find("\"videoEncoder\":\"" + winner + "\""), std::string::npos);
    EXPECT_TRUE(strays().empty());
}

TEST_F(EncoderSettingsFiles, AChangeKilledBeforeTheMoveLeavesTheOldFileWhole) {
    write(R"({"videoEncoder":"x264","x264Threads":2})");
    const std::string old = read();
    const ProgramRun killed =
        runChild(file().parent_path(), "die-before-move", requestJson("mft", encoderSettingsRevision(old), kOperation),
                 trustFaked);
    ASSERT_TRUE(killed.started);
    // 3 is the code passed to _Exit in the replaced move, so it proves the child got as far as the
    // move and did not stop earlier.
    EXPECT_EQ(killed.exitCode, 3);
    EXPECT_EQ(read(), old);
    EXPECT_EQ(strays().size(), 1u) << "the new content of the killed change";
    // Readers never look at it; the next change clears it away.
    EXPECT_EQ(readEncoderSettingsState(access).backend, "x264");
    // The old revision still fits because the file never changed. The lock does not stand in the
    // way either: the system closed the killed process's handle, even though the lock file itself
    // may remain.
    applyEncoderSettings(access, request("auto", encoderSettingsRevision(old), {}, kOtherOperation));
    EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace host
