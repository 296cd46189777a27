#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR ARCH
# Builds the Debian package of BUILD_DIR with cpack into a folder of its own
# and checks it without installing it: the file list, the conffile, the
# package's architecture, its version (which names the Debian release of
# this machine) and computed dependencies (that release's libraries, so
# that apt refuses the package on another release), the ELF architecture of
# the packaged program, the default configuration, and the systemd unit
# (its settings, and systemd-analyze verify where that tool exists).
set -euo pipefail
build=$1 source=$2 arch=$3
# shellcheck source=tests/packaging/make_package.sh
source "$(dirname "$0")/make_package.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

make_package "$build" "$work"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = zudizeriz ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  fail "Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
[ "$(basename "$deb")" = "zudizeriz_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  fail "file name $(basename "$deb")"
# The version names the Debian release that this machine runs (Raspberry Pi
# OS gives the Debian release it is built on).
project_version=$(sed -n 's/^project(zudizeriz VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
# shellcheck disable=SC1091 # the machine's own release
os_id=$(. /etc/os-release && echo "${ID:-}") os_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
version=$(dpkg-deb -f "$deb" Version)
case $os_id in
  debian | raspbian) release=deb$os_version ;;
  *) release=$os_id$os_version ;;
esac
if [ -n "$os_version" ]; then
  [ "$version" = "$project_version~$release" ] ||
    fail "Version is $version, not $project_version~$release"
else
  echo "SKIPPED: the version's release (no VERSION_ID in /etc/os-release)"
fi

# Computed from the program by dpkg-shlibdeps, not written by hand: the
# package of this machine that holds each library the program needs.
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
dpkg-deb -x "$deb" "$work/root"
needed=$(readelf -d "$work/root/usr/local/bin/zudizeriz" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "readelf found no library that the program needs"
for soname in $needed; do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | sed -n "s/^\([^:, ]*\):$arch: .*/\1/p" | head -n 1)
  if [ -z "$owner" ]; then
    fail "no package of $arch holds $soname"
  elif ! grep -qxF "$owner" <<<"$depended"; then
    fail "Depends lacks $owner (for $soname): $depends"
  fi
done
# systemd hears the station through its own socket: no libsystemd, nor the
# compression and crypto libraries that come with it.
if grep -qx 'libsystemd0' <<<"$depended"; then
  fail "Depends names libsystemd0: $depends"
fi

# The libraries that differ between the releases. A package built here
# names this release's; one that names the other release's is refused by
# apt with its missing-dependency message (simulated: nothing is installed).
# The first two changed their interface between the releases; Debian 13's
# libssl3t64 and libmicrohttpd12t64 also provide the Debian 12 names on
# 64-bit architectures, so only the first two are sure to be refused.
declare -A release_libraries=(
  [deb12]="libtinyxml2-9 libgpiod2 libmicrohttpd12 libssl3"
  [deb13]="libtinyxml2-11 libgpiod3 libmicrohttpd12t64 libssl3t64"
)
other_release=""
case $release in
  deb12) other_release=deb13 ;;
  deb13) other_release=deb12 ;;
esac
if [ -z "$other_release" ]; then
  echo "SKIPPED: the libraries of a Debian release ($os_id $os_version is neither Debian 12 nor 13)"
