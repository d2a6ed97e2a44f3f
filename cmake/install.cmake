# What `cmake --install` puts under its prefix (--prefix, or else
# CMAKE_INSTALL_PREFIX): the nine tools, libpindrel.a and libpindrel.so with
# the headers of include/pindrel/, a CMake package, a pkg-config file, the
# manual pages and pindrel-serve's systemd unit.

include(CMakePackageConfigHelpers)

set(PINDREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pindrel)

install(TARGETS ${pindrel_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pindrel_lib pindrel_shared EXPORT pindrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/pindrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT pindrelTargets NAMESPACE pindrel:: DESTINATION ${PINDREL_CMAKE_DIR})
configure_package_config_file(cmake/pindrelConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/pindrelConfig.cmake
                              INSTALL_DESTINATION ${PINDREL_CMAKE_DIR})
# The shared library's SONAME changes with the major version, and so does
# what a find_package(pindrel 0.1) accepts.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pindrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pindrelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pindrelConfigVersion.cmake
        DESTINATION ${PINDREL_CMAKE_DIR})

# pindrel.pc names the prefix that `cmake --install` installs to, which
# --prefix may set after configuring: it is completed at install time. Under
# a prefix whose library directory the loader does not search (anything but
# the system's own, such as /usr), its Libs carry -Wl,-rpath as well, so that
# a program built with it runs without LD_LIBRARY_PATH; a .deb gets none.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(PC_PREFIX "@PC_PREFIX@")
set(PC_RPATH "@PC_RPATH@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/pindrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pindrel.pc.in @ONLY)
install(CODE "set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(system_dirs \"${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}\")
get_filename_component(libdir \"${CMAKE_INSTALL_LIBDIR}\" ABSOLUTE BASE_DIR \"\${CMAKE_INSTALL_PREFIX}\")
list(FIND system_dirs \"\${libdir}\" system)
set(PC_RPATH \"\")
if(system EQUAL -1)
  set(PC_RPATH \" -Wl,-rpath,\\\${libdir}\")
endif()
configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/pindrel.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pindrel.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pindrel.pc DESTINATION ${pc_dir})

install(FILES man/pindrel.1 man/pindrel-build.1 man/pindrel-set.1 man/pindrel-get.1
              man/pindrel-dump.1 man/pindrel-stats.1 man/pindrel-verify.1 man/pindrel-serve.1
              man/pindrel-cluster.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# pindrel-serve's unit, under PREFIX/lib/systemd/system, where systemd looks
# for /usr and /usr/local; its ExecStart names the installed binary, so it
# too is completed at install time, for the prefix installed to.
install(CODE "set(PINDREL_SERVE_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pindrel-serve\")
configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/pindrel-serve.service.in\"
               \"${CMAKE_CURRENT_BINARY_DIR}/pindrel-serve.service\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pindrel-serve.service DESTINATION lib/systemd/system)
install(FILES man/pindrel.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# `cmake --build BUILD --target uninstall` undoes the last install of BUILD.
add_custom_target(uninstall
                  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt
                          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake
                  VERBATIM)
