# The plot widget every trend is drawn with.
target_sources(peltagui_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plot.cpp)
peltagui_test(plot_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/plot_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness)

# Connection selector tests (its sources are part of peltagui_ui in src/CMakeLists.txt).
peltagui_test(can_selector_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/can_selector_test.cpp
  DEPS peltagui_ui peltagui_imgui_harness sim canlib_standin
  TIMEOUT 120
  # Every case has a pseudo-terminal for a plugged-in USB adapter; Windows has none.
  WINDOWS_EXCLUDE pty *)
if(TARGET can_selector_tests)
  target_compile_definitions(can_selector_tests PRIVATE CANLIB_STANDIN_PATH="$<TARGET_FILE:canlib_standin>")
endif()
