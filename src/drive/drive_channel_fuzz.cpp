// libFuzzer target for the client's text messages on the drive channel as a session takes them:
// "drive.ready", "drive.shares", "drive.open", "drive.error" and whatever else arrives (records:
// 16-bit little-endian length, the text), after a session start for "s1" (first byte bit 0: the
// client wants the file-system path). The mounters record their calls and answer at once.
// Besides crashes, leaks and hangs (stop must end the session and join its threads) it checks
// that every share kept has a short identifier, a valid name and a share token, and that every
// text the host sends is JSON.
// Fuzz sources: drive_channel.cpp drive_redirection.cpp drive_mapping.cpp drive_open.cpp drive_names.cpp
// Fuzz sources: drive_events.cpp drive_request_table.cpp drive_requests.cpp drive_standins.cpp
// Fuzz sources: drive/drive_testing.cpp crypto/crypto.cpp crypto/linux/crypto_access.cpp
// Fuzz sources: json.cpp json_members.cpp text.cpp time/clocks.cpp
// Fuzz sources: hresult_check.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "drive/drive_names.h"
#include "drive/drive_standins.h"
#include "drive/drive_testing.h"

namespace {

using namespace host;
using namespace host::drive;
using namespace host::drive::testing;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool fsWanted = (data[0] & 1) != 0;
    auto link = std::make_shared<FakeLink::Shared>();
    auto log = std::make_shared<MountLog>();
    EventLog events;
    RedirectionEnvironment environment;
    environment.server = [](Backend&, std::int64_t) -> std::unique_ptr<DavServer> {
        return std::make_unique<ShareTableServer>();
    };
    environment.clock = steadyWaitClock();
    environment.events = events.sink();
    environment.newToken = [] { return newShareToken(); };
    Redirection redirection(std::make_unique<FakeLink>(link), std::make_unique<RecordingMounter>(log), 5000,
                            std::make_unique<RecordingFsMounter>(log), std::move(environment));
    redirection.start(Credentials{}, "s1", "wss://broker/drive", 3, fsWanted);
    // The link's reader stays idle: the handlers run here, one after the other, as it would run them.
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        redirection.onChannelText(std::string(reinterpret_cast<const char*>(data + at + 2), length));
        at += 2 + length;
    }
    for (const auto& [id, share] : redirection.shares()) {
        if (id != share.id || !isShortIdentifier(id) || !isValidFileName(share.name, kShareNameUnits) ||
            !isShareToken(share.token))
            std::abort();
    }
    redirection.stop();
    if (redirection.running()) std::abort();
    for (const std::string& text : sentTexts(*link)) {
        try {
            (void)parseControlJson(text);
        } catch (const std::runtime_error&) {
            std::abort();
        }
    }
    return 0;
}
