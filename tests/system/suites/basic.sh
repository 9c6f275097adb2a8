# Start-up as a user sees it: version, help, bad command lines.

test_version() {
  tw --version
  expect_status 0
  expect_eq "$OUT" "tarnwick-cli version v1.11.2"
  expect_eq "$ERR" ""
}

test_sandbox_is_private() {
  echo "sandbox.example" > /etc/hostname.test
  [ -e /etc/hostname.test ] || fail "overlay not writable"
  expect_eq "$(hostname)" "sandbox"
  ip -o addr show | grep -qv ' lo ' && fail "network namespace has more than lo"
  true
}
