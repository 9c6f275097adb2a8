// Operating-system facts in the process environment.
#pragma once

#include <string>

#include "util/error.h"

namespace sys {

// Where the distribution describes itself.
inline constexpr const char* osReleasePath = "/etc/os-release";

// Loads /etc/os-release into the environment of the process (and so of every
// child): variables already set keep their values.
util::Error LoadOSReleaseEnv();

// Fails with "NAME env variable not set" unless the variable is set; an
// empty value counts as set.
util::Error requireEnv(const std::string& name);
util::Error RequireOSNameEnv();

}  // namespace sys
