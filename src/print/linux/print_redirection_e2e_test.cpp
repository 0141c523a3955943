// Print redirection end to end on the simulated machine: the client end of the print relay
// (tools/test_broker_print.py behind the loopback test broker) announces itself, the session
// printer appears in the simulated spooler with the session user's default switched to it by
// the real "--print-default" helper, the spooler's printing process (tools/print_spooler.py)
// sends a real 3 MB PDF to the listener, and the client reassembles it: its SHA-256 equals the
// "print.end" digest and the original's, and qpdf accepts the file. A connection from another
// process is refused. The client's odd texts (no JSON, another family, half a surrogate pair)
// are dropped and the channel goes on. Stopping removes the printer and gives the user's default
// back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "print/linux/simulated_spooler.h"
#include "print/print_action_testing.h"
#include "print/print_default.h"
#include "print/print_redirection.h"

namespace host {
namespace {

using testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its standard input and output on pipes; killed and reaped at the end,
// and ends with this process.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = testing::startOwnedProgram({.argv = argv, .input = in[0], .output = out[1]});
        EXPECT_GT(pid_, 0);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) ::fclose(output_);
    }
    std::string readLine() {
        char line[4096];
        return std::fgets(line, sizeof line, output_) ? std::string(line) : std::string();
    }
    void writeLine(const std::string& text) { EXPECT_GT(::write(input_, (text + "\n").data(), text.size() + 1), 0); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    FILE* output_ = nullptr;
};

std::string source(const std::string& relative) { return std::string(ZORVANE_SOURCE_DIR) + "/" + relative; }

// The lines of the relay client's log that have this event.
std::vector<Json> events(const fs::path& log, const std::string& event) {
    std::vector<Json> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const Json entry = parseControlJson(line);
        if (jsonString(&jsonMember(&entry, "event")) == event) out.push_back(entry);
    }
    return out;
}

// The real helper program, run as the launcher of drive redirection would run it.
Json runHelperProgram(std::uint32_t, const std::string& request, std::uint32_t timeoutMs, const char* mode) {
    const ProgramRun run = runProgram(builtProgram("ZorvaneHost"), {mode}, request, std::chrono::milliseconds(timeoutMs));
    if (run.exitCode != 0) throw std::runtime_error("drive_helper_failed");
    return parseControlJson(run.out);
}

std::string defaultPrinterOfThisUser() {
    const Json spooler = readSimulatedSpooler();
    return jsonString(&jsonMember(&jsonMember(&spooler, "defaults"), simulatedPrinterUser()));
}

