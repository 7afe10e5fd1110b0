# Simulated CANopen nodes: object dictionary, SDO server, LSS slave, NMT and heartbeat, PDOs.
list(APPEND SIM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/object_dictionary.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/canopen_node.cpp)
list(APPEND SIM_DEPS canopen)

peltagui_test(sim_canopen_node_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/canopen_node_test.cpp DEPS sim)
