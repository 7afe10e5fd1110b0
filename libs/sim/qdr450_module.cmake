# The simulated single power module and its demo bus.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/qdr450_module.cpp)

peltagui_test(sim_qdr450_module_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qdr450_module_test.cpp
  DEPS sim canopen_client)
list(APPEND SIM_DEPS firmware)
