# CANopen sniffer: the cost of one show (collect and table drawing) in a headless ImGui frame.
if(TARGET peltagui_ui)
  add_executable(sniffer_bench ${CMAKE_CURRENT_LIST_DIR}/sniffer_bench.cpp)
  target_link_libraries(sniffer_bench PRIVATE peltagui_ui sim benchmark::benchmark_main)
  peltagui_warnings(sniffer_bench)
endif()
