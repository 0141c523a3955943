// The requests of the virtual display driver's control interface: each operation builds its
// request bytes, makes one transport call and checks the reply's size and protocol marker.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/driver/control_transport.h"

namespace virtual_display::driver {

using ControlMarker = std::array<std::uint8_t, 16>;
using OwnerCapability = std::array<std::uint8_t, 32>;

// {A2864284-77FE-4336-A828-00FEEC89EBAC} in the Windows binary GUID layout.
inline constexpr ControlMarker kControlMarker = {0x84, 0x42, 0x86, 0xA2, 0xFE, 0x77, 0x36, 0x43,
                                                 0xA8, 0x28, 0x00, 0xFE, 0xEC, 0x89, 0xEB, 0xAC};

struct ControlOperation {
    const char* name;
    std::uint32_t ioctl;
    std::uint32_t requestBytes;
    std::uint32_t replyBytes;
};

enum class ControlOp { queryProtocol, queryState, queryLease, createOutput, renewLease, releaseLease, removeOutput,
                       setRenderAdapter, transferOutput };
const ControlOperation& controlOperation(ControlOp op);

// status: 0 success, 1 transport failure, 2 unexpected reply size, 3 no marker or an unsupported
// protocol. The Windows error is always the transport's.
struct CallResult {
    std::uint32_t status = 0;
    std::uint32_t windowsError = 0;
    bool ok() const { return status == 0; }
};

struct ProtocolReply : CallResult {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

struct StateEntry {
    std::uint32_t kind = 0;
    std::uint64_t leaseId = 0;
    std::uint64_t outputId = 0;
    std::uint32_t slot = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physicalWidthMm = 0;
    std::uint32_t physicalHeightMm = 0;
    std::uint32_t refreshMilliHz = 0;
};

struct StateReply : CallResult {
    std::uint32_t kind1Count = 0;
    std::uint32_t kind2Count = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t flags = 0;
    std::vector<StateEntry> entries;
};

struct LeaseReply : CallResult {
    std::uint64_t leaseId = 0;
    std::uint32_t outputCount = 0;
    std::uint32_t timeoutMs = 0;
    std::uint32_t remainingMs = 0;
    std::uint32_t leaseState = 0;
    std::uint32_t departingCount = 0;
};

struct DriverOutput {
    ControlMarker marker = kControlMarker;
    std::uint64_t leaseId = 0;
    std::uint64_t outputId = 0;
    std::uint32_t adapterLow = 0;
    std::int32_t adapterHigh = 0;
    std::uint32_t targetId = 0;
    std::uint32_t slot = 0;
    std::uint32_t timeoutMs = 0;
};

struct OutputReply : CallResult {
    DriverOutput output;
};

struct CreateOutputRequest {
    std::uint64_t leaseId = 0;
    std::uint64_t outputId = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physicalWidthMm = 0;
    std::uint32_t physicalHeightMm = 0;
    std::uint32_t refreshMilliHz = 0;
    std::uint32_t timeoutMs = 0;
    std::string monitorName;  // at most 31 bytes are sent
    OwnerCapability capability{};
};

struct TransferRequest {
    std::uint64_t outputId = 0;
    std::uint64_t leaseId = 0;
    std::uint32_t timeoutMs = 0;
    OwnerCapability capability{};
};

struct TransferReply : CallResult {
    std::uint64_t leaseId = 0;
    std::uint64_t outputId = 0;
    std::uint32_t slot = 0;
    std::uint32_t timeoutMs = 0;
    std::uint32_t outputCount = 0;
};

class ControlClient {
public:
    explicit ControlClient(ControlTransport* transport) : transport_(transport) {}

    ProtocolReply queryProtocol();
    StateReply queryState();
    LeaseReply queryLease(std::uint64_t leaseId);
    OutputReply createOutput(const CreateOutputRequest& request);
    CallResult renewLease(std::uint64_t leaseId, std::uint64_t timeoutMs);
    CallResult releaseLease(std::uint64_t leaseId);
    CallResult removeOutput(std::uint64_t leaseId, std::uint64_t outputId);
    CallResult setRenderAdapter(std::uint32_t adapterLow, std::int32_t adapterHigh);
    TransferReply transferOutput(const TransferRequest& request);

private:
    ControlTransport* transport_;
};

std::unique_ptr<ControlClient> makeControlClient(ControlTransport* transport);

// Little-endian field access shared by the client and the simulated driver.
void putU32(std::uint8_t* at, std::uint32_t value);
void putU64(std::uint8_t* at, std::uint64_t value);
std::uint32_t getU32(const std::uint8_t* at);
std::uint64_t getU64(const std::uint8_t* at);
bool hasControlMarker(const std::uint8_t* bytes, std::size_t size);

struct RenderPreference {
    std::string status = "skipped";
    std::string reason = "not_attempted";
    std::uint64_t adapterLuid = 0;
    bool adapterPresent = false;
    std::uint32_t nativeError = 0;
};

// The one-time request that the driver render on the preferred hardware adapter; the selector
// answers that adapter's LUID (high part in the upper 32 bits).
RenderPreference requestRenderAdapterPreference(ControlClient& client,
                                                const std::function<std::optional<std::uint64_t>()>& selector);

}  // namespace virtual_display::driver
