# The single power module's page, on the device page components it shares with the other
# device pages.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qdr450_page.cpp)
target_link_libraries(peltagui_ui PUBLIC qdr450_canopen)
peltagui_register_tools(register_qdr450_tool)

peltagui_test(qdr450_page_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qdr450_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim
  TIMEOUT 180)
