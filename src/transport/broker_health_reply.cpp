#include "transport/broker_health_reply.h"

#include <stdexcept>

#include "transport/broker_http.h"

namespace host {

void checkBrokerHealthReply(const BrokerEndpoint& endpoint, const Json& reply) {
    static constexpr std::pair<const char*, const char*> kFixed[] = {
        {"service", "zorvane-broker"},
        {"status", "ok"},
        {"authentication", "id-password"},
        {"media", "relay-v1"},
    };
    for (const auto& [name, expected] : kFixed) {
        const Json& member = jsonMember(&reply, name);
        if (!member.isString() || jsonString(&member) != expected) {
            throw std::runtime_error("broker_incompatible");
        }
    }

    const Json& transport = jsonMember(&reply, "transport");
    BrokerTransportProfile profile;
    const Json& protocol = jsonMember(&transport, "protocol");
    const Json& publicOrigin = jsonMember(&transport, "publicOrigin");
    const Json& scheme = jsonMember(&transport, "scheme");
    const Json& allowInsecureHttp = jsonMember(&transport, "allowInsecureHttp");
    const Json& directTls = jsonMember(&transport, "directTls");
    profile.protocol = jsonString(&protocol);
    profile.publicOrigin = jsonString(&publicOrigin);
    profile.scheme = jsonString(&scheme);
    profile.allowInsecureHttp = jsonBool(&allowInsecureHttp, false);
    profile.directTls = jsonBool(&directTls, false);
    profile.valid = transport.isObject() && std::get<JsonObject>(transport).size() == 5 &&
                    protocol.isString() && publicOrigin.isString() && scheme.isString() &&
                    allowInsecureHttp.isBool() && directTls.isBool();

    const bool hasTransport = reply.isObject() && std::get<JsonObject>(reply).count("transport") != 0;
    const Json& access = jsonMember(&reply, "access");
    const Json& accessProtocol = jsonMember(&access, "protocol");
    const bool serverAccess = accessProtocol.isString() && jsonString(&accessProtocol) == "server-access-v1";
    const Json& bootstrap = jsonMember(&access, "bootstrapOnly");
    const bool bootstrapOnly = bootstrap.isBool() && jsonBool(&bootstrap, false);

    std::string problem =
        brokerTransportProfileReason(endpoint, profile, hasTransport, serverAccess, bootstrapOnly);
    if (!problem.empty()) throw std::runtime_error(problem);
}

}  // namespace host
