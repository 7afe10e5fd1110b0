# The firmware update section of the device pages: a component of its own (no tool of the home
# menu), linked into the pages' library so that both device pages can show it.
add_library(peltagui_firmware_update STATIC
  ${CMAKE_CURRENT_LIST_DIR}/update_section.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_targets.cpp)
target_include_directories(peltagui_firmware_update PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(peltagui_firmware_update PUBLIC
  firmware binary_parser qdr450_canopen tellurix_can common logging PkgConfig::IMGUI fmt::fmt tl::expected)
peltagui_warnings(peltagui_firmware_update)
peltagui_precompiled_headers(peltagui_firmware_update)
target_link_libraries(peltagui_ui PUBLIC peltagui_firmware_update)

peltagui_test(firmware_update_section_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_section_test.cpp
  DEPS peltagui_firmware_update peltagui_imgui_harness qdr450_canopen tellurix_can sim firmware binary_parser
       logging
  TIMEOUT 120)
