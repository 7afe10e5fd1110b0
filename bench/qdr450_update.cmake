# Flashing the single module's built-in image over the simulated USB-CAN adapter at 500 kbit/s,
# against the bus time of the update's frames.
add_executable(qdr450_update_bench ${CMAKE_CURRENT_LIST_DIR}/qdr450_update_bench.cpp)
target_link_libraries(qdr450_update_bench PRIVATE qdr450_canopen firmware binary_parser canopen_client drivers sim
  benchmark::benchmark_main)
peltagui_warnings(qdr450_update_bench)
