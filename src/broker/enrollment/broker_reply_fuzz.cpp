// libFuzzer target for the broker's replies to the host's two HTTP requests: the input is the
// body of the health document (GET /healthz) and of the enrollment answer (POST
// /api/v1/hosts/enroll), each served once as a success and once as a refusal. Every failure must
// be a std::runtime_error; a refusal's error code must be sanitised; an accepted enrollment must
// store exactly the credential it returns, in a form that reads back.
// Fuzz sources: broker_http.cpp broker_origin.cpp enrollment.cpp
// Fuzz sources: credential_store.cpp url_ascii_linux.cpp
// Fuzz sources: broker_health_reply.cpp dpapi.cpp json.cpp
// Fuzz sources: text.cpp windows_error.cpp ipv6_groups.cpp
// Fuzz sources: temp_leftovers.cpp secret_text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "transport/broker_http.h"
#include "broker/enrollment/enrollment.h"

namespace {

using namespace host;

struct Reply {
  std::uint32_t status = 200;
  std::string body;
  std::size_t at = 0;
};

// Serves `reply` to every request, in pieces that get smaller as the body goes on.
BrokerHttpAccess serving(const std::shared_ptr<Reply>& reply) {
  BrokerHttpAccess a;
  const auto handle = [](std::uint32_t& error) {
    error = 0;
    return std::make_shared<int>(0);
  };
  a.openSession = [handle](const HttpSessionOptions&, std::uint32_t& error) { return handle(error); };
  a.connect = [handle](const HttpHandle&, std::u16string_view, std::uint16_t, std::uint32_t& error) {
    return handle(error);
  };
  a.openRequest = [handle, reply](const HttpHandle&, std::u16string_view, std::u16string_view, bool,
                                  std::uint32_t& error) {
    reply->at = 0;
    return handle(error);
  };
  a.disableRedirects = [](const HttpHandle&) { return 0u; };
  a.send = [](const HttpHandle&, std::u16string_view, std::string_view) { return 0u; };
  a.receiveResponse = [](const HttpHandle&) { return 0u; };
  a.queryStatus = [reply](const HttpHandle&, std::uint32_t& status) {
    status = reply->status;
    return 0u;
  };
  const auto piece = [reply] {
    const std::size_t left = reply->body.size() - reply->at;
    return static_cast<std::uint32_t>(std::min<std::size_t>(left, 1 + left / 2));
  };
  a.queryDataAvailable = [piece](const HttpHandle&, std::uint32_t& available) {
    available = piece();
    return 0u;
  };
  a.readData = [reply, piece](const HttpHandle&, char* buffer, std::uint32_t size, std::uint32_t& read) {
    read = std::min(size, piece());
    reply->body.copy(buffer, read, reply->at);
    reply->at += read;
    return 0u;
  };
  return a;
}

// A raw SMBIOS table with one type-1 structure.
std::vector<std::uint8_t> smbiosTable() {
  std::vector<std::uint8_t> s = {1, 27, 0, 1, 1, 2, 3, 4};
  for (std::uint8_t i = 0; i < 16; ++i) s.push_back(static_cast<std::uint8_t>(0x10 + i));
  s.resize(27, 0);
  s.push_back(0);
  s.push_back(0);
  std::vector<std::uint8_t> table = {0, 3, 4, 0, static_cast<std::uint8_t>(s.size()), 0, 0, 0};
  table.insert(table.end(), s.begin(), s.end());
  return table;
}

struct Stored {
  int writes = 0;
  std::string plaintext;
};

EnrollmentAccess enrollment(const std::shared_ptr<Reply>& reply, const std::shared_ptr<Stored>& stored) {
  EnrollmentAccess access{serving(reply), {}, {}};
  access.machine.computerName = [](std::u16string& name) {
    name = u"FUZZ-HOST";
    return 0u;
  };
  access.machine.rawSmbiosTable = [](void* buffer, std::uint32_t size) {
    static const std::vector<std::uint8_t> table = smbiosTable();
    if (buffer != nullptr && size >= table.size()) std::copy(table.begin(), table.end(), static_cast<std::uint8_t*>(buffer));
    return static_cast<std::uint32_t>(table.size());
  };
  access.store.dpapi.protect = [stored](std::string_view plaintext, std::u16string_view, bool,
                                        std::vector<std::uint8_t>& blob) {
    stored->plaintext = std::string(plaintext);
    blob.assign(plaintext.begin(), plaintext.end());
    return 0u;
  };
  access.store.files.machineFolder = [] { return std::filesystem::path("/nonexistent/private"); };
  access.store.files.userFolder = access.store.files.machineFolder;
  access.store.files.ensureHostDataDirectories = [] {};
  access.store.files.tempSuffix = [] { return std::u16string(u".new"); };
  access.store.files.writeNew = [stored](const std::filesystem::path&, const std::vector<std::uint8_t>&,
                                         std::uint32_t& error) {
    error = 0;
    ++stored->writes;
    return true;
  };
  access.store.files.remove = [](const std::filesystem::path&) {};
  access.store.files.moveReplace = [](const std::filesystem::path&, const std::filesystem::path&) { return 0u; };
  return access;
}

void checkRefusal(const BrokerHttpError& e, std::int32_t status) {
  if (e.status != status || e.code.size() > kBrokerErrorCodeMaxBytes) std::abort();
  for (char c : e.code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
  }
}

void health(const std::string& body, std::uint32_t status, const char16_t* origin) {
  auto reply = std::make_shared<Reply>(Reply{status, body, 0});
  try {
    const BrokerEndpoint endpoint(origin, origin);
    const Json document = fetchBrokerHealth(endpoint, serving(reply));
    if (status != 200 || body.size() > kBrokerHealthMaxBytes) std::abort();
  } catch (const std::runtime_error&) {
  }
}

void enroll(const std::string& body, std::uint32_t status) {
  auto reply = std::make_shared<Reply>(Reply{status, body, 0});
  auto stored = std::make_shared<Stored>();
  Credentials credentials;
  try {
    credentials = enrollHost(u"https://broker.example", "K7Q2-M9XW", u"", enrollment(reply, stored));
  } catch (const BrokerHttpError& e) {
    checkRefusal(e, static_cast<std::int32_t>(status));
    if (stored->writes != 0) std::abort();
    return;
  } catch (const std::runtime_error&) {
    if (stored->writes != 0) std::abort();
    return;
  }
  if (status < 200 || status > 299 || stored->writes != 1) std::abort();
  if (!isHostTokenText(credentials.token) || credentials.hostId.empty() || credentials.desktopId.empty()) std::abort();
  // The stored credential reads back as the one returned.
  const Json saved = parseControlJson(stored->plaintext);
  if (jsonString(&jsonMember(&saved, "hostId")) != credentials.hostId ||
      jsonString(&jsonMember(&saved, "token")) != credentials.token ||
      jsonString(&jsonMember(&saved, "desktopId")) != credentials.desktopId) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  health(body, 200, u"http://127.0.0.1:8080");
  health(body, 200, u"https://broker.example");
  health(body, 503, u"http://127.0.0.1:8080");
  enroll(body, 200);
  enroll(body, 409);
  return 0;
}
