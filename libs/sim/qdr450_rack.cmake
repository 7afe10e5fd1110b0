# A simulated rack of power modules and its demo bus.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/qdr450_rack.cpp)

peltagui_test(sim_qdr450_rack_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qdr450_rack_test.cpp
  DEPS sim canopen_client)
