#include "media/encode/video_encoder.h"

namespace host {

// Linux has no COM or Media Foundation to start.
MediaFoundationScope::MediaFoundationScope() = default;
MediaFoundationScope::~MediaFoundationScope() = default;

}  // namespace host
