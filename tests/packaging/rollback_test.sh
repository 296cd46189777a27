#!/usr/bin/env bash
# rollback_test.sh SOURCE_DIR
# The way back from a failed update: packaging/zudizeriz-rollback against a
# folder tree that stands for the Pi's root, with a stand-in systemctl first
# on PATH that records its calls; then systemd-analyze verify of the
# station's unit and its OnFailure= companion (skipped where the tool or
# this machine's units are missing).
set -euo pipefail
source=$1
script=$source/packaging/zudizeriz-rollback

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'STANDIN'
#!/bin/sh
echo "systemctl $*" >>"${CALLS:?}"
STANDIN
chmod +x "$work/bin/systemctl"

# A Pi root: the failing new files, and what the update kept of the old.
# $1: "program", "both" or "none" (.previous files present).
tree() {
  root=$work/root-$1
  mkdir -p "$root/usr/local/bin"
  echo "new program" >"$root/usr/local/bin/zudizeriz"
  echo "<new/>" >"$root/usr/local/bin/bandixconfig.xml"
  case $1 in
    both) echo "<old/>" >"$root/usr/local/bin/bandixconfig.xml.previous" ;&
    program) echo "old program" >"$root/usr/local/bin/zudizeriz.previous" ;;
  esac
  chmod 755 "$root/usr/local/bin/zudizeriz"*
}

# run CASE: runs the script on the tree of CASE; its output in $out.
run() {
  tree "$1"
  export CALLS=$work/calls-$1
  : >"$CALLS"
  out=$(PATH="$work/bin:$PATH" "$script" "$root") || fail "$1: exit status $?"
  [ "$(wc -l <<<"$out")" -eq 1 ] || fail "$1: not one line: $out"
}

expect_file() {
  [ "$(cat "$1")" = "$2" ] || fail "$1 holds $(cat "$1" 2>/dev/null || echo nothing), not $2"
}

run both
bin=$root/usr/local/bin
expect_file "$bin/zudizeriz" "old program"
expect_file "$bin/bandixconfig.xml" "<old/>"
[ -x "$bin/zudizeriz" ] || fail "both: the program is not executable"
if [ -e "$bin/zudizeriz.previous" ] || [ -e "$bin/bandixconfig.xml.previous" ]; then
  fail "both: a .previous file is left, the way back would be taken again"
fi
[ "$out" = "zudizeriz failed to start again and again: the previous zudizeriz and bandixconfig.xml are back in $bin, starting it again" ] ||
  fail "both: said: $out"
[ "$(cat "$CALLS")" = "systemctl reset-failed zudizeriz.service
systemctl --no-block start zudizeriz.service" ] || fail "both: systemctl calls: $(cat "$CALLS")"

run program
bin=$root/usr/local/bin
expect_file "$bin/zudizeriz" "old program"
expect_file "$bin/bandixconfig.xml" "<new/>"
[ "$out" = "zudizeriz failed to start again and again: the previous zudizeriz are back in $bin, starting it again" ] ||
  fail "program: said: $out"
[ "$(wc -l <"$CALLS")" -eq 2 ] || fail "program: systemctl calls: $(cat "$CALLS")"

# Nothing to go back to (no update yet, or the way back was taken already):
# nothing changes, and the station is not started into the same failure.
run none
bin=$root/usr/local/bin
expect_file "$bin/zudizeriz" "new program"
[ "$out" = "zudizeriz failed to start again and again; there is no previous version to go back to" ] ||
  fail "none: said: $out"
[ ! -s "$CALLS" ] || fail "none: systemctl called: $(cat "$CALLS")"

# systemd's own check of both units, in a root that holds this machine's
# units and the two programs the units start. Any remark is a fault.
if command -v systemd-analyze >/dev/null && [ -d /usr/lib/systemd/system ]; then
  root=$work/system
  mkdir -p "$root/usr/lib/systemd/system" "$root/usr/local/bin" "$root/usr/lib/zudizeriz"
  cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  cp "$source/packaging/zudizeriz.service" "$source/packaging/zudizeriz-rollback.service" \
    "$root/usr/lib/systemd/system/"
  install -m 755 /bin/true "$root/usr/local/bin/zudizeriz"
  install -m 755 "$script" "$root/usr/lib/zudizeriz/zudizeriz-rollback"
  for unit in zudizeriz.service zudizeriz-rollback.service; do
    if ! remarks=$(systemd-analyze verify --root="$root" "/usr/lib/systemd/system/$unit" 2>&1); then
      fail "systemd-analyze verify $unit failed: $remarks"
    elif [ -n "$remarks" ]; then
      fail "systemd-analyze verify $unit: $remarks"
    else
      echo "systemd-analyze verify: $unit accepted"
    fi
  done
else
  echo "SKIPPED: systemd-analyze verify (systemd-analyze or /usr/lib/systemd/system is missing)"
fi

[ $failures -eq 0 ] || exit 1
echo "the way back as expected"
