# The second device family's page, on the device page components it shares with the single
# module's page.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tellurix_page.cpp)
target_link_libraries(peltagui_ui PUBLIC tellurix_can)
peltagui_register_tools(register_tellurix_tool)

peltagui_test(tellurix_page_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tellurix_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim
  TIMEOUT 180)
