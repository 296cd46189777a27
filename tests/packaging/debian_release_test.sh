#!/usr/bin/env bash
# debian_release_test.sh SOURCE_DIR
# The release that a package's version names ("~deb12"), and the code name
# of its changelog entry, for the os-release files of the systems the
# station is built on (cmake/debian_release.cmake).
set -euo pipefail
source=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# name | os-release lines (\n between them) | expected "suffix codename"
cases=(
  'Debian 12|PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nVERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian|~deb12 bookworm'
  'Debian 13|PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nVERSION_CODENAME=trixie\nDEBIAN_VERSION_FULL=13.2\nID=debian|~deb13 trixie'
  'Raspberry Pi OS 12, 32-bit|PRETTY_NAME="Raspbian GNU/Linux 12 (bookworm)"\nNAME="Raspbian GNU/Linux"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\nID=raspbian\nID_LIKE=debian|~deb12 bookworm'
  'Raspberry Pi OS 13, 64-bit|PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nVERSION_CODENAME=trixie\nID=debian|~deb13 trixie'
  'Debian testing|PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\nVERSION_CODENAME=forky\nID=debian|~deb14 forky'
  'Ubuntu|NAME="Ubuntu"\nVERSION_ID="24.04"\nVERSION_CODENAME=noble\nID=ubuntu\nID_LIKE=debian|~ubuntu24.04 noble'
  'no release at all|ID=debian|ERROR'
)
for case in "${cases[@]}"; do
  IFS='|' read -r name lines expected <<<"$case"
  printf '%b\n' "$lines" >"$work/os-release"
  if got=$(cmake -DOS_RELEASE="$work/os-release" -P "$source/cmake/debian_release.cmake" 2>&1); then
    :
  else
    got=ERROR
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $name: got \"$got\", expected \"$expected\""
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] || exit 1
echo "${#cases[@]} os-release files named as expected"
