# The Windows program's resources, compiled by windres (CMake's RC language): an application
# manifest that declares the UTF-8 active code page and the execution level asInvoker, and a
# version resource. The version is the project's; the copyright line and the licence's name are
# read from LICENSE.
enable_language(RC)

file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" LINKHARVEST_LICENSE LIMIT_COUNT 1)
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" LINKHARVEST_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(LINKHARVEST_VENDOR "linkharvest developers")
set(LINKHARVEST_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

# Links into `target` a manifest that makes its "A" calls speak UTF-8 (on Windows 10 1903 and
# later, and under Wine), so that it reads every file name the system can hold.
function(linkharvest_add_utf8_manifest target)
  set(LINKHARVEST_MANIFEST_NAME ${target})
  set(LINKHARVEST_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/utf8.manifest.in" "${LINKHARVEST_MANIFEST}" @ONLY)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/utf8_manifest_win32.rc.in" "${rc}" @ONLY)
  # windres reads the manifest itself; a change to it must rebuild the resource.
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${LINKHARVEST_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
endfunction()

# Links the version resource into `target`.
function(linkharvest_add_version_resource target)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/version_win32.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
