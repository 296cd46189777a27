#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR ARCH
# Builds the Debian package of BUILD_DIR with cpack into a folder of its own
# and checks it without installing it: the file list, the conffile, the
# package's architecture and computed dependencies, the ELF architecture of
# the packaged program, the default configuration, and the systemd unit
# (its settings, and systemd-analyze verify where that tool exists).
set -euo pipefail
build=$1 source=$2 arch=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  cat "$work/cpack.log"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = zudizeriz ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  fail "Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
[ "$(basename "$deb")" = "zudizeriz_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  fail "file name $(basename "$deb")"
# Computed from the program by dpkg-shlibdeps, not written by hand.
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for library in libc6 libstdc++6 libssl3 libtinyxml2-9 libgpiod2 libmicrohttpd12; do
  grep -qxF "$library" <<<"$depended" || fail "Depends lacks $library: $depends"
done
# systemd hears the station through its own socket: no libsystemd, nor the
# compression and crypto libraries that come with it.
if grep -qx 'libsystemd0' <<<"$depended"; then
  fail "Depends names libsystemd0: $depends"
fi

# Files: exactly these, the program executable.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort)
expected="-rw-r--r-- ./lib/systemd/system/zudizeriz.service
-rw-r--r-- ./usr/local/bin/bandixconfig.xml
-rwxr-xr-x ./usr/local/bin/zudizeriz"
[ "$files" = "$expected" ] || fail "files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

# The configuration is a conffile, so that an upgrade keeps the owner's.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /usr/local/bin/bandixconfig.xml ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
done

dpkg-deb -x "$deb" "$work/root"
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

# The unit: settings the station relies on.
unit=$work/root/lib/systemd/system/zudizeriz.service
for line in \
  'Wants=network-online.target' 'After=network-online.target' \
  'Type=notify' 'NotifyAccess=main' \
  'User=root' 'ExecStart=/usr/local/bin/zudizeriz' \
  'Restart=on-failure' 'RestartPreventExitStatus=2' 'KillSignal=SIGTERM' \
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
  cp -a /lib/systemd/system/. "$work/root/lib/systemd/system/"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" ./lib/systemd/system/zudizeriz.service
  if ! remarks=$(systemd-analyze verify --root="$work/root" /lib/systemd/system/zudizeriz.service 2>&1); then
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
