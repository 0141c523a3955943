// The display topology in force before a session's display v2 changes, recorded so that it can
// be put back after the session, a worker crash or a service restart. One canonical line of
// JSON in display-v2.state; the reader accepts only the exact text the writer would produce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/v2/v2_topology.h"

namespace host {

struct DisplayV2State {
    std::string session;  // the stream session id, or "v1-migrated"; may be empty
    NativeCcdData topology;
    std::vector<NativeDisplayTarget> owned;
    std::optional<DisplayV2Console> console;
};

inline constexpr std::size_t kDisplayV2StateMaxBytes = 65536;

std::filesystem::path displayV2StatePath();

// Throws "display_v2_state_invalid" or "native_topology_mode_invalid" for a record that breaks
// the file's rules.
std::string displayV2StateJson(const DisplayV2State& state);
// Throws "display_v2_state_invalid", a JSON parser error or a mode error.
DisplayV2State parseDisplayV2State(std::string_view text);
// Lower-case hexadecimal only; throws "display_v2_state_invalid".
std::string decodeLowerHex(std::string_view text);

struct DisplayV2Store {
    std::function<std::optional<std::string>()> read;  // nothing when there is no file
    std::function<bool(const std::string& text)> write;  // atomic replacement; never throws
    std::function<bool()> remove;                        // true when the file is gone
    std::function<void()> quarantine = [] {};            // sets a bad file aside as .bad
};

DisplayV2Store displayV2FileStore(std::u16string path, JournalTrust trusted, JournalFileSystem files);
DisplayV2Store displayV2FileStore(std::u16string path, JournalTrust trusted);

}  // namespace host
