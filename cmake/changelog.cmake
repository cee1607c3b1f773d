# The version and its date are written once, in the newest entry of doc/changelog, as Debian
# keeps them: "stl-triangle (1.2.3) ..." on its first line and, at the entry's end, a line
# " -- Name <address>  Sun, 20 Dec 2026 12:00:00 +0000". This is the one reader of it.
#
# Included before project(), it sets changelogVersion (1.2.3), changelogEpoch (the entry's
# time, in seconds since 1970) and changelogDate (its day in UTC, 2026-12-20). cpack reads it
# again as its project config file, so that every time stamp in the package is the entry's,
# unless the environment sets SOURCE_DATE_EPOCH itself.
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../doc/changelog)
file(STRINGS ${changelog} title LIMIT_COUNT 1)
if(NOT title MATCHES "^stl-triangle \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
  message(FATAL_ERROR "doc/changelog: the newest entry has no version x.y.z: ${title}")
endif()
set(changelogVersion ${CMAKE_MATCH_1})
file(STRINGS ${changelog} trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" stamp "${trailer}")
execute_process(COMMAND date -u -d "${stamp}" "+%s;%F"
  OUTPUT_VARIABLE parsed OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(stamp STREQUAL "" OR failed)
  message(FATAL_ERROR "doc/changelog: the newest entry has no date: ${trailer}")
endif()
list(GET parsed 0 changelogEpoch)
list(GET parsed 1 changelogDate)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${changelogEpoch})
endif()
