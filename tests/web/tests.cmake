# Tests of the page. tests/web/node/*.test.js need only node (the page's pure helpers, the npm
# lock, the captured state document); tests/web/*.test.js also drive Debian's chromium through
# playwright-core (tests/web/package.json). Without node, chromium or the npm packages that
# scripts/deps.sh installs they are left out with a note instead of failing every other build.
# One ctest entry per file so they can run side by side.
find_program(VELMORA_NODE node)
set(VELMORA_WEB_TESTS ${CMAKE_CURRENT_LIST_DIR})
set(VELMORA_WEB_TEST_FILES "")
if(VELMORA_NODE)
  file(GLOB VELMORA_WEB_TEST_FILES CONFIGURE_DEPENDS ${VELMORA_WEB_TESTS}/node/*.test.js)
  if(EXISTS /usr/bin/chromium AND EXISTS ${VELMORA_WEB_TESTS}/node_modules/playwright-core)
    file(GLOB browser_tests CONFIGURE_DEPENDS ${VELMORA_WEB_TESTS}/*.test.js)
    list(APPEND VELMORA_WEB_TEST_FILES ${browser_tests})
  else()
    message(STATUS "browser tests of the page skipped: need /usr/bin/chromium and npm install in tests/web")
  endif()
else()
  message(STATUS "web tests skipped: need node")
endif()
foreach(f ${VELMORA_WEB_TEST_FILES})
  get_filename_component(n ${f} NAME_WE)
  add_test(NAME web_${n} COMMAND ${VELMORA_NODE} --test ${f} WORKING_DIRECTORY ${VELMORA_WEB_TESTS})
  set_tests_properties(web_${n} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "VELMORA_BIN=$<TARGET_FILE:velmora>;VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endforeach()
# The longest files start first: a clean build has no timings yet, and a two-minute file
# started last would leave the other cores idle at the end.
foreach(n a11y page versions binary)
  if(TEST web_${n})
    set_tests_properties(web_${n} PROPERTIES COST 1000)
  endif()
endforeach()
