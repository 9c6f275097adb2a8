# Where the Debian package installs its files, as paths inside its root:
# the other artifacts of a release (artifacts.sh, rpm.sh) take them from
# there. Sourced.
pkg_sbin=usr/sbin/tarnwick-cli
pkg_defaults=etc/default/tarnwick-cli
pkg_man=usr/share/man/man8/tarnwick-cli.8.gz
pkg_bash_completion=usr/share/bash-completion/completions/tarnwick-cli
pkg_zsh_completion=usr/share/zsh/vendor-completions/_tarnwick-cli
pkg_fish_completion=usr/share/fish/vendor_completions.d/tarnwick-cli.fish
