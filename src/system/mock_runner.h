// The shared test doubles, under the names this module's tests use.
#pragma once

#include "logger/log_capture.h"
#include "shell/mock_runner.h"

namespace sys::testing {
using logger::LogCapture;
using shell::testing::BareExit;
using shell::testing::Exited;
using shell::testing::MockRunner;
using shell::testing::Ok;
using shell::testing::Signalled;
using shell::testing::NotStarted;
}  // namespace sys::testing
