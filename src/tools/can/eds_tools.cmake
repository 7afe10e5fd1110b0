# EDS reader: file and node choice, the object table with its SDO worker, and the platform's
# file-open dialog.
target_sources(peltagui_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eds_file_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eds_reader.cpp)
if(WIN32)
  target_sources(peltagui_ui PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/file_dialog_windows.cpp)
  target_link_libraries(peltagui_ui PRIVATE ole32 shell32 uuid)
else()
  target_sources(peltagui_ui PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/file_dialog_gtk.cpp)
  target_link_libraries(peltagui_ui PRIVATE PkgConfig::GTK3)
endif()
target_link_libraries(peltagui_ui PUBLIC eds canopen_text)
peltagui_register_tools(register_eds_reader_tool)

peltagui_test(eds_tools_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/eds_pages_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim eds
  TIMEOUT 120)
