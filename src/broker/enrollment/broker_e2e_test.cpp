// The built ZorvaneHostTool against the loopback test broker (tools/test_broker.py): the
// broker check of "--test-server" with a trusted and an untrusted certificate, and enrollment
// from standard input writing a protected credential that loads back. Linux only: the peer is
// a Python program and the test trusts its CA through SSL_CERT_FILE.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "transport/credential_store.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"

// Runs the built host tool and a Python test broker as real child processes and compares exit
// code, standard output and standard error, mostly as whole strings. A test starts its TestBroker
// first, because the constructor waits for the port, and the object must live for as long as the
// tool is to reach it. The broker's origin then goes to runProgram as an argument or in the JSON
// on standard input, and its CA file goes in the environment. Tool and test process share the
// fixture's simulated root, so files that the tool writes there can be checked and loaded in the
// test itself.
extern char** environ;

namespace host {
namespace {

// An exit code of -1 means that the program was not started or was ended by a signal, the
// timeout's kill included. Real exit statuses run from 0 to 255, so the two can't be confused.
struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program with extra environment variables and the given standard input; bounded.
ProgramResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& input, int timeoutMs = 60000) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child that held its own copy
    // of in[1] would never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An inherited entry is dropped when the caller sets the same name, so the child sees one
        // value for it. For "SSL_CERT_FILE=/x" the name compared is the part before the first '='.
        if (!env.contains(std::string(entry.substr(0, entry.find('='))))) environment.emplace_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    const pid_t pid = host::testing::startOwnedProgram(
        {.argv = args, .input = in[0], .output = out[1], .error = err[1], .environment = &environment});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's pipe ends are closed by now in either case; a failed start closes the other
    // three and returns the default result, so the caller sees -1 and empty texts, not an
    // exception.
    if (pid < 0) {
        for (const int fd : {in[1], out[0], err[0]}) ::close(fd);
        return {};
    }
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    // Both streams are drained in one loop, since a program blocked on a full error pipe would
    // never finish the output being waited for. The 100 ms poll limit lets the deadline be checked
    // while the program is silent.
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ::poll(fds, 2, 100);
        char buffer[4096];
        // Any event counts, not just POLLIN: when the writer closes its end, poll may report only
        // POLLHUP, and it is the read returning 0 that marks the stream as ended.
        if (outOpen && fds[0].revents) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
            else outOpen = false;
        }
        if (errOpen && fds[1].revents) {
            ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n > 0) result.err.append(buffer, static_cast<std::size_t>(n));
            else errOpen = false;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // A stream still open here means that the deadline passed. The kill has to come before
    // waitpid, which would otherwise wait as long as the program runs; what was read so far stays
    // in the result.
    if (outOpen || errOpen) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// One test broker process; stopped (and reaped) when the object ends.
class TestBroker {
public:
    TestBroker(const std::filesystem::path& folder, std::vector<std::string> options) {
        // The counter gives each broker its own file (ca-0.pem, ca-1.pem), so several brokers can
        // share one folder without overwriting the CA that another test step trusts.
        caFile_ = folder / ("ca-" + std::to_string(counter_++) + ".pem");
        std::vector<std::string> args = {"/usr/bin/python3", std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker.py",
                                         "--ca-file", caFile_.string(), "--lifetime", "120"};
        args.insert(args.end(), options.begin(), options.end());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = host::testing::startOwnedProgram({.argv = args, .output = out[1]});
        ::close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The broker announces itself with one line of JSON on standard output. A read may return
        // part of that line, so the pieces are joined until a newline shows up or 30 seconds have
        // passed.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                char c[256];
                ssize_t n = ::read(out[0], c, sizeof c);
                // End of file here means that the broker closed its output without finishing the
                // line; leaving at once saves the rest of the 30 seconds.
                if (n <= 0) break;
                line.append(c, static_cast<std::size_t>(n));
            }
        }
        ::close(out[0]);
        Json announced = parseControlJson(line.substr(0, line.find('\n')));
        // A missing "port" member reads as 0, which stands for "not started" because no broker can
        // be reached on port 0. The exception then carries the text that was received.
        port_ = static_cast<int>(jsonNumber(&jsonMember(&announced, "port"), 0));
        if (port_ == 0) throw std::runtime_error("test broker did not start: " + line);
    }
    ~TestBroker() {
        // This guard matters: kill with a pid of -1 signals every process the user may signal, and
        // 0 signals the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    const std::filesystem::path& caFile() const { return caFile_; }
    // The scheme is fixed to https, so tests of a "--plain" broker build their own http origin
    // from port().
    std::string origin(const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_);
    }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path caFile_;
};

