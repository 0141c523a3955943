// The command-line modes of the broker subsystem: the broker compatibility and TLS check
// ("--test-server") and enrollment from standard input ("--enroll-stdin").
#include <cstdio>
#include <stdexcept>
#include <string>

#include "transport/broker_http.h"
#include "broker/enrollment/enrollment.h"
#include "foundation/crypto/dpapi.h"
#include "broker/broker_modes.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int testBrokerServer(const std::u16string& url) {
    // An empty consent: only https origins pass.
    const std::string version = probeBrokerVersion(url, u"");
    writeOut("Compatible Zorvane broker " + version + "; TLS verified.\n");
    return 0;
}

int enrollFromRequest(EnrollmentRequest& request) {
    probeBrokerVersion(request.serverOrigin, request.httpConsentOrigin);
    Credentials credentials;
    try {
        credentials = enrollHost(request.serverOrigin, request.code, request.httpConsentOrigin);
    } catch (...) {
        secureZero(request.code);
        throw;
    }
    secureZero(request.code);
    struct Wipe {
        Credentials& value;
        ~Wipe() { wipeCredentials(value); }
    } wipe{credentials};
    saveMachineSettings(credentials);
    bool reloaded = false;
    try {
        reloaded = requestRunningServiceReload();
    } catch (const WindowsOperationError& failure) {
        // The error alone reads as a failed enrollment, and enrolling again would need a new code.
        throw std::runtime_error(
            std::string(failure.what()) +
            "\nThe host is enrolled: its registration is saved and the enrollment code is used up. "
            "The host service did not take the registration; restart it and it loads it. Do not enroll again.");
    }
    writeOut("Enrolled VM; machine credential protected for the Windows host service.\n");
    if (!reloaded) {
        const char note[] = "The host service is not running; it loads the registration when it starts.\n";
        std::fwrite(note, 1, sizeof note - 1, stderr);
    }
    return 0;
}

}  // namespace host
