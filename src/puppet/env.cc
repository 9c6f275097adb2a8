/*
 * Loads the agent's variables file, treating a missing one as success and wrapping other errors
 * with its path.
 */
#include "puppet/env.h"

#include <string>

#include "util/dotenv.h"
#include "util/file.h"

namespace puppet {

util::Error LoadPuppetEnv() {
  util::Error err = util::LoadDotEnv(kEnvFile);
  if (!err || err.Is(util::ErrNotExist)) return util::Error();
  return util::Error::WithCause(std::string("could not load ") + kEnvFile + ": " + err.Text(), err);
}

}  // namespace puppet
