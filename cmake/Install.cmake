# One installation folder holds everything the server reads relative to its
# executable or its current directory. With VANTA_SYSTEM_FILES the systemd
# unit and a link to the settings tool on the PATH are installed as well
# (the Debian package).
option(VANTA_SYSTEM_FILES "Install the systemd unit and /usr/bin/vanta-ecf" OFF)

install(TARGETS VantaServer RUNTIME DESTINATION .)
install(FILES ${WSDL_DIR}/Device.wsdl DESTINATION .)
if(TARGET Loader)
  install(TARGETS Loader RUNTIME DESTINATION .)
endif()
if(TARGET vanta-ecf)
  install(TARGETS vanta-ecf RUNTIME DESTINATION .)
endif()
# The command-line client beside the server, and its manual page.
if(TARGET vanta)
  install(TARGETS vanta RUNTIME DESTINATION .)
  if(TARGET vanta-man)
    install(FILES ${CMAKE_BINARY_DIR}/tools/vanta/vanta.1 DESTINATION man/man1)
  endif()
endif()
install(DIRECTORY DESTINATION cfg)
# The users file's tool (a script: it only edits a text file).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/users/vanta-users DESTINATION .)
# The package keeps device lists and firmware images in its state directory,
# apart from cfg/; a plain installation keeps them below itself.
if(VANTA_SYSTEM_FILES)
  file(READ ${CMAKE_SOURCE_DIR}/cfg/server.conf SERVER_CONF)
  string(REGEX REPLACE "\nlists_dir = [^\n]*" "\nlists_dir = /var/lib/vanta/lists" SERVER_CONF "${SERVER_CONF}")
  string(REGEX REPLACE "\nfirmware_dir = [^\n]*" "\nfirmware_dir = /var/lib/vanta/firmware"
         SERVER_CONF "${SERVER_CONF}")
  string(REGEX REPLACE "\nstate_dir = [^\n]*" "\nstate_dir = /var/lib/vanta" SERVER_CONF "${SERVER_CONF}")
  # Root's, beside server.conf: the service runs in /var/lib/vanta, which it may write.
  string(REGEX REPLACE "\nusers_file = [^\n]*" "\nusers_file = /opt/vanta/cfg/users" SERVER_CONF "${SERVER_CONF}")
  file(WRITE ${CMAKE_BINARY_DIR}/package/server.conf "${SERVER_CONF}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cfg/server.conf)
  # Root's alone in the package: the configure step opens it to the
  # service's group (root:vanta 0640) once that group exists.
  install(FILES ${CMAKE_BINARY_DIR}/package/server.conf DESTINATION cfg PERMISSIONS OWNER_READ OWNER_WRITE)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/cfg/server.conf DESTINATION cfg)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/auto/ DESTINATION auto FILES_MATCHING PATTERN "*.req.xml")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
# The page and jQuery (pinned in web/package.json, fetched from npm).
install(CODE "execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-web.sh
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/tools/js_client\" RESULT_VARIABLE rc)
              if(NOT rc EQUAL 0)
                message(FATAL_ERROR \"the front end could not be installed\")
              endif()")

if(VANTA_SYSTEM_FILES)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/vanta.service DESTINATION /lib/systemd/system)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
                execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink
                  \${CMAKE_INSTALL_PREFIX}/vanta-ecf \"\$ENV{DESTDIR}/usr/bin/vanta-ecf\")
                execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink
                  \${CMAKE_INSTALL_PREFIX}/vanta-users \"\$ENV{DESTDIR}/usr/bin/vanta-users\")")
  if(TARGET vanta)
    install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink
                    \${CMAKE_INSTALL_PREFIX}/vanta \"\$ENV{DESTDIR}/usr/bin/vanta\")")
    if(TARGET vanta-man)
      install(FILES ${CMAKE_BINARY_DIR}/tools/vanta/vanta.1 DESTINATION /usr/share/man/man1)
    endif()
  endif()
endif()

# Debian package: cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/opt/vanta -DVANTA_SYSTEM_FILES=ON (scripts/package.sh).
set(CPACK_PACKAGE_NAME vanta)
set(CPACK_PACKAGE_VENDOR "Vanta")
set(CPACK_PACKAGE_CONTACT "Vanta maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Switch manager: discovery, configuration, monitoring and firmware upgrade of small Ethernet switches")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/vanta)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm
    ${CMAKE_BINARY_DIR}/conffiles)
# Templates and the server's settings are the administrator's to edit: kept on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/conffiles "/opt/vanta/auto/discover.req.xml\n/opt/vanta/cfg/server.conf\n")
include(CPack)
