// HTTP Date header parsing: the IMF-fixdate form, the obsolete RFC 850 form
// and the asctime form, tried in that order. Used to measure the panel's
// clock offset.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"

namespace velquora::panel {

std::optional<base::TimePoint> ParseHTTPDate(std::string_view s);

}  // namespace velquora::panel
