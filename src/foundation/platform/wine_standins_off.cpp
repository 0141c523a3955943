// Every build but the Wine test build: no stand-in, every answer "no" (wine_standins.h).
#include "foundation/platform/wine_standins.h"

namespace host {

bool wineStandInsBuilt() { return false; }
bool wineStandInsActive() { return false; }
void noteWineStandIn(WineStandIn, std::string_view) {}
bool wineStandInTrustsPath(const SecurityFacts&, AccessPolicy, const std::filesystem::path&) { return false; }
bool wineStandInTrustsHandle(void*, std::string_view) { return false; }
bool wineStandInRunsAsLocalSystem(const void*) { return false; }
std::optional<std::uint32_t> wineStandInActiveSession(std::uint32_t, std::size_t) { return std::nullopt; }
std::optional<bool> wineStandInSessionUnlocked(std::uint32_t) { return std::nullopt; }
std::optional<DisplayState> wineStandInVirtualDisplay(const DisplayState&) { return std::nullopt; }

}  // namespace host
