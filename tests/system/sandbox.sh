#!/usr/bin/env bash
# Runs one system test inside the namespaces made by run.sh: sets up the
# sandbox, loads the suite and calls the test function.
set -euo pipefail
id=$1
suite=${id%%:*}
test=${id#*:}
source "$TW_SYSTEST/lib.sh"
sandbox_setup
# shellcheck disable=SC1090 # the suite is named on the command line
source "${TW_SUITES:-$TW_SYSTEST/suites}/$suite.sh"
echo "== $id"
"test_$test"
echo "== ok"
