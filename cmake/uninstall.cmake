# Removes every file the last install of this build tree wrote (as listed in
# its install_manifest.txt), then the project's own folders that this leaves
# empty. Nothing else is touched. Set DESTDIR as for the install when the
# install was staged.
set(manifest "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: ${manifest} does not exist (install first)")
endif()
file(STRINGS "${manifest}" files)
set(dirs "")
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    get_filename_component(dir "${file}" DIRECTORY)
    list(APPEND dirs "${dir}")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()
# Folders named after the project (include/iaxkit, <libdir>/cmake/iaxkit) are
# ours alone; shared ones such as lib/pkgconfig stay.
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  get_filename_component(name "${dir}" NAME)
  file(GLOB left "${dir}/*")
  if(name STREQUAL "iaxkit" AND NOT left)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
