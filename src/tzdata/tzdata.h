// A copy of the zone database built into the executable, for hosts that
// ship no zoneinfo (routers). Zones are looked up by IANA name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace tzdata {

using Source = absl::time_internal::cctz::ZoneInfoSource;
using SourceFactory = std::function<std::unique_ptr<Source>(const std::string&)>;

// Every zone name in the built-in copy, sorted.
std::vector<std::string_view> Names();
// The release of the zone database the copy was made from ("2025b").
std::string_view Version();
// The built-in zone as a TZif file, or nothing for a name it lacks.
std::optional<std::string> TZif(std::string_view name);
// The built-in zone as abseil reads zones, or null for a name it lacks.
std::unique_ptr<Source> Open(std::string_view name);
// Abseil's zone source: the system's files through `system` (abseil's own
// lookup) first, the built-in copy only where they have nothing.
std::unique_ptr<Source> SystemThenBuiltIn(const std::string& name, const SourceFactory& system);

}  // namespace tzdata
