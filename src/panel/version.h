// Version texts of the client as the panel and the distribution file write
// them ("v1.2.3-beta"), and the comparison the update check uses. Pure
// functions; called by the panel client and the orchestrator's update check.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velquora::panel {

// The numeric parts of a version text ("v1.2.3-beta" -> 1, 2, 3); parsing
// stops at the first part without leading digits.
std::vector<int64_t> ParseVersion(std::string_view v);

// True when candidate is a strictly higher version than current; false when
// either has no numeric part.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace velquora::panel