else
  for library in ${release_libraries[$release]}; do
    grep -qxF "$library" <<<"$depended" || fail "Depends lacks $release's $library: $depends"
  done
  # The same package as if built on the other release.
  dpkg-deb -R "$deb" "$work/other"
  read -ra ours <<<"${release_libraries[$release]}"
  read -ra theirs <<<"${release_libraries[$other_release]}"
  other_depends=$depends
  for i in "${!ours[@]}"; do
    other_depends=$(sed -E "s/(^|, )${ours[$i]}( \([^)]*\))?(,|$)/\1${theirs[$i]}\3/" <<<"$other_depends")
  done
  sed -i "s/^Depends: .*/Depends: $other_depends/" "$work/other/DEBIAN/control"
  dpkg-deb -b "$work/other" "$work/other.deb" >/dev/null
  apt_simulate() {
    (cd "$work" && apt-get -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
      install "./$1" 2>&1)
  }
  if ! command -v apt-get >/dev/null; then
    echo "SKIPPED: apt's answer to each release's package (no apt-get)"
  else
    if refusal=$(apt_simulate other.deb); then
      fail "apt would install a package of $other_release here: $refusal"
    else
      for library in "${theirs[@]:0:2}"; do
        grep -qE "^ *(zudizeriz(:$arch)? : )?Depends: $library(:$arch)?( \(.*\))? but it is not installable$" \
          <<<"$refusal" || fail "apt's refusal does not name $library: $refusal"
      done
    fi
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
      accepted=$(apt_simulate "out/$(basename "$deb")") ||
        fail "apt would not install this machine's package: $accepted"
    fi
  fi
fi

# Files: exactly these, the program executable.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort)
expected="-rw-r--r-- ./usr/lib/systemd/system/zudizeriz-rollback.service
-rw-r--r-- ./usr/lib/systemd/system/zudizeriz.service
-rw-r--r-- ./usr/local/bin/bandixconfig.xml
-rw-r--r-- ./usr/share/doc/zudizeriz/changelog.gz
-rw-r--r-- ./usr/share/doc/zudizeriz/copyright
-rw-r--r-- ./usr/share/lintian/overrides/zudizeriz
-rwxr-xr-x ./usr/lib/zudizeriz/zudizeriz-rollback
-rwxr-xr-x ./usr/local/bin/zudizeriz"
[ "$files" = "$expected" ] || fail "files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

# The changelog's latest entry is this version, for this release's code name.
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unstable}")
entry=$(gzip -dc "$work/root/usr/share/doc/zudizeriz/changelog.gz" | head -n 1)
[ "$entry" = "zudizeriz ($version) $codename; urgency=medium" ] ||
  fail "the changelog begins: $entry"

# The configuration is a conffile, so that an upgrade keeps the owner's.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /usr/local/bin/bandixconfig.xml ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
done

cmp -s "$work/root/usr/local/bin/bandixconfig.xml" "$source/packaging/bandixconfig.xml" ||
  fail "bandixconfig.xml differs from packaging/bandixconfig.xml"

# The program is built for the package's architecture.
case $arch in
  amd64) elf='ELF 64-bit LSB .*x86-64' ;;
  arm64) elf='ELF 64-bit LSB .*ARM aarch64.*interpreter /lib/ld-linux-aarch64\.so\.1' ;;
  armhf) elf='ELF 32-bit LSB .*ARM, EABI5.*interpreter /lib/ld-linux-armhf\.so\.3' ;;
  *) elf='ELF' ;;
esac
program=$(file -b "$work/root/usr/local/bin/zudizeriz")
grep -Eq "$elf" <<<"$program" || fail "zudizeriz is not for $arch: $program"

# An upgrade from a package that had its unit in /lib/systemd/system. On a
# merged /usr (Debian 12 and 13) /lib is /usr/lib: dpkg must not delete the
# unit as a file that the new package no longer has. Both packages are
# installed by this machine's dpkg into a root folder of the test's own,
# without their maintainer scripts (they would call systemctl).
if [ "$(id -u)" -eq 0 ]; then
  fake=$work/upgrade
  mkdir -p "$fake/root/usr/lib" "$fake/root/usr/bin" "$fake/root/var/lib/dpkg/info" \
    "$fake/root/var/lib/dpkg/updates"
  ln -s usr/lib "$fake/root/lib"
  ln -s usr/bin "$fake/root/bin"
  touch "$fake/root/var/lib/dpkg/status" "$fake/root/var/lib/dpkg/available"
  for version in old new; do
    dpkg-deb -R "$deb" "$fake/$version"
    rm -f "$fake/$version"/DEBIAN/{postinst,prerm,postrm}
  done
  mkdir -p "$fake/old/lib/systemd/system"
  mv "$fake/old/usr/lib/systemd/system/zudizeriz.service" "$fake/old/lib/systemd/system/"
  sed -i 's/^Version: .*/Version: 2.1.0/' "$fake/old/DEBIAN/control"
  (cd "$fake/old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
    xargs -0 md5sum >DEBIAN/md5sums)
  for version in old new; do
    dpkg-deb -b "$fake/$version" "$fake/$version.deb" >/dev/null
    dpkg --root="$fake/root" --log="$fake/dpkg.log" --force-depends,architecture -i "$fake/$version.deb" \
      >"$fake/$version.out" 2>&1 || fail "dpkg -i of the $version package: $(cat "$fake/$version.out")"
  done
  cmp -s "$fake/root/usr/lib/systemd/system/zudizeriz.service" "$source/packaging/zudizeriz.service" ||
    fail "the upgrade from a unit in /lib/systemd/system lost the unit"
