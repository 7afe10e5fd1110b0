# What every device page is built from: the measures tree, the record editor, action buttons,
# the output pin grid, the three resizable panels and the page's command queue.
target_sources(peltagui_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/widgets.cpp)
target_link_libraries(peltagui_ui PUBLIC device_common)

peltagui_test(device_page_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness)

# A family that exists only in the tests, its device, page and simulated device through the shared
# parts: the device and simulated device tables live with their libraries' tests.
peltagui_test(third_family_page_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/third_family_page_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim firmware binary_parser
  TIMEOUT 180)
if(TARGET third_family_page_tests)  # not in a build without the pages' tests (preset windows)
  target_include_directories(third_family_page_tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/sim/tests
                                                             ${PROJECT_SOURCE_DIR}/libs/device_common/tests)
endif()
