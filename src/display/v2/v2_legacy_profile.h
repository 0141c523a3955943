// The state files of the older native display path: a stream profile that still holds the
// console becomes display v2 state, so that the display v2 restore can put the console back,
// and the files themselves are moved into an archive once per service run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/v2/v2_state.h"

namespace host {

// Nothing for a restored profile or one that switched no console off; a profile that does not
// parse throws its reader's error.
std::optional<DisplayV2State> migrateStreamProfileToDisplayV2(std::string_view profileText);

struct V1ArchiveResult {
    bool found = false;      // a legacy file was present
    bool archived = false;   // every legacy file was moved
    bool converted = false;  // display-v2.state was written from the legacy profile
};

// The legacy files, in the order they are archived.
inline constexpr const char* kDisplayV1StateFiles[] = {
    "native-stream-profile.json",         "native-stream-launch.json",          "native-stream-retirement.json",
    "native-stream-expired-console.json", "native-stream-viewport-commit.json", "native-stream-reclaim.json"};

// "YYYYMMDD-HHMMSS-" in UTC and eight random lower-case hexadecimal digits: the archive folder
// of one service run.
std::string archiveStamp();

// Moves the legacy files into privateFolder/display-v1-archive/<stamp> (an existing stamp folder
// moves nothing), first writing display-v2.state from the legacy profile when there is none.
V1ArchiveResult archiveDisplayV1State(const std::filesystem::path& privateFolder, const DisplayV2Store& store,
                                      const std::function<std::optional<DisplayV2State>(std::string_view)>& converter,
                                      const std::function<bool(const std::filesystem::path&)>& trustCheck,
                                      const std::string& stamp);

}  // namespace host
