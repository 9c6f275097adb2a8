// The program changes packages and reboots: it must run as root.
#pragma once

#include "util/error.h"

namespace sys {

// Recognisable through wrapping with Error::Is.
inline const util::Error ErrNotRoot{"this command needs to be run as the root user"};

// Succeeds when the account of the process's user is named "root". The name
// decides, not the user id.
util::Error RequireRootUser();

}  // namespace sys
