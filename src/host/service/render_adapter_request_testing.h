// A virtual display driver that answers the render adapter request's steps as an idle driver
// does (protocol 3.6, a valid state without outputs) and records every request it is sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "display/virtual/driver/control_transport.h"

namespace host::testing {

class IdleDriverTransport final : public virtual_display::driver::ControlTransport {
public:
    struct Request {
        std::uint32_t ioctl;
        std::vector<std::uint8_t> input;
    };
    std::vector<Request> requests;

    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        const auto* in = static_cast<const std::uint8_t*>(input);
        requests.push_back({ioctl, std::vector<std::uint8_t>(in, in + inputSize)});
        windowsError = 0;
        // The marker as the driver's interface defines it: {A2864284-77FE-4336-A828-00FEEC89EBAC}.
        static const std::uint8_t marker[16] = {0x84, 0x42, 0x86, 0xA2, 0xFE, 0x77, 0x36, 0x43,
                                                0xA8, 0x28, 0x00, 0xFE, 0xEC, 0x89, 0xEB, 0xAC};
        std::vector<std::uint8_t> reply;
        if (ioctl == 0x222400) {  // protocol: 3.6
            reply.assign(24, 0);
            reply[16] = 3;
            reply[18] = 6;
        } else if (ioctl == 0x226420) {  // state: no entries, valid
            reply.assign(1696, 0);
        }
        if (!reply.empty()) std::memcpy(reply.data(), marker, sizeof(marker));
        if (reply.size() > outputSize) {
            windowsError = 234;
            bytesReturned = 0;
            return false;
        }
        if (!reply.empty()) std::memcpy(output, reply.data(), reply.size());
        bytesReturned = reply.size();
        return true;
    }

    // The render adapter requests sent (IOCTL 0x22A42C).
    std::vector<Request> renderRequests() const {
        std::vector<Request> out;
        for (const Request& r : requests)
            if (r.ioctl == 0x22A42C) out.push_back(r);
        return out;
    }
};

}  // namespace host::testing
