# The simulated iPhone (tests/fixtures/simdevice) checked against Debian's libimobiledevice tools.
add_test(NAME simdevice_libimobiledevice
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/simdevice/test_with_libimobiledevice.py)
set_tests_properties(simdevice_libimobiledevice PROPERTIES TIMEOUT 180)
