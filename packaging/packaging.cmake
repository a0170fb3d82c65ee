# Install layout and the Debian package.
#
# `cmake --install <build> [--prefix P]` puts notifyd in P/bin, the schema and the sample
# configuration in P/share/notifyd and the README in P/share/doc/notifyd; the console's files
# (ui/) are built into the binary and need no place of their own. The system files (the
# configuration in /etc/notifyd, the systemd unit, the system user's definition) go only into
# the package: `cpack -G DEB` in any build tree, as the package is always laid out under /usr.
include(GNUInstallDirs)

install(TARGETS notifyd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/config/config.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/notifyd COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT service)

# Files with fixed places on the system, installed by the package only.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION /etc/notifyd
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/notifyd.service DESTINATION /lib/systemd/system
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.conf DESTINATION /usr/lib/sysusers.d
        RENAME notifyd.conf COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME notifyd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "notifyd maintainers <notifyd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notification routing service")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package holding both components (the system files are left out of a plain install).
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};service;/"
                                 "${PROJECT_BINARY_DIR};${PROJECT_NAME};system;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # notifyd_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers creates the user in postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, redis-server")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
