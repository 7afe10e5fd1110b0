# Bus fan-out and the per-segment cost of SDO transfers against a simulated node (virtual bus,
# and the USB-CAN driver over a pseudo-terminal).
add_executable(canopen_client_bench ${CMAKE_CURRENT_LIST_DIR}/canopen_client_bench.cpp)
target_link_libraries(canopen_client_bench PRIVATE canopen_client drivers sim benchmark::benchmark_main)
peltagui_warnings(canopen_client_bench)
