# Run by the uninstall target: removes the files that the last `cmake --install` of this
# build put in place, as it listed them, and nothing else.
if(NOT EXISTS ${build}/install_manifest.txt)
  message(FATAL_ERROR "nothing to uninstall: ${build} has never been installed")
endif()
file(STRINGS ${build}/install_manifest.txt files)
foreach(file IN LISTS files)
  if(EXISTS ${file} OR IS_SYMLINK ${file})
    message(STATUS "Removing ${file}")
    file(REMOVE ${file})
  endif()
endforeach()
