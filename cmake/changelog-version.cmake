# The version and its date are written once, in the newest entry of doc/changelog, as Debian
# keeps them: "stl-triangle (1.2.3) ..." on its first line and, at its end, a line
# " -- Name <address>  Sun, 20 Dec 2026 12:00:00 +0000". Sets changelogVersion (1.2.3)
# and changelogDate (2026-12-20).
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../doc/changelog)
file(STRINGS ${changelog} title LIMIT_COUNT 1)
if(NOT title MATCHES "^stl-triangle \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
  message(FATAL_ERROR "doc/changelog: the newest entry has no version x.y.z: ${title}")
endif()
set(changelogVersion ${CMAKE_MATCH_1})
file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) "
   OR NOT CMAKE_MATCH_2 IN_LIST months)
  message(FATAL_ERROR "doc/changelog: the newest entry has no date: ${trailer}")
endif()
# Two digits each, from 101 to 112 and from 101 to 131 with their first digit dropped.
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 101")
math(EXPR day "${CMAKE_MATCH_1} + 100")
string(SUBSTRING ${month} 1 2 month)
string(SUBSTRING ${day} 1 2 day)
set(changelogDate ${CMAKE_MATCH_3}-${month}-${day})
