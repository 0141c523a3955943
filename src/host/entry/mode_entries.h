// The entry function of every process mode the host executable can be started in. Each is a
// plain function taking the mode's parsed arguments and returning the process exit code (a
// failure is thrown; the dispatcher turns it into exit code 1). A mode whose subsystem is not
// part of this build is defined in pending_modes.cpp and fails with a clear error.
#pragma once

#include <cstdint>
#include <string>

#include "accounts/autologon_modes.h"
#include "drive/drive_helpers.h"
#include "print/print_default.h"
#include "ui/settings_modes.h"

namespace host {

// "--service" ["--name" N] ["--qa"]: checks the service name ("Invalid host service name"),
// then blocks in the service control dispatcher until the service has stopped.
void runService(const std::u16string& serviceName, bool qa);

// "--thumbnail-capture": the thumbnail capture helper in the user's session.
int thumbnailCaptureHelper();

// "--worker" "--pipe" P "--service-pid" N: the per-session worker. The pipe name is passed as
// given and the process id as parsed (0 when not numeric); the worker validates both.
int interactiveWorker(const std::u16string& pipeName, std::uint32_t servicePid);

// "--encode-selftest" / "--capture-selftest" PATH: encodes frames (from the screen when
// capture is true) into PATH and returns how many H.264 frames the software encoder produced.
// Starts COM and Media Foundation itself.
std::uint32_t encodeSelfTest(const std::u16string& path, bool capture, std::uint32_t frames);

// "--enroll-stdin", after the dispatcher has checked the administrator, read the bounded
// request from standard input and taken its members out of the parsed value (which it wipes).
// serverOrigin and httpConsentOrigin are empty when missing. The callee probes the broker,
// enrolls, overwrites code with zero bytes as soon as it has been used, saves the machine
// settings, asks the service to reload and prints the enrolled line. The dispatcher zeroes
// code again when the call returns or throws.
struct EnrollmentRequest {
    std::u16string serverOrigin;
    std::u16string httpConsentOrigin;
    std::string code;
};
int enrollFromRequest(EnrollmentRequest& request);

// "--migrate-user-credential": copies a legacy per-user registration into the machine store.
int migrateUserCredential();

// "--finalize-user-credential": removes the legacy per-user registration when it duplicates
// the machine one.
int finalizeUserCredential();

// "--diagnostics": one JSON line of host facts on standard output.
int hostDiagnostics();

// "--test-server" URL: checks that the broker at URL answers, is compatible and passes TLS
// verification; prints "Compatible Zorvane broker <version>; TLS verified.".
int testBrokerServer(const std::u16string& url);

}  // namespace host
