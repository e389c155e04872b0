# Installation layout and the Debian package.
#
#   <bindir>/tarq                       the program
#   <datadir>/tarq/static/              the web application (whatever httpsvr/static holds now)
#   <sysconfdir>/tarq/                  config.json (passed with -c), acl.conf, http.json
#   <prefix>/lib/systemd/system/        tarq.service
#   <localstatedir>/lib/tarq/           the service's working directory: links named as the
#                                       program expects them (httpsvr/static,
#                                       plugin/auth/authfile/acl.conf,
#                                       plugin/auth/authhttp/http.json); data/ is made by the
#                                       package's postinst (owned by the user tarq)
#
# With the prefix /usr (scripts/package.sh) the configuration goes to /etc/tarq and the working
# directory is /var/lib/tarq. Each location can be set with -DTARQ_WORKDIR=..., -DTARQ_CONFDIR=...,
# -DTARQ_UNITDIR=.... The unit and the links name these places as configured, so choose the prefix
# with -DCMAKE_INSTALL_PREFIX when configuring, not with cmake --install --prefix.

include(GNUInstallDirs)

if(NOT DEFINED TARQ_WORKDIR)
  set(TARQ_WORKDIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/tarq")
endif()
if(NOT DEFINED TARQ_CONFDIR)
  set(TARQ_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarq")
endif()
if(NOT DEFINED TARQ_UNITDIR)
  set(TARQ_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TARQ_FULL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(TARQ_FULL_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(TARQ_STATICDIR "${CMAKE_INSTALL_FULL_DATADIR}/tarq/static")

set(tarq_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(tarq_pkg_out "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS tarq RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/httpsvr/static/" DESTINATION "${TARQ_STATICDIR}"
        PATTERN ".gitkeep" EXCLUDE)
install(FILES "${tarq_pkg_src}/config.json" "${PROJECT_SOURCE_DIR}/plugin/auth/authfile/acl.conf"
              "${PROJECT_SOURCE_DIR}/plugin/auth/authhttp/http.json"
        DESTINATION "${TARQ_CONFDIR}")
configure_file("${tarq_pkg_src}/tarq.service.in" "${tarq_pkg_out}/tarq.service" @ONLY)
install(FILES "${tarq_pkg_out}/tarq.service" DESTINATION "${TARQ_UNITDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The working directory's links, made here and installed as links.
set(tarq_links "${tarq_pkg_out}/workdir")
file(REMOVE_RECURSE "${tarq_links}")
file(MAKE_DIRECTORY "${tarq_links}/httpsvr" "${tarq_links}/plugin/auth/authfile"
     "${tarq_links}/plugin/auth/authhttp")
file(CREATE_LINK "${TARQ_STATICDIR}" "${tarq_links}/httpsvr/static" SYMBOLIC)
file(CREATE_LINK "${TARQ_CONFDIR}/acl.conf" "${tarq_links}/plugin/auth/authfile/acl.conf" SYMBOLIC)
file(CREATE_LINK "${TARQ_CONFDIR}/http.json" "${tarq_links}/plugin/auth/authhttp/http.json" SYMBOLIC)
install(DIRECTORY "${tarq_links}/" DESTINATION "${TARQ_WORKDIR}")

# The Debian package (scripts/package.sh): cpack -G DEB in a build configured with the prefix
# /usr. The run-time library dependencies come from dpkg-shlibdeps.
foreach(script postinst prerm postrm conffiles)
  configure_file("${tarq_pkg_src}/debian/${script}.in" "${tarq_pkg_out}/debian/${script}" @ONLY)
endforeach()
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarq")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "tarq maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "MQTT broker with an HTTP JSON API, a web application and one SQLite file")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "MQTT 3.1.1 and 3.1 over TCP, TLS and WebSocket (QoS 0/1/2, retained and will messages,\n\
shared subscriptions) for small Internet-of-Things installations, with an HTTP port for a\n\
JSON API and a web application, and one SQLite file for accounts, topics, projects and\n\
stored messages. Runs as the systemd service tarq in ${TARQ_WORKDIR}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${tarq_pkg_out}/debian/postinst;${tarq_pkg_out}/debian/prerm;${tarq_pkg_out}/debian/postrm;${tarq_pkg_out}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
