# The Debian package of the Pi's daemon (scripts/package runs cpack). Its
# files, each added below by zudizeriz_package_file():
#   /usr/local/bin/zudizeriz           the program, where the self-update
#                                      replaces it
#   /usr/local/bin/bandixconfig.xml    the default configuration, a conffile
#   /usr/lib/systemd/system/zudizeriz.service
#   /usr/lib/systemd/system/zudizeriz-rollback.service and
#   /usr/lib/zudizeriz/zudizeriz-rollback
#                                      the way back from a failed update
#   /usr/share/doc/zudizeriz/          copyright, changelog.gz
#   /usr/share/lintian/overrides/zudizeriz
# Its dependencies come from dpkg-shlibdeps on the program, so they are the
# libraries of the Debian release it is built on; its version names that
# release ("2.2.0~deb12", see cmake/debian_release.cmake). A cross build
# names the package's architecture in ZUDIZERIZ_DEB_ARCH (cmake/arm64.cmake,
# cmake/armhf.cmake); a native one takes dpkg's.

include(${CMAKE_CURRENT_LIST_DIR}/debian_release.cmake)

set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(package_build_dir ${CMAKE_BINARY_DIR}/packaging)
set(package_maintainer "zudizeriz developers <packages@zudizeriz.org>")
set(package_conffiles "")

# zudizeriz_package_file(SOURCE FOLDER [RENAME NAME] [PROGRAM] [CONFFILE])
# Puts SOURCE (a path from the top folder, or absolute) into the package's
# FOLDER (absolute). PROGRAM makes it executable; CONFFILE makes it a
# conffile, kept over upgrades when its owner changed it.
function(zudizeriz_package_file source folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PROGRAM;CONFFILE" "RENAME" "")
  get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(name ${arg_RENAME})
  if(NOT name)
    get_filename_component(name ${source} NAME)
  endif()
  if(arg_PROGRAM)
    install(PROGRAMS ${source} DESTINATION ${folder} RENAME ${name})
  else()
    install(FILES ${source} DESTINATION ${folder} RENAME ${name})
  endif()
  if(arg_CONFFILE)
    set(package_conffiles "${package_conffiles}${folder}/${name}\n" PARENT_SCOPE)
  endif()
endfunction()

zudizeriz_debian_release(/etc/os-release deb_release_suffix deb_codename)
set(deb_version "${PROJECT_VERSION}${deb_release_suffix}")

# The changelog, in Debian's format, for this version and release; gzipped
# at the highest level and without a time stamp, as Debian's tools expect.
set(ZUDIZERIZ_DEB_VERSION ${deb_version})
set(ZUDIZERIZ_DEB_CODENAME ${deb_codename})
configure_file(${packaging_dir}/changelog.in ${package_build_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${package_build_dir}/changelog
  OUTPUT_FILE ${package_build_dir}/changelog.gz
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed: ${gzip_result}")
endif()

install(TARGETS zudizeriz RUNTIME DESTINATION /usr/local/bin)
zudizeriz_package_file(packaging/bandixconfig.xml /usr/local/bin CONFFILE)
zudizeriz_package_file(packaging/zudizeriz.service /usr/lib/systemd/system)
zudizeriz_package_file(packaging/zudizeriz-rollback.service /usr/lib/systemd/system)
zudizeriz_package_file(packaging/zudizeriz-rollback /usr/lib/zudizeriz PROGRAM)
zudizeriz_package_file(packaging/copyright /usr/share/doc/zudizeriz)
zudizeriz_package_file(${package_build_dir}/changelog.gz /usr/share/doc/zudizeriz)
zudizeriz_package_file(packaging/lintian-overrides /usr/share/lintian/overrides RENAME zudizeriz)

file(WRITE ${package_build_dir}/conffiles "${package_conffiles}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zudizeriz)
set(CPACK_PACKAGE_VENDOR "zudizeriz")
set(CPACK_PACKAGE_CONTACT "${package_maintainer}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${deb_version}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "band decoder of an amateur-radio station for the Bandix Consoles")
set(CPACK_PACKAGE_DESCRIPTION
  "Turns a Raspberry Pi with a 16-relay board into the band decoder of the
station: it shares the relays among the Bandix Consoles of the LAN over
UDP/XML and switches them. Runs as the systemd service zudizeriz.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(DEFINED ZUDIZERIZ_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZUDIZERIZ_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_build_dir}/conffiles
  ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ZUDIZERIZ_TESTS)
  find_program(DPKG_DEB dpkg-deb)
  if(DPKG_DEB)
    set(deb_arch ${ZUDIZERIZ_DEB_ARCH})
    if(NOT deb_arch)
      execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    add_test(NAME package.deb
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/package_test.sh
              ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR} ${deb_arch})
    set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
    # Debian's package checker; skipped (77) where lintian is not installed.
    add_test(NAME package.lintian
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/lintian_test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package.lintian PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
