# The Debian package (cpack -G DEB), for a build configured with
# -DKV_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr: the install rules' files plus a
# systemd unit, the default settings as a configuration file
# (/etc/kvstore/settings.conf), and maintainer scripts that create the system
# user kvstore and its state folder /var/lib/kvstore.
set(KV_PKG ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${KV_PKG}/kvstore.service DESTINATION lib/systemd/system)
install(FILES ${KV_PKG}/settings.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kvstore)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvstore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small client-server key-value store")
set(CPACK_PACKAGE_DESCRIPTION "kvstore-server keeps text keys and values in fixed-record set files with an
LRU cache in front and serves them over TCP; kvstore-client is its shell,
kvtool looks into the set files, and libkvstore_client.a with kvstore.h is
its C interface.")
set(CPACK_PACKAGE_CONTACT "kvstore maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON) # the configuration file's destination is absolute
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KV_PKG}/conffiles ${KV_PKG}/postinst ${KV_PKG}/prerm ${KV_PKG}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
