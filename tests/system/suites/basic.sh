# Start-up as a user sees it: version, help, bad command lines, log forms.

# A certname that needs nothing else: the agent's key directory.
with_key_certname() {
  mkdir -p /etc/puppetlabs/puppet/ssl/private_keys
  : > "/etc/puppetlabs/puppet/ssl/private_keys/$1.pem"
}

test_version() {
  for flag in --version -v; do
    tw $flag
    expect_status 0
    expect_eq "$OUT" "tarnwick-cli version v1.11.2"
    expect_eq "$ERR" ""  # no pre-run, no certname lookup
  done
}

test_help_without_command() {
  for args in "" "--help" "-h" "run-openvox --help" "system-update -h"; do
    tw $args
    expect_status 0
    expect_match "$OUT" '^Usage:'
    expect_eq "$ERR" ""
  done
  tw
  expect_match "$OUT" '^Manage your server with tarnwick-cli$'
  expect_match "$OUT" '^  run-openvox   Execute run-openvox command$'
  expect_match "$OUT" '^  system-update Execute system-update command$'
  expect_no_match "$OUT" 'completion'
  tw run-openvox --help
  expect_match "$OUT" '^A longer description of run-openvox command$'
  expect_match "$OUT" '^\$ tarnwick-cli run-openvox --certname [a-z0-9]+\.[a-z0-9]+ --environment testing --tag nginx$'
  expect_match "$OUT" 'Puppet environment for this run only'
}

test_unknown_command() {
  tw frobnicate
  expect_status 1
  expect_eq "$OUT" ""
  expect_eq "$(sed -n 1p <<<"$ERR")" 'Error: unknown command "frobnicate" for "tarnwick-cli"'
  expect_eq "$(sed -n 2p <<<"$ERR")" "Run 'tarnwick-cli --help' for usage."
  expect_match "$(sed -n 3p <<<"$ERR")" '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR unknown command "frobnicate" for "tarnwick-cli"$'
  tw run-opnvox
  expect_status 1
  expect_match "$ERR" '^Did you mean this\?$'
  expect_match "$ERR" $'^\trun-openvox$'
}

test_unknown_flag_on_subcommand_is_one_line() {
  with_key_certname web01.acme
  for cmd in run-openvox system-update; do
    tw $cmd --bogus
    expect_status 1
    expect_eq "$OUT" ""
    expect_eq "$(line_count "$ERR")" 1
    expect_match "$ERR" '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ERROR unknown flag: --bogus$'
  done
  # --no-reboot belongs to system-update only.
  tw run-openvox --no-reboot
  expect_status 1
  expect_match "$ERR" 'ERROR unknown flag: --no-reboot$'
  tw run-openvox --environment
  expect_status 1
  expect_match "$ERR" 'ERROR flag needs an argument: --environment$'
}

test_bad_root_flag_shows_usage() {
  tw --bogus run-openvox
  expect_status 1
  expect_eq "$(sed -n 1p <<<"$ERR")" "Error: unknown flag: --bogus"
  expect_match "$ERR" '^Usage:$'
  expect_match "$ERR" 'ERROR unknown flag: --bogus$'
}

test_positional_arguments_are_ignored() {
  with_key_certname web01.acme
  tw system-update extra words --skip-openvox
  expect_match "$ERR" 'level=INFO .* msg="Openvox-agent run will be skipped"'
}

test_first_record_and_text_form() {
  with_key_certname web01.acme
  tw system-update
  expect_match "$(sed -n 1p <<<"$ERR")" '^time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=INFO source=[^ ]+\.cc:[0-9]+ msg=tarnwick-cli version=v1\.11\.2$'
}

test_debug_switches_to_json() {
  with_key_certname web01.acme
  DEBUG=1 tw system-update
  expect_match "$(sed -n 1p <<<"$ERR")" '^\{"time":"[^"]+","level":"INFO","source":\{"function":"[^"]+","file":"[^"]+","line":[0-9]+\},"msg":"tarnwick-cli","version":"v1.11.2"\}$'
  DEBUG=yes tw system-update
  expect_match "$(sed -n 1p <<<"$ERR")" '^time='
  DEBUG=1 tw --debug=false system-update
  expect_match "$(sed -n 1p <<<"$ERR")" '^time='
  tw system-update --debug
  expect_match "$(sed -n 1p <<<"$ERR")" '^\{"time"'
}

# journal_levels: each record line of $ERR as "PREFIX LEVEL" (PREFIX "-"
# when the line has none), for the text, JSON and default forms.
journal_levels() {
  sed -E -e 's/^(<[0-9]>)?(time=[^ ]+ level=|\{"time":"[^"]+","level":"|[0-9\/]+ [0-9:]+ )([A-Z]+).*/\1 \3/' \
    -e 's/^ /- /' <<<"$ERR" | sort -u | tr '\n' ' '
}

