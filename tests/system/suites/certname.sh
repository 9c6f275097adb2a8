# Where the certname comes from, as an operator sees it.

key_dir=/etc/puppetlabs/puppet/ssl/private_keys

# Runs run-openvox in agent mode with no API reachable; the client names the
# certificate it looks for (or, for a name without a customer part, the
# customer lookup names the certname), which shows the certname resolved.
certname_of_run() {
  tw run-openvox "$@" >&2
  sed -n -e 's|.*msg="failed to load certifcate" .* cert=/etc/puppetlabs/puppet/ssl/certs/\(.*\)\.pem cert=.*|\1|p' \
    -e 's|.*msg="could not determine customer ID from certname, using defaults" certname=\(.*\)$|\1|p' \
    "$S/out/stderr" | head -n 1
}

test_from_puppetcert() {
  make_ca ca
  make_cert ca pc.acme
  mkdir -p $key_dir && : > $key_dir/other.acme.pem
  expect_eq "$(PUPPETCERT="$S/pki/pc.acme.crt" certname_of_run --certname cfg.acme)" pc.acme
}

test_empty_puppetcert_ends_the_run() {
  PUPPETCERT='' tw system-update --certname cfg.acme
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
  expect_eq "$(certname_of_run --certname cfg.acme)" web01.acme
}

test_configured_when_no_key_matches() {
  mkdir -p $key_dir
  : > $key_dir/host.PEM
  : > $key_dir/host
  DEBUG=1 CERTNAME=env.acme tw system-update
  expect_match "$ERR" '"msg":"no file found in the directory","error":null,"path":"/etc/puppetlabs/puppet/ssl/private_keys"'
  expect_eq "$(CERTNAME=env.acme certname_of_run)" env.acme
  expect_eq "$(CERTNAME=env.acme certname_of_run --certname flag.acme)" flag.acme
}

test_hostname_and_canonical_name() {
  hostname WEB07
  printf '127.0.0.1 localhost\n127.0.1.1 Web07.Acme.Example. web07\n' > /etc/hosts
  DEBUG=1 tw system-update
  expect_match "$ERR" '"msg":"failed to list directory","error":"open /etc/puppetlabs/puppet/ssl/private_keys: no such file or directory","path":"/etc/puppetlabs/puppet/ssl/private_keys"'
  expect_eq "$(certname_of_run)" web07.acme.example
  # Without a canonical name the lower-cased host name is used.
  printf '127.0.0.1 localhost\n' > /etc/hosts
  expect_eq "$(certname_of_run)" web07
}

test_no_certname_at_all() {
  # An empty host name cannot be set; an explicitly empty --certname with no
  # key directory and PUPPETCERT pointing nowhere covers the failing path.
  # An explicitly empty --certname beats CERTNAME and falls back to the host.
  expect_eq "$(CERTNAME=env.acme certname_of_run --certname=)" sandbox
  PUPPETCERT=/nonexistent tw run-openvox
  expect_status 1
  expect_eq "$(tail -n 1 <<<"$ERR" | sed 's/^time=[^ ]* //; s/source=[^ ]* //')" 'level=ERROR msg="failed to fetch the certname"'
}

# Without a certname every command that runs ends at once with status 1:
# the hostcert's failure and the certname's are the only records, and
# nothing else is printed (no usage text, no second record of the error).
test_no_certname_ends_every_command_quietly() {
  local args
  for args in run-openvox system-update 'system-update --no-reboot' help 'completion bash'; do
    # shellcheck disable=SC2086 # the words of a command line
    PUPPETCERT=/nonexistent tw $args
    expect_status 1
    expect_eq "$OUT" "" "stdout of $args"
    expect_eq "$(grep -v '^time=[^ ]* level=INFO ' <<<"$ERR" | sed 's/^time=[^ ]* //; s/ source=[^ ]*//')" \
      'level=ERROR msg="failed to fetch hostcert" error="open /nonexistent: no such file or directory"
level=ERROR msg="failed to fetch the certname"' "records of $args"
  done
}

test_opensource_marker_file_or_directory() {
  mkdir -p /etc/velmora /opt/puppetlabs/bin
  printf '#!/bin/sh\nexit 0\n' > /opt/puppetlabs/bin/puppet
  chmod +x /opt/puppetlabs/bin/puppet
  tw run-openvox --certname web01.acme
  expect_no_match "$ERR" 'opensource mode'
  : > /etc/velmora/opensource-mode
  tw run-openvox --certname web01.acme
  expect_match "$ERR" 'msg="opensource mode, skipping Velmora API calls"$'
  rm /etc/velmora/opensource-mode
  mkdir /etc/velmora/opensource-mode
  tw run-openvox --certname web01.acme
  expect_match "$ERR" 'msg="opensource mode, skipping Velmora API calls"$'
  # A marker the program may not look at does not count.
  rm -r /etc/velmora/opensource-mode
  ln -s /nonexistent /etc/velmora/opensource-mode
  tw run-openvox --certname web01.acme
  expect_no_match "$ERR" 'opensource mode'
}
