# The manual page, the bash completion script, the install rules and the
# Debian package.
#
# The page and the completion script are generated at build time by
# vntl-docgen, which reads the program's own command tree and help pages, so
# that they always list the commands and flags the program has.

include(GNUInstallDirs)

set(VNTL_PACKAGE_MAINTAINER "vntl-offline-downloader maintainers <maintainers@vntl-offline-downloader.invalid>"
  CACHE STRING "Maintainer named in the Debian package")

add_executable(vntl-docgen ${PROJECT_SOURCE_DIR}/packaging/docgen.cpp)
target_link_libraries(vntl-docgen PRIVATE vntl_cmd)

set(VNTL_MAN_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/vntl-offline-downloader.1.in)
set(VNTL_MAN_PAGE ${PROJECT_BINARY_DIR}/man/vntl-offline-downloader.1)
set(VNTL_COMPLETION ${PROJECT_BINARY_DIR}/completion/vntl-offline-downloader)

# The generator runs the command tree without the test gate and with it;
# whatever the gate is in the building shell does not matter.
add_custom_command(OUTPUT ${VNTL_MAN_PAGE} ${VNTL_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND vntl-docgen man ${VNTL_MAN_TEMPLATE} ${VNTL_MAN_PAGE}
  COMMAND gzip -9nkf ${VNTL_MAN_PAGE}
  DEPENDS vntl-docgen ${VNTL_MAN_TEMPLATE}
  COMMENT "Generating the manual page"
  VERBATIM)
add_custom_command(OUTPUT ${VNTL_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
  COMMAND vntl-docgen bash-completion ${VNTL_COMPLETION}
  DEPENDS vntl-docgen
  COMMENT "Generating the bash completion script"
  VERBATIM)
add_custom_target(vntl-docs ALL DEPENDS ${VNTL_MAN_PAGE}.gz ${VNTL_COMPLETION})

install(TARGETS vntl-offline-downloader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VNTL_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads it from <dir>/bash-completion/completions for each
# dir of XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
install(FILES ${VNTL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(VNTL_TESTS)
  add_test(NAME man_page_lists_every_flag
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/man_page_test.sh
      $<TARGET_FILE:vntl-offline-downloader> ${VNTL_MAN_PAGE})
  add_test(NAME bash_completion_offers_every_flag
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/completion_test.sh
      $<TARGET_FILE:vntl-offline-downloader> ${VNTL_COMPLETION})
endif()

# The Debian package: `cpack -G DEB` in a build directory, or
# scripts/package.sh from a clean tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vntl-offline-downloader)
set(CPACK_PACKAGE_VERSION ${VNTL_VERSION})
set(CPACK_PACKAGE_CONTACT ${VNTL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "copies Vantrel's CRAN and Bioconductor data for air-gapped servers")
set(CPACK_PACKAGE_DESCRIPTION [=[
vntl-offline-downloader runs on a machine with network access and copies
the part of the Vantrel sync service's file tree that an air-gapped Vantrel
server needs (CRAN and Bioconductor checkpoints, package sources, README
files, binary packages, system-requirements rules) into a destination
directory, which is then carried to the isolated machine. It also checks
such a directory for completeness.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
