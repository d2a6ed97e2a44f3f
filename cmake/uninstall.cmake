# cmake -DMANIFEST=FILE -P uninstall.cmake: removes every file that the last
# `cmake --install` of a build tree listed in its install_manifest.txt, then
# those of pindrel's own directories (include/pindrel, lib/cmake/pindrel)
# that this leaves empty. Directories that others share stay.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing; it is written by cmake --install")
endif()

file(STRINGS "${MANIFEST}" installed)
set(own_dirs "")
foreach(path IN LISTS installed)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "unable to remove ${path}")
    endif()
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  if(dir MATCHES "/pindrel$")
    list(APPEND own_dirs "${dir}")
  endif()
endforeach()

list(REMOVE_DUPLICATES own_dirs)
foreach(dir IN LISTS own_dirs)
  if(IS_DIRECTORY "${dir}")
    # rmdir removes a directory only when it is empty.
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
      message(STATUS "Removing: ${dir}")
    endif()
  endif()
endforeach()
