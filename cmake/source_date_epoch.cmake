# The time of the latest entry of debian/changelog, in seconds since 1970, as
# LINKHARVEST_SOURCE_DATE_EPOCH: the date that the Debian package's build takes as
# SOURCE_DATE_EPOCH, so that the packages of one release carry one date whatever day they are
# built. Empty when the changelog gives no date in its usual form.
set(LINKHARVEST_SOURCE_DATE_EPOCH "")
file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(trailer MATCHES
   "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([+-])([0-9][0-9])([0-9][0-9])$")
  set(day ${CMAKE_MATCH_1})
  list(FIND months ${CMAKE_MATCH_2} month)
  set(year ${CMAKE_MATCH_3})
  set(zone_sign ${CMAKE_MATCH_7})
  math(EXPR clock "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR zone "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
  if(month GREATER_EQUAL 0)
    # Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar), counted from
    # March so that the leap day comes last in its year.
    math(EXPR month "${month} + 1")
    if(month LESS_EQUAL 2)
      math(EXPR year "${year} - 1")
      math(EXPR shifted "${month} + 9")
    else()
      math(EXPR shifted "${month} - 3")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era
      "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    # The clock is the zone's: east of Greenwich (+) it is ahead of UTC.
    if(zone_sign STREQUAL "+")
      math(EXPR LINKHARVEST_SOURCE_DATE_EPOCH "${days} * 86400 + ${clock} - ${zone}")
    else()
      math(EXPR LINKHARVEST_SOURCE_DATE_EPOCH "${days} * 86400 + ${clock} + ${zone}")
    endif()
  endif()
endif()
