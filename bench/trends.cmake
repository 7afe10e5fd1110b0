# Trends: drawing four one-hour series with the plot widget in a headless ImGui frame, and the
# memory a device's history takes per series.
if(TARGET peltagui_ui)
  add_executable(trends_bench ${CMAKE_CURRENT_LIST_DIR}/trends_bench.cpp)
  target_link_libraries(trends_bench PRIVATE peltagui_ui benchmark::benchmark_main)
  peltagui_warnings(trends_bench)
endif()
