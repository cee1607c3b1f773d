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
# The stamp is RFC 5322's, "Sun, 20 Dec 2026 12:00:00 +0000", and its day is read by CMake
# alone: the seconds since the epoch of its civil time, less its zone's offset, which
# string(TIMESTAMP) formats when SOURCE_DATE_EPOCH holds them.
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(parts "^[A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z]+) ([0-9][0-9][0-9][0-9]) ")
string(APPEND parts "([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
set(month -1)
if(stamp MATCHES "${parts}")
  set(fields ${CMAKE_MATCH_1} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${CMAKE_MATCH_5}
    ${CMAKE_MATCH_6} ${CMAKE_MATCH_7}1 ${CMAKE_MATCH_8} ${CMAKE_MATCH_9})
  list(FIND months "${CMAKE_MATCH_2}" month)
endif()
if(month LESS 0)
  message(FATAL_ERROR "debian/changelog: the newest entry has no date: ${trailer}")
endif()
# Without leading zeros, which math() would not read as decimal.
list(TRANSFORM fields REPLACE "^([-+]?)0+([0-9])" "\\1\\2")
list(POP_FRONT fields day year hour minute second sign zoneHours zoneMinutes)
# The days since 1970-01-01, by Howard Hinnant's days_from_civil, for years after 0, the
# year starting in March.
math(EXPR month "${month} + 1")
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR month "${month} + 9")
else()
  math(EXPR month "${month} - 3")
endif()
math(EXPR yearOfEra "${year} % 400")
math(EXPR days "${year} / 400 * 146097 + ${yearOfEra} * 365 + ${yearOfEra} / 4
  - ${yearOfEra} / 100 + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}
  - ${sign} * (${zoneHours} * 3600 + ${zoneMinutes} * 60)")
# Put back as it was, unset where it was: the compilers that project() tries next read it
# too, and clang refuses an empty one.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(sourceDateEpoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP changelogDate "%Y-%m-%d" UTC)
if(DEFINED sourceDateEpoch)
  set(ENV{SOURCE_DATE_EPOCH} "${sourceDateEpoch}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
# A new entry reconfigures the build, and with it the manual page's header.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