# Under systemd, JOURNAL_STREAM names the device and inode of the journal's
# stream: only when it names standard error do records carry their syslog
# priority (which journald strips and applies).
test_journal_priority_prefixes() {
  with_key_certname web01.acme
  local self other
  : > "$S/out/stderr"
  self=$(stat -c '%d:%i' "$S/out/stderr")
  other=$(stat -c '%d:%i' /etc/passwd)
  JOURNAL_STREAM=$self tw system-update
  expect_status 0
  expect_eq "$(journal_levels)" "<3> ERROR <6> INFO " "text form"
  JOURNAL_STREAM=$self DEBUG=1 tw system-update
  expect_eq "$(journal_levels)" "<3> ERROR <6> INFO <7> DEBUG " "JSON form"
  JOURNAL_STREAM=$self tw run-openvox --bogus
  expect_eq "$(journal_levels)" "<3> ERROR " "before the logger is set up"
  for value in "$other" "" "${self}0" garbage; do
    JOURNAL_STREAM=$value DEBUG=1 tw system-update
    expect_eq "$(journal_levels)" "- DEBUG - ERROR - INFO " "JOURNAL_STREAM=$value"
  done
  env -u JOURNAL_STREAM "$TW_BIN" system-update >"$S/out/stdout" 2>"$S/out/stderr" || true
  program_ended "tarnwick-cli system-update (no JOURNAL_STREAM)" $?
  expect_eq "$(journal_levels)" "- ERROR - INFO " "unset"
}

# The same through a real journald of the test's own (its sockets and
# journal on tmpfs in this namespace): the service manager's part, a stream
# on standard error and JOURNAL_STREAM naming it, is played by systemd-cat.
test_journal_priorities_through_journald() {
  local journald=/lib/systemd/systemd-journald
  [ -x "$journald" ] || skip "no systemd-journald"
  command -v systemd-cat >/dev/null || skip "no systemd-cat"
  with_key_certname web01.acme
  local d
  for d in /run/systemd/journal /run/log /var/log/journal; do
    mkdir -p "$d"
    mount -t tmpfs journal "$d"
  done
  "$journald" >"$S/journald.log" 2>&1 &
  for _ in $(seq 100); do
    [ -S /run/systemd/journal/stdout ] && journalctl --sync 2>/dev/null && break
    sleep 0.1
  done
  [ -S /run/systemd/journal/stdout ] || fail "journald did not start: $(cat "$S/journald.log")"
  for debug in "" 1; do
    DEBUG=$debug systemd-cat -t "tw$debug" sh -c \
      'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0" system-update' "$TW_BIN"
  done
  journalctl --sync
  local warn info all
  warn=$(journalctl --no-pager -q -o cat -t tw -p warning)
  info=$(journalctl --no-pager -q -o cat -t tw -p info)
  all=$(journalctl --no-pager -q -o cat -t tw1 -p debug)
  echo "$warn" "$info" "$all" | sed 's/^/  journal| /'
  expect_match "$warn" '^time=[^ ]+ level=ERROR .*msg="unable to get service window status"'
  expect_no_match "$warn" 'level=INFO'
  expect_match "$info" '^time=[^ ]+ level=INFO .*msg=tarnwick-cli version='
  expect_no_match "$info$all" '^<'
  expect_match "$all" '^\{"time":"[^"]+","level":"DEBUG"'
  expect_eq "$(journalctl --no-pager -q -o cat -t tw1 -p info | grep -c '"level":"DEBUG"')" 0 "DEBUG at info"
  expect_eq "$(journalctl --no-pager -q -o cat -t tw1 -p err | grep -vc '"level":"ERROR"')" 0 "only ERROR at err"
}

test_skip_openvox_from_environment() {
  with_key_certname web01.acme
  SKIP_OPENVOX=true tw system-update
  expect_match "$ERR" 'msg="Openvox-agent run will be skipped"'
  SKIP_OPENVOX=true tw system-update --skip-openvox=false
  expect_no_match "$ERR" 'will be skipped'
}

test_bash_completion_in_real_bash() {
  with_key_certname web01.acme
  tw completion bash
  expect_status 0
  echo "$OUT" > "$S/completion.bash"
  cat > "$S/complete.sh" <<'SH'
source "$1"
complete_words() {
  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()
  __root_tarnwick_cli tarnwick-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "${COMPREPLY[*]}"
}
echo "1:$(complete_words tarnwick-cli r)"
echo "2:$(complete_words tarnwick-cli run-openvox --e)"
echo "3:$(complete_words tarnwick-cli system-update --no)"
echo "4:$(complete_words tarnwick-cli --certname web01.acme s)"
echo "5:$(complete_words tarnwick-cli run-openvox --hiera-config '')"
echo "6:$(complete -p tarnwick-cli)"
SH
  local got
  got=$(bash --norc "$S/complete.sh" "$S/completion.bash")
  echo "$got"
  expect_match "$got" '^1:run-openvox$'
  expect_match "$got" '^2:--enforce --environmentpath --environment$'
  expect_match "$got" '^3:--no-reboot$'
  expect_match "$got" '^4:system-update$'
  expect_match "$got" '^5:$'
  expect_match "$got" '^6:complete -o default -F __root_tarnwick_cli tarnwick-cli$'
}

test_zsh_and_fish_completion_parse() {
  with_key_certname web01.acme
  tw completion zsh
  expect_status 0
  echo "$OUT" > "$S/_tarnwick-cli"
  zsh -n "$S/_tarnwick-cli" || fail "zsh rejects the script"
  expect_match "$OUT" '^#compdef tarnwick-cli$'
  tw completion fish
  expect_status 0
  echo "$OUT" > "$S/tarnwick-cli.fish"
  fish --no-execute "$S/tarnwick-cli.fish" || fail "fish rejects the script"
  expect_match "$OUT" "-a 'run-openvox' -d 'Execute run-openvox command'"
}
