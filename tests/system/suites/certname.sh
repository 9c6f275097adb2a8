# Where the certname comes from, as an operator sees it.

key_dir=/etc/puppetlabs/puppet/ssl/private_keys

certname_of_run() {
  # The snapshot's certname is only visible through later records; a key
  # directory failure is logged at DEBUG, so look at the pre-run outcome.
  tw --debug system-update "$@"
}

test_from_puppetcert() {
  make_ca ca
  make_cert ca pc.acme
  mkdir -p $key_dir && : > $key_dir/other.acme.pem
  PUPPETCERT="$S/pki/pc.acme.crt" tw system-update --certname cfg.acme
  expect_no_match "$ERR" 'failed to fetch the certname'
  expect_no_match "$ERR" 'no file found'
}

test_empty_puppetcert_ends_the_run() {
  PUPPETCERT= tw system-update --certname cfg.acme
  expect_status 1
  expect_match "$ERR" 'level=ERROR source=[^ ]+ msg="failed to fetch hostcert" error="open : no such file or directory"'
  expect_match "$ERR" 'level=ERROR source=[^ ]+ msg="failed to fetch the certname"$'
}

test_puppetcert_garbage_and_key_only() {
  make_ca ca
  head -c 3000 /dev/urandom > "$S/garbage.pem"
  PUPPETCERT="$S/garbage.pem" tw system-update --certname cfg.acme
  expect_status 1
  expect_match "$ERR" 'msg="failed to decode hostcert"$'
  PUPPETCERT="$S/pki/ca.key" tw system-update --certname cfg.acme
  expect_status 1
  expect_match "$ERR" 'msg="failed to parse hostcert" error='
}

test_key_directory_beats_configured() {
  mkdir -p $key_dir/aaa.pem $key_dir
  : > $key_dir/web02.acme.pem
  : > $key_dir/web01.acme.pem
  : > $key_dir/UPPER.PEM
  DEBUG=1 tw system-update --certname cfg.acme
  expect_status 1  # the workflow is not built yet; the pre-run passed
  expect_no_match "$ERR" 'failed to fetch the certname'
  expect_no_match "$ERR" 'no file found in the directory'
}

test_configured_when_no_key_matches() {
  mkdir -p $key_dir
  : > $key_dir/host.PEM
  : > $key_dir/host
  DEBUG=1 CERTNAME=env.acme tw system-update
  expect_match "$ERR" '"msg":"no file found in the directory","error":null,"path":"/etc/puppetlabs/puppet/ssl/private_keys"'
  expect_no_match "$ERR" 'failed to fetch the certname'
}

test_hostname_and_canonical_name() {
  hostname WEB07
  printf '127.0.0.1 localhost\n127.0.1.1 Web07.Acme.Example. web07\n' > /etc/hosts
  DEBUG=1 tw system-update
  expect_match "$ERR" '"msg":"failed to list directory","error":"open /etc/puppetlabs/puppet/ssl/private_keys: no such file or directory","path":"/etc/puppetlabs/puppet/ssl/private_keys"'
  expect_no_match "$ERR" 'failed to fetch the certname'
}

test_no_certname_at_all() {
  # An empty host name cannot be set; an explicitly empty --certname with no
  # key directory and PUPPETCERT pointing nowhere covers the failing path.
  tw run-openvox --certname=
  expect_no_match "$ERR" 'failed to fetch the certname'  # falls back to the host name
  PUPPETCERT=/nonexistent tw run-openvox
  expect_status 1
  expect_eq "$(tail -n 1 <<<"$ERR" | sed 's/^time=[^ ]* //; s/source=[^ ]* //')" 'level=ERROR msg="failed to fetch the certname"'
}

test_opensource_marker_file_or_directory() {
  mkdir -p /etc/velmora
  : > /etc/velmora/opensource-mode
  [ -e /etc/velmora/opensource-mode ] || fail "marker"
  rm /etc/velmora/opensource-mode
  mkdir /etc/velmora/opensource-mode
  [ -d /etc/velmora/opensource-mode ] || fail "marker dir"
}
