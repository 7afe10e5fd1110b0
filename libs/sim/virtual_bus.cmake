# Virtual CAN bus and the CAN driver attached to it.
list(APPEND SIM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/virtual_bus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/virtual_bus_driver.cpp)
