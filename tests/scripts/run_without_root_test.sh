#!/usr/bin/env bash
# run_without_root_test.sh SOURCE_DIR
# scripts/run started without root on a PC: the demo needs root, so it
# offers `sudo scripts/run`, and names --lan only with what it costs (the
# PC's host name goes out on the LAN). Run as root, the script runs as the
# user nobody. Nothing is installed, built or started: the build folder
# given is empty. Exits 77 (skipped) on a Raspberry Pi, where scripts/run
# runs the real daemon, or where it cannot drop root.
set -euo pipefail
source=$1

if grep -qs "Raspberry Pi" /proc/device-tree/model; then
  echo "SKIPPED: on a Raspberry Pi scripts/run runs the real daemon, not the demo"
  exit 77
fi
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv >/dev/null; then
    echo "SKIPPED: setpriv (util-linux) is missing: cannot run scripts/run without root"
    exit 77
  fi
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
status=0
ZUDIZERIZ_RUN_BUILD=$work ZUDIZERIZ_DEMO="test-$$" \
  "${as_user[@]}" "$source/scripts/run" >"$work/out" 2>"$work/err" || status=$?

expected="scripts/run: the demo runs the simulated station in a private test network
of its own (network namespaces, as the tests use); making one needs root:
    sudo scripts/run
(scripts/run --lan needs no root, but it runs on this PC's real network: its
beacon tells the whole LAN this PC's host name, $(uname -n).)"
failures=0
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1"; failures=1; }
[ ! -s "$work/out" ] || { echo "FAIL: standard output: $(cat "$work/out")"; failures=1; }
if [ "$(cat "$work/err")" != "$expected" ]; then
  echo "FAIL: scripts/run said:"
  cat "$work/err"
  echo "expected:"
  echo "$expected"
  failures=1
fi
[ $failures -eq 0 ] || exit 1
echo "scripts/run without root offers sudo first, and --lan with its warning"
