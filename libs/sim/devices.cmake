# The demo network: a virtual bus with simulated devices, opened by the tool's demo mode.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/demo_network.cpp)
# The simulated USB-CAN adapter sits on a pseudo-terminal, which Windows does not have: label pty.
peltagui_test(sim_demo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/demo_network_test.cpp
  DEPS sim canopen_client eds TIMEOUT 60
  WINDOWS_EXCLUDE pty DemoNetwork.ReachableThroughTheSimulatedUsbCanAdapter)