else
  echo "SKIPPED: the upgrade from a unit in /lib/systemd/system (dpkg --root needs root)"
fi

# The unit: settings the station relies on.
unit=$work/root/usr/lib/systemd/system/zudizeriz.service
for line in \
  'Wants=network-online.target' 'After=network-online.target' \
  'Type=notify' 'NotifyAccess=main' \
  'User=root' 'ExecStart=/usr/local/bin/zudizeriz' \
  'Restart=on-failure' 'RestartPreventExitStatus=2' 'KillSignal=SIGTERM' \
  'OnFailure=zudizeriz-rollback.service' \
  'StandardOutput=journal' 'StandardError=journal' 'WantedBy=multi-user.target'; do
  grep -qx -- "$line" "$unit" || fail "unit lacks: $line"
done
# Restarts are spaced, and limited: RestartSec=S, at most B starts in I s.
restart_sec=$(sed -n 's/^RestartSec=//p' "$unit")
burst=$(sed -n 's/^StartLimitBurst=//p' "$unit")
interval=$(sed -n 's/^StartLimitIntervalSec=//p' "$unit")
if ! [[ $restart_sec =~ ^[0-9]+$ && $burst =~ ^[0-9]+$ && $interval =~ ^[0-9]+$ ]] ||
   [ "$restart_sec" -lt 1 ] || [ "$burst" -lt 1 ] ||
   [ "$interval" -le $((restart_sec * (burst - 1))) ]; then
  fail "restarts not limited: RestartSec=$restart_sec StartLimitBurst=$burst" \
       "StartLimitIntervalSec=$interval"
fi

# The watchdog: systemd restarts a daemon whose keep-alives (every 2 s) stop
# for WatchdogSec seconds; a few missed ones must not be enough.
watchdog=$(sed -n 's/^WatchdogSec=//p' "$unit")
if ! [[ $watchdog =~ ^[0-9]+$ ]] || [ "$watchdog" -lt 6 ] || [ "$watchdog" -gt 30 ]; then
  fail "WatchdogSec=$watchdog, not a whole number of seconds from 6 to 30"
fi
[ "$(grep -c '^Type=' "$unit")" -eq 1 ] || fail "more than one Type="

# systemd's own check, on the unpacked package beside this machine's
# systemd units (the unit's ordering needs them; the packaged unit is
# unpacked again over any installed one). Any remark is a fault.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  cp -a /lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" ./usr/lib/systemd/system/zudizeriz.service
  if ! remarks=$(systemd-analyze verify --root="$work/root" /usr/lib/systemd/system/zudizeriz.service 2>&1); then
    fail "systemd-analyze verify failed: $remarks"
  elif [ -n "$remarks" ]; then
    fail "systemd-analyze verify: $remarks"
  else
    echo "systemd-analyze verify: unit accepted"
  fi
else
  echo "SKIPPED: systemd-analyze verify (systemd-analyze or /lib/systemd/system is missing)"
fi

[ $failures -eq 0 ] || exit 1
echo "package and unit as expected"
