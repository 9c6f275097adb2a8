#include "app/app.h"

namespace app {

util::Error RunOpenvox(config::Config, const RunOpenvoxOptions&) {
  return util::Error("run-openvox is not available in this build");
}

}  // namespace app
