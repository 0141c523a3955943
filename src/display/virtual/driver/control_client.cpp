#include "display/virtual/driver/control_client.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace virtual_display::driver {

namespace {

constexpr ControlOperation kOperations[] = {
    {"queryProtocol", 0x222400, 0, 24},   {"queryState", 0x226420, 0, 1696},
    {"queryLease", 0x226414, 32, 48},     {"createOutput", 0x22E430, 128, 56},
    {"renewLease", 0x22E40C, 32, 0},      {"releaseLease", 0x22E410, 32, 0},
    {"removeOutput", 0x22E408, 32, 0},    {"setRenderAdapter", 0x22A42C, 32, 0},
    {"transferOutput", 0x22E434, 72, 48},
};

struct Exchange {
    CallResult result;
    std::vector<std::uint8_t> reply;
};

std::vector<std::uint8_t> newRequest(ControlOp op) {
    std::vector<std::uint8_t> request(controlOperation(op).requestBytes, 0);
    std::copy(kControlMarker.begin(), kControlMarker.end(), request.begin());
    return request;
}

Exchange exchange(ControlTransport* transport, ControlOp op, const std::vector<std::uint8_t>& request) {
    const ControlOperation& operation = controlOperation(op);
    Exchange out;
    // Room beyond the expected size, so that a longer reply shows as one.
    std::vector<std::uint8_t> reply(std::max<std::size_t>(operation.replyBytes, 16) + 64, 0);
    std::size_t returned = 0;
    std::uint32_t error = 0;
    const bool called = transport != nullptr &&
                        transport->call(operation.ioctl, request.empty() ? nullptr : request.data(), request.size(),
                                        reply.data(), reply.size(), returned, error);
    out.result.windowsError = transport == nullptr ? 87 : error;
    if (!called) {
        out.result.status = 1;
        return out;
    }
    if (returned != operation.replyBytes) {
        out.result.status = 2;
        return out;
    }
    if (operation.replyBytes != 0 && !hasControlMarker(reply.data(), returned)) {
        out.result.status = 3;
        return out;
    }
    reply.resize(returned);
    out.reply = std::move(reply);
    return out;
}

}  // namespace

const ControlOperation& controlOperation(ControlOp op) { return kOperations[static_cast<int>(op)]; }

void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
std::uint64_t getU64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
bool hasControlMarker(const std::uint8_t* bytes, std::size_t size) {
    return size >= kControlMarker.size() && std::equal(kControlMarker.begin(), kControlMarker.end(), bytes);
}

ProtocolReply ControlClient::queryProtocol() {
    Exchange e = exchange(transport_, ControlOp::queryProtocol, {});
    ProtocolReply out;
    static_cast<CallResult&>(out) = e.result;
    if (!out.ok()) return out;
    out.major = static_cast<std::uint16_t>(e.reply[16] | (e.reply[17] << 8));
    out.minor = static_cast<std::uint16_t>(e.reply[18] | (e.reply[19] << 8));
    if (out.major != 3 || out.minor < 6) out.status = 3;
    return out;
}

StateReply ControlClient::queryState() {
    Exchange e = exchange(transport_, ControlOp::queryState, {});
    StateReply out;
    static_cast<CallResult&>(out) = e.result;
    if (!out.ok()) return out;
    const std::uint8_t* r = e.reply.data();
    out.kind1Count = getU32(r + 16);
    out.kind2Count = getU32(r + 20);
    out.entryCount = getU32(r + 24);
    out.flags = getU32(r + 28);
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(out.entryCount, 16); ++i) {
        const std::uint8_t* at = r + 32 + 104 * i;
        out.entries.push_back({getU32(at), getU64(at + 8), getU64(at + 16), getU32(at + 40), getU32(at + 52),
                               getU32(at + 56), getU32(at + 60), getU32(at + 64), getU32(at + 68)});
    }
    return out;
}

LeaseReply ControlClient::queryLease(std::uint64_t leaseId) {
    std::vector<std::uint8_t> request = newRequest(ControlOp::queryLease);
    putU64(&request[16], leaseId);
    Exchange e = exchange(transport_, ControlOp::queryLease, request);
    LeaseReply out;
    static_cast<CallResult&>(out) = e.result;
    if (!out.ok()) return out;
    const std::uint8_t* r = e.reply.data();
    out.leaseId = getU64(r + 16);
    out.outputCount = getU32(r + 24);
    out.timeoutMs = getU32(r + 28);
    out.remainingMs = getU32(r + 32);
    out.leaseState = getU32(r + 36);
    out.departingCount = getU32(r + 40);
    return out;
}

