# The serial terminal pages and their tests.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/serial_terminal.cpp)

peltagui_test(serial_terminal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/serial_terminal_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim)
peltagui_register_tools(register_serial_terminal)
