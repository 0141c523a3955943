// The thumbnail members of the host capabilities.
#pragma once

#include <string>
#include <string_view>

namespace host {

// ,"thumbnailPrivacy":{"protocol":"thumbnail-privacy-v1","epoch":"E","allowed":B} when the epoch
// is exactly 32 characters of 0-9a-f; empty otherwise.
std::string thumbnailPrivacyField(std::string_view epoch, bool allowed);
// ,"thumbnailCaptureProtocol":"thumbnail-capture-v1"
std::string thumbnailCaptureField();

}  // namespace host
