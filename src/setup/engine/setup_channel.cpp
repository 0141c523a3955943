#include "setup/engine/setup_channel.h"

#include "setup/engine/native_display_package.h"
#include "setup/engine/shortcuts.h"
#include "setup/engine/winfsp_requests.h"

namespace host::setup {

RequestChannel::RequestChannel(PayloadEngine engine, std::unique_ptr<ShortcutWriter> shortcuts,
                               std::unique_ptr<DeviceRequestHandler> devices,
                               std::unique_ptr<WinFspRequestHandler> winfsp)
    : engine_(std::move(engine)),
      shortcuts_(std::move(shortcuts)),
      devices_(std::move(devices)),
      winfsp_(std::move(winfsp)) {
    if (shortcuts_) {
        engine_.setShortcutHandler([this](std::string_view kind, std::string_view version) {
            return shortcuts_->placeShortcut(kind, version);
        });
    }
    engine_.setExtensionHandler([this](const std::vector<std::string>& fields, std::string& reply) {
        if (devices_ && devices_->handle(fields, reply)) return true;
        return winfsp_ && winfsp_->handle(fields, reply);
    });
}

RequestChannel::~RequestChannel() = default;

std::optional<std::string> RequestChannel::handleLine(std::string_view line) {
    std::string reply;
    // payload::Failure has no base class: a handler that lets one out still gets its reply.
    try {
        if (!engine_.handleLine(std::string(line), reply)) return std::nullopt;
    } catch (const payload::Failure& failure) {
        reply = payloadErrorReply(failure.code);
    } catch (...) {
        reply = payloadErrorReply("payload_failed");
    }
    return reply;
}

std::unique_ptr<SetupChannel> makeSetupChannel() {
    const std::string version(kSetupProductVersion);
    const PayloadFileAccess files = platformPayloadFileAccess();
    const CryptoAccess& crypto = sharedCryptoAccess();
    PayloadEngine engine(loadSetupPaths(), files, crypto);
    auto shortcuts = std::make_unique<ShortcutWriter>(loadSetupPaths(), platformShortcutAccess(), files, crypto);
    auto devices = std::make_unique<DeviceRequestHandler>(loadSetupPaths(), version, &pnp::machineBackend(), files,
                                                          shippedDriverPackagePins());
    auto winfsp =
        std::make_unique<WinFspRequestHandler>(loadSetupPaths(), version, &machineWinFspBackend(), files.isCanonicalDrivePath);
    return std::make_unique<RequestChannel>(std::move(engine), std::move(shortcuts), std::move(devices), std::move(winfsp));
}

}  // namespace host::setup
