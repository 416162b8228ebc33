# The Linux app window under Xvfb: the window script on its own
# (window_script_test.py) and with the real program (window_binary_test.py).
# They need Debian's python3-gi, gir1.2-gtk-3.0, gir1.2-webkit2-4.1, xvfb,
# xdotool and x11-utils (scripts/deps.sh); without them they are left out with
# a note.
if(NOT APPLE)
  find_program(VELMORA_XVFB Xvfb)
  find_program(VELMORA_XDOTOOL xdotool)
  find_program(VELMORA_XWININFO xwininfo)
  set(window_bindings FALSE)
  if(EXISTS /usr/bin/python3)
    execute_process(COMMAND /usr/bin/python3 -c
      "import gi; gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1')"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(window_bindings TRUE)
    endif()
  endif()
  if(window_bindings AND VELMORA_XVFB AND VELMORA_XDOTOOL AND VELMORA_XWININFO)
    foreach(name window_script window_binary)
      add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/${name}_test.py)
      set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS window COST 500
        ENVIRONMENT "VELMORA_BIN=$<TARGET_FILE:velmora>")
    endforeach()
  else()
    message(STATUS "window tests skipped: need /usr/bin/python3 with GTK 3 and WebKit2 4.1 bindings, Xvfb, xdotool, xwininfo")
  endif()
endif()