TEST(PrintRedirectionEndToEnd, AThreeMegabytePdfReachesTheClientWhole) {
    ScopedLinuxRoot root;
    ASSERT_TRUE(testing::layOutSimulatedMachine(root));
    updateSimulatedSpooler([](Json& spooler) {
        JsonObject& s = std::get<JsonObject>(spooler);
        JsonArray printers;
        printers.push_back(Json(JsonObject{{"name", Json("Office")}, {"port", Json("LPT1:")}}));
        s["printers"] = Json(std::move(printers));
        s["defaults"] = Json(JsonObject{{simulatedPrinterUser(), Json("Office")}});
    });
    const fs::path pdf = root.path() / "report.pdf";
    ASSERT_EQ(runProgram("/usr/bin/python3", {source("tools/make_test_pdf.py"), pdf.string(), "3000000"}).exitCode, 0);
    const fs::path log = root.path() / "print.jsonl";
    const fs::path received = root.path() / "received";
    fs::create_directories(received);

    // The spooler's printing process registers itself; it prints once told to.
    Child spooler({"/usr/bin/python3", source("tools/print_spooler.py"), root.path().string(), pdf.string(), "--go", "--wait", "60"});
    ASSERT_TRUE(eventually([&] { return spoolerProcessId() == static_cast<std::uint32_t>(spooler.pid()); }, 60s));

    Child broker({"/usr/bin/python3", source("tools/test_broker.py"), "--plain", "--health", "http-profile", "--lifetime", "120", "--print-log", log.string(),
                  "--print-dir", received.string(), "--print-ready",
                  R"({"chunkBytes":131072,"windowChunks":8,"maxJobBytes":268435456})",
                  // Odd texts of the client once the queue is ready: each is dropped on its own.
                  "--print-script",
                  R"([{"send":"{"},{"send":"{\"type\":\"clipboard.offer\"}"},)"
                  R"({"send":"{\"type\":\"print.result\",\"result\":\"\\ud83d\"}"}])"});
    const Json started = parseControlJson(broker.readLine());
    const std::string origin = jsonString(&jsonMember(&started, "origin"));
    ASSERT_FALSE(origin.empty());

    PrintActionRecorder actions;
    Credentials credentials;
    credentials.origin = toWide(origin);
    credentials.httpConsentOrigin = credentials.origin;
    credentials.token = std::string(43, 'T');
    PrintRedirection::Options options;
    options.defaultPrinterHelper = [](std::uint32_t session, const char* operation) {
        return runDefaultPrinterHelper(session, operation, runHelperProgram);
    };
    PrintRedirection redirection;
    const std::string session = "e2e-session";
    std::string url = "ws" + origin.substr(4) + "/api/v1/hosts/sessions/" + session + "/print";
    redirection.start(credentials, session, url, 1, options);

    // The session printer appears on its loopback port, and is the user's default.
    std::uint16_t port = 0;
    ASSERT_TRUE(eventually([&] {
        const Json spooler = readSimulatedSpooler();
        const Json& ports = jsonMember(&spooler, "ports");
        if (!ports.isArray()) return false;
        for (const Json& p : std::get<JsonArray>(ports)) {
            if (jsonString(&jsonMember(&p, "name")).rfind("Zorvane_Print_", 0) == 0)
                port = static_cast<std::uint16_t>(jsonNumber(&jsonMember(&p, "port"), 0));
        }
        // The helper changes the default before the session hears its answer (stage 27).
        const std::vector<std::uint32_t> seen = actions.stages();
        return port != 0 && defaultPrinterOfThisUser() == "Zorvane 프린터 (내 PC)" &&
               std::find(seen.begin(), seen.end(), 27u) != seen.end();
    }, 60s)) << "port " << port << ", relay log: " << [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }() << ", stages " << ::testing::PrintToString(actions.stages());

    // Another process than the spooler is refused (this test's own connections), judged by what
    // the listener did: it closed the connection without a byte back, recorded the refusal, and
    // no job came of it. How the intruder's own sends end depends on whether the close overtook
    // them (then a reset, a broken pipe or "not connected" on its shutdown): once at once, once
    // after the close.
    for (const char* when : {"at-once", "after-close"}) {
        SCOPED_TRACE(when);
        const auto refusalsSoFar = [&] {
            const std::vector<std::uint32_t> seen = actions.stages();
            return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 7u));
        };
        const std::size_t refusals = refusalsSoFar();
        const ProgramRun intruder = runProgram(
            "/usr/bin/python3",
            {"-c",
             "import select, socket, sys\n"
             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
             "if sys.argv[2] == 'after-close':\n    select.select([s], [], [], 30)\n"
             "try:\n    s.sendall(b'%PDF-fake')\n    s.shutdown(socket.SHUT_WR)\nexcept OSError:\n    pass\n"
             "try:\n    answer = s.recv(1)\nexcept ConnectionResetError:\n    answer = b''\n"
             "sys.exit(0 if answer == b'' else 3)\n",
             std::to_string(port), when});
        EXPECT_EQ(intruder.exitCode, 0) << "the listener did not close the connection unanswered: " << intruder.err;
        EXPECT_TRUE(eventually([&] { return refusalsSoFar() == refusals + 1; }, 30s)) << "the refusal was not recorded";
    }

    spooler.writeLine("go");
    ASSERT_TRUE(eventually([&] { return !events(log, "job").empty(); }, 60s)) << "no job reached the client";
    // The spooler's job alone: the intruder's bytes were never read.
    EXPECT_EQ(events(log, "job").size(), 1u);
    const Json job = events(log, "job").front();
    EXPECT_TRUE(jsonBool(&jsonMember(&job, "digestMatches"), false));
    EXPECT_EQ(jsonNumber(&jsonMember(&job, "size"), 0), static_cast<double>(fs::file_size(pdf)));
    EXPECT_EQ(jsonString(&jsonMember(&job, "sha256")), sha256sumOf(pdf));
    const std::string path = jsonString(&jsonMember(&job, "path"));
    const ProgramRun check = runProgram("/usr/bin/qpdf", {"--check", path});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    // The client's "saved" result is logged (stage 22) once it arrives.
    ASSERT_TRUE(eventually([&] {
        for (const PrintActionRecord& r : actions.records())
            if (r.stage == 22) return true;
        return false;
    }, 60s));
    redirection.stop();

    const Json after = readSimulatedSpooler();
    for (const Json& p : std::get<JsonArray>(jsonMember(&after, "printers")))
        EXPECT_EQ(jsonString(&jsonMember(&p, "name")), "Office");
    for (const Json& p : std::get<JsonArray>(jsonMember(&after, "ports")))
        EXPECT_EQ(jsonString(&jsonMember(&p, "name")).rfind("Zorvane_Print_", 0), std::string::npos);
    EXPECT_EQ(defaultPrinterOfThisUser(), "Office");

    std::vector<std::uint32_t> stages = actions.stages();
    // recover (nothing saved: no record), printer created, claimed, two refused peers, captured,
    // delivered, saved, released, removed, channel closed with nothing undelivered.
    EXPECT_EQ(stages, (std::vector<std::uint32_t>{1, 27, 7, 7, 3, 4, 22, 28, 2, 25}));
    const std::vector<PrintActionRecord> records = actions.records();
    EXPECT_EQ(records.back().expected, 0u);
    EXPECT_TRUE(fs::is_empty(root.path() / "ProgramData" / "Zorvane" / "Host" / "private" / "print"));
}

TEST(PrintDefaultProgram, ReleaseWithNothingSavedAndAnOversizedRequest) {
    ScopedLinuxRoot root;
    ASSERT_TRUE(testing::layOutSimulatedMachine(root));
    const ProgramRun release = runProgram(builtProgram("ZorvaneHost"), {"--print-default"}, R"({"op":"release"})");
    EXPECT_EQ(release.exitCode, 0) << release.err;
    EXPECT_EQ(release.out, "{\"code\":0,\"reason\":0,\"win32\":0}\n");
    const ProgramRun over = runProgram(builtProgram("ZorvaneHost"), {"--print-default"}, std::string(1025, ' '));
    EXPECT_EQ(over.exitCode, 2);
    EXPECT_EQ(over.out, "");
}

}  // namespace
}  // namespace host
