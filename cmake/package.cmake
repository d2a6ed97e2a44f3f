# `cpack -G DEB` in a build tree configured with CMAKE_INSTALL_PREFIX=/usr
# makes pindrel_VERSION-1_ARCH.deb from what cmake/install.cmake installs.

set(PINDREL_MAINTAINER "pindrel maintainers <maintainers@pindrel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME pindrel)
set(CPACK_PACKAGE_VENDOR "pindrel")
set(CPACK_PACKAGE_CONTACT "${PINDREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines as they go into the package's control file.
set(CPACK_PACKAGE_DESCRIPTION
    "pindrel builds a database file from a stream of key/value records, in one
pass and with memory of 8 bytes per record, then renames it into place, so
that readers see the old file or the new one, whole. Any key is found by one
header entry and a short probe of one hash table.
.
pindrel-build does the same from records, tab-separated or comma-separated
values, with messages that say where the input is at fault and a temporary
file that no failure or interruption leaves behind. With --shards it builds a
set of shard files on all cores, past the 4 GiB of one file, and publishes
each version at once; pindrel-set runs the same build in steps that a
scheduler can spread over machines.
.
pindrel-serve answers them to Redis clients (RESP2 and RESP3) and switches
to each new version without a dropped request; a systemd unit comes with it.
.
pindrel-get, pindrel-dump, pindrel-stats and pindrel-verify read such files;
libpindrel, static and shared, with its C++20 headers, a CMake package and a
pkg-config file, does both from a program.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PINDREL_MAINTAINER}")
# dpkg-shlibdeps reads the dependencies off the binaries (libc6, libstdc++6,
# libgcc-s1); the shlibs file lets packages built against libpindrel.so.0
# depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
