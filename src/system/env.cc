#include "system/env.h"

#include <cstdlib>

#include "util/dotenv.h"

namespace sys {

util::Error LoadOSReleaseEnv() {
  return util::Error::Wrap(std::string("could not load ") + osReleasePath + ": %w",
                           util::LoadDotEnv(osReleasePath));
}

util::Error requireEnv(const std::string& name) {
  if (std::getenv(name.c_str()) == nullptr) return util::Error(name + " env variable not set");
  return {};
}

util::Error RequireOSNameEnv() { return requireEnv("NAME"); }

}  // namespace sys
