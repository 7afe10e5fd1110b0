# Parsers of bytes from outside: the USB-CAN adapter's serial lines, candump traces, the release
# server's answers (through the self-update's HttpClient interface) and the device libraries'
# decoding of record words and PDOs. Seeds: fuzz/corpus/<target>/ (scripts/fuzz-seeds).
peltagui_fuzzer(serial_line_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial_line_fuzz.cpp DEPS can_usb)
peltagui_fuzzer(candump_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/candump_fuzz.cpp DEPS can_trace)
peltagui_fuzzer(release_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/release_fuzz.cpp DEPS self_update PkgConfig::SODIUM)
peltagui_fuzzer(device_records_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_records_fuzz.cpp
  DEPS qdr450_canopen tellurix_can device_common canopen_client logging)
