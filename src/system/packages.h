// Updates every installed package with the distribution's package manager.
#pragma once

#include <string_view>

#include "shell/runner.h"
#include "util/error.h"

namespace sys {

// Picks the routine for the distribution `id`; an unknown distribution is
// logged and left alone (success).
util::Error UpdateSystem(shell::Runner& runner, std::string_view id);

util::Error updateDebian(shell::Runner& runner);
util::Error updateRedHat(shell::Runner& runner);
util::Error updateSUSE(shell::Runner& runner);

}  // namespace sys
