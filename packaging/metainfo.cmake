# Writes the AppStream metainfo BREVANO_METAINFO from its template
# BREVANO_METAINFO_IN: the release is the latest of BREVANO_CHANGELOG, which
# must be PROJECT_VERSION; the home page is BREVANO_HOME_PAGE; the screenshot
# is BREVANO_SCREENSHOT_URL, left out when that is empty. Included by packaging/CMakeLists.txt, or run with
# cmake -D...=... -P by the metainfo test.
file(READ ${BREVANO_CHANGELOG} changelog)
string(REGEX MATCH "^brevano \\(([^)]+)\\)" latest "${changelog}")
set(BREVANO_RELEASE_VERSION "${CMAKE_MATCH_1}")
string(REGEX MATCH "\n -- [^\n]*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) " trailer "${changelog}")
set(day "${CMAKE_MATCH_1}")
set(month "${CMAKE_MATCH_2}")
set(year "${CMAKE_MATCH_3}")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${month}" month)
if(NOT BREVANO_RELEASE_VERSION STREQUAL PROJECT_VERSION OR month LESS 0)
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION} and its date")
endif()
math(EXPR month "${month} + 1")
string(REGEX REPLACE "^(.)$" "0\\1" month "${month}")
string(REGEX REPLACE "^(.)$" "0\\1" day "${day}")
set(BREVANO_RELEASE_DATE "${year}-${month}-${day}")
if(NOT BREVANO_HOME_PAGE MATCHES "^https?://[^<>&\"]+$")
  message(FATAL_ERROR "BREVANO_HOME_PAGE must be an http(s) URL: ${BREVANO_HOME_PAGE}")
endif()
set(BREVANO_METAINFO_SCREENSHOTS "")
if(BREVANO_SCREENSHOT_URL)
  if(NOT BREVANO_SCREENSHOT_URL MATCHES "^https?://[^<>&\"]+$")
    message(FATAL_ERROR "BREVANO_SCREENSHOT_URL must be an http(s) URL: ${BREVANO_SCREENSHOT_URL}")
  endif()
  string(CONCAT BREVANO_METAINFO_SCREENSHOTS
    "  <screenshots>\n"
    "    <screenshot type=\"default\">\n"
    "      <caption>The window with an example data.dat</caption>\n"
    "      <image>${BREVANO_SCREENSHOT_URL}</image>\n"
    "    </screenshot>\n"
    "  </screenshots>\n")
endif()
configure_file(${BREVANO_METAINFO_IN} ${BREVANO_METAINFO} @ONLY)
