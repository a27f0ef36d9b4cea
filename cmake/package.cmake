# The Debian packages (cpack -G DEB), for a build configured with
# -DKV_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr, split as Debian splits a
# program with a shared library, so that each package's name says what it
# holds and a program linking the library pulls in neither the server nor the
# headers:
#   kvstore                the programs, their manual pages, a systemd unit,
#                          the default settings as a configuration file
#                          (/etc/kvstore/settings.conf), and maintainer
#                          scripts that create the system user kvstore and
#                          its state folder /var/lib/kvstore;
#   libkvstore-client2     libkvstore_client.so.2;
#   libkvstore-client-dev  the header, the static library, the .so link, the
#                          CMake and pkg-config packages.
set(KV_PKG ${PROJECT_SOURCE_DIR}/packaging)
set(KV_LIB_PACKAGE libkvstore-client${PROJECT_VERSION_MAJOR})

install(FILES ${KV_PKG}/kvstore.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${KV_PKG}/settings.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kvstore COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(FILES ${KV_PKG}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME kvstore COMPONENT server)

# Every package carries the copyright file and the changelog, compressed
# without a name or time stamp so that the same sources give the same package.
execute_process(COMMAND gzip -9n -c ${KV_PKG}/changelog OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on packaging/changelog")
endif()
foreach(pair server:kvstore lib:${KV_LIB_PACKAGE} dev:libkvstore-client-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${KV_PKG}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Stripped as dh_strip strips: the programs are installed under new names,
# which install(TARGETS) and so cpack's own stripping cannot give, and strip
# by itself keeps the compiler's .comment section.
set(KV_STRIP_COMMON --remove-section=.comment --remove-section=.note)
set(KV_LIBDIR \$ENV{DESTDIR}${CMAKE_INSTALL_FULL_LIBDIR})
set(KV_BINDIR \$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR})
foreach(item
    "server|${KV_BINDIR}/kvstore-server ${KV_BINDIR}/kvstore-client ${KV_BINDIR}/kvtool|"
    "lib|${KV_LIBDIR}/libkvstore_client.so.${PROJECT_VERSION}|--strip-unneeded"
    "dev|${KV_LIBDIR}/libkvstore_client.a|--strip-debug --enable-deterministic-archives")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 component)
  list(GET item 1 files)
  list(GET item 2 flags)
  install(CODE "
    foreach(file ${files})
      execute_process(COMMAND ${CMAKE_STRIP} ${KV_STRIP_COMMON} ${flags} \${file} RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"strip failed on \${file}\")
      endif()
    endforeach()" COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server lib dev)
set(CPACK_PACKAGE_NAME kvstore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kvstore maintainers <kvstore@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON) # the configuration file's destination is absolute
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kvstore)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~)")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "small client-server key-value store
kvstore-server keeps text keys and values in fixed-record set files with an
LRU cache in front and serves them over TCP; kvstore-client is its shell and
kvtool looks into the set files. The package runs the server as the systemd
service kvstore.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${KV_PKG}/conffiles ${KV_PKG}/postinst ${KV_PKG}/prerm ${KV_PKG}/postrm)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${KV_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shlibs and symbols files tell dpkg-shlibdeps what a program linking
# the library depends on; the trigger runs ldconfig once per dpkg run.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${KV_PKG}/shlibs ${KV_PKG}/symbols ${KV_PKG}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_drop_ldconfig.cmake)
set(CPACK_COMPONENT_LIB_DESCRIPTION "client library of the kvstore key-value store
libkvstore_client.so.2 is the C interface of kvstore: connect to a
kvstore-server, in plain TCP or TLS, and get, put and delete keys. It
defines only names starting with kv_ and needs no C++ runtime; its TLS is
OpenSSL's.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkvstore-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static library and the .pc files need OpenSSL's development files.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KV_LIB_PACKAGE} (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library of the kvstore key-value store (development files)
kvstore.h, the static library libkvstore_client.a, the link to the shared
one, and the CMake (find_package(kvstore)) and pkg-config (kvstore,
kvstore-static) packages, for programs that talk to a kvstore-server.")
include(CPack)
