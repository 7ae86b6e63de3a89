# What `cmake --install` puts where, and the packages CPack makes from it: a Debian package from
# the Linux build, a ZIP from the Windows build. Name, version and licence come from the project.

include(GNUInstallDirs)

if(WIN32)
  # A folder to unpack anywhere: the program beside its README and licence.
  install(TARGETS linkharvest RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS linkharvest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/linkharvest.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME linkharvest)
set(CPACK_PACKAGE_VENDOR "linkharvest developers")
set(CPACK_PACKAGE_CONTACT "linkharvest developers"
    CACHE STRING "Who answers for the packages (the Debian Maintainer field)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collect the link targets of the HTML pages in a folder")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "linkharvest reads every file of the current directory whose name matches
*.htm* and writes the value of every double-quoted HREF attribute found inside
a tag to vystup.txt, one per line ending in CR LF, byte for byte as it stands
in the page. An optional mask keeps only the values that contain it. Nothing
is parsed, decoded, resolved, sorted or de-duplicated; failures are reported
on standard error and in the exit status.")
# The libraries the program links against decide its dependencies where dpkg-shlibdeps can tell.
find_program(LINKHARVEST_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LINKHARVEST_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
