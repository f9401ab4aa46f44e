# The Debian package (bash scripts/package.sh deb builds it): the daemon,
# veltvpnctl, the tunnel tool and the systemd unit, with the maintainer scripts
# in packaging/linux/debian.
include(GNUInstallDirs)

set(_debian "${CMAKE_SOURCE_DIR}/packaging/linux/debian")
set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/veltvpn")
install(FILES "${_debian}/copyright" DESTINATION "${_doc}")
# A native package: its changelog is changelog.gz.
set(_changelog "${CMAKE_BINARY_DIR}/changelog.gz")
execute_process(COMMAND gzip -9nc "${_debian}/changelog" OUTPUT_FILE "${_changelog}"
                RESULT_VARIABLE _gzip_rc)
if(_gzip_rc EQUAL 0)
  install(FILES "${_changelog}" DESTINATION "${_doc}")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "veltvpn")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "veltvpn developers <packaging@veltvpn.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "background service of the veltvpn WireGuard VPN client")
set(CPACK_PACKAGE_DESCRIPTION
    "The privileged daemon of the veltvpn client: it signs in against the control\n"
    "plane, provisions a WireGuard configuration, brings the tunnel up with\n"
    "wg-quick, holds a kill switch while connected and routes a protected list of\n"
    "hosts around the tunnel. veltvpnctl drives it over a local socket.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl4 is named: the service loads it at run time, so shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, nftables, iproute2, passwd, libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_debian}/postinst;${_debian}/prerm;${_debian}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
