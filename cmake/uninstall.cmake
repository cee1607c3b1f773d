# Run by the uninstall target: removes the files that `cmake --install` puts under the
# prefix, and nothing else, then the package's own doc directory if that is left empty.
# The same install, staged in a scratch directory, lists them; install_manifest.txt will
# not do, since building the package rewrites it with the package's paths, which are dpkg's.
set(stage ${CMAKE_CURRENT_BINARY_DIR}/uninstall-stage)
file(REMOVE_RECURSE ${stage})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${build}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
foreach(file IN LISTS files)
  if(EXISTS /${file} OR IS_SYMLINK /${file})
    message(STATUS "Removing /${file}")
    file(REMOVE /${file})
  endif()
endforeach()
file(REMOVE_RECURSE ${stage})
file(GLOB left ${docdir}/*)
if(IS_DIRECTORY ${docdir} AND NOT left)
  file(REMOVE_RECURSE ${docdir})
endif()
