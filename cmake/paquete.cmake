# Install rules and the Debian package: `cpack -G DEB` in the build folder (scripts/paquete.sh).
# The package installs under /usr; the unit and the environment file go to their fixed places.
set(VELMORA_VERSION 0.1.0)

install(TARGETS velmora-unificado RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/despliegue/velmora-unificado.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/despliegue/velmora-unificado.default DESTINATION /etc/default
        RENAME velmora-unificado)
install(FILES ${CMAKE_SOURCE_DIR}/despliegue/alertas.yml ${CMAKE_SOURCE_DIR}/despliegue/tablero.json
        DESTINATION share/velmora-unificado)

# Debian wants the changelog and the manual page compressed at maximum, without a timestamp in the gzip header.
set(VELMORA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/paquete/changelog.gz)
add_custom_command(OUTPUT ${VELMORA_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/paquete
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/despliegue/changelog > ${VELMORA_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/despliegue/changelog VERBATIM)
set(VELMORA_MANUAL_GZ ${CMAKE_BINARY_DIR}/paquete/velmora-unificado.8.gz)
add_custom_command(OUTPUT ${VELMORA_MANUAL_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/paquete
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/despliegue/velmora-unificado.8 > ${VELMORA_MANUAL_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/despliegue/velmora-unificado.8 VERBATIM)
add_custom_target(documentos_paquete ALL DEPENDS ${VELMORA_CHANGELOG_GZ} ${VELMORA_MANUAL_GZ})
install(FILES ${VELMORA_MANUAL_GZ} DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/despliegue/copyright ${VELMORA_CHANGELOG_GZ} ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/velmora-unificado)

# Only /etc/default/velmora-unificado is an operator's file: kept on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/paquete/conffiles "/etc/default/velmora-unificado\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-unificado)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node-side services of a VelmoraChain node in one process")
set(CPACK_PACKAGE_DESCRIPTION
    "One HTTP port (HTTP/1.1 and h2c) beside a VelmoraChain node: node status and
signed reward attestations, threat intelligence from the XDP sensor and its
federation, the autonomous operator, the sealed decision memory, the
Proof-of-Karma miner, swap and worker registries, Prometheus metrics and the
WebSocket relay of the node's ZeroMQ feeds. Ships a systemd unit, an example
environment file, Prometheus alert rules and a Grafana dashboard.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VelmoraChain developers <dev@velmorachain.net>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The firewall step runs iptables from PATH.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS iptables)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/paquete/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/paquete)
include(CPack)
