# 64-bit Raspberry Pi OS (aarch64), built on a Debian PC:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
# Needs crossbuild-essential-arm64, qemu-user and the :arm64 dev packages
# (scripts/install-deps installs them).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZUDIZERIZ_TRIPLET aarch64-linux-gnu)
set(ZUDIZERIZ_QEMU qemu-aarch64)
set(ZUDIZERIZ_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
