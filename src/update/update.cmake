# The self-update panel of the "Versión" menu (part of peltagui_ui) and its tests.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/update_panel.cpp)
target_link_libraries(peltagui_ui PUBLIC self_update)

# Its tests download from the local HTTPS test server, which is built for Linux only
# (libs/self_update/tests/tests.cmake).
if(NOT WIN32)
  peltagui_test(update_panel_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_panel_test.cpp
    DEPS peltagui_ui peltagui_imgui_harness self_update_test_server
    TIMEOUT 120)
endif()
