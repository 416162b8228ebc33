# The property-list fuzzer as a test. It needs clang with libFuzzer and takes a minute,
# so it runs only in a configuration made for it:
#   cmake -S . -B build-fuzz -DVELMORA_FUZZ=ON && (cd build-fuzz && ctest -R plist_fuzz)
option(VELMORA_FUZZ "run the property-list fuzzer (clang, libFuzzer) as a test" OFF)
if(VELMORA_FUZZ)
  add_test(NAME plist_fuzz COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz-plist.sh 60)
  set_tests_properties(plist_fuzz PROPERTIES TIMEOUT 900)
endif()
