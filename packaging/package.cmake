# The Debian package: the service, the operator tools, the systemd unit, the environment file
# and the maintainer scripts. scripts/package.sh builds it (cpack -G DEB).

set(SLIDESHOW_DEB_MAINTAINER "slideshow-socket maintainers <slideshow-socket@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(SLIDESHOW_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")

set(_deb_src ${CMAKE_CURRENT_LIST_DIR}/debian)
set(_deb_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_deb_doc share/doc/slideshow-socket)
file(MAKE_DIRECTORY ${_deb_out})

# Debian wants the changelog and manual pages compressed with gzip -9n (no name, no time).
find_program(SLIDESHOW_GZIP gzip REQUIRED)
function(_slideshow_gzip input output)
  execute_process(COMMAND ${SLIDESHOW_GZIP} -9nc ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()

set(SLIDESHOW_DEB_VERSION ${PROJECT_VERSION}-${SLIDESHOW_DEB_RELEASE})
# Dated by the last commit (or SOURCE_DATE_EPOCH), so that the same tree packs the same.
set(_deb_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _deb_epoch)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _deb_epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(_deb_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${_deb_epoch}")
string(TIMESTAMP SLIDESHOW_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_deb_saved_epoch}")
configure_file(${_deb_src}/changelog.in ${_deb_out}/changelog.Debian @ONLY)
_slideshow_gzip(${_deb_out}/changelog.Debian ${_deb_out}/changelog.Debian.gz)

set(_deb_manpages)
foreach(page slideshow-socket.1 slideshow-display.1 slideshow-relay-publish.1)
  _slideshow_gzip(${CMAKE_CURRENT_LIST_DIR}/man/${page} ${_deb_out}/${page}.gz)
  list(APPEND _deb_manpages ${_deb_out}/${page}.gz)
endforeach()

install(FILES ${_deb_src}/copyright ${_deb_out}/changelog.Debian.gz DESTINATION ${_deb_doc})
install(FILES ${_deb_manpages} DESTINATION share/man/man1)
install(FILES ${_deb_src}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME slideshow-socket)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/slideshow-socket.service
        DESTINATION /lib/systemd/system)
# Root only: it holds the database and Redis passwords. systemd reads it as root.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/env DESTINATION /etc/slideshow-socket
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Installing (and so packaging) takes what is built and never builds everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slideshow-socket)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket service for slideshow display screens")
set(CPACK_PACKAGE_DESCRIPTION
    "Holds the persistent WebSocket connections of slideshow display screens,
admits them by token from the main application's MySQL or MariaDB database
and relays the events the main application publishes on Redis to them.
Several instances run behind a load balancer, joined by Redis.
.
The package runs the service as a sandboxed systemd unit under its own
system user and brings the display simulator slideshow-display and the
relay publisher slideshow-relay-publish for operators.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SLIDESHOW_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SLIDESHOW_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_deb_src}/postinst ${_deb_src}/prerm ${_deb_src}/postrm ${_deb_src}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
