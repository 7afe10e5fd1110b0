# USB-CAN adapter: line parsing, the driver's receive path over a pseudo-terminal, and the processor
# time of an idle bus on that driver.
add_executable(can_usb_bench ${CMAKE_CURRENT_LIST_DIR}/can_usb_bench.cpp)
target_link_libraries(can_usb_bench PRIVATE can_usb drivers canopen_client sim benchmark::benchmark_main)
peltagui_warnings(can_usb_bench)
