# A full rack for a long run: 24 simulated modules polled by the rack's devices.
add_executable(qdr450rack_bench ${CMAKE_CURRENT_LIST_DIR}/qdr450rack_bench.cpp)
target_link_libraries(qdr450rack_bench PRIVATE qdr450rack_canopen sim logging benchmark::benchmark_main)
peltagui_warnings(qdr450rack_bench)
