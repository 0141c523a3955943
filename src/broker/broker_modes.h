// The process modes of the broker subsystem, dispatched by the host's command line: the broker
// compatibility and TLS check and enrollment from standard input.
#pragma once

#include <string>

namespace host {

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

// "--test-server" URL: checks that the broker at URL answers, is compatible and passes TLS
// verification; prints "Compatible Zorvane broker <version>; TLS verified.".
int testBrokerServer(const std::u16string& url);

}  // namespace host
