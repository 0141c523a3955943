// The process modes of the capture, dispatched by the host's command line: the encoder
// self-tests and the thumbnail capture helper.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// "--thumbnail-capture": the thumbnail capture helper in the user's session.
int thumbnailCaptureHelper();

// "--encode-selftest" / "--capture-selftest" PATH: encodes frames (from the screen when
// capture is true) into PATH and returns how many H.264 frames the software encoder produced.
// Starts COM and Media Foundation itself.
std::uint32_t encodeSelfTest(const std::u16string& path, bool capture, std::uint32_t frames);

}  // namespace host
