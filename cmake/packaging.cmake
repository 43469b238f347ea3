# Binary packages of what `cmake --install` puts in place (the program, its
# manual page, the protocol reference, the copyright file): `cpack` in the
# build directory writes a Debian package and a .tar.gz.
#
# The program links the C++ runtime statically; what it loads at run time is
# libxcb, libxcb-xtest, libxcb-xinput, libxcb-res, libxcb-xkb, libxcb-randr
# and libXau (and
# the C library). The Debian package's Depends says so: worked out by
# dpkg-shlibdeps from the binary where it is installed (dpkg-dev), else the
# fixed list below.
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME "xinject")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "xinject")
set(CPACK_PACKAGE_CONTACT "xinject maintainers <xinject@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "inject remote keyboard and mouse input into the X11 desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "xinject is started by a screen-sharing application with the path of a\n\
permission file; it applies the remote user's keyboard and mouse events,\n\
read as JSON lines on standard input, to the local X11 display through the\n\
XTEST extension, only while the permission file is an empty regular file,\n\
and releases whatever it pressed on every way out.")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

# Debian: file name xinject_VERSION_ARCH.deb, architecture from dpkg.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "x11")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
find_program(XINJECT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(XINJECT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libxcb1, libxau6")
endif()

include(CPack)
