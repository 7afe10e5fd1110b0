# Bus fan-out and SDO transfer times against a simulated node on the virtual bus.
add_executable(canopen_client_bench ${CMAKE_CURRENT_LIST_DIR}/canopen_client_bench.cpp)
target_link_libraries(canopen_client_bench PRIVATE canopen_client sim benchmark::benchmark_main)
peltagui_warnings(canopen_client_bench)
