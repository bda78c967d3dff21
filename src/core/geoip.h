// EnsureGeoIP: makes sure the GeoIP database the core reads is in place.
// Called by the supervisor at the start of every core start; its errors are
// only warnings there.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "logging/logging.h"

namespace velquora::core {

base::Status EnsureGeoIP(const std::string& src, const std::string& target,
                         std::optional<logging::Logger> log = std::nullopt);

}  // namespace velquora::core
