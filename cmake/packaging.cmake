# What `cmake --install` puts where, and the packages CPack makes from it: a ZIP from the Windows
# build, and a source tarball (`make package_source`). The Debian package is made by debian/
# with debhelper (dpkg-buildpackage), which gives what CPack's DEB generator cannot: the build
# flags and hardening of dpkg-buildflags, a -dbgsym package, a source package, the changelog
# and copyright in Debian's form, and builds that are the same byte for byte.

include(GNUInstallDirs)

if(WIN32)
  # A folder to unpack anywhere: the program beside a README for Windows users, the licence and
  # the notices of the MinGW-w64 and GCC runtime code linked into the program, as text files
  # with CR LF line ends that Notepad opens by their extension.
  configure_file(packaging/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(packaging/windows/THIRD-PARTY.txt THIRD-PARTY.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS linkharvest RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    ${PROJECT_BINARY_DIR}/THIRD-PARTY.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(cmake/source_date_epoch.cmake)
  configure_file(packaging/windows/cpack_options.cmake.in cpack_options.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_options.cmake)
else()
  install(TARGETS linkharvest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/linkharvest.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # A tarball of the installed tree; the Debian package comes from debian/.
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME linkharvest)
set(CPACK_PACKAGE_VENDOR "linkharvest developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)

# The source tarball, linkharvest-VERSION.tar.gz: the source tree without what builds, tests,
# benchmarks, editors and the version control leave in it (the names .gitignore lists, the Wine
# prefixes inside the build trees among them). `git archive HEAD` gives the committed files.
set(CPACK_SOURCE_GENERATOR TGZ)
# The values reach CPack's configuration as they are written here, backslashes of the regular
# expressions included.
set(CPACK_VERBATIM_VARIABLES YES)
set(CPACK_SOURCE_PACKAGE_FILE_NAME linkharvest-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" binary "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "/\\.git$" "/\\.git/" "/\\.cache/" "\\.swp$" "~$"
  # Build trees: any build*/ folder at the top, the one dpkg-buildpackage makes, and this one.
  "^${source}/build[^/]*/" "^${source}/obj-[^/]*/"
  "^${binary}/"
  "^${source}/examples/vystup\\.txt$" "^${source}/bench/corpora/"
  # What dpkg-buildpackage leaves in debian/.
  "^${source}/debian/\\.debhelper/" "^${source}/debian/linkharvest[^/]*/"
  "^${source}/debian/tmp/" "^${source}/debian/files$"
  "^${source}/debian/debhelper-build-stamp$" "\\.substvars$" "\\.debhelper\\.log$")

include(CPack)