OutputReply ControlClient::createOutput(const CreateOutputRequest& in) {
    std::vector<std::uint8_t> request = newRequest(ControlOp::createOutput);
    putU64(&request[16], in.leaseId);
    putU64(&request[24], in.outputId);
    putU32(&request[32], in.width);
    putU32(&request[36], in.height);
    putU32(&request[40], in.physicalWidthMm);
    putU32(&request[44], in.physicalHeightMm);
    putU32(&request[48], in.refreshMilliHz);
    putU32(&request[52], in.timeoutMs);
    std::memcpy(&request[56], in.monitorName.data(), std::min<std::size_t>(in.monitorName.size(), 31));
    std::copy(in.capability.begin(), in.capability.end(), request.begin() + 96);
    Exchange e = exchange(transport_, ControlOp::createOutput, request);
    std::fill(request.begin() + 96, request.end(), 0);
    OutputReply out;
    static_cast<CallResult&>(out) = e.result;
    if (!out.ok()) return out;
    const std::uint8_t* r = e.reply.data();
    out.output.leaseId = getU64(r + 16);
    out.output.outputId = getU64(r + 24);
    out.output.adapterLow = getU32(r + 32);
    out.output.adapterHigh = static_cast<std::int32_t>(getU32(r + 36));
    out.output.targetId = getU32(r + 40);
    out.output.slot = getU32(r + 44);
    out.output.timeoutMs = getU32(r + 48);
    return out;
}

namespace {
CallResult noReply(ControlTransport* transport, ControlOp op, std::uint64_t first, std::uint64_t second) {
    std::vector<std::uint8_t> request = newRequest(op);
    putU64(&request[16], first);
    putU64(&request[24], second);
    return exchange(transport, op, request).result;
}
}  // namespace

CallResult ControlClient::renewLease(std::uint64_t leaseId, std::uint64_t timeoutMs) {
    return noReply(transport_, ControlOp::renewLease, leaseId, timeoutMs);
}
CallResult ControlClient::releaseLease(std::uint64_t leaseId) {
    return noReply(transport_, ControlOp::releaseLease, leaseId, 0);
}
CallResult ControlClient::removeOutput(std::uint64_t leaseId, std::uint64_t outputId) {
    return noReply(transport_, ControlOp::removeOutput, leaseId, outputId);
}
CallResult ControlClient::setRenderAdapter(std::uint32_t adapterLow, std::int32_t adapterHigh) {
    return noReply(transport_, ControlOp::setRenderAdapter,
                   adapterLow | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(adapterHigh)) << 32), 0);
}

TransferReply ControlClient::transferOutput(const TransferRequest& in) {
    std::vector<std::uint8_t> request = newRequest(ControlOp::transferOutput);
    putU64(&request[16], in.outputId);
    putU64(&request[24], in.leaseId);
    putU32(&request[32], in.timeoutMs);
    std::copy(in.capability.begin(), in.capability.end(), request.begin() + 40);
    Exchange e = exchange(transport_, ControlOp::transferOutput, request);
    std::fill(request.begin() + 40, request.end(), 0);
    TransferReply out;
    static_cast<CallResult&>(out) = e.result;
    if (!out.ok()) return out;
    const std::uint8_t* r = e.reply.data();
    out.leaseId = getU64(r + 16);
    out.outputId = getU64(r + 24);
    out.slot = getU32(r + 32);
    out.timeoutMs = getU32(r + 36);
    out.outputCount = getU32(r + 40);
    return out;
}

std::unique_ptr<ControlClient> makeControlClient(ControlTransport* transport) {
    return std::make_unique<ControlClient>(transport);
}

RenderPreference requestRenderAdapterPreference(ControlClient& client,
                                                const std::function<std::optional<std::uint64_t>()>& selector) {
    RenderPreference out;
    try {
        const ProtocolReply protocol = client.queryProtocol();
        if (!protocol.ok()) {
            out.status = "failed";
            out.reason = "protocol_unavailable";
            out.nativeError = protocol.windowsError;
            return out;
        }
        auto checkState = [&]() {
            const StateReply state = client.queryState();
            if (!state.ok()) {
                out.status = "failed";
                out.reason = "state_unavailable";
                out.nativeError = state.windowsError;
                return false;
            }
            if (state.flags != 0) {
                out.status = "failed";
                out.reason = "state_invalid";
                return false;
            }
            if (state.entryCount != 0) {
                out.status = "skipped";
                out.reason = "outputs_present";
                return false;
            }
            return true;
        };
        if (!checkState()) return out;
        const std::optional<std::uint64_t> luid = selector ? selector() : std::nullopt;
        if (!luid || *luid == 0) {
            out.status = "skipped";
            out.reason = "no_usable_hardware_adapter";
            return out;
        }
        out.adapterLuid = *luid;
        out.adapterPresent = true;
        if (!checkState()) return out;
        const CallResult set = client.setRenderAdapter(static_cast<std::uint32_t>(*luid),
                                                       static_cast<std::int32_t>(*luid >> 32));
        if (set.ok()) {
            out.status = "accepted";
            out.reason = "request_acknowledged";
        } else {
            out.status = "failed";
            out.reason = "request_failed";
            out.nativeError = set.windowsError;
        }
    } catch (const std::exception&) {
        out = RenderPreference{};
        out.status = "failed";
        out.reason = "selection_or_transport_failed";
    }
    return out;
}

}  // namespace virtual_display::driver
