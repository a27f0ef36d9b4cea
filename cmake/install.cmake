# Install rules: the programs under names that do not collide with other
# software, the client library with its headers, a CMake package
# (find_package(kvstore CONFIG) -> kvstore::client, the shared library, and
# kvstore::client_static), kvstore.pc and kvstore-static.pc, and the manual
# pages. Off by default under add_subdirectory(): a parent that links
# kvstore::client_static need not install anything.
option(KV_INSTALL "generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT KV_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The build tree keeps the short names the README and the tests use.
install(PROGRAMS $<TARGET_FILE:kvstore-server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME kvstore-server COMPONENT server)
install(PROGRAMS $<TARGET_FILE:kvstore-client> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME kvstore-client COMPONENT server)
install(PROGRAMS $<TARGET_FILE:kvstore-kvtool> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

install(FILES ${KV_CLIENT_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvstore COMPONENT dev)
install(TARGETS kvstore_client kvstore_client_shared EXPORT kvstoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The manual pages, section 8 for the daemon, 1 for the user's programs and
# 3 for the library (with its header, in the development files), compressed
# as Debian installs them (without a name or time stamp, so the same page
# gives the same file); man reads them either way.
foreach(page kvstore-server.8 kvstore-client.1 kvtool.1 kvstore.3)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c '${source}' > '${compressed}'"
    DEPENDS ${source} VERBATIM)
  list(APPEND KV_MAN_COMPRESSED ${compressed})
  string(REGEX REPLACE ".*\\." "" section ${page})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component server)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(kvstore_man ALL DEPENDS ${KV_MAN_COMPRESSED})

set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvstore)
install(EXPORT kvstoreTargets NAMESPACE kvstore:: DESTINATION ${KV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvstoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvstoreConfig.cmake INSTALL_DESTINATION ${KV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvstoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvstoreConfig.cmake ${PROJECT_BINARY_DIR}/kvstoreConfigVersion.cmake
  DESTINATION ${KV_CMAKE_DIR} COMPONENT dev)

# The .pc file takes its paths relative to its own folder: the prefix given to
# `cmake --install --prefix` is not known when this file is written.
file(RELATIVE_PATH KV_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /) # "../../" for lib
string(REGEX REPLACE "/$" "" KV_PC_UP "${KV_PC_UP}")
set(KV_PC_PREFIX "\${pcfiledir}/${KV_PC_UP}")
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(KV_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# kvstore.pc links the shared library; kvstore-static.pc names the static one
# by its path, which a -l flag cannot choose while the .so sits beside it.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvstore.pc.in ${PROJECT_BINARY_DIR}/kvstore.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvstore-static.pc.in ${PROJECT_BINARY_DIR}/kvstore-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvstore.pc ${PROJECT_BINARY_DIR}/kvstore-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
