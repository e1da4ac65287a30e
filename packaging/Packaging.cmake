# Where `cmake --install` puts the two programs, their manual pages and their documents, and the
# Debian package CPack makes of that tree (scripts/package.sh). docs/PACKAGING.md says why.

include(GNUInstallDirs)

set(HALVEX_PACKAGE_NAME halvex-helpers)
set(HALVEX_PACKAGE_MAINTAINER "Halvex Labs <packaging@halvexlabs.com>")
set(HALVEX_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HALVEX_PACKAGE_NAME})
# Installed folders are 0755 whatever the umask of the machine that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A program's page, `<name>.1` beside its code, into section 1, compressed as Debian keeps
# pages: gzip -9 without a name or time stamp, so the same text always gives the same bytes.
# Built with the program, so that building only the programs still builds what is installed.
function(halvex_install_manual_page target page)
  get_filename_component(name ${page} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${page} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page}
    VERBATIM)
  add_custom_target(${target}_manual_page DEPENDS ${copy}.gz)
  add_dependencies(${target} ${target}_manual_page)
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The changelog carries the version of project(), the one place the version is written. Its
# date is SOURCE_DATE_EPOCH when set (scripts/package.sh sets the last commit's), else now.
string(TIMESTAMP HALVEX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
# Made when configuring rather than by a build rule, so a build of the programs alone has it.
execute_process(COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND_ERROR_IS_FATAL ANY)

install(FILES
  ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${HALVEX_PACKAGE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HALVEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvex Labs")
set(CPACK_PACKAGE_CONTACT ${HALVEX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting recorder and desktop watcher for the Halvex application")
# Lines of the control file's description stay under 80 columns, as Debian asks.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Two command-line helpers that the Halvex desktop application runs as child"
  "processes and talks to over standard input and output."
  "."
  "duorec records a meeting as two HE-AAC tracks, the microphone and what the"
  "computer plays without the application's own sounds, from a PulseAudio or"
  "PipeWire server. It streams both tracks and their levels to the application"
  "while it records, keeps recording when devices come and go, joins the parts"
  "of an interrupted recording and encodes audio chunks."
  "."
  "cuewatch reports push-to-talk from modifier pairs held on the keyboards of"
  "/dev/input, meetings from which applications hold the microphone, and the"
  "web site in the frontmost browser window of the X display.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the built programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
