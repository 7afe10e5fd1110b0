# EDS reader: file and node choice, the object table with its SDO worker, and the platform's
# file-open dialog.
target_sources(peltagui_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eds_file_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eds_reader.cpp)
if(WIN32)
  target_sources(peltagui_ui PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/file_dialog_windows.cpp)
  target_link_libraries(peltagui_ui PRIVATE ole32 shell32 uuid)
else()
  # A library of its own, so that GTK's flags (-pthread) stay with the one source that needs them
  # and the rest of the pages share the precompiled header of the libraries.
  add_library(peltagui_file_dialog_gtk STATIC ${CMAKE_SOURCE_DIR}/src/platform/file_dialog_gtk.cpp)
  target_include_directories(peltagui_file_dialog_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(peltagui_file_dialog_gtk PRIVATE PkgConfig::GTK3 logging common)
  peltagui_warnings(peltagui_file_dialog_gtk)
  target_link_libraries(peltagui_ui PRIVATE peltagui_file_dialog_gtk)
endif()
target_link_libraries(peltagui_ui PUBLIC eds canopen_text)
peltagui_register_tools(register_eds_reader_tool)

peltagui_test(eds_tools_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/eds_pages_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim eds
  TIMEOUT 120)
