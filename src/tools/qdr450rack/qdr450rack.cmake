# The rack page: the modules of a rack in a grid, and the update of all of them.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rack_page.cpp)
target_link_libraries(peltagui_ui PUBLIC qdr450rack_canopen)
peltagui_register_tools(register_qdr450rack_tool)

peltagui_test(qdr450rack_page_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rack_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim
  TIMEOUT 120)
