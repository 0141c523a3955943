#include "display/profile/native_reset_server.h"

#include <string>

namespace host {

std::u16string nativeResetPipeName(std::uint32_t processId) {
    std::u16string name = u"\\\\.\\pipe\\ZorvaneHost.NativeReset.";
    for (char c : std::to_string(processId)) name += static_cast<char16_t>(c);
    return name;
}

LocalPipeAccess platformNativeResetPipeAccess() {
    LocalPipeShape shape;
    shape.bufferBytes = static_cast<std::uint32_t>(kNativeResetFrameMax);
    shape.linuxFolder = "native-reset";
    shape.staleSocketPrefix = "ZorvaneHost.NativeReset.";
    return platformLocalPipeAccess(shape);
}

bool nativeResetPipeTransfer(const PipeIoAccess& io, const PipeHandle& pipe, bool write, std::uint8_t* buffer,
                             std::size_t count, std::uint32_t timeoutMs) {
    return transferLocalPipeBytes(io, pipe, write, buffer, count, timeoutMs, nullptr);
}

NativeResetTransfer nativeResetTransferOf(const PipeIoAccess& io, const PipeHandle& pipe) {
    return [io, pipe](bool write, std::uint8_t* buffer, std::size_t count, std::uint32_t timeoutMs) {
        return nativeResetPipeTransfer(io, pipe, write, buffer, count, timeoutMs);
    };
}

NativeResetPipeServer::NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                                             std::u16string securityDescriptor)
    : NativeResetPipeServer(std::move(handler), std::move(clientCheck), std::move(pipeName),
                            std::move(securityDescriptor), platformNativeResetPipeAccess()) {}

namespace {

std::u16string orOwnPipeName(std::u16string name, const LocalPipeAccess& access) {
    return name.empty() ? nativeResetPipeName(access.currentProcessId()) : name;
}

}  // namespace

NativeResetPipeServer::NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                                             std::u16string securityDescriptor, LocalPipeAccess access)
    : handler_(std::move(handler)),
      clientCheck_(std::move(clientCheck)),
      io_(access.io),
      server_(orOwnPipeName(std::move(pipeName), access),
              securityDescriptor.empty() ? std::u16string(kNativeResetSecurity) : std::move(securityDescriptor),
              access, {.flushAfterExchange = true, .retryFailedWait = false},
              [this](const PipeHandle& client, const std::atomic<bool>&) { exchange(client); }) {}

void NativeResetPipeServer::exchange(const PipeHandle& client) {
    const NativeResetTransfer transfer = nativeResetTransferOf(io_, client);
    std::string reply;
    bool admitted = false;
    try {
        admitted = clientCheck_ && clientCheck_(client);
    } catch (...) {
        admitted = false;
    }
    if (!admitted) {
        // The request of a client that is not admitted is never read.
        reply = nativeResetResultJson(false, {{"session", "not_console", false}}, 0);
    } else if (const std::optional<Json> request = readNativeResetMessage(transfer, kNativeResetRequestMs)) {
        reply = handler_(transfer, *request);
    }
    if (!reply.empty() && reply.size() <= kNativeResetFrameMax) {
        (void)writeNativeResetMessage(transfer, reply, kNativeResetReplyMs);
    }
}

}  // namespace host
