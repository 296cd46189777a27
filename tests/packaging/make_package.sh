# shellcheck shell=bash
# Sourced by the package tests: make_package BUILD_DIR WORK_DIR builds the
# Debian package of BUILD_DIR with cpack into WORK_DIR/out and sets `deb` to
# its path (cpack's log is shown when that fails).
make_package() {
  local build=$1 work=$2
  cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; return 1; }
  local debs=("$work"/out/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    cat "$work/cpack.log"
    return 1
  fi
  deb=${debs[0]}
  echo "package: $(basename "$deb")"
}
