# What `cmake --install` lays out (program, desktop entry, icons) and the committed
# macOS bundle files. The .deb in a clean Debian 12 root is a separate, slower check
# that needs root and Debian's mirror: tests/packaging/deb_install_test.sh.
add_test(NAME packaging_layout COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/install_layout_test.py
  ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(packaging_layout PROPERTIES TIMEOUT 120)
