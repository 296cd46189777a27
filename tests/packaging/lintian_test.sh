#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR
# Builds the Debian package of BUILD_DIR and runs Debian's package checker
# on it. Any error or warning fails; the package's own overrides (the
# program and its conffile in /usr/local/bin) must each be used, so that a
# stale one is seen. Exits 77 (skipped) where lintian is not installed.
set -euo pipefail
build=$1
# shellcheck source=tests/packaging/make_package.sh
source "$(dirname "$0")/make_package.sh"

if ! command -v lintian >/dev/null; then
  echo "SKIPPED: lintian is not installed (apt-get install lintian)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_package "$build" "$work"

# As root lintian says that it is not recommended; that line is no finding.
lintian --show-overrides "$deb" >"$work/lintian.out" 2>"$work/lintian.err" || true
grep -v '^running with root privileges is not recommended!$' "$work/lintian.err" >&2 || true
cat "$work/lintian.out"
failures=$(grep -E '^[EW]: ' "$work/lintian.out" || true)
# lintian reports an override that matched nothing as unused (or mismatched).
stale=$(grep -E '^[EWI]: .*(unused|mismatched)-override' "$work/lintian.out" || true)
overridden=$(grep -c '^O: ' "$work/lintian.out" || true)
if [ -n "$failures$stale" ]; then
  echo "FAIL: lintian's errors and warnings, or stale overrides:"
  printf '%s\n' "$failures" "$stale" | sort -u | sed '/^$/d'
  exit 1
fi
[ "$overridden" -gt 0 ] || { echo "FAIL: none of the package's lintian overrides was used"; exit 1; }
echo "lintian: no error or warning ($overridden overridden, each with its reason)"
