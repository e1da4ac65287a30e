# Fuzz targets of the watcher's core: command lines, site rules on arbitrary titles, and the
# JSON string writer. The site and JSON targets check results with the core's private text
# helpers, hence the extra include directory.
halvex_fuzz_target(fuzz_cuewatch_command
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuewatch_command.cpp
  LIBRARIES CuewatchCore)
halvex_fuzz_target(fuzz_cuewatch_site
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuewatch_site.cpp
  LIBRARIES CuewatchCore)
halvex_fuzz_target(fuzz_cuewatch_json
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuewatch_json.cpp
  LIBRARIES CuewatchCore)
target_include_directories(fuzz_cuewatch_site PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../CuewatchCore/src)
target_include_directories(fuzz_cuewatch_json PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../CuewatchCore/src)
