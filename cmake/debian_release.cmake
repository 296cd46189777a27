# The Debian release that a package is built for, read from an os-release
# file (/etc/os-release of the build machine). A package depends on the
# libraries of the machine it is built on (dpkg-shlibdeps), so its version
# says which release that is: "~deb12", "~deb13". Raspberry Pi OS counts as
# the Debian release it is built on (its 32-bit edition says ID=raspbian,
# its 64-bit one ID=debian; both give the Debian VERSION_ID).
#
#   zudizeriz_debian_release(FILE SUFFIX_VAR CODENAME_VAR)
#     SUFFIX_VAR    "~deb12"; for another distribution "~ID VERSION_ID"
#                   ("~ubuntu24.04"); a Debian testing or unstable without
#                   VERSION_ID gives the number its code name stands for
#     CODENAME_VAR  "bookworm", "trixie", ... ("unstable" when unknown)
#
# As a script it prints the suffix and the code name of OS_RELEASE:
#   cmake -DOS_RELEASE=/etc/os-release -P cmake/debian_release.cmake

function(zudizeriz_debian_release file suffix_var codename_var)
  set(ID "")
  set(ID_LIKE "")
  set(VERSION_ID "")
  set(VERSION_CODENAME "")
  file(STRINGS "${file}" lines REGEX "^[A-Z_]+=")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(ID|ID_LIKE|VERSION_ID|VERSION_CODENAME)=\"?([^\"]*)\"?$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()

  set(codename "${VERSION_CODENAME}")
  if(codename STREQUAL "")
    set(codename unstable)
  endif()

  if(ID STREQUAL "debian" OR ID STREQUAL "raspbian")
    set(release "${VERSION_ID}")
    if(release STREQUAL "")
      # Debian testing and unstable carry no VERSION_ID, only the code name
      # of the next release.
      set(numbers bookworm=12 trixie=13 forky=14 duke=15)
      foreach(pair IN LISTS numbers)
        if(pair MATCHES "^${VERSION_CODENAME}=(.*)$")
          set(release "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
    if(release STREQUAL "")
      message(FATAL_ERROR "${file}: no VERSION_ID and an unknown code name "
        "\"${VERSION_CODENAME}\": cannot tell which Debian release to name in the package's version")
    endif()
    set(suffix "~deb${release}")
  elseif(NOT ID STREQUAL "")
    set(suffix "~${ID}${VERSION_ID}")
  else()
    message(FATAL_ERROR "${file}: no ID: cannot tell which release to name in the package's version")
  endif()
  set(${suffix_var} "${suffix}" PARENT_SCOPE)
  set(${codename_var} "${codename}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zudizeriz_debian_release("${OS_RELEASE}" suffix codename)
  message("${suffix} ${codename}")
endif()