std::string tool() { return std::string(ZORVANE_BIN_DIR) + "/ZorvaneHostTool"; }

// LinuxRootTest is constructed first, so root is ready when the constructor below lays out the
// machine in it. The UUID given there comes back in the enrollment body that a later test
// compares, so the two change together.
class BrokerToolE2E : public LinuxRootTest {
protected:
    BrokerToolE2E() {
        // The default simulated machine, whose SMBIOS table carries this UUID; the host service is
        // installed and stopped.
        testing::layOutSimulatedMachine(root, {.uuid = "13121110-1514-1716-1819-1a1b1c1d1e1f"});
    }

    // The trust file is a parameter, not taken from a broker, so that a test can hand the tool the
    // CA of a different broker.
    std::map<std::string, std::string> env(const std::filesystem::path& trust) {
        return {{"SSL_CERT_FILE", trust.string()}, {"ZORVANE_LINUX_ROOT", root.path().string()}};
    }
};

TEST_F(BrokerToolE2E, TestServerReportsACompatibleBrokerWithVerifiedTls) {
    TestBroker broker(root.path(), {});
    // The certificate has to match both a DNS name and an IP address literal, which TLS clients
    // check against different kinds of certificate names.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        ProgramResult r = runProgram({tool(), "--test-server", broker.origin(host)}, env(broker.caFile()), "");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Compatible Zorvane broker 9.8.7; TLS verified.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(BrokerToolE2E, TestServerFailures) {
    TestBroker good(root.path(), {});
    TestBroker other(root.path(), {});  // its CA does not sign the first broker's certificate
    TestBroker incompatible(root.path(), {"--health", "incompatible"});
    TestBroker redirect(root.path(), {"--health", "redirect"});
    TestBroker large(root.path(), {"--health", "over-limit"});
    // Its own CA is trusted in the table below, which leaves the certificate's name as the only
    // reason to refuse it.
    TestBroker misnamed(root.path(), {"--names", "other.example"});
    struct Case {
        const char* name;
        std::string url;
        std::filesystem::path trust;
        const char* error;
    } cases[] = {
        {"untrusted certificate", good.origin(), other.caFile(), "broker_tls_failed"},
        {"name not in certificate", misnamed.origin(), misnamed.caFile(), "broker_tls_failed"},
        {"plain http without consent", "http://localhost:" + std::to_string(good.port()), good.caFile(),
         "http_consent_required"},
        {"path in origin", good.origin() + "/api", good.caFile(), "invalid_broker_origin"},
        {"incompatible", incompatible.origin(), incompatible.caFile(), "broker_incompatible"},
        {"redirect not followed", redirect.origin(), redirect.caFile(), "broker_health_failed"},
        {"oversized health", large.origin(), large.caFile(), "broker_health_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult r = runProgram({tool(), "--test-server", c.url}, env(c.trust), "");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string(c.error) + "\n");
        EXPECT_EQ(r.out.find("TLS verified"), std::string::npos);
    }
    // Nothing listens on a port the broker has left.
    int closedPort = 0;
    {
        // The inner scope ends this broker before the tool runs: the destructor waits for the
        // process, so its listening socket is closed by the time closedPort is used.
        TestBroker gone(root.path(), {});
        closedPort = gone.port();
    }
    // The trusted CA is a valid one, and the refused connection must be told apart from
    // broker_tls_failed.
    ProgramResult r = runProgram({tool(), "--test-server", "https://127.0.0.1:" + std::to_string(closedPort)},
                                 env(good.caFile()), "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "broker_connection_failed\n");
}

// No httpConsentOrigin is written, so this input suits https origins only. jsonQuote also supplies
// the quotation marks around each value.
std::string enrollInput(const std::string& origin, const std::string& code) {
    return "{\"serverOrigin\":" + jsonQuote(origin) + ",\"code\":" + jsonQuote(code) + "}";
}

TEST_F(BrokerToolE2E, EnrollmentWritesAProtectedCredentialThatLoadsBack) {
    const std::filesystem::path log = root.path() / "requests.jsonl";
    TestBroker broker(root.path(), {"--log", log.string()});
    // No host service runs: the credential and the settings are written, and the enrollment is
    // done, since the service loads them as it starts; nobody is left to be asked to reload.
    ProgramResult r = runProgram({tool(), "--enroll-stdin"}, env(broker.caFile()),
                                 enrollInput(broker.origin(), "ENROLL-CODE-1"));
    const std::filesystem::path file = linuxHostDataDir() / "private" / "credentials.dpapi";
    // An assertion, because the checks that follow all read what the enrollment wrote; the tool's
    // error text is shown if the file is absent.
    ASSERT_TRUE(std::filesystem::exists(file)) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Enrolled VM; machine credential protected for the Windows host service.\n");
    // The tool exits with 0 and still writes this note to standard error, as a stopped service is
    // not a failed enrollment.
    EXPECT_EQ(r.err, "The host service is not running; it loads the registration when it starts.\n");

    std::ifstream settingsFile(linuxHostDataDir() / "settings.json");
    std::string settings((std::istreambuf_iterator<char>(settingsFile)), std::istreambuf_iterator<char>());
    // The settings are compared as text, so member order and spacing count, and a new setting in
    // the file needs a change here.
    EXPECT_EQ(settings, "{\"origin\":\"https://localhost:" + std::to_string(broker.port()) +
                            "\",\"desktopId\":\"desk-1\",\"rdpEnabled\":false,\"rdpAllowLan\":false}");

    std::ifstream in(file, std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These are the first eight characters of the token expected below, enough to find it if the
    // file held it as plain text.
    EXPECT_EQ(blob.find("AbCdEfGh"), std::string::npos) << "the token is not stored in the clear";
    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded));
    const std::string port = std::to_string(broker.port());
    // The origin is UTF-16. Widening the port character by character is correct because decimal
    // digits are ASCII.
    EXPECT_EQ(loaded.origin, u"https://localhost:" + std::u16string(port.begin(), port.end()));
    EXPECT_EQ(loaded.hostId, "host-1");
    EXPECT_EQ(loaded.desktopId, "desk-1");
    EXPECT_EQ(loaded.token, "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE");

    // What the broker saw: the health probe, then one enrollment with the machine's facts.
    std::ifstream requests(log);
    std::string line, enroll;
    while (std::getline(requests, line)) {
        // The log holds one request per line; the health probe's line is passed over.
        if (line.find("/api/v1/hosts/enroll") != std::string::npos) enroll = line;
    }
    ASSERT_FALSE(enroll.empty());
    Json entry = parseControlJson(enroll);
    // SMBIOS stores the first three UUID fields in little-endian order, so the table bytes 10 11
    // 12 13 must appear as "13121110". Bytes sent in table order would fail here.
    EXPECT_EQ(jsonString(&jsonMember(&entry, "body")),
              "{\"code\":\"ENROLL-CODE-1\",\"hostname\":\"E2E-HOST\",\"machineUuid\":"
              "\"13121110-1514-1716-1819-1a1b1c1d1e1f\",\"version\":\"1.0.0\"}");
    const Json& headers = jsonMember(&entry, "headers");
    EXPECT_EQ(jsonString(&jsonMember(&headers, "content-type")), "application/json");
    EXPECT_EQ(jsonString(&jsonMember(&headers, "user-agent")), "ZorvaneHost/1.0.0");
}

TEST_F(BrokerToolE2E, TheTestBrokerStopsWhenItsModulesAreMissing) {
    // An interpreter without websockets, as a python3 outside Debian's may be: served on, the
    // broker would leave out the host channel and the host would stay offline without a word.
    const std::filesystem::path modules = root.path() / "modules";
    std::filesystem::create_directories(modules);
    // Python searches PYTHONPATH before its installed packages, so this stub hides a real
    // websockets module and raises the error that an absent one would.
    std::ofstream(modules / "websockets.py")
        << "raise ModuleNotFoundError(\"No module named 'websockets'\", name='websockets')\n";
    // The script is run through runProgram, not TestBroker, because its exit code and error text
    // are what is checked, and TestBroker would throw when no port is announced.
    ProgramResult r = runProgram({"/usr/bin/python3", std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker.py",
                                  "--plain", "--lifetime", "5"},
                                 {{"PYTHONPATH", modules.string()}}, "");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << "no origin announced";
    EXPECT_NE(r.err.find("websockets is missing"), std::string::npos) << r.err;
}

TEST_F(BrokerToolE2E, WithoutAnSmbiosTableEnrollmentNamesWhereItLooked) {
    // With a readable firmware table the expected message, which says that there is none, could
    // not hold.
    if (::access("/sys/firmware/dmi/tables/DMI", R_OK) == 0) GTEST_SKIP() << "this machine's firmware table is readable";
    std::filesystem::remove(root.path() / "machine/smbios.bin");
    TestBroker broker(root.path(), {});
    // The broker itself is healthy, so the probe that precedes enrollment passes and the failure
    // comes from reading the UUID.
    ProgramResult r = runProgram({tool(), "--enroll-stdin"}, env(broker.caFile()), enrollInput(broker.origin(), "CODE"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Cannot read SMBIOS UUID (no firmware table in /sys/firmware/dmi/tables): " + root.path().string() +
                         "/machine/smbios.bin: No such file or directory (the simulated machine's root is "
                         "ZORVANE_LINUX_ROOT=" + root.path().string() +
                         "; tools/simulated_machine.py lays out a machine there)\n");
}

TEST_F(BrokerToolE2E, PlainHttpNeedsConsentAndTheBrokersProfile) {
    TestBroker allowing(root.path(), {"--plain", "--health", "http-profile"});
    TestBroker silent(root.path(), {"--plain", "--health", "no-profile"});
    const std::string origin = "http://127.0.0.1:" + std::to_string(allowing.port());
    // An empty consent leaves the member out of the request altogether instead of sending an empty
    // string.
    auto enroll = [&](const std::string& server, const std::string& consent) {
        std::string input = "{\"serverOrigin\":" + jsonQuote(server) + ",\"code\":\"CODE\"";
        if (!consent.empty()) input += ",\"httpConsentOrigin\":" + jsonQuote(consent);
        return runProgram({tool(), "--enroll-stdin"}, env(allowing.caFile()), input + "}");
    };
    const std::filesystem::path file = linuxHostDataDir() / "private" / "credentials.dpapi";

    ProgramResult r = enroll(origin, "");
    EXPECT_EQ(r.err, "http_consent_required\n");
    // Consent is tied to the whole origin: the same address with port 1 does not cover the
    // broker's port.
    r = enroll(origin, "http://127.0.0.1:1");
    EXPECT_EQ(r.err, "http_consent_required\n");
    const std::string silentOrigin = "http://127.0.0.1:" + std::to_string(silent.port());
    // The consent matches this time, so the refusal can only come from the health reply, which
    // lacks the HTTP profile.
    r = enroll(silentOrigin, silentOrigin);
    EXPECT_EQ(r.err, "broker_http_unsupported\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    // "--test-server" never consents to plain HTTP.
    r = runProgram({tool(), "--test-server", origin}, env(allowing.caFile()), "");
    EXPECT_EQ(r.err, "http_consent_required\n");

    // The trailing slash is deliberate: the consent still matches, and the value loaded back below
    // equals the origin without it.
    r = enroll(origin, origin + "/");
    ASSERT_TRUE(std::filesystem::exists(file)) << r.err;
    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded));
    EXPECT_EQ(loaded.origin, std::u16string(origin.begin(), origin.end()));
    EXPECT_EQ(loaded.httpConsentOrigin, loaded.origin);
}

TEST_F(BrokerToolE2E, InvalidEnrollmentReplyStoresNothing) {
    for (const char* variant : {"short-token", "slash-token", "no-desktop"}) {
        SCOPED_TRACE(variant);
        // Each variant gets a new broker but the same root, so a credential wrongly stored by one
        // would also fail the checks of the later ones.
        TestBroker broker(root.path(), {"--enroll", variant});
        ProgramResult r =
            runProgram({tool(), "--enroll-stdin"}, env(broker.caFile()), enrollInput(broker.origin(), "CODE"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Enrollment response is invalid\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(linuxHostDataDir() / "private" / "credentials.dpapi"));
    }
    TestBroker refused(root.path(), {"--enroll", "conflict"});
    ProgramResult r = runProgram({tool(), "--enroll-stdin"}, env(refused.caFile()), enrollInput(refused.origin(), "CODE"));
    EXPECT_EQ(r.exitCode, 1);
    // A refusal by the broker is reported with its HTTP status and error code, unlike a malformed
    // success reply, which gets the fixed text above.
    EXPECT_EQ(r.err, "Enrollment HTTP 409: code_used\n");
    EXPECT_FALSE(std::filesystem::exists(linuxHostDataDir() / "private" / "credentials.dpapi"));
}

}  // namespace
}  // namespace host

#else

// Keeps one test under the same suite name on Windows, reported as skipped, without the POSIX
// calls used above.
TEST(BrokerToolE2E, LinuxOnly) { GTEST_SKIP() << "the test broker runs on the Linux build's machine"; }

#endif
