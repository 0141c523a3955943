// The check a broker's health reply must pass before the host uses that broker: it must be a
// broker of this product with the expected authentication and media protocols, and its
// transport profile must allow the endpoint as given (plain HTTP in particular).
#pragma once

#include "transport/broker_origin.h"
#include "foundation/text/json.h"

namespace host {

// Returns when the endpoint may be used; otherwise throws std::runtime_error with the reason
// code: "broker_incompatible" or one of the transport-profile reasons.
void checkBrokerHealthReply(const BrokerEndpoint& endpoint, const Json& reply);

}  // namespace host
