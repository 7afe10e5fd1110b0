# Virtual CAN bus and the CAN driver attached to it.
list(APPEND SIM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/virtual_bus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/virtual_bus_driver.cpp)

peltagui_test(sim_virtual_bus_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual_bus_test.cpp DEPS sim)
