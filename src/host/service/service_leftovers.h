// What the host's writers, stopped by a crash or a kill before their move, left beside their
// files, and the registration half written by such a stop: both put right by the service.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "transport/credential_store.h"

namespace host {

// The files the service removes the temporary siblings of as it starts and while it runs (the
// display journals and the display state file are swept by the native display service as it
// opens its folders).
std::vector<std::filesystem::path> serviceSweptFiles();

// Removes those leftovers, only those old enough to be (removeTempFileLeftovers): the settings
// program, an enroller or the autologon recovery may be writing one of those files now. Never
// throws; the number removed.
std::size_t removeServiceWriterLeftovers();

// A writer of the registration commits the credential before settings.json: after a stop between
// the two, the loaded credential is what settings.json is made to name. Never throws; true when
// settings.json was rewritten.
bool settleRegistrationSettings(const Credentials& loaded);

}  // namespace host
