# 32-bit Raspberry Pi OS (ARMv7 hard float), built on a Debian PC:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Needs crossbuild-essential-armhf, qemu-user and the :armhf dev packages
# (scripts/install-deps installs them). The 64-bit time_t that every 32-bit
# build needs is switched on by CMakeLists.txt, also for a build on the Pi.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZUDIZERIZ_TRIPLET arm-linux-gnueabihf)
set(ZUDIZERIZ_QEMU qemu-arm)
set(ZUDIZERIZ_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
