/*
 * Loads the distribution's own description into the process environment and checks that a required
 * variable is present.
 */
#include "system/env.h"

#include <cstdlib>

#include "util/dotenv.h"

namespace sys {

util::Error LoadOSReleaseEnv() {
  util::Error err = util::LoadDotEnv(osReleasePath);
  return util::Error::WithCause(std::string("could not load ") + osReleasePath + ": " + err.Text(),
                                err);
}

util::Error requireEnv(const std::string& name) {
  // getenv returns null for an unset variable alone, so an empty value passes.
  if (std::getenv(name.c_str()) == nullptr) return util::Error(name + " env variable not set");
  return {};
}

util::Error RequireOSNameEnv() { return requireEnv("NAME"); }

}  // namespace sys
