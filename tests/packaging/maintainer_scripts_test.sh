#!/usr/bin/env bash
# maintainer_scripts_test.sh SOURCE_DIR
# Runs the package's maintainer scripts (packaging/postinst, prerm, postrm)
# the way dpkg calls them for an installation, an upgrade, a removal and a
# purge, with a stand-in systemctl first on PATH that records its calls and
# keeps the service's state. Checks what the README promises: the
# installation enables and starts the service; an upgrade stops it before
# the files are replaced and starts it again after; a removal stops and
# disables it. Without systemd running, the scripts call nothing.
#
# The scripts look for a running systemd in /run/systemd/system; each run
# here gets a copy whose check points at a folder of the test's own.
set -euo pipefail
source=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/bin" "$work/scripts" "$work/run/systemd/system"
# The stand-in: one line per call in calls.log; the unit's state in
# enabled/active ("yes" or "no"). "systemctl-fails" names a verb that fails.
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
state=${STATE:?}
echo "systemctl $*" >>"$state/calls.log"
[ "$1" = "$(cat "$state/systemctl-fails" 2>/dev/null)" ] && exit 1
case "$*" in
  "daemon-reload") ;;
  "enable zudizeriz.service") echo yes >"$state/enabled" ;;
  "disable --now zudizeriz.service") echo no >"$state/enabled"; echo no >"$state/active" ;;
  "restart zudizeriz.service" | "start zudizeriz.service") echo yes >"$state/active" ;;
  "stop zudizeriz.service") echo no >"$state/active" ;;
  *) echo "systemctl stand-in: unexpected call: $*" >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin/systemctl"

for script in postinst prerm postrm; do
  grep -q '/run/systemd/system' "$source/packaging/$script" ||
    fail "$script no longer looks for systemd in /run/systemd/system"
  sed "s|/run/systemd/system|$work/run/systemd/system|g" "$source/packaging/$script" \
    >"$work/scripts/$script"
  chmod +x "$work/scripts/$script"
done

# state ENABLED ACTIVE: a fresh record of the service, in $STATE.
state() {
  export STATE=$work/state
  rm -rf "$STATE"
  mkdir -p "$STATE"
  : >"$STATE/calls.log"
  echo "$1" >"$STATE/enabled"
  echo "$2" >"$STATE/active"
}

# run SCRIPT ARGS...: one maintainer script as dpkg runs it; its output in
# $STATE/out.
run() {
  PATH=$work/bin:$PATH "$work/scripts/$1" "${@:2}" >"$STATE/out" 2>&1
}

# run_as_dpkg NAME ENABLED ACTIVE SCRIPT ARGS... [";" SCRIPT ARGS...]...
# From a service state, runs the scripts in turn as dpkg would; a script
# that fails fails the case.
run_as_dpkg() {
  local name=$1 step=() word
  state "$2" "$3"
  shift 3
  for word in "$@" ";"; do
    if [ "$word" != ";" ]; then
      step+=("$word")
      continue
    fi
    run "${step[@]}" || fail "$name: ${step[*]} exited with status $?: $(cat "$STATE/out")"
    step=()
  done
}

# expect NAME ENABLED ACTIVE CALLS: the state and the calls, in order.
expect() {
  local name=$1 calls
  calls=$(cat "$STATE/calls.log")
  [ "$calls" = "$4" ] || fail "$name: calls were:"$'\n'"$calls"$'\n'"expected:"$'\n'"$4"
  [ "$(cat "$STATE/enabled")" = "$2" ] || fail "$name: enabled is $(cat "$STATE/enabled")"
  [ "$(cat "$STATE/active")" = "$3" ] || fail "$name: active is $(cat "$STATE/active")"
}

# A first installation: dpkg runs postinst configure with no old version.
run_as_dpkg installation no no postinst configure
expect installation yes yes "systemctl daemon-reload
systemctl enable zudizeriz.service
systemctl restart zudizeriz.service"

# An upgrade from 2.2.0 to 2.3.0: the old prerm before the files are
# replaced, the old postrm after, then the new postinst.
run_as_dpkg upgrade yes yes \
  prerm upgrade 2.3.0 ";" postrm upgrade 2.3.0 ";" postinst configure 2.2.0
expect upgrade yes yes "systemctl stop zudizeriz.service
systemctl daemon-reload
systemctl daemon-reload
systemctl enable zudizeriz.service
systemctl restart zudizeriz.service"
# The service is down while dpkg replaces the files.
run_as_dpkg "upgrade, files replaced" yes yes prerm upgrade 2.3.0
expect "upgrade, files replaced" yes no "systemctl stop zudizeriz.service"

# The old prerm failed: dpkg runs the new one with failed-upgrade.
run_as_dpkg "failed upgrade" yes yes prerm failed-upgrade 2.2.0
expect "failed upgrade" yes no "systemctl stop zudizeriz.service"

# A removal: prerm remove, then postrm remove; a purge later.
run_as_dpkg removal yes yes prerm remove ";" postrm remove
expect removal no no "systemctl disable --now zudizeriz.service
systemctl daemon-reload"
run_as_dpkg purge no no postrm purge
expect purge no no "systemctl daemon-reload"

# A service that does not start leaves the installation done, with a word
# on where to look.
state no no
echo restart >"$STATE/systemctl-fails"
run postinst configure || fail "postinst failed when the service did not start: $(cat "$STATE/out")"
grep -qxF "zudizeriz: the service did not start; see: journalctl -u zudizeriz" "$STATE/out" ||
  fail "postinst said: $(cat "$STATE/out")"
# A stop or disable that fails does not hold up an upgrade or a removal.
for case in "stop:prerm upgrade 2.3.0" "disable:prerm remove"; do
  state yes yes
  echo "${case%%:*}" >"$STATE/systemctl-fails"
  read -ra step <<<"${case#*:}"
  run "${step[@]}" ||
    fail "${step[*]} failed when systemctl ${case%%:*} failed: $(cat "$STATE/out")"
done

# Without a running systemd (a chroot, an image being built) nothing is
# called, and every script succeeds.
rmdir "$work/run/systemd/system"
for step in "postinst configure" "prerm upgrade 2.3.0" "postrm upgrade 2.3.0" \
            "prerm remove" "postrm remove" "postrm purge"; do
  read -ra words <<<"$step"
  run_as_dpkg "$step without systemd" no no "${words[@]}"
  expect "$step without systemd" no no ""
done

[ $failures -eq 0 ] || exit 1
echo "maintainer scripts as expected"
