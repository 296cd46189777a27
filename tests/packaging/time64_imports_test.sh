#!/usr/bin/env bash
# time64_imports_test.sh OBJDUMP PROGRAM...
# A 32-bit build of the station must read and convert times only through
# glibc's 64-bit time functions: the time functions that a 32-bit
# Debian library exports (libstdc++'s std::chrono::system_clock::now
# among them) overflow in January 2038. Fails when a program imports one
# of them, or imports no 64-bit form at all (then the 64-bit time_t is not
# switched on).
set -euo pipefail
objdump=$1
shift

# Time functions with a 32-bit time_t in their interface.
old_forms=(
  time gettimeofday clock_gettime settimeofday
  gmtime gmtime_r localtime localtime_r mktime timegm difftime ctime ctime_r
  stat fstat lstat fstatat __xstat __fxstat __lxstat utime utimes futimens utimensat
  _ZNSt6chrono3_V212system_clock3nowEv
)
# Their 64-bit forms, to which _TIME_BITS=64 redirects the calls.
new_forms=(
  __time64 __gettimeofday64 __clock_gettime64 __gmtime64_r __localtime64_r __mktime64
  __timegm64 __stat64_time64 __fstat64_time64 __lstat64_time64
)

status=0
for program in "$@"; do
  imported=$("$objdump" -T "$program" | awk '$0 ~ /\*UND\*/ {print $NF}')
  for name in "${old_forms[@]}"; do
    if grep -qx -- "$name" <<<"$imported"; then
      echo "FAIL: $program imports $name, a time function with a 32-bit time_t"
      status=1
    fi
  done
  found=()
  for name in "${new_forms[@]}"; do
    if grep -qx -- "$name" <<<"$imported"; then found+=("$name"); fi
  done
  if [ ${#found[@]} -eq 0 ]; then
    echo "FAIL: $program imports no 64-bit time function (built without _TIME_BITS=64?)"
    status=1
  else
    echo "$program imports the 64-bit time functions ${found[*]}"
  fi
done
exit $status
