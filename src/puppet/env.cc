#include "puppet/env.h"

#include <string>

#include "util/dotenv.h"

namespace puppet {

util::Error LoadPuppetEnv() {
  util::Error err = util::LoadDotEnv(kEnvFile);
  if (!err || err.Is(util::ErrDotEnvNotFound)) return util::Error();
  return util::Error::Wrap(std::string("could not load ") + kEnvFile + ": %w", err);
}

}  // namespace puppet
