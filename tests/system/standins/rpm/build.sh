#!/usr/bin/env bash
# build.sh OUT: builds the small noarch packages that the rpmfamilies
# scenarios publish, into OUT (NAME-VERSION-RELEASE.noarch.rpm). rpmbuild
# runs with a HOME and an rpm database of its own, so the host keeps none.
#
#   tw-demo 1.0, 2.0       a %config(noreplace) file /etc/tw-demo/tw-demo.conf
#                          ("level = N") and /usr/share/tw-demo/version
#   tw-extra 1.0, 2.0      for a second repository
#   kernel 5.14.0-362.el9, 5.14.0-427.el9
#                          /boot/vmlinuz-VERSION-RELEASE.x86_64
#   glibc 2.34-1, 2.34-2   a package the distributions name as needing a reboot
#   tw-pre 1.0, 2.0        2.0's %pre fails
#   tw-post 1.0, 2.0       2.0's %post fails
#   tw-eula 1.0, 2.0       plain; its licence is added to the repository
#   tw-slow 1.0, 2.0       %post waits while /run/tw-slow-hang exists
#                          (writing its pid to /run/tw-slow-hang.pid)
#   tw-base 1.0            provides /bin/sh, as bash does on RPM distributions
#   ca-certificates, ca-certificates-cacert, ca-certificates-mozilla, openssl 1.0
#                          what the CA step queries with rpm -q
set -euo pipefail
out=$1
work=$(mktemp -d /tmp/tarnwick-rpmfixtures.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# package NAME VERSION RELEASE FILE... [-- SCRIPTLETS]: FILE is PATH=CONTENT, or
# %config(noreplace)PATH=CONTENT.
package() {
  local name=$1 version=$2 release=$3 f path content files="" install="" scripts="" provides=""
  shift 3
  if [[ ${1:-} == Provides:* ]]; then provides=$1; shift; fi
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    f=$1
    path=${f%%=*}
    content=${f#*=}
    files+="$path"$'\n'
    path=${path#%config(noreplace)}
    install+="mkdir -p %{buildroot}$(dirname "$path")"$'\n'
    install+="printf '%s\\n' '$content' > %{buildroot}$path"$'\n'
    shift
  done
  [ $# -eq 0 ] || { shift; scripts=$*; }
  cat > "$work/$name-$version-$release.recipe" <<EOF
Name: $name
Version: $version
Release: $release
Summary: small package for the system-update tests
License: MIT
BuildArch: noarch
$provides

%description
A package of the system-update tests.

%install
$install
$scripts

%files
$files
EOF
  HOME=$work rpmbuild -bb --quiet \
    --define "_topdir $work/top" --define "_dbpath $work/db" --define "_rpmdir $out" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "_source_date_epoch_from_changelog 0" \
    "$work/$name-$version-$release.recipe" >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    exit 1
  }
}

for v in 1.0:1 2.0:2; do
  package tw-demo "${v%:*}" 1 "%config(noreplace)/etc/tw-demo/tw-demo.conf=level = ${v#*:}" \
    "/usr/share/tw-demo/version=${v%:*}"
  package tw-extra "${v%:*}" 1 "/usr/share/tw-extra/version=${v%:*}"
  package tw-eula "${v%:*}" 1 "/usr/share/tw-eula/version=${v%:*}"
done
for r in 362.el9 427.el9; do
  package kernel 5.14.0 "$r" "/boot/vmlinuz-5.14.0-$r.x86_64=kernel $r"
done
for r in 1 2; do
  package glibc 2.34 "$r" "/usr/share/tw-glibc/release=$r"
done
package tw-pre 1.0 1 /usr/share/tw-pre/version=1.0
package tw-pre 2.0 1 /usr/share/tw-pre/version=2.0 -- $'%pre\necho "tw-pre: refusing" >&2\nexit 1'
package tw-post 1.0 1 /usr/share/tw-post/version=1.0
package tw-post 2.0 1 /usr/share/tw-post/version=2.0 -- $'%post\necho "tw-post: failing" >&2\nexit 1'
for v in 1.0 2.0; do
  package tw-slow "$v" 1 "/usr/share/tw-slow/version=$v" -- '%post
if [ -e /run/tw-slow-hang ]; then
  echo $$ > /run/tw-slow-hang.pid
  while [ -e /run/tw-slow-hang ]; do sleep 0.1; done
fi'
done
# The shell of the scriptlets: the roots' own is dpkg's, unknown to rpm.
package tw-base 1.0 1 "Provides: /bin/sh" /usr/share/tw-base/version=1.0
for n in ca-certificates ca-certificates-cacert ca-certificates-mozilla openssl; do
  package "$n" 1.0 1 "/usr/share/tw-fixtures/$n=placeholder"
done
