# Browser tests of the page: Debian's chromium driven by playwright-core (tests/web/package.json).
# They need node and the npm packages that scripts/deps.sh installs; without them they are left
# out with a note instead of failing every other build. One ctest entry per file so they can
# run side by side.
find_program(VELMORA_NODE node)
set(VELMORA_WEB_TESTS ${CMAKE_CURRENT_LIST_DIR})
if(VELMORA_NODE AND EXISTS /usr/bin/chromium AND EXISTS ${VELMORA_WEB_TESTS}/node_modules/playwright-core)
  file(GLOB VELMORA_WEB_TEST_FILES CONFIGURE_DEPENDS ${VELMORA_WEB_TESTS}/*.test.js)
  foreach(f ${VELMORA_WEB_TEST_FILES})
    get_filename_component(n ${f} NAME_WE)
    add_test(NAME web_${n} COMMAND ${VELMORA_NODE} --test ${f} WORKING_DIRECTORY ${VELMORA_WEB_TESTS})
    set_tests_properties(web_${n} PROPERTIES
      TIMEOUT 600
      ENVIRONMENT "VELMORA_BIN=$<TARGET_FILE:velmora>;VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
else()
  message(STATUS "web tests skipped: need node, /usr/bin/chromium and npm install in tests/web")
endif()
