# The version and its date are written once, in the newest entry of debian/changelog:
# "stl-triangle (1.2.3) ..." on its first line and, at the entry's end, a line
# " -- Name <address>  Sun, 20 Dec 2026 12:00:00 +0000". This is the one reader of it.
#
# Included before project(), it sets changelogVersion (1.2.3) and changelogDate (the
# entry's day in UTC, 2026-12-20).
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
file(STRINGS ${changelog} title LIMIT_COUNT 1)
if(NOT title MATCHES "^stl-triangle \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry has no version x.y.z: ${title}")
endif()
set(changelogVersion ${CMAKE_MATCH_1})
file(STRINGS ${changelog} trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" stamp "${trailer}")
execute_process(COMMAND date -u -d "${stamp}" +%F
  OUTPUT_VARIABLE changelogDate OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(stamp STREQUAL "" OR failed)
  message(FATAL_ERROR "debian/changelog: the newest entry has no date: ${trailer}")
endif()
# A new entry reconfigures the build, and with it the manual page's header.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
