# Where the Debian package installs its files, as paths inside its root:
# the other artifacts of a release (artifacts.sh, rpm.sh) take them from
# there. Sourced.
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_sbin=usr/sbin/tarnwick-cli
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_defaults=etc/default/tarnwick-cli
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_man=usr/share/man/man8/tarnwick-cli.8.gz
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_bash_completion=usr/share/bash-completion/completions/tarnwick-cli
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_zsh_completion=usr/share/zsh/vendor-completions/_tarnwick-cli
# shellcheck disable=SC2034 # read by artifacts.sh and rpm.sh
pkg_fish_completion=usr/share/fish/vendor_completions.d/tarnwick-cli.fish
