# The Debian package of the Pi's daemon (scripts/package runs cpack):
#   /usr/local/bin/zudizeriz           the program, where the self-update
#                                      replaces it
#   /usr/local/bin/bandixconfig.xml    the default configuration, a conffile
#   /lib/systemd/system/zudizeriz.service
#   /lib/systemd/system/zudizeriz-rollback.service and
#   /usr/local/lib/zudizeriz/zudizeriz-rollback
#                                      the way back from a failed update
# Its dependencies come from dpkg-shlibdeps on the program. A cross build
# names the package's architecture in ZUDIZERIZ_DEB_ARCH (cmake/arm64.cmake,
# cmake/armhf.cmake); a native one takes dpkg's.

set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS zudizeriz RUNTIME DESTINATION bin)
install(FILES ${packaging_dir}/bandixconfig.xml DESTINATION bin)
install(FILES ${packaging_dir}/zudizeriz.service ${packaging_dir}/zudizeriz-rollback.service
  DESTINATION /lib/systemd/system)
install(PROGRAMS ${packaging_dir}/zudizeriz-rollback DESTINATION lib/zudizeriz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zudizeriz)
set(CPACK_PACKAGE_VENDOR "zudizeriz")
set(CPACK_PACKAGE_CONTACT "zudizeriz developers <zudizeriz@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "band decoder of an amateur-radio station for the Bandix Consoles")
set(CPACK_PACKAGE_DESCRIPTION
  "Turns a Raspberry Pi with a 16-relay board into the band decoder of the station: it shares the relays among the Bandix Consoles of the LAN over UDP/XML and switches them. Runs as the systemd service zudizeriz.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(DEFINED ZUDIZERIZ_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZUDIZERIZ_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/conffiles ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm)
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
  endif()
endif()
