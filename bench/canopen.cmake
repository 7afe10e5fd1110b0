# Frame and SDO codec throughput (frames per second).
add_executable(canopen_bench ${CMAKE_CURRENT_SOURCE_DIR}/canopen_bench.cpp)
target_link_libraries(canopen_bench PRIVATE canopen benchmark::benchmark_main)
peltagui_warnings(canopen_bench)
