# USB-CAN serial adapter driver (over can_usb::UsbCanAdapter).
target_sources(drivers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/usb_can_driver.cpp)

# Runs over a pseudo-terminal with the simulated adapter of libs/sim on its master side.
peltagui_test(usb_can_driver_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usb_can_driver_test.cpp
  DEPS drivers sim logging
  WINDOWS_EXCLUDE pty *)  # every case runs over a pseudo-terminal, which Windows does not have
