#include "app/app.h"

namespace app {

util::Error SystemUpdate(config::Config) {
  return util::Error("system-update is not available in this build");
}

}  // namespace app
