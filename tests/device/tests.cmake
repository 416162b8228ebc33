# The simulated iPhone (tests/fixtures/simdevice) checked against Debian's libimobiledevice tools.
add_test(NAME simdevice_libimobiledevice
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/simdevice/test_with_libimobiledevice.py)
set_tests_properties(simdevice_libimobiledevice PROPERTIES TIMEOUT 180)

# The simulator's own switches (faults, refusals, link speed) as device tests rely on them.
add_test(NAME simdevice_selftest
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/simdevice/test_simdevice.py)
set_tests_properties(simdevice_selftest PROPERTIES TIMEOUT 180)
