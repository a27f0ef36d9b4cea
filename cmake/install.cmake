# Install rules: the programs under names that do not collide with other
# software, the client library with its headers, a CMake package
# (find_package(kvstore CONFIG) -> kvstore::client) and kvstore.pc.
# Off by default under add_subdirectory(): a parent links kvstore::client
# statically and need not install it.
option(KV_INSTALL "generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT KV_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The build tree keeps the short names the README and the tests use.
install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME kvstore-server)
install(PROGRAMS $<TARGET_FILE:client> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME kvstore-client)
if(TARGET kvtool)
  install(TARGETS kvtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${KV_CLIENT_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvstore)
install(TARGETS kvstore_client EXPORT kvstoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvstore)
install(EXPORT kvstoreTargets NAMESPACE kvstore:: DESTINATION ${KV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvstoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvstoreConfig.cmake INSTALL_DESTINATION ${KV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvstoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvstoreConfig.cmake ${PROJECT_BINARY_DIR}/kvstoreConfigVersion.cmake
  DESTINATION ${KV_CMAKE_DIR})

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
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvstore.pc.in ${PROJECT_BINARY_DIR}/kvstore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvstore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
