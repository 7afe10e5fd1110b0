peltagui_test(canopen_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_can_end_to_end_test.cpp
  DEPS canopen_client sim drivers logging
  # The end-to-end cases run the simulated USB-CAN adapter on a pseudo-terminal (not on Windows).
  WINDOWS_EXCLUDE pty UsbCanEndToEnd.*)
