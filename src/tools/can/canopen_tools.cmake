# CANopen sniffer and diagnostic tool pages.
target_sources(peltagui_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/canopen_sniffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/canopen_generic.cpp)
target_link_libraries(peltagui_ui PUBLIC can_trace canopen_text)

peltagui_test(canopen_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sniffer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/diag_tool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sniffer_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim)
peltagui_register_tools(register_diag_tool register_sniffer_tool)
