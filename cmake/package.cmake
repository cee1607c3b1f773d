# Run by cpack before and after it makes the .deb, so that the package is the same bytes
# whatever the builder's umask: cpack gives the directories it stages, and the archive's own
# members, the modes the umask leaves, where a Debian package wants 0755 and 0644.
if(NOT CPACK_PACKAGE_FILES)
  # Before: the staged directories become 0755, and the packages an older version left in
  # the build directory go, so that the one just built is the only one there.
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
  foreach(path IN LISTS staged)
    if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  file(GLOB older ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}_*.deb)
  if(older)
    file(REMOVE ${older})
  endif()
  return()
endif()

# After: each member's header in the ar archive gets mode 100644, as dpkg-deb writes it.
# A header is 60 bytes of text, its mode at byte 40 and its size at byte 48; members start
# at even offsets.
file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/member-mode "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE ${deb} end)
  set(offset 8) # past "!<arch>\n"
  while(offset LESS end)
    file(READ ${deb} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR modeAt "${offset} + 40")
    execute_process(COMMAND dd of=${deb} bs=1 seek=${modeAt} conv=notrunc status=none
      INPUT_FILE ${CPACK_TOPLEVEL_DIRECTORY}/member-mode COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
