# Install rules and the Debian package.
#
#   cmake --install BUILD --prefix /usr/local       (make install)
#   cd BUILD && cpack -G DEB                         (make deb; the package installs under /usr)

include(GNUInstallDirs)

set(SIGPROXY_DEPLOY_DIR ${CMAKE_CURRENT_SOURCE_DIR}/deploy)
set(SIGPROXY_UNIT_DIR lib/systemd/system)

install(TARGETS sigproxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET sigproxy-key)
  install(TARGETS sigproxy-key RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Manual pages and the Debian changelog are installed compressed, as Debian wants them: gzip
# -9n, without the file's name and time, so the same sources give the same package.
find_program(SIGPROXY_GZIP gzip REQUIRED)
set(SIGPROXY_COMPRESSED_DIR ${CMAKE_CURRENT_BINARY_DIR}/compressed)
set(SIGPROXY_COMPRESSED "")
foreach(source IN ITEMS man/sigproxy.1 man/sigproxy-key.1 deploy/debian/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${SIGPROXY_COMPRESSED_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SIGPROXY_COMPRESSED_DIR}
    COMMAND sh -c "'${SIGPROXY_GZIP}' -9n -c '${CMAKE_CURRENT_SOURCE_DIR}/${source}' > '${output}'"
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND SIGPROXY_COMPRESSED ${output})
endforeach()
add_custom_target(compressed-docs ALL DEPENDS ${SIGPROXY_COMPRESSED})
install(FILES ${SIGPROXY_COMPRESSED_DIR}/sigproxy.1.gz ${SIGPROXY_COMPRESSED_DIR}/sigproxy-key.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# CMAKE_INSTALL_DOCDIR is share/doc/sigproxy; Debian wants the copyright file and the changelog
# there. The guides keep their place beside the README, so its links hold where it is installed.
install(FILES README.md ${SIGPROXY_DEPLOY_DIR}/debian/copyright
        ${SIGPROXY_COMPRESSED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/receivers DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "node_modules" EXCLUDE PATTERN "__pycache__" EXCLUDE)
install(FILES ${SIGPROXY_DEPLOY_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME sigproxy)
install(FILES ${SIGPROXY_DEPLOY_DIR}/sigproxy.env.example ${SIGPROXY_DEPLOY_DIR}/kubernetes/sidecar.yaml
        ${SIGPROXY_DEPLOY_DIR}/prometheus/prometheus.yml
        ${SIGPROXY_DEPLOY_DIR}/prometheus/prometheus-kubernetes.yml
        ${SIGPROXY_DEPLOY_DIR}/prometheus/sigproxy-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The units read their settings from /etc/sigproxy whatever the prefix, so the folder is made
# there, owned by root and closed to everyone else: the files in it hold the signing key. The
# proxy runs as a dynamic user (DynamicUser=), so there is no account to create, and it keeps no
# files, so it needs no folder of its own.
install(DIRECTORY DESTINATION /etc/sigproxy
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The units in deploy/ name /usr/bin/sigproxy, where the package puts it. The copies installed
# name the binary under the prefix in force at install time, which `cmake --install --prefix`
# may change after configuring, so the rewrite runs as part of the install itself.
install(CODE "
  set(sigproxy_unit_sources \"${SIGPROXY_DEPLOY_DIR}/sigproxy.service;${SIGPROXY_DEPLOY_DIR}/sigproxy@.service\")
  set(sigproxy_unit_work_dir \"${CMAKE_CURRENT_BINARY_DIR}/installed-units\")
  set(sigproxy_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(sigproxy_unit_dir \"${SIGPROXY_UNIT_DIR}\")
")
install(CODE [[
  if(IS_ABSOLUTE "${sigproxy_bindir}")
    set(sigproxy_binary_dir "${sigproxy_bindir}")
  else()
    set(sigproxy_binary_dir "${CMAKE_INSTALL_PREFIX}/${sigproxy_bindir}")
  endif()
  file(MAKE_DIRECTORY "${sigproxy_unit_work_dir}")
  set(sigproxy_units "")
  foreach(source IN LISTS sigproxy_unit_sources)
    get_filename_component(name "${source}" NAME)
    file(READ "${source}" text)
    string(REPLACE "/usr/bin/sigproxy " "${sigproxy_binary_dir}/sigproxy " text "${text}")
    file(WRITE "${sigproxy_unit_work_dir}/${name}" "${text}")
    list(APPEND sigproxy_units "${sigproxy_unit_work_dir}/${name}")
  endforeach()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${sigproxy_unit_dir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${sigproxy_units})
]])

# The Debian package. Its dependencies are whatever dpkg-shlibdeps finds the binaries linked
# against (libsecp256k1, Crypto++, the C++ runtime, libc), never a hand-kept list.
set(SIGPROXY_PACKAGE_MAINTAINER "sigproxy maintainers <maintainers@sigproxy.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The licence as an SPDX identifier: deploy/debian/copyright names it in the package (Debian's
# licence metadata), the container image in its label, and an RPM, if one is ever made, in its
# License field; the description ends with it too, since a Debian control file has no field for
# it. LICENSE at the root has the text.
set(SIGPROXY_LICENSE_SPDX Apache-2.0)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sigproxy)
set(CPACK_PACKAGE_VENDOR "sigproxy")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SIGPROXY_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.1 reverse proxy that signs the replies it relays")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE ${SIGPROXY_LICENSE_SPDX})
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SIGPROXY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary on the Description line; this is the long text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sigproxy stands in front of one HTTP service on the same host. It relays every
request to the service and adds to every reply the Keccak-256 hash of the body
(Ethereum signed-message form) and a recoverable secp256k1 signature of that
hash, so a receiver can check that the body is the one the proxy relayed.

The package holds the proxy, the key tool sigproxy-key and systemd units
(sigproxy.service, and sigproxy@.service for one proxy per service instance).

SPDX-License-Identifier: ${SIGPROXY_LICENSE_SPDX}")

include(CPack)
