# Shared part of the cross toolchains: Debian's cross compiler for
# ZUDIZERIZ_TRIPLET and Debian multiarch packages of every dependency
# (installed as libNAME-dev:ARCH), the unit tests run through qemu-user.
# Included by arm64.cmake and armhf.cmake, which set first the triplet, the
# qemu program and the Debian architecture (ZUDIZERIZ_DEB_ARCH, for the
# package).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZUDIZERIZ_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZUDIZERIZ_TRIPLET}-g++)

# Multiarch: the target's libraries live in /usr/lib/<triplet> and its
# CMake package files in /usr/lib/<triplet>/cmake; the headers that differ
# per architecture in /usr/include/<triplet>, which the cross compiler
# already searches.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZUDIZERIZ_TRIPLET})

# pkg-config reads only the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZUDIZERIZ_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs (and the discovery of the GoogleTest cases) run under
# qemu-user. The target's run-time libraries are the multiarch packages, in
# the real root (/lib/<triplet>, /usr/lib/<triplet>), so that is the library
# root. (The cross toolchain's /usr/<triplet> holds only what linking needs,
# and qemu 7.2 with -L pointing there loses every forked child: the child of
# fork() spins or crashes.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUDIZERIZ_QEMU} -L /)
